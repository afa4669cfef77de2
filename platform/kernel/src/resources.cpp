// The resource loader: a module's compiled .res bytes, its message table and its string table.
// The bytes come from a module, so every length and offset is checked against the bytes that
// are really there before it is followed; anything that does not fit is reported, never read.
#include "kernel/resources.h"

#include "kernel/message_text.h"

#include <cstdio>
#include <stdexcept>

namespace kernel {
namespace {

constexpr uint16_t kStringTableType = 6;
constexpr uint16_t kMessageTableEntryUnicode = 1;
constexpr size_t kFirstEntrySize = 32;

std::string Hex(size_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%zx", value);
  return text;
}

[[noreturn]] void Malformed(const std::string& what, const std::string& problem) {
  throw std::runtime_error(what + ": " + problem);
}

// Little-endian reads at absolute offsets of one byte range; a read past its end throws with the
// name of the field and of the range it was looked for in.
class Bytes {
 public:
  Bytes(std::span<const uint8_t> bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

  size_t size() const { return bytes_.size(); }
  const std::string& what() const { return what_; }

  void Need(size_t offset, size_t count, const std::string& field) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
      Malformed(what_, field + " at offset " + Hex(offset) + " (" + std::to_string(count) +
                           " bytes) runs past the end (" + std::to_string(bytes_.size()) +
                           " bytes)");
    }
  }
  uint16_t U16(size_t offset, const std::string& field) const {
    Need(offset, 2, field);
    return static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  uint32_t U32(size_t offset, const std::string& field) const {
    Need(offset, 4, field);
    return static_cast<uint32_t>(bytes_[offset]) | static_cast<uint32_t>(bytes_[offset + 1]) << 8 |
           static_cast<uint32_t>(bytes_[offset + 2]) << 16 |
           static_cast<uint32_t>(bytes_[offset + 3]) << 24;
  }
  std::span<const uint8_t> Span(size_t offset, size_t count, const std::string& field) const {
    Need(offset, count, field);
    return bytes_.subspan(offset, count);
  }

 private:
  std::span<const uint8_t> bytes_;
  std::string what_;
};

constexpr size_t AlignUp4(size_t value) { return (value + 3) & ~size_t{3}; }

// A resource type or name: 0xFFFF and a numeric id, or a terminated UTF-16 string. Only numeric
// ones are used by the system's modules; a named one is reported. Returns the id and moves
// `offset` past the field.
uint16_t ReadResourceId(const Bytes& res, size_t& offset, size_t header_end,
                        const std::string& field) {
  const uint16_t first = res.U16(offset, field);
  if (first != 0xFFFF) {
    Malformed(res.what(), field + " at offset " + Hex(offset) +
                              " is a name; only numeric resource ids are supported");
  }
  const uint16_t id = res.U16(offset + 2, field);
  offset += 4;
  if (offset > header_end) {
    Malformed(res.what(), field + " at offset " + Hex(offset - 4) + " runs past the entry header");
  }
  return id;
}

struct EntryFrame {
  uint32_t data_size = 0;
  uint32_t header_size = 0;
};

// The two sizes that open every entry, checked so that header and data lie inside the bytes.
EntryFrame ReadFrame(const Bytes& res, size_t offset) {
  const std::string at = "entry at offset " + Hex(offset);
  EntryFrame frame{res.U32(offset, at + ": DataSize"), res.U32(offset + 4, at + ": HeaderSize")};
  if (frame.header_size < 8) {
    Malformed(res.what(), at + ": HeaderSize " + std::to_string(frame.header_size) +
                              " is smaller than the header's own sizes");
  }
  res.Need(offset, frame.header_size, at + ": header");
  res.Need(offset + frame.header_size, frame.data_size, at + ": data");
  return frame;
}

}  // namespace

std::vector<ResourceEntry> ParseResources(std::span<const uint8_t> bytes) {
  const Bytes res(bytes, "resources");
  if (res.size() < kFirstEntrySize) {
    Malformed(res.what(), "only " + std::to_string(res.size()) +
                              " bytes, less than the 32-byte empty entry that opens a .res file");
  }
  const EntryFrame first = ReadFrame(res, 0);
  if (first.data_size != 0 || first.header_size != kFirstEntrySize) {
    Malformed(res.what(), "does not open with the 32-byte empty entry");
  }

  std::vector<ResourceEntry> entries;
  size_t offset = kFirstEntrySize;
  while (offset < res.size()) {
    const std::string at = "entry at offset " + Hex(offset);
    const EntryFrame frame = ReadFrame(res, offset);
    const size_t header_end = offset + frame.header_size;

    ResourceEntry entry;
    size_t field = offset + 8;
    entry.type = ReadResourceId(res, field, header_end, at + ": TYPE");
    entry.name = ReadResourceId(res, field, header_end, at + ": NAME");
    field = offset + AlignUp4(field - offset);
    // DataVersion (4), MemoryFlags (2), LanguageId (2), Version (4), Characteristics (4).
    if (field + 16 > header_end) {
      Malformed(res.what(), at + ": HeaderSize " + std::to_string(frame.header_size) +
                                " leaves no room for the fixed fields after TYPE and NAME");
    }
    entry.language = res.U16(field + 6, at + ": LanguageId");
    const auto data = res.Span(header_end, frame.data_size, at + ": data");
    entry.data.assign(data.begin(), data.end());
    entries.push_back(std::move(entry));

    // The next entry starts DWORD-aligned; the last one may end without its padding.
    offset = header_end + AlignUp4(frame.data_size);
  }
  return entries;
}

std::optional<std::vector<uint8_t>> FindResource(std::span<const uint8_t> res, uint16_t type,
                                                 uint16_t name, uint16_t language) {
  for (ResourceEntry& entry : ParseResources(res)) {
    if (entry.type == type && entry.name == name && entry.language == language) {
      return std::move(entry.data);
    }
  }
  return std::nullopt;
}

std::optional<std::u16string> LookupMessage(std::span<const uint8_t> message_table, uint32_t id) {
  const Bytes table(message_table, "message table");
  const uint32_t block_count = table.U32(0, "NumberOfBlocks");
  // Checked before the loop so that a huge count cannot make the walk run long.
  table.Need(4, size_t{block_count} * 12, "the " + std::to_string(block_count) + " blocks");

  for (uint32_t block = 0; block < block_count; ++block) {
    const size_t at = 4 + size_t{block} * 12;
    const std::string name = "block " + std::to_string(block);
    const uint32_t low = table.U32(at, name + ": LowId");
    const uint32_t high = table.U32(at + 4, name + ": HighId");
    const uint32_t entries = table.U32(at + 8, name + ": OffsetToEntries");
    if (low > high) {
      Malformed(table.what(), name + ": LowId " + Hex(low) + " is above HighId " + Hex(high));
    }
    if (id < low || id > high) continue;

    // Entries follow one another from OffsetToEntries; each Length counts its own 4-byte header.
    size_t offset = entries;
    for (uint32_t skip = id - low;; --skip) {
      const std::string entry = "message " + Hex(id - skip) + " at offset " + Hex(offset);
      const uint16_t length = table.U16(offset, entry + ": Length");
      const uint16_t flags = table.U16(offset + 2, entry + ": Flags");
      if (length < 4) {
        Malformed(table.what(), entry + ": Length " + std::to_string(length) +
                                    " is shorter than the entry's header");
      }
      const auto text = table.Span(offset + 4, length - 4, entry + ": text");
      if (skip > 0) {
        offset += length;
        continue;
      }
      // The text ends at its first terminator; what follows is padding.
      std::u16string result;
      if (flags == kMessageTableEntryUnicode) {
        for (size_t i = 0; i + 1 < text.size(); i += 2) {
          const char16_t unit = static_cast<char16_t>(text[i] | text[i + 1] << 8);
          if (unit == 0) break;
          result.push_back(unit);
        }
      } else {
        for (uint8_t byte : text) {
          if (byte == 0) break;
          result.push_back(byte);
        }
      }
      return result;
    }
  }
  return std::nullopt;
}

std::optional<std::u16string> LookupString(std::span<const uint8_t> res, uint16_t id,
                                           uint16_t language) {
  const uint16_t block_name = static_cast<uint16_t>(id / 16 + 1);
  const auto block_bytes = FindResource(res, kStringTableType, block_name, language);
  if (!block_bytes) return std::nullopt;

  // Sixteen counted strings, the string's length in UTF-16 units ahead of each.
  const Bytes block(*block_bytes, "string table block " + std::to_string(block_name));
  size_t offset = 0;
  for (unsigned index = 0; index < id % 16; ++index) {
    offset += 2 + size_t{block.U16(offset, "string " + std::to_string(index) + " length")} * 2;
  }
  const std::string name = "string " + std::to_string(id);
  const uint16_t length = block.U16(offset, name + " length");
  if (length == 0) return std::nullopt;
  const auto text = block.Span(offset + 2, size_t{length} * 2, name);
  std::u16string result;
  for (size_t i = 0; i < text.size(); i += 2) {
    result.push_back(static_cast<char16_t>(text[i] | text[i + 1] << 8));
  }
  return result;
}

std::u16string FormatInserts(const std::u16string& text,
                             const std::vector<std::u16string>& inserts) {
  // The inserts are strings already, so a "!printf format!" is passed over and the string put
  // in as it is; a missing insert is left as it stands.
  MessageExpansion expansion;
  expansion.insert = [&](unsigned number, std::u16string_view) -> std::optional<std::u16string> {
    if (number > inserts.size()) return std::nullopt;
    return inserts[number - 1];
  };
  return ExpandMessage(text, expansion);
}

std::string ToUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;  // a surrogate without its partner
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | code >> 18));
      out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::u16string FromUtf8(const std::string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<uint8_t>(text[i]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                    : (lead >> 3) == 0x1E ? 4 : 0;
    uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F
                                                                                 : lead & 0x07;
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto trail = static_cast<uint8_t>(text[i + k]);
      valid = (trail & 0xC0) == 0x80;
      code = code << 6 | (trail & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters either.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(u'\uFFFD');
      ++i;  // resynchronise on the next byte
      continue;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

}  // namespace kernel
