// The overall transfer budget and the reservation of one transfer on it.
#include "protocol/transfer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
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

// The first allowance bytes of each transfer are its own: they never touch
// the shared limit, however full it is; only the bytes beyond are reserved
// there, and given back.
TEST(TransferReservation, FirstAllowanceBytesStayOffTheSharedLimit) {
  struct Step {
    bool first;  // which of two reservations grows
    uint64_t bytes;
    bool granted;
    uint64_t shared_after;    // of the reservation that grew
    uint64_t reserved_after;  // on the budget
  };
  const Step steps[] = {
      {true, 60, true, 0, 0},     {true, 40, true, 0, 0},     // exactly the allowance
      {true, 5, true, 5, 5},      {true, 6, false, 5, 5},     // 11 > the limit of 10
      {true, 5, true, 10, 10},    {false, 100, true, 0, 10},  // the limit full, the allowance still free
      {false, 3, false, 0, 10},   {true, 0, true, 10, 10},
  };
  TransferBudget budget(10, 100);
  EXPECT_EQ(budget.allowance(), 100u);
  {
    TransferReservation first(&budget), second(&budget);
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.first ? "first" : "second") + " grows " + std::to_string(s.bytes));
      TransferReservation& r = s.first ? first : second;
      EXPECT_EQ(r.Grow(s.bytes), s.granted);
      EXPECT_EQ(r.shared(), s.shared_after);
      EXPECT_EQ(budget.reserved(), s.reserved_after);
    }
    EXPECT_EQ(first.bytes(), 110u);
    EXPECT_EQ(second.bytes(), 100u);
  }
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_EQ(budget.ended(), 0u);
}

// A transfer that holds shared bytes, with an end callback that (like a
// closed connection) makes its own thread give them back.
class Holder {
 public:
  Holder(TransferBudget& budget, std::vector<std::string>& ended, std::string name, bool endable)
      : reservation_(&budget, endable ? std::function<void()>([this, &ended, name] {
                       ended.push_back(name);  // under the budget's lock
                       state_.store(kEnded);
                       state_.notify_one();
                     })
                                       : std::function<void()>()),
        thread_([this] {
          state_.wait(kRunning);
          if (state_.load() == kEnded) reservation_.Release();
        }) {}
  ~Holder() {
    int running = kRunning;
    if (state_.compare_exchange_strong(running, kDone)) state_.notify_one();
    thread_.join();
  }
  TransferReservation& reservation() { return reservation_; }

 private:
  static constexpr int kRunning = 0, kEnded = 1, kDone = 2;
  std::atomic<int> state_{kRunning};
  TransferReservation reservation_;
  std::thread thread_;
};

// When a chunk finds the limit reached, the transfer with the oldest progress
// (its last chunk earliest) is ended and its bytes wait for; never the asker,
// nor a settled transfer, nor one that gave no way to end it. More are ended
// while the room still lacks; with none left the chunk is refused.
TEST(TransferBudget, StalledLongestIsEndedFirstAndNeverTheAsker) {
  struct Grow {
    char who;
    uint64_t bytes;
  };
  struct Case {
    const char* what;
    std::vector<Grow> before;  // each granted; the limit is 30
    std::string settled;       // holders settled before the ask
    std::string endless;       // holders made without an end callback
    Grow ask;
    std::vector<std::string> ended;
    bool granted;
  };
  const Case cases[] = {
      {"oldest progress ended", {{'A', 10}, {'B', 10}, {'C', 10}}, "", "", {'D', 5}, {"A"}, true},
      {"a later chunk is progress", {{'A', 5}, {'B', 10}, {'C', 10}, {'A', 5}}, "", "", {'D', 5}, {"B"}, true},
      {"the asker is not ended", {{'A', 10}, {'B', 10}, {'C', 10}}, "", "", {'A', 5}, {"B"}, true},
      {"settled and endless passed over", {{'A', 10}, {'B', 10}, {'C', 10}}, "A", "B", {'D', 5}, {"C"}, true},
      {"more ended while room lacks", {{'A', 5}, {'B', 5}, {'C', 20}}, "", "", {'D', 10}, {"A", "B"}, true},
      {"nothing to end", {{'A', 30}}, "", "", {'A', 1}, {}, false},
      {"only settled ones", {{'A', 20}, {'B', 10}}, "AB", "", {'D', 1}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferBudget budget(30);
    std::vector<std::string> ended;
    std::map<char, std::unique_ptr<Holder>> holders;
    auto holder = [&](char who) -> TransferReservation& {
      auto& h = holders[who];
      if (!h) h = std::make_unique<Holder>(budget, ended, std::string(1, who), c.endless.find(who) == std::string::npos);
      return h->reservation();
    };
    for (const Grow& g : c.before) ASSERT_TRUE(holder(g.who).Grow(g.bytes));
    for (char who : c.settled) holder(who).Settle();
    TransferReservation& asker = holder(c.ask.who);
    const uint64_t asker_before = asker.shared();
    EXPECT_EQ(asker.Grow(c.ask.bytes), c.granted);
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(budget.ended(), c.ended.size());
    EXPECT_EQ(asker.shared(), asker_before + (c.granted ? c.ask.bytes : 0));
    EXPECT_LE(budget.reserved(), budget.limit());
    holders.clear();
    EXPECT_EQ(budget.reserved(), 0u);
  }
}

// The asker waits for an ended transfer's bytes at most kEndedTransferWait:
// bytes that come back in time are taken, a transfer that does not give them
// back leaves the chunk refused once the wait is over.
TEST(TransferBudget, AskerWaitsForTheEndedTransferBoundedly) {
  using Clock = std::chrono::steady_clock;
  for (bool gives_back : {true, false}) {
    SCOPED_TRACE(gives_back ? "gives its bytes back after 100 ms" : "never gives them back");
    TransferBudget budget(10);
    std::atomic<bool> end_called{false};
    TransferReservation stalled(&budget, [&] {
      end_called.store(true);
      end_called.notify_one();
    });
    ASSERT_TRUE(stalled.Grow(10));
    std::thread owner([&] {
      end_called.wait(false);
      if (!gives_back) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stalled.Release();
    });
    TransferReservation asker(&budget);
    const auto start = Clock::now();
    EXPECT_EQ(asker.Grow(4), gives_back);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(budget.ended(), 1u);
    if (gives_back) {
      EXPECT_GE(waited, std::chrono::milliseconds(100));
      EXPECT_LT(waited, kEndedTransferWait);
      EXPECT_EQ(budget.reserved(), 4u);
    } else {
      EXPECT_GE(waited, kEndedTransferWait);
      EXPECT_LT(waited, kEndedTransferWait * 5);
      EXPECT_EQ(budget.reserved(), 10u);
    }
    owner.join();
    stalled.Release();
    asker.Release();
    EXPECT_EQ(budget.reserved(), 0u);
  }
}

}  // namespace
}  // namespace quelor::protocol
