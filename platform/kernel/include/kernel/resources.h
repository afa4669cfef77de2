// A module's resources: parsed from the compiled .res bytes that the module carries, the
// message table (type 11) and string table (type 6) as the platform lays them out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kernel {

struct ResourceEntry {
  uint16_t type = 0;      // RT_STRING 6, RT_MESSAGETABLE 11
  uint16_t name = 0;      // numeric id
  uint16_t language = 0;  // 0x0409
  std::vector<uint8_t> data;
};

// Parses .res bytes; throws std::runtime_error naming what is malformed.
std::vector<ResourceEntry> ParseResources(std::span<const uint8_t> res);
// The raw bytes of resource (type, name, language), if present.
std::optional<std::vector<uint8_t>> FindResource(std::span<const uint8_t> res, uint16_t type,
                                                 uint16_t name, uint16_t language);

// The message with this identifier from a message-table resource, as UTF-16 (with its own
// "\r\n"), or nothing.
std::optional<std::u16string> LookupMessage(std::span<const uint8_t> message_table, uint32_t id);
// String `id` of the string table (block id / 16 + 1), or nothing.
std::optional<std::u16string> LookupString(std::span<const uint8_t> res, uint16_t id,
                                           uint16_t language);

// Fills %1..%99 of a message text with the inserts (%1 is inserts[0]); "%%" is "%", "%n" a line
// break, "%r" a carriage return, "%0" ends the text. A missing insert leaves "%N" as it stands.
std::u16string FormatInserts(const std::u16string& text, const std::vector<std::u16string>& inserts);

std::string ToUtf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& text);

}  // namespace kernel
