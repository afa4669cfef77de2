// `ferrosim resources MODULE --decode`: the message table's entries and the string table as
// text, read through the same lookups the event log and LoadStringW use.
#include "resources_decode.h"

#include <cstdio>
#include <stdexcept>

#include "kernel/resources.h"
#include "report/names.h"

namespace ferro::sim {
namespace {

constexpr uint16_t kStringTableType = 6;
constexpr uint16_t kMessageTableType = 11;

// Reads a little-endian value at any alignment: the bytes 34 12 00 00 give 0x1234. The bounds
// check comes first, so a block count larger than the table can hold ends in the exception and not
// in a read past the end.
uint32_t U32(const std::vector<uint8_t>& bytes, std::size_t at) {
  if (at + 4 > bytes.size()) throw std::runtime_error("message table: ends inside its block list");
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A text on one line: its closing line break dropped, the others and any control shown.
std::string OneLine(const std::u16string& text) {
  std::string utf8 = kernel::ToUtf8(text);
  while (!utf8.empty() && (utf8.back() == '\n' || utf8.back() == '\r')) utf8.pop_back();
  std::string out;
  for (char c : utf8) {
    if (c == '\r') continue;
    // A break inside the text becomes a visible backslash and n, and its carriage return is
    // dropped, so each entry keeps to one output line.
    if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The test goes through unsigned char because the bytes of a UTF-8 sequence are 0x80 and up;
      // in a signed char they would be negative and pass for controls.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

void PrintMessages(std::string& out, const kernel::ResourceEntry& entry) {
  const std::vector<uint8_t>& table = entry.data;
  // The blocks give the identifiers; each text comes from the lookup the event log uses.
  const uint32_t blocks = U32(table, 0);
  std::vector<uint32_t> ids;
  for (uint32_t block = 0; block < blocks; ++block) {
    // Blocks follow the leading count, 12 bytes each: the low identifier, the high one, and a
    // third field not needed here.
    const uint32_t low = U32(table, 4 + std::size_t{block} * 12);
    const uint32_t high = U32(table, 8 + std::size_t{block} * 12);
    // The 64-bit counter can step past a high of 0xFFFFFFFF, where a 32-bit one would wrap to 0.
    // The cap of 65536 identifiers, shared by all blocks, bounds the cost of a huge range.
    for (uint64_t id = low; id <= high && ids.size() < 0x10000; ++id) ids.push_back(static_cast<uint32_t>(id));
  }
  char line[160];
  std::snprintf(line, sizeof line, "message table %u, language 0x%04x: %zu messages\n", entry.name,
                entry.language, ids.size());
  out += line;
  for (uint32_t id : ids) {
    auto text = kernel::LookupMessage(table, id);
    std::snprintf(line, sizeof line, "  0x%08x  %-13s  ", id, SeverityName(id));
    out += line + (text ? OneLine(*text) : "(none)") + "\n";
  }
}

void PrintStrings(std::string& out, std::span<const uint8_t> res, const kernel::ResourceEntry& entry) {
  char line[80];
  std::snprintf(line, sizeof line, "string table block %u, language 0x%04x\n", entry.name, entry.language);
  out += line;
  // Blocks count from 1 and cover 16 identifiers each, so block 7 covers 96 to 111. The caller
  // leaves out block 0, for which the subtraction would wrap.
  const uint32_t first = (static_cast<uint32_t>(entry.name) - 1) * 16;
  for (uint32_t id = first; id < first + 16; ++id) {
    auto text = kernel::LookupString(res, static_cast<uint16_t>(id), entry.language);
    if (!text) continue;
    std::snprintf(line, sizeof line, "  %5u  ", id);
    out += line + OneLine(*text) + "\n";
  }
}

}  // namespace

std::string DecodeResources(std::span<const uint8_t> res) {
  std::string out;
  for (const kernel::ResourceEntry& entry : kernel::ParseResources(res)) {
    if (entry.type != kMessageTableType && entry.type != kStringTableType) continue;
    if (!out.empty()) out += "\n";
    if (entry.type == kMessageTableType) {
      PrintMessages(out, entry);
    } else if (entry.name > 0) {
      PrintStrings(out, res, entry);
    }
  }
  return out;
}

}  // namespace ferro::sim
