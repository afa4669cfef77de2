// IRPs: allocation from the arena's IRP region with the I/O manager's header in front, the
// stack-location helpers, and the requests the I/O manager builds for drivers.
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <unordered_map>

#include "address_map.h"
#include "book_lock.h"
#include "io_internal.h"
#include "kernel/arena.h"
#include "kernel/bugcheck.h"
#include "kernel/findings.h"
#include "race_annotations.h"
#include "thread_completion.h"

namespace kernel::io {
namespace {

constexpr uint32_t kIrpMagic = 0x50524921;  // "!IRP"
// The header is padded so that the IRP behind it keeps the arena's 16-byte alignment.
constexpr std::size_t kHeaderBytes = (sizeof(IrpHeader) + 15) / 16 * 16;

struct IrpTable {
  detail::BookLock lock;
  // Every live IRP: those from IoAllocateIrp (header in front) and driver-owned memory that
  // IoInitializeIrp made an IRP (header kept here).
  detail::AddressMap<IrpHeader*> live;
  std::unordered_map<PIRP, IrpHeader> foreign;
  uint32_t next_serial = 1;
};
IrpTable irps;

IrpHeader* HeaderInFront(PIRP irp) {
  return reinterpret_cast<IrpHeader*>(reinterpret_cast<uint8_t*>(irp) - kHeaderBytes);
}

PIO_STACK_LOCATION FirstLocation(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

void InitializePacket(PIRP irp, USHORT packet_size, CCHAR stack_size) {
  std::memset(irp, 0, packet_size);
  irp->Type = IO_TYPE_IRP;
  irp->Size = packet_size;
  irp->StackCount = stack_size;
  irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
  InitializeListHead(&irp->ThreadListEntry);
  irp->Tail.Overlay.CurrentStackLocation = FirstLocation(irp) + stack_size;
}

}  // namespace

namespace {

// The extent of the loaded object (this library) whose segments hold `inside`.
std::pair<uintptr_t, uintptr_t> ObjectExtent(const void* inside) {
  struct Search {
    uintptr_t inside;
    uintptr_t low = 0, high = 0;
  } search{reinterpret_cast<uintptr_t>(inside)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        uintptr_t low = UINTPTR_MAX, high = 0;
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
          const uintptr_t end = begin + segment.p_memsz;
          holds = holds || (s->inside >= begin && s->inside < end);
          low = std::min(low, begin);
          high = std::max(high, end);
        }
        if (!holds) return 0;
        s->low = low;
        s->high = high;
        return 1;
      },
      &search);
  return {search.low, search.high};
}

}  // namespace

// Whether code at `address` is the kernel's own (this library) rather than a driver's. Asked at
// every IRP allocation: the library's extent is found once, not looked up per address.
bool InKernel(const void* address) {
  static const auto [low, high] = ObjectExtent(reinterpret_cast<const void*>(&IoAllocateIrp));
  const auto at = reinterpret_cast<uintptr_t>(address);
  return address != nullptr && at >= low && at < high;
}

detail::BookLock& IrpLock() { return irps.lock; }

IrpHeader* FindIrp(PIRP irp) {
  IrpHeader* const* header = irps.live.Find(reinterpret_cast<uintptr_t>(irp));
  return header ? *header : nullptr;
}

PIRP AllocateIrp(CCHAR stack_size, bool freed_at_completion) {
  if (stack_size < 0) return nullptr;
  const USHORT packet = IoSizeOfIrp(stack_size);
  auto* block = static_cast<uint8_t*>(ArenaAllocate(ArenaRegion::Irps, kHeaderBytes + packet));
  if (block == nullptr) return nullptr;
  auto* irp = reinterpret_cast<PIRP>(block + kHeaderBytes);
  InitializePacket(irp, packet, stack_size);
  // Drivers read the Cancel flag without a lock while IoCancelIrp sets it: the platform's
  // protocol settles who completes the request through the cancel routine's exchange instead.
  ANNOTATE_BENIGN_RACE_SIZED(&irp->Cancel, sizeof(irp->Cancel), "IRP Cancel flag");
  // A request built for a waiting thread belongs to it: its completion finishes there.
  if (freed_at_completion) irp->Tail.Overlay.Thread = detail::CurrentRequestThread();
  std::lock_guard guard(irps.lock);
  auto* header = new (block) IrpHeader{};
  header->magic = kIrpMagic;
  header->serial = irps.next_serial++;
  header->in_arena = true;
  header->freed_at_completion = freed_at_completion;
  irps.live.Insert(reinterpret_cast<uintptr_t>(irp), header);
  return irp;
}

void ReleaseIrp(PIRP irp) {
  std::lock_guard guard(irps.lock);
  IrpHeader* header = FindIrp(irp);
  if (header == nullptr) return;
  const bool in_arena = header->in_arena;
  irps.live.Erase(reinterpret_cast<uintptr_t>(irp));
  if (in_arena) {
    HeaderInFront(irp)->magic = 0;
    ArenaFree(HeaderInFront(irp));
  } else {
    irps.foreign.erase(irp);
  }
}

int OutstandingRequestsOf(PDRIVER_OBJECT driver, uintptr_t code_begin, uintptr_t code_end,
                          PDEVICE_OBJECT* first) {
  std::lock_guard guard(irps.lock);
  int outstanding = 0;
  irps.live.ForEach([&](uintptr_t address, const IrpHeader* header) {
    const auto irp = reinterpret_cast<PIRP>(address);
    if (header->state != IrpState::InDriver || irp->CurrentLocation > irp->StackCount) return;
    PDEVICE_OBJECT holder = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    // (A deleted device object's memory holds the freed pattern: its driver comes from its record.)
    bool counts = holder != nullptr && DriverOfDevice(holder) == driver;
    // The locations from the current one up are still to be unwound: a completion routine of
    // the driver's there means it sent the request and waits for it.
    const PIO_STACK_LOCATION locations = FirstLocation(irp);
    for (int i = irp->CurrentLocation - 1; !counts && i < irp->StackCount; ++i) {
      const auto routine = reinterpret_cast<uintptr_t>(locations[i].CompletionRoutine);
      counts = routine != 0 && routine >= code_begin && routine < code_end;
    }
    if (counts && outstanding++ == 0) *first = holder;
  });
  return outstanding;
}

void ResetIrps() {
  std::lock_guard guard(irps.lock);
  irps.live.Clear();
  irps.foreign.clear();
  irps.next_serial = 1;
}

}  // namespace kernel::io

using namespace kernel;

extern "C" {

USHORT IoSizeOfIrp(CCHAR StackSize) {
  return static_cast<USHORT>(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
  UNREFERENCED_PARAMETER(ChargeQuota);
  const void* caller = __builtin_return_address(0);
  io::CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp", nullptr, caller);
  if (io::ShouldFail(Fault::Irp, caller)) return nullptr;
  PIRP irp = io::AllocateIrp(StackSize, false);
  if (irp != nullptr && !io::InKernel(caller)) {
    std::lock_guard guard(io::irps.lock);
    io::FindIrp(irp)->driver_allocated = true;
  }
  return irp;
}

// Memory a driver provides becomes an IRP of its own; one from IoAllocateIrp is reset for reuse.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  bool from_pool = false;
  {
    std::lock_guard guard(io::irps.lock);
    const io::IrpHeader* header = io::FindIrp(Irp);
    from_pool = header != nullptr && header->in_arena;
  }
  // The platform's IoInitializeIrp is for memory the driver provides: on an IRP from
  // IoAllocateIrp it wipes what the allocator keeps in it (IoReuseIrp is the routine for that).
  if (from_pool && io::VerifierOn()) {
    ReportFindingAt(__builtin_return_address(0), rule::InitializeAllocatedIrp, nullptr,
                    "IoInitializeIrp on an IRP that came from IoAllocateIrp");
  }
  io::InitializePacket(Irp, PacketSize, StackSize);
  std::lock_guard guard(io::irps.lock);
  io::IrpHeader* header = io::FindIrp(Irp);
  if (header == nullptr) {
    header = &io::irps.foreign[Irp];
    io::irps.live.Insert(reinterpret_cast<uintptr_t>(Irp), header);
  }
  const bool in_arena = header->in_arena;
  const bool freed_at_completion = header->freed_at_completion;
  const bool driver_allocated = header->driver_allocated;
  *header = io::IrpHeader{};
  header->magic = io::kIrpMagic;
  header->serial = io::irps.next_serial++;
  header->in_arena = in_arena;
  header->freed_at_completion = freed_at_completion;
  header->driver_allocated = driver_allocated || !in_arena;
}

void IoFreeIrp(PIRP Irp) {
  const void* caller = __builtin_return_address(0);
  {
    std::lock_guard guard(io::irps.lock);
    io::IrpHeader* header = io::FindIrp(Irp);
    if (header == nullptr) {
      RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      io::violation::FreeNotAnIrp, StableAddress(Irp), 0, 0,
                      "IoFreeIrp of an IRP that is not live (freed already, or never allocated)");
    }
    if (header->state == io::IrpState::InDriver && io::VerifierOn()) {
      RaiseBugCheckAt(caller, bugcode::DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                      io::violation::FreeIrpInUse, StableAddress(Irp), 0, 0,
                      "IoFreeIrp of an IRP that is still pending in a driver");
    }
    // Freed inside a completion routine: the unwind sees that the IRP is gone.
  }
  io::ReleaseIrp(Irp);
}

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation;
}

PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
  return Irp->Tail.Overlay.CurrentStackLocation - 1;
}

void IoSkipCurrentIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation++;
  Irp->Tail.Overlay.CurrentStackLocation++;
}

void IoSetNextIrpStackLocation(PIRP Irp) {
  Irp->CurrentLocation--;
  Irp->Tail.Overlay.CurrentStackLocation--;
}

// Everything up to the completion routine travels down; the next driver's location starts
// without a completion routine of its own.
void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
  PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  std::memcpy(next, current, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
  next->CompletionRoutine = nullptr;
  next->Context = nullptr;
}

// A request its driver allocated has no current location before it is sent (unless the driver
// gave itself one with IoSetNextIrpStackLocation): marking it would write past the locations.
void IoMarkIrpPending(PIRP Irp) {
  if (Irp->CurrentLocation > Irp->StackCount) {
    ReportFindingAt(__builtin_return_address(0), rule::MarkPendingNotOwned, nullptr,
                    "IoMarkIrpPending on the top of an IRP the driver allocated, a stack "
                    "location no driver owns");
    return;
  }
  IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                            BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                            BOOLEAN InvokeOnCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
  next->CompletionRoutine = CompletionRoutine;
  next->Context = Context;
  next->Control = 0;
  if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
  if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
  return kernel::detail::OrderedAt(&Irp->CancelRoutine, [&] {
    return __atomic_exchange_n(&Irp->CancelRoutine, CancelRoutine, __ATOMIC_SEQ_CST);
  });
}

}  // extern "C"
