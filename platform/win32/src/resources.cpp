// A module's string and message resources: GetModuleHandleW, LoadStringW, FormatMessageW.
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "injected_faults.h"
#include "kernel/resources.h"
#include "message_format.h"
#include "modules.h"
#include "objects.h"
#include "scheduler.h"

using namespace win32::detail;

namespace {

constexpr uint16_t kStringTable = 6;
constexpr uint16_t kMessageTable = 11;
constexpr uint16_t kUsEnglish = 0x0409;

// Language 0 picks, as the platform's search does for us, a neutral resource, then US English,
// then whatever language the resource has.
std::optional<std::vector<uint8_t>> FindInLanguage(const kernel::Module& module, uint16_t type,
                                                   uint16_t name, uint16_t language,
                                                   DWORD& error) {
  // One pass notes the candidates for each rank of the search. They point into `entries`, so the
  // chosen data is copied out on return.
  const auto entries = kernel::ParseResources(module.resources);
  // These record how far the match got, which decides the error: no such type, no such name, or
  // only the language missing.
  bool type_seen = false, name_seen = false;
  const kernel::ResourceEntry* any = nullptr;
  const kernel::ResourceEntry* neutral = nullptr;
  const kernel::ResourceEntry* english = nullptr;
  const kernel::ResourceEntry* exact = nullptr;
  for (const auto& entry : entries) {
    if (entry.type != type) continue;
    type_seen = true;
    if (entry.name != name) continue;
    name_seen = true;
    if (any == nullptr) any = &entry;
    if (entry.language == 0) neutral = &entry;
    if (entry.language == kUsEnglish) english = &entry;
    if (entry.language == language) exact = &entry;
  }
  // A language asked for by number gets no fallback. With entries in 0x0409 and 0x0407, language 0
  // picks 0x0409, while 0x0411 finds nothing and gives ERROR_RESOURCE_LANG_NOT_FOUND.
  const kernel::ResourceEntry* found =
      language != 0 ? exact : neutral != nullptr ? neutral : english != nullptr ? english : any;
  if (found != nullptr) return found->data;
  // Written only on failure; when something is found the caller's value stays as it was.
  error = !type_seen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
          : !name_seen ? ERROR_RESOURCE_NAME_NOT_FOUND
                       : ERROR_RESOURCE_LANG_NOT_FOUND;
  return std::nullopt;
}

std::u16string ToU16(LPCWSTR text) { return text != nullptr ? std::u16string(text) : u""; }

std::mutex allocations_mutex;
std::set<void*> allocations;  // buffers FormatMessageW allocated, until LocalFree

// LoadStringW with no buffer size hands out a pointer to the string itself: kept here for the
// life of the machine.
std::mutex strings_mutex;
// Elements of a std::map do not move when others are added, so a pointer handed out outlasts later
// loads of other strings.
std::map<std::pair<const kernel::Module*, UINT>, std::u16string> loaded_strings;

// On each path that returns nullopt the last error has been set, here or by ModuleOfHandle, so the
// caller just returns 0. A string source ignores both id and language.
std::optional<std::u16string> MessageText(DWORD flags, LPCVOID source, DWORD id, DWORD language) {
  if (flags & FORMAT_MESSAGE_FROM_STRING) {
    if (source == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    return ToU16(static_cast<LPCWSTR>(source));
  }
  const kernel::Module* module = nullptr;
  if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
    module = ModuleOfHandle(static_cast<HMODULE>(const_cast<void*>(source)));
    if (module == nullptr) return std::nullopt;
  }
  // Stays as it is when only FORMAT_MESSAGE_FROM_SYSTEM was given, since no module is searched
  // then.
  DWORD error = ERROR_MR_MID_NOT_FOUND;
  if (module != nullptr) {
    // The cast below keeps 16 bits: without this check 0x10409 would be taken for 0x0409.
    if (language > 0xFFFF) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    try {
      const auto table = FindInLanguage(*module, kMessageTable, 1,
                                        static_cast<uint16_t>(language), error);
      if (table) {
        if (auto text = kernel::LookupMessage(*table, id)) return text;
        error = ERROR_MR_MID_NOT_FOUND;
      }
    } catch (const std::runtime_error&) {
      // Resources that cannot be read become a last error here instead of an exception passing
      // through the API.
      error = ERROR_INVALID_DATA;
    }
  }
  // The system's own message table is not part of the stand-in: FORMAT_MESSAGE_FROM_SYSTEM finds
  // nothing there.
  SetLastError(error);
  return std::nullopt;
}

}  // namespace

namespace win32::detail {
namespace {
std::mutex handles_mutex;
std::set<const kernel::Module*> handed_out;  // every module a handle was given for
}  // namespace

// The handle is the module's own address. Noting it in handed_out is what lets ModuleOfHandle
// accept it later.
HMODULE HandleOfModule(const kernel::Module* module) {
  std::lock_guard lock(handles_mutex);
  handed_out.insert(module);
  return reinterpret_cast<HMODULE>(const_cast<kernel::Module*>(module));
}

const kernel::Module* ModuleOfHandle(HMODULE handle) {
  if (handle == nullptr) {
    Scheduler::Lock lock(Scheduler::Get().mutex());
    const kernel::Module* program = CurrentProcess().program;
    if (program == nullptr) SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return program;
  }
  std::lock_guard lock(handles_mutex);
  const auto* module = reinterpret_cast<const kernel::Module*>(handle);
  // The value is only compared, not dereferenced, until it is found here, so a made-up handle
  // fails without its memory being read.
  if (!handed_out.contains(module)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return module;
}

// Module handles and loaded strings name modules of this boot only.
void ResetModuleHandles() {
  {
    // Each mutex has its own scope, so the two are not held together.
    std::lock_guard lock(handles_mutex);
    handed_out.clear();
  }
  std::lock_guard lock(strings_mutex);
  // Ends the life of the pointers LoadStringW gave out for a buffer size of 0.
  loaded_strings.clear();
}

}  // namespace win32::detail

extern "C" {

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr) {
    Scheduler::Lock lock(Scheduler::Get().mutex());
    const kernel::Module* program = CurrentProcess().program;
    // Released first, so that HandleOfModule takes handles_mutex without the scheduler's lock
    // held.
    lock.unlock();
    if (program == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    return HandleOfModule(program);
  }
  // A module loaded by name: "ferrowatch", with or without its file's ending.
  std::string module_name = kernel::ToUtf8(name);
  // One pass in this order, matching case exactly: "a.dll.so" becomes "a", "a.so.dll" becomes
  // "a.so", and "a.DLL" stays whole. A name that is nothing but an ending is kept.
  for (const char* ending : {".so", ".dll", ".exe"}) {
    const std::string suffix = ending;
    if (module_name.size() > suffix.size() &&
        module_name.compare(module_name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      module_name.resize(module_name.size() - suffix.size());
    }
  }
  const kernel::Module* module = kernel::FindModule(module_name);
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return HandleOfModule(module);
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int buffer_max) {
  // The return address has to be taken in the API routine itself; inside a helper it would point
  // here and not into the calling program. An injected failure comes before the parameter checks.
  if (CallFails("LoadStringW", __builtin_return_address(0))) return 0;
  if (buffer == nullptr || buffer_max < 0 || id > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const kernel::Module* module = ModuleOfHandle(instance);
  if (module == nullptr) return 0;
  std::optional<std::u16string> text;
  DWORD error = ERROR_RESOURCE_NAME_NOT_FOUND;
  try {
    // Strings are stored in blocks of 16, numbered from 1: id 100 is in block 100 / 16 + 1 = 7,
    // and id 0 in block 1.
    const uint16_t block = static_cast<uint16_t>(id / 16 + 1);
    // The string's block, in the language the search picks; then the string inside it.
    if (FindInLanguage(*module, kStringTable, block, 0, error)) {
      // The check above shows only that the block exists in some language. The string is then
      // looked for in each language in turn, so one absent from the neutral block can still come
      // from another.
      for (uint16_t language : {uint16_t{0}, kUsEnglish}) {
        if ((text = kernel::LookupString(module->resources, static_cast<uint16_t>(id), language))) {
          break;
        }
      }
      if (!text) {
        for (const auto& entry : kernel::ParseResources(module->resources)) {
          if (entry.type == kStringTable && entry.name == block &&
              (text = kernel::LookupString(module->resources, static_cast<uint16_t>(id),
                                           entry.language))) {
            break;
          }
        }
      }
      error = ERROR_RESOURCE_NAME_NOT_FOUND;
    }
  } catch (const std::runtime_error&) {
    error = ERROR_INVALID_DATA;
  }
  if (!text) {
    SetLastError(error);
    // With a size of 0 the buffer is really the place for a pointer, and it is left untouched on
    // failure.
    if (buffer_max > 0) buffer[0] = 0;
    return 0;
  }
  if (buffer_max == 0) {
    // The caller asked for a read-only pointer to the string itself (not terminated).
    std::lock_guard lock(strings_mutex);
    // The pointer must outlive this call, so it refers to the copy in the map and not to the local
    // text.
    const std::u16string& kept = loaded_strings[{module, id}] = *text;
    *reinterpret_cast<const WCHAR**>(buffer) = kept.c_str();
    return static_cast<int>(kept.size());
  }
  // A long string is cut without an error: "Hello" with buffer_max 5 stores "Hell" and a
  // terminator and returns 4. With buffer_max 1 only the terminator is written.
  const size_t stored = std::min(text->size(), static_cast<size_t>(buffer_max - 1));
  text->copy(buffer, stored);
  buffer[stored] = 0;
  return static_cast<int>(stored);
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD id, DWORD language, LPWSTR buffer,
                     DWORD size, va_list* arguments) {
  if (CallFails("FormatMessageW", __builtin_return_address(0))) return 0;
  const DWORD sources =
      flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM);
  // A string source must stand alone, while module and system may be combined. The buffer is
  // needed even when allocating, because the new pointer is stored through it.
  if (sources == 0 || ((flags & FORMAT_MESSAGE_FROM_STRING) && sources != FORMAT_MESSAGE_FROM_STRING) ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto text = MessageText(flags, source, id, language);
  if (!text) return 0;

  MessageFormat format;
  format.ignore_inserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
  format.max_width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if (arguments != nullptr) {
    // An argument array, or a va_list, which on this target points to the same 32-bit slots.
    format.arguments = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)
                           ? reinterpret_cast<const uint32_t*>(arguments)
                           : reinterpret_cast<const uint32_t*>(*arguments);
  }
  const auto formatted = FormatMessageText(*text, format);
  if (!formatted) {
    // FormatMessageText gives up only when an insert is to be filled in and the caller passed no
    // arguments.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Counts the terminator, which the returned length does not: "Hello" needs a size of 6 and
  // returns 5.
  const size_t needed = formatted->size() + 1;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // When allocating, `size` is a minimum: a size of 100 for a text needing 6 still allocates 100
    // units.
    const size_t units = std::max<size_t>(needed, size);
    // calloc's zeros serve as the terminator, so none is written after the copy.
    auto* allocated = static_cast<WCHAR*>(std::calloc(units, sizeof(WCHAR)));
    if (allocated == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    formatted->copy(allocated, formatted->size());
    {
      std::lock_guard lock(allocations_mutex);
      allocations.insert(allocated);
    }
    *reinterpret_cast<LPWSTR*>(buffer) = allocated;
  } else {
    if (needed > size) {  // nothing is written: the caller's buffer stays as it was
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    formatted->copy(buffer, formatted->size());
    buffer[formatted->size()] = 0;
  }
  return static_cast<DWORD>(formatted->size());
}

HLOCAL LocalFree(HLOCAL memory) {
  if (memory == nullptr) return nullptr;
  std::lock_guard lock(allocations_mutex);
  // Looking up and forgetting the pointer is one step under the mutex, so a second free of it
  // finds nothing and gets the pointer back with ERROR_INVALID_HANDLE. Success returns null.
  if (allocations.erase(memory) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  std::free(memory);
  return nullptr;
}

}  // extern "C"
