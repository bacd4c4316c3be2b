// The overall transfer budget and the reservation of one transfer on it.
#include "protocol/transfer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <thread>
#include <vector>

namespace quelor::protocol {
namespace {

TEST(TransferBudget, ReservesUpToTheLimitAndNothingOnRefusal) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Step {
    bool reserve;  // false: release
    uint64_t bytes;
    bool granted;
    uint64_t reserved_after;
  };
  // The rows run in order on one budget, so each starts from the total the row before left. With
  // 60 held, 41 more would make 101 and is refused whole, while 40 lands exactly on 100. At 100
  // held, adding kMax in 64 bits would wrap to 99, which a plain sum check would let through.
  const Step steps[] = {
      {true, 0, true, 0},      {true, 60, true, 60},   {true, 41, false, 60},  {true, 40, true, 100},
      {true, 1, false, 100},   {true, kMax, false, 100},  // no overflow past the limit
      {false, 60, true, 40},   {true, 60, true, 100},  {false, 100, true, 0},  {true, 101, false, 0},
      {true, 100, true, 100},
  };
  TransferBudget budget(100);
  EXPECT_EQ(budget.limit(), 100u);
  for (const Step& s : steps) {
    SCOPED_TRACE((s.reserve ? "reserve " : "release ") + std::to_string(s.bytes));
    if (s.reserve) {
      EXPECT_EQ(budget.TryReserve(s.bytes), s.granted);
    } else {
      // A release row's granted value is not looked at.
      budget.Release(s.bytes);
    }
    EXPECT_EQ(budget.reserved(), s.reserved_after);
  }
}

TEST(TransferReservation, GivesBackWhatItHoldsOnceAndCountsWithoutABudget) {
  TransferBudget budget(10);
  {
    TransferReservation r(&budget);
    EXPECT_TRUE(r.Grow(4));
    EXPECT_TRUE(r.Grow(6));
    EXPECT_FALSE(r.Grow(1));
    EXPECT_EQ(r.bytes(), 10u);
    EXPECT_EQ(budget.reserved(), 10u);
    r.Release();
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_EQ(r.bytes(), 10u);
    // Another transfer takes the room; the destructor gives nothing back twice.
    EXPECT_TRUE(budget.TryReserve(7));
  }
  // A second return of the 10 bytes by the destructor would have disturbed these 7.
  EXPECT_EQ(budget.reserved(), 7u);
  {
    // No explicit Release here: the destructor alone must return the 3 bytes, which just fit
    // beside the 7.
    TransferReservation r(&budget);
    EXPECT_TRUE(r.Grow(3));
  }
  EXPECT_EQ(budget.reserved(), 7u);

  // Without a budget no limit refuses a Grow; half the maximum plus 5 still fits in 64 bits, so
  // the expected sum does not wrap.
  TransferReservation counting(nullptr);
  EXPECT_TRUE(counting.Grow(std::numeric_limits<uint64_t>::max() / 2));
  EXPECT_TRUE(counting.Grow(5));
  EXPECT_EQ(counting.bytes(), std::numeric_limits<uint64_t>::max() / 2 + 5);
  counting.Release();
}

// Many sessions at once never hold more than the limit between them, and
// all of it comes back.
TEST(TransferBudget, ConcurrentReservationsNeverPassTheLimit) {
  constexpr int kThreads = 8, kRounds = 20000;
  constexpr uint64_t kLimit = 1000;
  TransferBudget budget(kLimit);
  std::atomic<uint64_t> held{0}, most{0}, granted{0};
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        // Sizes run from 100 to 399, so three large requests can already collide: 3 * 399 is 1197.
        const uint64_t bytes = 100 + static_cast<uint64_t>((t * 37 + i) % 300);
        if (!budget.TryReserve(bytes)) continue;
        ++granted;
        // Added after the reservation and subtracted before the release, so held never counts
        // bytes the budget has already given to another thread.
        const uint64_t now = held.fetch_add(bytes) + bytes;
        uint64_t seen = most.load();
        // A failed exchange reloads seen, so the loop ends once now is stored or a peak at least
        // as high is there.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(bytes);
        budget.Release(bytes);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kLimit);
  // Without one grant the peak would stay 0 and the limit check would prove nothing.
  EXPECT_GT(granted.load(), 0u);
  EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace quelor::protocol
