// The resource loader on the real compiled scripts, and on bytes that are not what they claim.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "kernel/resources.h"
#include "res_files.h"

namespace {

using kernel::FindResource;
using kernel::LookupMessage;
using kernel::LookupString;
using kernel::ParseResources;

// The count is one because the empty entry that opens the file is not returned. Looking up a
// string in a module with no string table gives no value and does not throw.
TEST(ResourceScripts, DriverCarriesTheMessageTableOnly) {
  const auto entries = ParseResources(ReadFile(DRIVER_RES));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].type, 11);
  EXPECT_EQ(entries[0].name, 1);
  EXPECT_EQ(entries[0].language, 0x0409);
  EXPECT_FALSE(LookupString(ReadFile(DRIVER_RES), 1, 0x0409).has_value());
}

// Strings are stored sixteen to a block: string n is at place n % 16 of block n / 16 + 1. Strings
// 1 to 4 are thus in block 1, and string 17 would be in block 2.
TEST(ResourceScripts, ServiceCarriesTheMessageTableAndItsStrings) {
  const std::vector<uint8_t> res = ReadFile(SERVICE_RES);
  const auto entries = ParseResources(res);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(FindResource(res, 11, 1, 0x0409).has_value());
  EXPECT_TRUE(FindResource(res, 6, 1, 0x0409).has_value());

  EXPECT_EQ(LookupString(res, 1, 0x0409), u"Ferro Tessaro LiveSlot Alert Service");
  EXPECT_EQ(LookupString(res, 2, 0x0409), u"FERROSVC");
  // A line feed alone ahead of the advice: exactly one 0x000A unit, no carriage return.
  EXPECT_EQ(LookupString(res, 3, 0x0409), u"\nRemove the adapter from the slot.");

  // Block 1 exists, so string 4 has a place there, but an empty one; that reads as no string, not
  // as an empty text.
  EXPECT_FALSE(LookupString(res, 4, 0x0409).has_value());
  EXPECT_FALSE(LookupString(res, 17, 0x0409).has_value());  // block 2 does not exist
  // The language must match exactly; there is no falling back to 0x0409.
  EXPECT_FALSE(LookupString(res, 1, 0x0407).has_value());
}

// Every malformed input is refused with an error that names what is wrong.
struct MalformedCase {
  const char* name;
  // Actions may capture a test's locals by reference, so they have to run before that test
  // returns.
  std::function<void()> action;
  // Looked for anywhere in the error's text, so the rest of the wording may change.
  const char* expected_words;
};

// Runs each action and expects a std::runtime_error. Another type of exception is not caught here
// and ends the calling test, leaving the later cases unrun.
void ExpectRefused(const std::vector<MalformedCase>& cases) {
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.action();
      // Reached only when the action returned without throwing.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.expected_words), std::string::npos)
          << error.what();
    }
  }
}

std::vector<uint8_t> Service() { return ReadFile(SERVICE_RES); }

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

// The bytes are taken by value, so an edit never reaches the caller's copy and each case starts
// from intact input.
template <typename Edit>
std::vector<uint8_t> Edited(std::vector<uint8_t> bytes, Edit edit) {
  edit(bytes);
  return bytes;
}

TEST(ResourceParsing, MalformedFilesAreRefused) {
  const std::vector<uint8_t> res = Service();
  // The empty entry fills bytes 0 to 31, so the first real entry starts at 0x20 with its data size
  // at 32, its header size at 36 and its type at 40. Cutting at 32 + 6 leaves half a header size.
  // A data size of 0xFFFFFFF0 added to offset 0x40 in 32 bits would wrap to 0x30 and seem to fit.
  ExpectRefused({
      {"empty", [] { ParseResources({}); }, "less than the 32-byte empty entry"},
      {"first entry has data",
       [&] { ParseResources(Edited(res, [](auto& b) { Set32(b, 0, 4); })); },
       "does not open with the 32-byte empty entry"},
      {"entry header cut short", [&] { ParseResources(Cut(res, 32 + 6)); },
       "entry at offset 0x20: HeaderSize"},
      {"entry cut inside its data", [&] { ParseResources(Cut(res, 100)); },
       "entry at offset 0x20: data"},
      {"data size wraps around",
       [&] { ParseResources(Edited(res, [](auto& b) { Set32(b, 32, 0xFFFFFFF0); })); },
       "entry at offset 0x20: data"},
      {"header size past the end",
       [&] { ParseResources(Edited(res, [](auto& b) { Set32(b, 36, 0x7FFFFFFF); })); },
       "entry at offset 0x20: header"},
      {"header size below its own fields",
       [&] { ParseResources(Edited(res, [](auto& b) { Set32(b, 36, 4); })); },
       "smaller than the header's own sizes"},
      {"header too small for the fixed fields",
       [&] { ParseResources(Edited(res, [](auto& b) { Set32(b, 36, 16); })); },
       "no room for the fixed fields"},
      {"named type",
       [&] { ParseResources(Edited(res, [](auto& b) { b[40] = 'A', b[41] = 0; })); },
       "TYPE at offset 0x28 is a name"},
  });
}

// A message table with one block of ids 1..2 whose entries start at `entries`.
std::vector<uint8_t> SmallTable(uint32_t entries, uint16_t first_length) {
  // The count and the one block take 16 bytes, so the entries really start at 16. Each entry takes
  // 8 bytes, the second from 24, and the table ends at 32.
  std::vector<uint8_t> table;
  Put32(table, 1);
  Put32(table, 1), Put32(table, 2), Put32(table, entries);
  Put16(table, first_length), Put16(table, 1), Put16(table, 'A'), Put16(table, 0);
  Put16(table, 8), Put16(table, 0), table.push_back('B'), table.push_back(0), Put16(table, 0);
  return table;
}

TEST(MessageTable, EntriesAreWalkedByTheirLengths) {
  const std::vector<uint8_t> table = SmallTable(16, 8);
  EXPECT_EQ(LookupMessage(table, 1), u"A");
  EXPECT_EQ(LookupMessage(table, 2), u"B");  // an ANSI entry (Flags 0)
  EXPECT_FALSE(LookupMessage(table, 3).has_value());
}

TEST(MessageTable, MalformedTablesAreRefused) {
  // The zero length is met while looking for id 2, because entry 1 has to be stepped over first; a
  // walk that accepted it would stay on the same entry. A length of 200 runs past the table's 32
  // bytes.
  ExpectRefused({
      {"no block count", [] { LookupMessage({}, 1); }, "NumberOfBlocks"},
      {"more blocks than bytes",
       [] { LookupMessage(Edited(SmallTable(16, 8), [](auto& b) { Set32(b, 0, 0x10000000); }), 1); },
       "blocks"},
      {"low above high",
       [] { LookupMessage(Edited(SmallTable(16, 8), [](auto& b) { Set32(b, 4, 3); }), 1); },
       "LowId 0x3 is above HighId 0x2"},
      {"entries past the end", [] { LookupMessage(SmallTable(0x1000, 8), 1); }, "Length"},
      {"entry length zero", [] { LookupMessage(SmallTable(16, 0), 2); },
       "shorter than the entry's header"},
      {"entry length past the end", [] { LookupMessage(SmallTable(16, 200), 1); }, "text"},
  });
}

TEST(StringTable, StringRunningPastItsBlockIsRefused) {
  std::vector<uint8_t> block;
  Put16(block, 0), Put16(block, 50), Put16(block, 'x');  // string 1 claims 50 units
  const auto res = ResWith({{6, 1, block}});
  // String 1 fails on its own text. String 5 fails earlier, on a length: skipping the claimed 50
  // units leads to offset 104 of a 6-byte block.
  ExpectRefused({{"string past the block", [&] { LookupString(res, 1, 0x0409); }, "string 1"},
                 {"counting past the block", [&] { LookupString(res, 5, 0x0409); }, "length"}});
}

// However a module's bytes are cut or corrupted, the loader answers or refuses; it never reads
// past them (the sanitizer build checks the reads).
void LookUpEverything(const std::vector<uint8_t>& res) {
  // One try covers all the lookups, so the first refusal ends the pass for this input. Only
  // std::runtime_error counts as a refusal; anything else fails the test.
  try {
    for (uint16_t id = 1; id <= 3; ++id) LookupString(res, id, 0x0409);
    if (const auto table = FindResource(res, 11, 1, 0x0409)) {
      for (uint32_t id : {0x40000403u, 0x40000409u, 0xC0000402u, 0xC000040Bu}) {
        LookupMessage(*table, id);
      }
    }
  } catch (const std::runtime_error&) {
  }
}

TEST(ResourceParsing, CutOrCorruptedBytesAreAnsweredOrRefused) {
  const std::vector<uint8_t> res = Service();
  // Tries each length from nothing to one byte short of the whole file.
  for (size_t size = 0; size < res.size(); ++size) {
    LookUpEverything(std::vector<uint8_t>(res.begin(), res.begin() + size));
  }
  for (size_t at = 0; at < res.size(); ++at) {
    for (uint8_t value : {0x00, 0x7F, 0xFF}) {
      // A fresh copy each time, so just one byte differs from the real file and damage does not
      // add up.
      std::vector<uint8_t> corrupted = res;
      corrupted[at] = value;
      LookUpEverything(corrupted);
    }
  }
}

}  // namespace
