/*
 * Drives the kernel's loader with a compiled test driver and with built-in drivers written as
 * lambdas or static functions, then checks what the kernel reports about them. A test usually
 * loads the driver, reaches into its image by symbol name through Variable, and either sets a
 * value there or calls a function pointer it finds, so that code inside the module runs. The
 * effects are read back from the transcript, pool usage, findings and bug check record, all of
 * which belong to the machine the fixture booted. Variable needs the module to be loaded first,
 * and its result must not be used after the module is unloaded.
 */
#include <dlfcn.h>
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "kernel/debugger.h"
#include "kernel/findings.h"
#include "kernel/loader.h"
#include "kernel/pool.h"
#include "machine_fixture.h"

namespace {

const std::string kName = "kex_test_driver";

// Length counts bytes and leaves out the terminator, so halving it gives the number of 16-bit
// characters: the 11 characters of \Driver\pci have a Length of 22.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / 2); }

// The result refers to the variable inside the loaded image, so writing through it changes what
// the driver sees. The cast is unchecked, so T has to match the type the driver declares. A
// missing symbol throws, which ends the test before a null address can be dereferenced.
template <typename T>
T& Variable(const std::string& symbol) {
  void* address = kernel::ModuleVariable(kName, symbol);
  if (address == nullptr) throw std::runtime_error("no variable " + symbol);
  return *static_cast<T*>(address);
}

TEST_F(MachineTest, LoadingADriverEntersItWithItsObjectAndRegistryPath) {
  PDRIVER_OBJECT driver = kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(driver), settings_.object_base) << "the first object";
  EXPECT_EQ(driver->Type, IO_TYPE_DRIVER);
  EXPECT_EQ(Text(driver->DriverName), u"\\Driver\\kex_test_driver");
  // The buffer is terminated just beyond the counted part: \Driver\kex_test_driver has 23
  // characters, so Length is 46 and index 23 must hold zero.
  EXPECT_EQ(driver->DriverName.Buffer[driver->DriverName.Length / 2], 0);
  EXPECT_EQ(driver->DriverExtension->DriverObject, driver);
  EXPECT_EQ(Text(driver->DriverExtension->ServiceKeyName), u"kex_test_driver");
  // No slot of the dispatch table may be null, so a request of any major code has a routine to go
  // to.
  for (auto dispatch : driver->MajorFunction) EXPECT_NE(dispatch, nullptr);
  EXPECT_NE(driver->DriverUnload, nullptr);

  ASSERT_EQ(kernel::Transcript().size(), 1u);
  EXPECT_EQ(kernel::Transcript()[0].text,
            "DriverEntry \\Registry\\Machine\\System\\CurrentControlSet\\Services\\kex_test_driver"
            " at IRQL 0\n");

  const kernel::Module* module = kernel::ModuleOfDriver(driver);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module, kernel::FindModule(kName));
  EXPECT_EQ(module->path, KEX_TEST_DRIVER);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(driver->DriverStart), module->base);
  // This has to stop the test on failure, because the next check reads index 4. In a .res entry
  // bytes 0 to 3 are the data size and bytes 4 to 7 the header size, low byte first, so index 4
  // holds the 0x20.
  ASSERT_GE(module->resources.size(), 32u) << "the compiled resources are found";
  EXPECT_EQ(module->resources[4], 0x20) << "a .res file opens with its 32-byte empty entry";
  EXPECT_EQ(kernel::ModuleOfAddress(reinterpret_cast<const void*>(driver->DriverUnload)), module);
  // Text is compiled into the test program, outside each loaded module's address range.
  EXPECT_EQ(kernel::ModuleOfAddress(reinterpret_cast<const void*>(&Text)), nullptr);

  // DriverEntry's one block is attributed to the module.
  auto usage = kernel::OutstandingPoolOf(kName);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(kernel::TagText(usage[0].tag), "KexT");
}

TEST_F(MachineTest, HiddenRoutinesAreNamedFromTheModulesSymbolTable) {
  kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  auto hidden = Variable<void (*)()>("KexHiddenRoutine");
  ASSERT_NE(hidden, nullptr);
  // The name is that of the function the pointer leads to, KexBreakHere, and not of the variable
  // it was read from.
  EXPECT_EQ(kernel::DescribeRoutine(reinterpret_cast<const void*>(hidden)),
            "kex_test_driver!KexBreakHere");
  EXPECT_EQ(kernel::DescribeRoutine(reinterpret_cast<const void*>(&Text)), "");

  // The step is set before the call because the break record carries the step current when the
  // break is taken. The call returns normally: a break is recorded and the driver runs on.
  kernel::SetStep(2);
  hidden();
  ASSERT_EQ(kernel::Breaks().size(), 1u);
  const auto& taken = kernel::Breaks()[0];
  EXPECT_EQ(taken.routine, "kex_test_driver!KexBreakHere");
  EXPECT_EQ(taken.step, 2);
  EXPECT_EQ(taken.after_line, 2u) << "the entry's line and the one printed in two pieces";
  EXPECT_EQ(kernel::Transcript()[1].text, "KexBreakHere: about to break\n");
}

// A copy of the test driver with its section table or symbol table pointing past the end of
// the file: the module still loads (the dynamic linker needs neither), and its routines are
// named by their offset in the module instead of by a name read from beyond the file.
TEST_F(MachineTest, RoutinesAreNamedByOffsetWhenTheSymbolTableCannotBeRead) {
  std::ifstream built(KEX_TEST_DRIVER, std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(built), {}};
  ASSERT_GT(image.size(), sizeof(Elf32_Ehdr));
  Elf32_Ehdr header;
  // The headers are copied out of the byte buffer rather than read through a cast pointer, which
  // would depend on the buffer's alignment.
  std::memcpy(&header, image.data(), sizeof header);
  // File offset of a section header. An Elf32_Shdr takes 40 bytes, so with e_shoff at 1000 the
  // header of section 3 is at 1120.
  auto section = [&](int index) { return header.e_shoff + index * sizeof(Elf32_Shdr); };
  int symtab = -1;
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr entry;
    std::memcpy(&entry, image.data() + section(i), sizeof entry);
    // The dynamic symbol table has a type of its own, SHT_DYNSYM, and so is not picked up here.
    if (entry.sh_type == SHT_SYMTAB) symtab = i;
  }
  ASSERT_GE(symtab, 0) << "the test driver is built with its symbol table";
  Elf32_Shdr symbols;
  std::memcpy(&symbols, image.data() + section(symtab), sizeof symbols);
  const uint32_t end = static_cast<uint32_t>(image.size());

  struct Case {
    const char* what;
    std::size_t at;  // where in the file the damage goes (0: none)
    uint32_t value;
    bool named;
  };
  // Each damaged row changes one field, and the first row is the control. The count 0xffff claims
  // 65535 * 40 = 2621400 bytes of section headers, far more than a small driver file has. The
  // oversized symbol table ends one 16-byte entry too late: in a file of 5000 bytes with the table
  // at 3000, the size becomes 2016 and the end 5016. The symbol table's sh_link is the index of
  // the section holding its names.
  const Case cases[] = {
      {"as built", 0, 0, true},
      {"the section table begins past the end", offsetof(Elf32_Ehdr, e_shoff), end, false},
      {"the section table runs past the end", offsetof(Elf32_Ehdr, e_shnum), 0xffff, false},
      {"the symbol table begins past the end", section(symtab) + offsetof(Elf32_Shdr, sh_offset), end, false},
      {"the symbol table runs past the end", section(symtab) + offsetof(Elf32_Shdr, sh_size),
       end - symbols.sh_offset + sizeof(Elf32_Sym), false},
      {"its names begin past the end", section(symbols.sh_link) + offsetof(Elf32_Shdr, sh_offset), end, false},
  };
  // The process id keeps test runs going on at the same time from overwriting each other's copy.
  const std::filesystem::path copy =
      std::filesystem::temp_directory_path() / ("kex_test_driver." + std::to_string(getpid()) + ".so");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> damaged = image;
    // e_shnum is a 16-bit field. Writing all four bytes of the value would also overwrite
    // e_shstrndx, which follows it, and the row would damage two fields.
    if (c.at == offsetof(Elf32_Ehdr, e_shnum)) {
      const uint16_t count = static_cast<uint16_t>(c.value);
      std::memcpy(damaged.data() + c.at, &count, sizeof count);
    } else if (c.at != 0) {
      std::memcpy(damaged.data() + c.at, &c.value, sizeof c.value);
    }
    // Removing the last round's copy makes the write below create a new file instead of truncating
    // one that a mapping might still use. In the first round there is normally nothing to remove,
    // which is no error.
    std::filesystem::remove(copy);
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before LoadDriver opens it.
    std::ofstream(copy, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));

    PDRIVER_OBJECT driver = kernel::LoadDriver(kName, copy.string());
    const auto hidden = reinterpret_cast<const void*>(Variable<void (*)()>("KexHiddenRoutine"));
    const kernel::Module* module = kernel::FindModule(kName);
    ASSERT_NE(module, nullptr);
    char offset[16];
    // The offset counts from the module's base: a routine at 0x56001234 in a module based at
    // 0x56000000 gives +0x1234. Three characters, at most eight digits and the terminator fit in
    // the 16 bytes.
    std::snprintf(offset, sizeof offset, "+0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(hidden) - module->base));
    const std::string expected = c.named ? "kex_test_driver!KexBreakHere" : std::string("kex_test_driver") + offset;
    EXPECT_EQ(kernel::DescribeRoutine(hidden), expected);
    // A repeated question must get the same answer, also when the first attempt to read the
    // symbols failed.
    EXPECT_EQ(kernel::DescribeRoutine(hidden), expected) << "asked again";
    std::string name;
    EXPECT_EQ(kernel::ModuleOfRoutine(hidden, &name), module);
    if (c.named) {
      EXPECT_EQ(name, expected);
    }
    // Unloading in each round frees the name, so that the next LoadDriver takes in its own copy of
    // the file.
    kernel::UnloadDriver(driver);
  }
  std::filesystem::remove(copy);
}

TEST_F(MachineTest, ABugCheckInADriverNamesTheRoutineThatCausedIt) {
  kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  auto allocate = Variable<PVOID (*)(ULONG)>("KexAllocate");
  // HIGH_LEVEL is above DISPATCH_LEVEL, the highest level at which pool may be allocated, so the
  // driver's allocation becomes a bug check. The fixture lowers the level again when the test
  // ends.
  kernel::SetIrql(HIGH_LEVEL);
  auto stop = BugCheckOf([&] { allocate(0x41414141); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, kernel::bugcode::BAD_POOL_CALLER);
  EXPECT_EQ(stop->routine, "kex_test_driver!KexAllocateBlock");
}

TEST_F(MachineTest, FailureRulesCanNameTheModule) {
  kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  auto allocate = Variable<PVOID (*)(ULONG)>("KexAllocate");
  kernel::PoolFailureRule rule;
  rule.module = kName;
  kernel::AddPoolFailure(rule);
  // The platform's allocation is made while the rule is in force and before the driver's. A rule
  // that ignored its module would fail this one.
  PVOID platform = ExAllocatePool(NonPagedPool, 4);
  EXPECT_NE(platform, nullptr);
  EXPECT_EQ(allocate(0x41414141), nullptr);
  ExFreePool(platform);
}

TEST_F(MachineTest, UnloadCallsDriverUnloadAndChecksForLeaks) {
  PDRIVER_OBJECT driver = kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  kernel::UnloadDriver(driver);
  EXPECT_EQ(kernel::Transcript().back().text, "KexUnload\n");
  EXPECT_EQ(kernel::FindModule(kName), nullptr);
  EXPECT_TRUE(kernel::OutstandingPool().empty());
  EXPECT_FALSE(kernel::LastBugCheck());

  driver = kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  // The variable is looked up again after the second load, since a reference from the first load
  // would point into an image that has been unloaded. Setting it makes the unload routine leave
  // its block allocated.
  Variable<ULONG>("KexLeakAtUnload") = 1;
  auto stop = BugCheckOf([&] { kernel::UnloadDriver(driver); });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, kernel::bugcode::DRIVER_VERIFIER_DETECTED_VIOLATION);
  // 0x62 is the verifier's code for pool a driver still holds when it is unloaded, and the fourth
  // parameter counts the blocks.
  EXPECT_EQ(stop->parameters[0], 0x62u);
  EXPECT_EQ(stop->parameters[3], 1u) << "one block leaked";
  EXPECT_EQ(stop->routine, "kex_test_driver!KexUnload");
  EXPECT_NE(stop->text.find("KexT"), std::string::npos);
}

// A driver unloaded while a request it sent is still out (its completion routine would run in
// an image that is gone): a finding against its unload routine.
TEST_F(MachineTest, UnloadWithARequestItSentStillOutIsAFinding) {
  // Static because the dispatch routine must convert to a plain function pointer, which a lambda
  // with captures cannot do. It is cleared below since it keeps its value if the test is repeated
  // in one process.
  static PIRP kept;
  kept = nullptr;
  PDRIVER_OBJECT holder = kernel::CreateBuiltinDriver("holder", [](PDRIVER_OBJECT d, PUNICODE_STRING) NTAPI {
    for (auto& dispatch : d->MajorFunction) {
      dispatch = [](PDEVICE_OBJECT, PIRP irp) NTAPI {
        // A dispatch routine that returns STATUS_PENDING has to mark the request pending as well.
        // The holder never completes it, which is what keeps it outstanding during the unload.
        IoMarkIrpPending(irp);
        kept = irp;
        return STATUS_PENDING;
      };
    }
    return STATUS_SUCCESS;
  });
  PDEVICE_OBJECT target = nullptr;
  ASSERT_EQ(IoCreateDevice(holder, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &target), STATUS_SUCCESS);
  // The device is created after the holder's entry has returned, so its creator has to clear this
  // flag itself.
  target->Flags &= ~DO_DEVICE_INITIALIZING;

  PDRIVER_OBJECT driver = kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  // STATUS_PENDING and a non-null kept together show that the driver's read reached the holder and
  // is still there.
  ASSERT_EQ(Variable<NTSTATUS (*)(PDEVICE_OBJECT)>("KexSendRead")(target), STATUS_PENDING);
  ASSERT_NE(kept, nullptr);
  kernel::UnloadDriver(driver);
  const auto findings = kernel::Findings();
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rule, kernel::rule::UnloadWithRequests);
  EXPECT_EQ(findings[0].device, target);
  EXPECT_EQ(findings[0].routine, "kex_test_driver!KexUnload");
}

TEST_F(MachineTest, AFailedDriverEntryUnloadsTheModule) {
  // Loading the file alone does not run DriverEntry, which leaves room to set the variable.
  // LoadDriver then enters this same image, with the value in place.
  kernel::LoadModuleFile(kName, KEX_TEST_DRIVER);
  Variable<ULONG>("KexFailEntry") = 1;
  try {
    kernel::LoadDriver(kName, KEX_TEST_DRIVER);
    ADD_FAILURE() << "LoadDriver succeeded";
  } catch (const std::runtime_error& error) {
    // c0000001 is STATUS_UNSUCCESSFUL, the status from the driver's entry, printed in hexadecimal.
    EXPECT_NE(std::string(error.what()).find("c0000001"), std::string::npos) << error.what();
  }
  EXPECT_EQ(kernel::FindModule(kName), nullptr);
  EXPECT_FALSE(kernel::LastBugCheck()) << "it freed what it allocated";
}

// A module the process still maps when it is loaded again (another handle holds it) starts
// from its data as first loaded, not as its last run left it.
TEST_F(MachineTest, AModuleLoadedAgainWhileStillMappedStartsFromItsFirstData) {
  // This second handle keeps the image mapped across the unload. Without it the image could be
  // unmapped and read afresh from the file, and the test would pass without the loader restoring
  // anything.
  void* held = dlopen(KEX_TEST_DRIVER, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(held, nullptr);
  PDRIVER_OBJECT driver = kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  // Set after DriverEntry has run, so it has no effect on this load. If it survived into the next
  // one, that entry would fail and LoadDriver would throw.
  Variable<ULONG>("KexFailEntry") = 1;
  kernel::UnloadDriver(driver);
  EXPECT_NO_THROW(kernel::LoadDriver(kName, KEX_TEST_DRIVER)) << "DriverEntry saw the last run's value";
  EXPECT_EQ(Variable<ULONG>("KexFailEntry"), 0u);
  dlclose(held);
}

TEST_F(MachineTest, ModulesThatCannotBeLoadedAreNamed) {
  // Gives the error text, or "loaded" when nothing was thrown. That word begins with neither of
  // the prefixes expected below, so an unexpected success fails the comparison.
  auto error_of = [](const std::function<void()>& load) -> std::string {
    try {
      load();
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "loaded";
  };
  // rfind with position 0 tests only for a prefix, giving 0 on a match and npos otherwise. What
  // follows the path in the message is left open.
  EXPECT_EQ(error_of([] { kernel::LoadDriver("absent", "/nonexistent/absent.so"); })
                .rfind("absent: cannot load /nonexistent/absent.so", 0),
            0u);
  // The file itself can be loaded, so the error comes from the name, which a built-in driver
  // already has.
  kernel::CreateBuiltinDriver("taken", [](PDRIVER_OBJECT, PUNICODE_STRING) NTAPI { return STATUS_SUCCESS; });
  EXPECT_EQ(error_of([] { kernel::LoadDriver("taken", KEX_TEST_DRIVER); }).rfind("taken: ", 0), 0u);
}

TEST_F(MachineTest, BuiltinDriversAreEnteredLikeModules) {
  static PUNICODE_STRING seen_path;
  static KIRQL seen_irql;
  // The level is raised beforehand to show that the entry runs at PASSIVE_LEVEL all the same, and
  // that the caller's level is back afterwards.
  kernel::SetIrql(DISPATCH_LEVEL);
  PDRIVER_OBJECT driver = kernel::CreateBuiltinDriver("pci", [](PDRIVER_OBJECT, PUNICODE_STRING path) NTAPI {
    seen_path = path;
    seen_irql = KeGetCurrentIrql();
    return STATUS_SUCCESS;
  });
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(seen_irql, PASSIVE_LEVEL);
  // Only the pointer is compared. The string is not read, because it need not outlive the entry
  // call.
  EXPECT_NE(seen_path, nullptr);
  EXPECT_EQ(Text(driver->DriverName), u"\\Driver\\pci");
  EXPECT_EQ(kernel::ModuleOfDriver(driver)->name, "pci");
  EXPECT_EQ(kernel::ModuleVariable("pci", "anything"), nullptr);
  EXPECT_NE(kernel::ModulePath("ferrofilt").find("/modules/ferrofilt.so"), std::string::npos);
}

// Which module an address or a routine belongs to, asked at every counted call, and kept right
// as modules come and go: each case is asked with and without the routine's name, which the
// loader answers by different ways.
TEST_F(MachineTest, AddressesAndRoutinesBelongToTheModuleThatHoldsThemWhileItIsLoaded) {
  // Static functions have addresses the table below can name. Entry installs Dispatch but not
  // Other, so Other is code in the same program that belongs to no driver.
  struct Builtin {
    static NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
      driver->MajorFunction[IRP_MJ_PNP] = Dispatch;
      return STATUS_SUCCESS;
    }
    static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }
    static NTSTATUS NTAPI Other(PDEVICE_OBJECT, PIRP) { return STATUS_NOT_SUPPORTED; }
  };
  PDRIVER_OBJECT loaded = kernel::LoadDriver(kName, KEX_TEST_DRIVER);
  PDRIVER_OBJECT builtin = kernel::CreateBuiltinDriver("builtin", Builtin::Entry);
  const kernel::Module* module = kernel::FindModule(kName);
  const kernel::Module* platform_module = kernel::FindModule("builtin");
  ASSERT_NE(module, nullptr);
  ASSERT_NE(platform_module, nullptr);
  ASSERT_LT(module->base, module->end);
  const auto at = [](uintptr_t address) { return reinterpret_cast<const void*>(address); };
  const auto routine = [](auto* function) { return reinterpret_cast<const void*>(function); };

  struct Case {
    const char* what;
    const void* address;
    const kernel::Module* of_address;  // ModuleOfAddress
    const kernel::Module* of_routine;  // ModuleOfRoutine
  };
  // A module's range includes base and excludes end: with base 0x1000 and end 0x3000, 0x2fff is
  // inside and 0x3000 is not. ModuleOfAddress goes by that range, so it finds nothing for a
  // built-in driver, whose code lies in the test program. ModuleOfRoutine also knows the routines
  // such a driver was entered with or has set.
  const Case cases[] = {
      {"the module's first byte", at(module->base), module, module},
      {"its last byte", at(module->end - 1), module, module},
      {"the byte after it", at(module->end), nullptr, nullptr},
      {"its unload routine", routine(loaded->DriverUnload), module, module},
      {"a built-in driver's entry", routine(&Builtin::Entry), nullptr, platform_module},
      {"the dispatch routine its entry set", routine(&Builtin::Dispatch), nullptr, platform_module},
      {"platform code no driver names", routine(&Builtin::Other), nullptr, nullptr},
      {"no address", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kernel::ModuleOfAddress(c.address), c.of_address);
    EXPECT_EQ(kernel::ModuleOfRoutine(c.address), c.of_routine);
    std::string name;
    EXPECT_EQ(kernel::ModuleOfRoutine(c.address, &name), c.of_routine);
  }
  EXPECT_EQ(builtin->MajorFunction[IRP_MJ_PNP], &Builtin::Dispatch);

  // Unloaded, its code is nobody's; the built-in driver's routines are still its own.
  const uintptr_t base = module->base;
  kernel::UnloadDriver(loaded);
  EXPECT_EQ(kernel::FindModule(kName), nullptr);
  EXPECT_EQ(kernel::ModuleOfAddress(at(base)), nullptr);
  EXPECT_EQ(kernel::ModuleOfRoutine(at(base)), nullptr);
  EXPECT_EQ(kernel::ModuleOfRoutine(routine(&Builtin::Dispatch)), platform_module);

  // A new machine starts with no modules at all.
  kernel::Boot(settings_);
  EXPECT_EQ(kernel::ModuleOfRoutine(routine(&Builtin::Dispatch)), nullptr);
}

}  // namespace
