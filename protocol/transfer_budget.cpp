/*
 * Keeps the sum of all reservations in one lock-free atomic, raised chunk by chunk and lowered by
 * what each reservation still holds.
 */
#include "protocol/transfer_budget.h"

namespace quelor::protocol {

bool TransferBudget::TryReserve(uint64_t bytes) {
  uint64_t now = reserved_.load(std::memory_order_relaxed);
  do {
    // Compared by subtraction because now + bytes could wrap: with a limit of 100 and 70 reserved,
    // 30 fits and 31 does not.
    if (bytes > limit_ || now > limit_ - bytes) return false;
  } while (!reserved_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void TransferBudget::Release(uint64_t bytes) { reserved_.fetch_sub(bytes, std::memory_order_relaxed); }

bool TransferReservation::Grow(uint64_t bytes) {
  if (budget_ != nullptr) {
    if (!budget_->TryReserve(bytes)) return false;
    held_ += bytes;
  }
  bytes_ += bytes;
  return true;
}

void TransferReservation::Release() {
  if (budget_ != nullptr && held_ > 0) budget_->Release(held_);
  held_ = 0;
}

}  // namespace quelor::protocol
