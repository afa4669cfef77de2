// The compiled catalogue and .res files the build made for these tests, and small builders of
// .res bytes for the malformed cases.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(value & 0xFF);
  out.push_back(value >> 8);
}
inline void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
inline void Set32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// One .res entry with numeric type and name, its data padded to a DWORD.
inline void PutEntry(std::vector<uint8_t>& out, uint16_t type, uint16_t name, uint16_t language,
                     const std::vector<uint8_t>& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  Put32(out, 32);
  Put16(out, 0xFFFF), Put16(out, type);
  Put16(out, 0xFFFF), Put16(out, name);
  Put32(out, 0);  // DataVersion
  Put16(out, 0x1030), Put16(out, language);
  Put32(out, 0), Put32(out, 0);  // Version, Characteristics
  out.insert(out.end(), data.begin(), data.end());
  while (out.size() % 4 != 0) out.push_back(0);
}

// The empty entry that opens every .res file, and then the given entries.
inline std::vector<uint8_t> ResWith(
    const std::vector<std::tuple<uint16_t, uint16_t, std::vector<uint8_t>>>& entries) {
  std::vector<uint8_t> out;
  PutEntry(out, 0, 0, 0, {});
  for (const auto& [type, name, data] : entries) PutEntry(out, type, name, 0x0409, data);
  return out;
}
