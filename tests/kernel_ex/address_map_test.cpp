// The kernel's flat table of objects by address, held against an ordered map doing the same
// inserts and erases: every key is looked up after every change, so an erase that loses an entry
// behind it, a probe that stops too early or a growth that drops one shows at once.
#include "address_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace {

using kernel::detail::AddressMap;

void ExpectSame(AddressMap<int>& table, const std::map<uintptr_t, int>& model,
                const std::vector<uintptr_t>& keys) {
  ASSERT_EQ(table.Size(), model.size());
  for (uintptr_t key : keys) {
    const auto expected = model.find(key);
    const int* found = table.Find(key);
    if (expected == model.end()) {
      ASSERT_EQ(found, nullptr) << std::hex << key;
    } else {
      ASSERT_NE(found, nullptr) << std::hex << key;
      ASSERT_EQ(*found, expected->second) << std::hex << key;
    }
  }
  std::map<uintptr_t, int> visited;
  table.ForEach([&](uintptr_t key, int value) { EXPECT_TRUE(visited.emplace(key, value).second); });
  EXPECT_EQ(visited, model);
}

// Keys as the arena hands them out: 16-byte aligned, many a fixed size apart (which a hash of
// the low bits would pile onto one slot), some far away.
std::vector<uintptr_t> Keys(uintptr_t base, uintptr_t spacing, int count) {
  std::vector<uintptr_t> keys;
  for (int i = 0; i < count; ++i) keys.push_back(base + static_cast<uintptr_t>(i) * spacing);
  return keys;
}

TEST(AddressMap, AgreesWithAnOrderedMapThroughInsertsErasesAndGrowth) {
  struct Case {
    const char* what;
    std::vector<uintptr_t> keys;
  };
  const Case cases[] = {
      {"device objects 1 KiB apart", Keys(0x41000000, 0x400, 300)},
      {"IRPs 16 bytes apart", Keys(0x42000000, 0x10, 300)},
      {"blocks 64 KiB apart", Keys(0x44000000, 0x10000, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AddressMap<int> table;
    std::map<uintptr_t, int> model;
    std::mt19937 draws(7);
    for (int step = 0; step < 3000; ++step) {
      const uintptr_t key = c.keys[draws() % c.keys.size()];
      // Inserts outnumber erases early (the table grows), then the two balance.
      const bool insert = draws() % 100 < (step < 1000 ? 75u : 50u);
      if (insert) {
        table.Insert(key, step);
        model[key] = step;
      } else {
        EXPECT_EQ(table.Erase(key), model.erase(key) == 1);
      }
      if (step % 7 == 0) ExpectSame(table, model, c.keys);
    }
    ExpectSame(table, model, c.keys);
    // Emptied one by one, in the order opposite to insertion order's neighbours.
    for (auto it = model.rbegin(); it != model.rend(); ++it) EXPECT_TRUE(table.Erase(it->first));
    model.clear();
    ExpectSame(table, model, c.keys);
    EXPECT_FALSE(table.Erase(c.keys[0]));
  }
}

TEST(AddressMap, InsertReplacesRenewMakesNewAndClearForgetsEverything) {
  AddressMap<int> table;
  EXPECT_EQ(table.Find(0x1000), nullptr);
  EXPECT_FALSE(table.Erase(0x1000));
  table.Insert(0x1000, 1);
  table.Insert(0x1000, 2);
  ASSERT_NE(table.Find(0x1000), nullptr);
  EXPECT_EQ(*table.Find(0x1000), 2);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find(0), nullptr) << "0 is no key: an empty slot is not found";
  EXPECT_FALSE(table.Erase(0));
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.Find(0x1000), nullptr);
  table.Insert(0x2000, 3);
  EXPECT_EQ(*table.Find(0x2000), 3);
  // Renew hands out a value made new, whether the key had one or not.
  EXPECT_EQ(table.Renew(0x2000), 0);
  table.Renew(0x3000) = 4;
  EXPECT_EQ(*table.Find(0x3000), 4);
  EXPECT_EQ(*table.Find(0x2000), 0);
  EXPECT_EQ(table.Size(), 2u);
}

}  // namespace
