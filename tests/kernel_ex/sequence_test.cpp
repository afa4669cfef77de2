// The one numbering of the machine's records, and the places of records that take no number.
#include <thread>

#include "machine_fixture.h"

namespace {

using kernel::SequencePlace;

using SequenceTest = MachineTest;

TEST_F(SequenceTest, EveryBootNumbersFromOneAndForgetsWhereThreadsStood) {
  EXPECT_EQ(kernel::NextSequence(), 1u);
  EXPECT_EQ(kernel::NextSequence(), 2u);
  kernel::Follow({40, 2});
  std::thread other([] { kernel::Follow({90, 0}); });
  other.join();
  kernel::Boot(settings_);
  // Neither this thread's place nor the numbers of the boot before carry over.
  EXPECT_EQ(kernel::CurrentPlace(), (SequencePlace{0, 0}));
  EXPECT_EQ(kernel::NextPlace(), (SequencePlace{0, 1}));
  EXPECT_EQ(kernel::NextSequence(), 1u);
}

// A record without a number stands after the thread's last numbered record, in the order the
// thread made them; a thread handed work takes the later of its own place and the giver's.
TEST_F(SequenceTest, PlacesFollowTheThreadAndWhatItWasHanded) {
  kernel::NextSequence();
  const uint64_t here = kernel::NextSequence();
  EXPECT_EQ(kernel::NextPlace(), (SequencePlace{here, 1}));
  EXPECT_EQ(kernel::NextPlace(), (SequencePlace{here, 2}));

  const SequencePlace handed = kernel::CurrentPlace();
  SequencePlace woken, behind;
  std::thread worker([&] {
    kernel::Follow({1, 7});  // an older cause changes nothing once a later one is known
    kernel::Follow(handed);
    kernel::Follow({1, 9});
    woken = kernel::NextPlace();
    behind = kernel::CurrentPlace();
  });
  worker.join();
  EXPECT_EQ(woken, (SequencePlace{here, 3}));
  EXPECT_EQ(behind, woken);

  // A numbered record starts the places after it afresh.
  const uint64_t next = kernel::NextSequence();
  EXPECT_EQ(next, here + 1);
  EXPECT_EQ(kernel::NextPlace(), (SequencePlace{next, 1}));
  EXPECT_LT((SequencePlace{here, 5}), (SequencePlace{next, 0}));
}

}  // namespace
