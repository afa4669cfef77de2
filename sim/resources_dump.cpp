/*
 * Turns the resources parsed from a module's .res bytes into readable text, a heading and a hex
 * dump for each, with a blank line between one resource and the next.
 */
#include "resources_dump.h"

#include <cstdio>

#include "kernel/resources.h"

namespace ferro::sim {
namespace {

std::string TypeName(uint16_t type) {
  switch (type) {
    case 6: return " (STRINGTABLE)";
    case 11: return " (MESSAGETABLE)";
    default: return "";
  }
}

// Twenty bytes give two lines, at 000000 and 000010, the second with 4 bytes and 12 blanks; empty
// data gives no line.
void AppendHexDump(std::string& out, std::span<const uint8_t> bytes) {
  constexpr size_t kPerLine = 16;
  char text[16];
  for (size_t line = 0; line < bytes.size(); line += kPerLine) {
    std::snprintf(text, sizeof text, "  %06zx ", line);
    out += text;
    std::string printable;
    for (size_t i = 0; i < kPerLine; ++i) {
      if (i == kPerLine / 2) out += ' ';
      if (line + i < bytes.size()) {
        const uint8_t byte = bytes[line + i];
        std::snprintf(text, sizeof text, " %02x", byte);
        out += text;
        printable += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
      } else {
        // As wide as one formatted byte, so that the text column stays aligned on a short last
        // line.
        out += "   ";
      }
    }
    out += "  |" + printable + "|\n";
  }
}

}  // namespace

std::string DumpResources(std::span<const uint8_t> res) {
  std::string out;
  char heading[128];
  for (const kernel::ResourceEntry& entry : kernel::ParseResources(res)) {
    if (!out.empty()) out += '\n';
    std::snprintf(heading, sizeof heading, "type %u%s, name %u, language 0x%04x, %zu bytes\n",
                  entry.type, TypeName(entry.type).c_str(), entry.name, entry.language,
                  entry.data.size());
    out += heading;
    AppendHexDump(out, entry.data);
  }
  return out;
}

}  // namespace ferro::sim
