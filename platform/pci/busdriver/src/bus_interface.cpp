// The standard bus interface a child PDO hands out, and the root bus's configuration interface.
// Both are called at up to DISPATCH_LEVEL: they take no lock that waits and touch no paged pool.
#include "internal.h"

namespace pci {
namespace {

const GUID kBusInterfaceStandard = KAPI_GUID_BUS_INTERFACE_STANDARD;

PciPdoExtension* PdoOfContext(PVOID context) { return static_cast<PciPdoExtension*>(context); }

void NTAPI BusInterfaceReference(PVOID context) {
  InterlockedIncrement(&PdoOfContext(context)->InterfaceReferences);
}

void NTAPI BusInterfaceDereference(PVOID context) {
  PciPdoExtension* pdo = PdoOfContext(context);
  LONG left = InterlockedDecrement(&pdo->InterfaceReferences);
  if (left < 0)
    KeBugCheckEx(kVerifierCode, kFindingInterfaceOverReleased,
                 reinterpret_cast<ULONG_PTR>(pdo->Self), static_cast<ULONG_PTR>(left), 0);
}

// PCI bus addresses are the machine's addresses.
BOOLEAN NTAPI BusTranslateAddress(PVOID, PHYSICAL_ADDRESS bus_address, ULONG, PULONG,
                            PPHYSICAL_ADDRESS translated) {
  *translated = bus_address;
  return TRUE;
}

PVOID NTAPI BusGetDmaAdapter(PVOID, PVOID, PULONG) { return nullptr; }

ULONG NTAPI BusGetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
  if (space != PCI_WHICHSPACE_CONFIG) return 0;
  return ReadConfig(PdoOfContext(context), buffer, offset, length);
}

ULONG NTAPI BusSetData(PVOID context, ULONG space, PVOID buffer, ULONG offset, ULONG length) {
  if (space != PCI_WHICHSPACE_CONFIG) return 0;
  return WriteConfig(PdoOfContext(context), buffer, offset, length);
}

ULONG NTAPI RootReadConfig(PVOID, UCHAR bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  return hw::ReadRouted(bus, slot, buffer, offset, length);
}

ULONG NTAPI RootWriteConfig(PVOID, UCHAR bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  return hw::WriteRouted(bus, slot, buffer, offset, length);
}

// Interrupt routing is not modelled: the Interrupt Line register is left as it is.
void NTAPI RootPinToLine(PVOID, PVOID) {}
void NTAPI RootLineToPin(PVOID, PVOID, PVOID) {}
void NTAPI RootNoReference(PVOID) {}

}  // namespace

NTSTATUS QueryBusInterface(PciPdoExtension* pdo, PIO_STACK_LOCATION stack) {
  const auto& query = stack->Parameters.QueryInterface;
  if (query.InterfaceType == nullptr || !IsEqualGUID(query.InterfaceType, &kBusInterfaceStandard))
    return STATUS_NOT_SUPPORTED;
  if (query.Size < sizeof(BUS_INTERFACE_STANDARD) || query.Version != 1 ||
      query.Interface == nullptr)
    return STATUS_NOT_SUPPORTED;
  auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(query.Interface);
  bus->Size = sizeof(BUS_INTERFACE_STANDARD);
  bus->Version = 1;
  bus->Context = pdo;
  bus->InterfaceReference = BusInterfaceReference;
  bus->InterfaceDereference = BusInterfaceDereference;
  bus->TranslateBusAddress = BusTranslateAddress;
  bus->GetDmaAdapter = BusGetDmaAdapter;
  bus->SetBusData = BusSetData;
  bus->GetBusData = BusGetData;
  // The holder gives this reference back through InterfaceDereference.
  bus->InterfaceReference(bus->Context);
  return STATUS_SUCCESS;
}

void InitializeRootInterface(PciFdoExtension* root) {
  PCI_BUS_INTERFACE_STANDARD& config = root->RootInterface;
  config.Size = sizeof(PCI_BUS_INTERFACE_STANDARD);
  config.Version = PCI_BUS_INTERFACE_STANDARD_VERSION;
  config.Context = root;
  config.InterfaceReference = RootNoReference;
  config.InterfaceDereference = RootNoReference;
  config.ReadConfig = RootReadConfig;
  config.WriteConfig = RootWriteConfig;
  config.PinToLine = RootPinToLine;
  config.LineToPin = RootLineToPin;
  root->PciBusInterface = &config;
}

}  // namespace pci
