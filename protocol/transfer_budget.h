// The overall bound on the bytes that field transfers hold in memory at once,
// across every session of the process.
//
// Each DATA request reserves the bytes of its transfer as they arrive and
// gives them back once its buffers are freed. The first allowance bytes of
// each transfer are its own: they never touch the shared budget, so small
// verifications go on however full it is, and what they hold stays bounded by
// sessions x allowance, like the sessions' receive buffers. Bytes beyond the
// allowance are reserved on the shared limit.
//
// When a transfer's next chunk finds the shared limit reached, the transfer
// that has made no progress for longest (received nothing since the earliest
// moment; never the asking one, never one already being verified) is ended
// through the callback its session gave, which closes its connection. The
// asker then waits, at most kEndedTransferWait, for the ended transfer's
// bytes to come back and tries again, ending the next stalled one while
// there is still no room. With nothing left to end, or no room by the end of
// the wait, the chunk is refused and its session ends, as a transfer over
// the bound of one transfer does. Clients that send most of a large transfer
// and then fall silent thus cannot hold the budget against the others.
//
// Small on purpose: a limit, the atomic sum under it and a list of the
// transfers that hold shared bytes. Transfers within their allowance, and
// chunks that fit, take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quelor::protocol {

class TransferReservation;

// The longest an asker waits for an ended transfer's bytes to come back.
inline constexpr std::chrono::milliseconds kEndedTransferWait{1000};

// A limit, the bytes reserved under it and the transfers that hold them.
// Thread-safe; shared by all sessions.
class TransferBudget {
 public:
  // allowance_bytes: what each reservation may hold before it reserves on
  // the limit.
  explicit TransferBudget(uint64_t limit_bytes, uint64_t allowance_bytes = 0)
      : limit_(limit_bytes), allowance_(allowance_bytes) {}
  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;

  // Reserves bytes when the reserved sum stays within the limit; false, with
  // nothing reserved, otherwise. Never ends a transfer.
  bool TryReserve(uint64_t bytes);
  // Gives back bytes reserved earlier.
  void Release(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t allowance() const { return allowance_; }
  uint64_t reserved() const { return reserved_.load(std::memory_order_relaxed); }
  // Transfers ended so far to make room for another.
  uint64_t ended() const { return ended_.load(std::memory_order_relaxed); }

 private:
  friend class TransferReservation;

  // Reserves bytes for asker, ending stalled transfers as the header says;
  // false when there is still no room.
  bool ReserveFor(TransferReservation& asker, uint64_t bytes);
  // Adds r to the list of holders, or takes it off and gives its bytes back.
  void Enlist(TransferReservation& r);
  void Leave(TransferReservation& r, uint64_t bytes);
  // The listed holder with the oldest progress that may be ended, other than
  // asker; null when there is none. Called with mu_ held.
  TransferReservation* LongestStalled(const TransferReservation& asker) const;

  const uint64_t limit_;
  const uint64_t allowance_;
  std::atomic<uint64_t> reserved_{0};
  std::atomic<uint64_t> ended_{0};
  // Stamps progress: a larger stamp is later progress.
  std::atomic<uint64_t> clock_{0};

  std::mutex mu_;
  std::condition_variable left_;  // an ended holder has left the list
  uint64_t ended_left_ = 0;       // ended holders that have left; under mu_
  TransferReservation* head_ = nullptr;  // the holders' list; under mu_
};

// The bytes one transfer holds; gives them back when destroyed or released.
// With no budget it only counts. Used by one thread, the session's, except
// for the end callback, which the budget calls from another session's thread.
class TransferReservation {
 public:
  // end, when given, makes the transfer one the budget may end for room: it
  // cuts the session's transfer short (closes its connection), returns at
  // once and calls nothing of the budget. The budget calls it at most once,
  // from another thread, only before Release has returned.
  explicit TransferReservation(TransferBudget* budget, std::function<void()> end = nullptr)
      : budget_(budget), end_(std::move(end)) {}
  ~TransferReservation() { Release(); }
  TransferReservation(const TransferReservation&) = delete;
  TransferReservation& operator=(const TransferReservation&) = delete;

  // Adds bytes to the reservation and counts as progress; false, with
  // nothing added, when the budget cannot take them. May end other stalled
  // transfers and wait for their bytes (see TransferBudget).
  bool Grow(uint64_t bytes);
  // The transfer is read and no longer waits on its client: from here on it
  // is never ended for room.
  void Settle();
  // Gives every reserved byte back; bytes() stays as it was.
  void Release();

  // Bytes grown so far, released or not.
  uint64_t bytes() const { return bytes_; }
  // Of those, bytes reserved on the budget's limit and not yet given back.
  uint64_t shared() const { return held_; }
  const TransferBudget* budget() const { return budget_; }

 private:
  friend class TransferBudget;

  TransferBudget* budget_;
  const std::function<void()> end_;
  uint64_t bytes_ = 0;
  uint64_t held_ = 0;  // of bytes_, reserved on the limit
  bool listed_ = false;  // on the budget's list of holders
  // Progress stamp (TransferBudget::clock_) of the last chunk.
  std::atomic<uint64_t> progress_{0};
  // Under the budget's mu_.
  bool settled_ = false;
  bool ended_ = false;
  TransferReservation* prev_ = nullptr;
  TransferReservation* next_ = nullptr;
};

}  // namespace quelor::protocol
