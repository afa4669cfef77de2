#include "hex.h"

namespace ferro::sim {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// `value` in lowercase hex at the end of `text`, in at least `least` digits. (The report writes
// hundreds of numbers a run: by hand, not with a formatted print, which costs ten times more.)
void AppendHex(std::string& text, uint64_t value, int least) {
  // The digits from the last one back, then appended at once.
  char digits[16];
  int first = 16;
  do {
    digits[--first] = kDigits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (16 - first < least) digits[--first] = '0';
  text.append(digits + first, static_cast<std::size_t>(16 - first));
}

}  // namespace

std::string HexCode(uint32_t value) {
  std::string text = "0x";
  AppendHex(text, value, 8);
  return text;
}

std::string HexAddress(uint32_t value) {
  std::string text;
  AppendHex(text, value, 8);
  return text;
}

std::string HexNumber(uint64_t value) {
  std::string text = "0x";
  AppendHex(text, value, 1);
  return text;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  // Written in place: a configuration space is 512 digits, and appending checks for room at each.
  std::string text(bytes.size() * 2, '0');
  char* digit = text.data();
  for (uint8_t byte : bytes) {
    *digit++ = kDigits[byte >> 4];
    *digit++ = kDigits[byte & 0xf];
  }
  return text;
}

std::string Bdf(unsigned bus, unsigned device, unsigned function) {
  // Seven characters in place: the timeline makes one for every function of every step that
  // wrote, and each digit appended checks for room.
  std::string text = "00:00.0";
  text[0] = kDigits[(bus >> 4) & 0xf];
  text[1] = kDigits[bus & 0xf];
  text[3] = kDigits[(device >> 4) & 0x1];
  text[4] = kDigits[device & 0xf];
  text[6] = kDigits[function & 0x7];
  return text;
}

}  // namespace ferro::sim
