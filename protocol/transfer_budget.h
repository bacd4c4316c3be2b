// The overall bound on the bytes that field transfers hold in memory at once,
// across every session of the process.
//
// Each DATA request reserves the bytes of its transfer on the budget as they
// arrive and gives them back once its buffers are freed. A transfer whose
// next chunk would take the sum of all reservations over the limit ends its
// session, as a transfer over the bound of one transfer does, so that many
// large transfers at once cannot take the machine's memory.
#pragma once

#include <atomic>
#include <cstdint>

namespace quelor::protocol {

// A limit and the bytes reserved under it. Thread-safe; shared by all
// sessions.
class TransferBudget {
 public:
  explicit TransferBudget(uint64_t limit_bytes) : limit_(limit_bytes) {}
  TransferBudget(const TransferBudget&) = delete;
  TransferBudget& operator=(const TransferBudget&) = delete;

  // Reserves bytes when the reserved sum stays within the limit; false, with
  // nothing reserved, otherwise.
  bool TryReserve(uint64_t bytes);
  // Gives back bytes reserved earlier.
  void Release(uint64_t bytes);

  uint64_t limit() const { return limit_; }
  uint64_t reserved() const { return reserved_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> reserved_{0};
};

// The bytes one transfer holds on a budget; gives them back when destroyed
// or released. With no budget it only counts. Used by one thread.
class TransferReservation {
 public:
  explicit TransferReservation(TransferBudget* budget) : budget_(budget) {}
  ~TransferReservation() { Release(); }
  TransferReservation(const TransferReservation&) = delete;
  TransferReservation& operator=(const TransferReservation&) = delete;

  // Adds bytes to the reservation; false, with nothing added, when the
  // budget cannot take them.
  bool Grow(uint64_t bytes);
  // Gives every reserved byte back; bytes() stays as it was.
  void Release();

  // Bytes grown so far, released or not.
  uint64_t bytes() const { return bytes_; }
  const TransferBudget* budget() const { return budget_; }

 private:
  TransferBudget* budget_;
  uint64_t bytes_ = 0;
  uint64_t held_ = 0;  // of bytes_, still reserved on the budget
};

}  // namespace quelor::protocol
