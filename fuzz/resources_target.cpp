// A module's resources on any bytes: the .res parser, the message table and string table
// lookups the event log and LoadStringW use, and the two views `ferrosim resources` prints.
// Malformed bytes are refused with std::runtime_error naming the fault; nothing else may
// escape, and nothing may be read outside the bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/resources.h"
#include "resources_decode.h"
#include "resources_dump.h"

namespace {

constexpr uint16_t kStringTableType = 6;
constexpr uint16_t kMessageTableType = 11;

template <class Step>
void Refusing(Step step) {
  try {
    step();
  } catch (const std::runtime_error& error) {
    if (std::string(error.what()).empty()) std::abort();  // a refusal names what is wrong
  }
}

// Every message of a table, expanded with inserts as the event log does.
void LookUpMessages(std::span<const uint8_t> table, uint32_t first_id) {
  static const std::vector<std::u16string> inserts = {u"one", u"%2", u"", u"%1%1"};
  for (uint32_t id = first_id; id < first_id + 8; ++id) {
    Refusing([&] {
      if (auto text = kernel::LookupMessage(table, id)) {
        (void)kernel::ToUtf8(kernel::FormatInserts(*text, inserts));
      }
    });
  }
}

uint32_t FirstLowId(std::span<const uint8_t> table) {
  if (table.size() < 8) return 0;
  return static_cast<uint32_t>(table[4]) | static_cast<uint32_t>(table[5]) << 8 |
         static_cast<uint32_t>(table[6]) << 16 | static_cast<uint32_t>(table[7]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);

  // The bytes as a whole .res file.
  Refusing([&] {
    for (const kernel::ResourceEntry& entry : kernel::ParseResources(bytes)) {
      if (entry.type == kMessageTableType) LookUpMessages(entry.data, FirstLowId(entry.data));
      if (entry.type == kStringTableType && entry.name > 0) {
        const uint32_t first = (entry.name - 1u) * 16u;
        for (uint32_t id = first; id < first + 16 && id <= 0xffff; ++id) {
          Refusing([&] { (void)kernel::LookupString(bytes, static_cast<uint16_t>(id), entry.language); });
        }
      }
    }
  });
  Refusing([&] { (void)ferro::sim::DecodeResources(bytes); });
  Refusing([&] { (void)ferro::sim::DumpResources(bytes); });

  // The bytes as a message table alone, as the event log finds it inside a module.
  LookUpMessages(bytes, FirstLowId(bytes));

  // A message text of any UTF-16, expanded.
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  (void)kernel::ToUtf8(kernel::FormatInserts(text, {u"a", u"%1"}));
  (void)kernel::FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
