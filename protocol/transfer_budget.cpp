/*
 * Grow splits each chunk into the transfer's own allowance and a shared part, and only the shared
 * part reaches ReserveFor. The sum is a lone atomic, while the list of holders, their flags and
 * the count of departures are guarded by mu_. An asker sleeping in ReserveFor is woken by Leave,
 * which an ended session reaches through Release.
 */
#include "protocol/transfer_budget.h"

#include <algorithm>

namespace quelor::protocol {

bool TransferBudget::TryReserve(uint64_t bytes) {
  uint64_t now = reserved_.load(std::memory_order_relaxed);
  do {
    // Testing bytes against limit_ first keeps the subtraction from wrapping. With a limit of 100
    // and 70 reserved, 40 is refused because 70 > 60.
    if (bytes > limit_ || now > limit_ - bytes) return false;
  } while (!reserved_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

void TransferBudget::Release(uint64_t bytes) { reserved_.fetch_sub(bytes, std::memory_order_relaxed); }

bool TransferBudget::ReserveFor(TransferReservation& asker, uint64_t bytes) {
  asker.progress_.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (TryReserve(bytes)) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // One deadline covers every round, so ending several transfers does not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + kEndedTransferWait;
  for (;;) {
    if (TryReserve(bytes)) return true;
    TransferReservation* victim = LongestStalled(asker);
    if (victim == nullptr) return false;
    victim->ended_ = true;
    ended_.fetch_add(1, std::memory_order_relaxed);
    // The victim cannot leave while mu_ is held, so its end callback still
    // has its session to cut.
    victim->end_();
    // Read under mu_, which Leave also needs, so the victim's departure cannot slip in before the
    // wait and be missed.
    const uint64_t left_before = ended_left_;
    left_.wait_until(lock, deadline, [&] { return ended_left_ != left_before; });
    if (TryReserve(bytes)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

TransferReservation* TransferBudget::LongestStalled(const TransferReservation& asker) const {
  TransferReservation* oldest = nullptr;
  for (TransferReservation* r = head_; r != nullptr; r = r->next_) {
    if (r == &asker || r->ended_ || r->settled_) continue;
    if (oldest == nullptr ||
        r->progress_.load(std::memory_order_relaxed) < oldest->progress_.load(std::memory_order_relaxed)) {
      oldest = r;
    }
  }
  return oldest;
}

void TransferBudget::Enlist(TransferReservation& r) {
  std::lock_guard<std::mutex> lock(mu_);
  r.prev_ = nullptr;
  r.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &r;
  head_ = &r;
}

void TransferBudget::Leave(TransferReservation& r, uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (r.prev_ != nullptr) r.prev_->next_ = r.next_;
    if (r.next_ != nullptr) r.next_->prev_ = r.prev_;
    if (head_ == &r) head_ = r.next_;
    r.prev_ = r.next_ = nullptr;
    // Given back before an asker that waits for it is woken.
    Release(bytes);
    if (!r.ended_) return;
    ++ended_left_;
  }
  left_.notify_all();
}

bool TransferReservation::Grow(uint64_t bytes) {
  if (budget_ != nullptr) {
    const uint64_t allowance = budget_->allowance();
    // With an allowance of 100 and 80 already held, a chunk of 50 takes 20 as its own and 30 as
    // shared.
    const uint64_t own = bytes_ < allowance ? std::min(bytes, allowance - bytes_) : 0;
    const uint64_t shared = bytes - own;
    if (shared > 0) {
      if (!budget_->ReserveFor(*this, shared)) return false;
      held_ += shared;
      // Without an end callback the transfer is never listed, so it cannot be chosen as a victim.
      if (!listed_ && end_) {
        budget_->Enlist(*this);
        listed_ = true;
      }
    }
  }
  bytes_ += bytes;
  return true;
}

void TransferReservation::Settle() {
  if (!listed_) {
    settled_ = true;  // not yet seen by any other thread
    return;
  }
  // LongestStalled reads settled_ under the same lock, so no new ending can start once this
  // returns.
  std::lock_guard<std::mutex> lock(budget_->mu_);
  settled_ = true;
}

void TransferReservation::Release() {
  if (budget_ == nullptr) return;
  if (listed_) {
    budget_->Leave(*this, held_);
    listed_ = false;
  } else if (held_ > 0) {
    budget_->Release(held_);
  }
  // Makes a second call, such as the destructor's, give nothing back twice.
  held_ = 0;
}

}  // namespace quelor::protocol
