/*
 * Decides on the checking thread whether an answer is due, and queues it for a worker that runs
 * the refresh callback. One mutex guards the queue and the bookkeeping, and is released while the
 * callback runs, so checks never wait for a fetch.
 */
#include "platform/revocation/refresher.h"

#include <algorithm>
#include <utility>

namespace quelor::platform::revocation {

Refresher::Refresher(Refresh refresh, std::function<time_t()> now, std::shared_ptr<const NetworkCanceller> outer,
                     size_t remember)
    : refresh_(std::move(refresh)),
      now_(std::move(now)),
      remember_(std::max<size_t>(remember, 1)),
      cancel_(std::move(outer)) {}

Refresher::~Refresher() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // Must come before the join, which would otherwise wait for a running fetch to end by itself.
  cancel_.Cancel();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Refresher::MaybeRefresh(const std::string& key, const RevocationCache::Entry& entry, time_t now) {
  if (!entry.subject || entry.issued <= 0 || entry.expires <= entry.issued) return;
  const time_t lifetime = entry.expires - entry.issued;
  // Issued at 1000 and expiring at 1600, an answer is due from 1540, with 15 s between tries.
  if (now < entry.expires - lifetime / 10) return;
  if (cancel_.cancelled()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (stop_ || pending_.count(key) != 0) return;
  if (auto it = ended_.find(key); it != ended_.end() && now < it->second + lifetime / 40) return;
  pending_.insert(key);
  queue_.push_back({key, entry.subject});
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  cv_.notify_one();
}

void Refresher::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (!cancel_.cancelled()) refresh_(job.key, *job.subject, &cancel_);
    lock.lock();
    pending_.erase(job.key);
    // Forgetting everything bounds the map; the only cost is that some keys may be retried sooner.
    if (ended_.size() >= remember_) ended_.clear();
    ended_[job.key] = now_();
  }
}

}  // namespace quelor::platform::revocation
