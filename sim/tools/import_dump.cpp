// Reading an `lspci -xxx` dump: a heading line per function, "[DDDD:]BB:DD.F description",
// then lines of sixteen bytes "OO: xx xx ...". Verbose lines between them are read for the
// sizes lspci printed; everything else is passed over.
#include <cstdio>

#include "scenario/hex_text.h"
#include "tools/found_function.h"

namespace ferro::sim {
namespace {

using scenario::HexDigit;

std::optional<unsigned> Hex(std::string_view text) {
  // Eight hex digits make 32 bits, so with that limit the cast to unsigned loses nothing.
  const auto value = scenario::ParseHexDigits(text, 1, 8);
  if (!value) return std::nullopt;
  return static_cast<unsigned>(*value);
}

// "00:1e.0" or "0000:00:1e.0" at the start of a line.
bool ReadPosition(std::string_view line, FoundFunction& function) {
  const std::size_t space = line.find(' ');
  std::string_view bdf = line.substr(0, space);
  // Searching from the right finds the marks around the device number whether or not a domain
  // comes first: in 0000:00:1e.0 the last colon is the one before 1e, and what stands before it is
  // split again for the domain.
  const std::size_t dot = bdf.rfind('.');
  const std::size_t colon = bdf.rfind(':');
  if (dot == std::string_view::npos || colon == std::string_view::npos || dot < colon) return false;
  auto function_number = Hex(bdf.substr(dot + 1));
  auto device = Hex(bdf.substr(colon + 1, dot - colon - 1));
  std::string_view front = bdf.substr(0, colon);
  const std::size_t domain_colon = front.find(':');
  auto bus = Hex(domain_colon == std::string_view::npos ? front : front.substr(domain_colon + 1));
  // A position without a domain is in domain 0. A domain that is written but does not parse leaves
  // this empty, which fails the line below.
  std::optional<unsigned> domain = 0u;
  if (domain_colon != std::string_view::npos) domain = Hex(front.substr(0, domain_colon));
  // Functions run from 0 to 7 and devices from 0 to 0x1f. The device must also have exactly two
  // digits, so 00:2.0 is no heading.
  if (!function_number || !device || !bus || !domain || *function_number > 7 || *device > 0x1f ||
      *bus > 0xff || bdf.substr(colon + 1, dot - colon - 1).size() != 2) {
    return false;
  }
  function = FoundFunction{*domain, *bus, *device, *function_number, {}, {}};
  return true;
}

// "30: 00 00 ..." gives its offset and bytes; anything else nothing.
bool ReadBytes(std::string_view line, std::size_t& offset, std::vector<uint8_t>& bytes) {
  const std::size_t colon = line.find(':');
  // A heading such as 00:1e.0 gets past this check, since its first colon is also at 2. The loop
  // below turns it away, because a dot and not a space follows 1e.
  if (colon == std::string_view::npos || colon < 2 || colon > 3) return false;
  auto at = Hex(line.substr(0, colon));
  if (!at) return false;
  std::string_view rest = line.substr(colon + 1);
  bytes.clear();
  while (!rest.empty()) {
    if (rest[0] == ' ') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest.size() < 2 || HexDigit(rest[0]) < 0 || HexDigit(rest[1]) < 0 ||
        (rest.size() > 2 && rest[2] != ' ')) {
      return false;
    }
    bytes.push_back(static_cast<uint8_t>(HexDigit(rest[0]) << 4 | HexDigit(rest[1])));
    rest.remove_prefix(2);
  }
  offset = *at;
  // A row counts only with all sixteen bytes, which lets the caller advance its expected offset by
  // a fixed 16. On false, bytes may hold part of a row.
  return bytes.size() == 16;
}

// "Region 2: Memory at 83000000 (32-bit, non-prefetchable) [size=1M]"
void ReadRegionSize(std::string_view line, FoundFunction& function) {
  const std::size_t region = line.find("Region ");
  const std::size_t size = line.find("[size=");
  if (region == std::string_view::npos || size == std::string_view::npos) return;
  unsigned index = 0;
  if (std::sscanf(std::string(line.substr(region + 7)).c_str(), "%u:", &index) != 1 || index > 5) return;
  unsigned long long number = 0;
  char unit = 0;
  const int read = std::sscanf(std::string(line.substr(size + 6)).c_str(), "%llu%c", &number, &unit);
  if (read < 1) return;
  // "[size=1M]" reads 1 and M, so the size is 1 << 20 = 0x100000. For "[size=256]" the character
  // read is the bracket, which shifts by 0 and leaves 256 bytes.
  const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : unit == 'T' ? 40 : 0;
  function.bar_sizes[static_cast<int>(index)] = number << shift;
}

}  // namespace

// Goes through the text line by line, holding the function being read in current; its rows are
// appended there, and finish moves it into machine at the next heading or at the end. Any error
// drops the whole result, functions already read included.
std::optional<FoundMachine> ReadLspciDump(const std::string& text, const std::string& name,
                                          std::string& error) {
  FoundMachine machine;
  machine.source = name;
  std::optional<FoundFunction> current;
  std::size_t expected = 0;
  int line_number = 0;
  auto finish = [&]() -> bool {
    if (!current) return true;
    if (current->config.size() < 64) {
      error = name + ":" + std::to_string(line_number) + ": the function's bytes end at " +
              std::to_string(current->config.size()) + " (a dump of lspci -x, -xxx or -xxxx has at least 64)";
      return false;
    }
    if (current->config.size() > 256) current->config.resize(256);
    // One size anywhere in the dump is enough to set this for the whole machine.
    if (!current->bar_sizes.empty()) machine.sizes_known = true;
    machine.functions.push_back(std::move(*current));
    current.reset();
    return true;
  };
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t offset = 0;
    std::vector<uint8_t> bytes;
    if (line[0] != ' ' && line[0] != '\t' && ReadBytes(line, offset, bytes)) {
      if (!current) {
        error = name + ":" + std::to_string(line_number) + ": bytes before any function's heading";
        return std::nullopt;
      }
      // Rows must follow on without a gap: after 00: only 10: is accepted. Rows are appended to
      // config, so a missing or repeated one would shift every register after it.
      if (offset != expected) {
        error = name + ":" + std::to_string(line_number) + ": bytes at offset " + std::to_string(offset) +
                " where " + std::to_string(expected) + " was next";
        return std::nullopt;
      }
      current->config.insert(current->config.end(), bytes.begin(), bytes.end());
      expected += 16;
      continue;
    }
    FoundFunction heading;
    if (line[0] != ' ' && line[0] != '\t' && ReadPosition(line, heading)) {
      if (!finish()) return std::nullopt;
      current = std::move(heading);
      expected = 0;
      continue;
    }
    if (current) ReadRegionSize(line, *current);
  }
  if (!finish()) return std::nullopt;
  if (machine.functions.empty()) {
    error = name + ": no function in it: expected the output of lspci -xxx";
    return std::nullopt;
  }
  return machine;
}

}  // namespace ferro::sim
