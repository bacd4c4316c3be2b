// Fetching answers again ahead of their expiry, on one background thread.
//
// An answer that checks keep using is fetched again before it runs out: a
// check that finds it in the last tenth of its lifetime (from its this update
// to its next update; for a one-minute OCSP answer, its last 6 s) is answered
// from it at once and hands the certificate here. The thread (started on the
// first hand-over, stopped and joined with the refresher) runs one refresh
// per answer at a time; a refresh that fails leaves the old answer in use
// until its own expiry, never past it, and is tried again no sooner than a
// fortieth of the answer's lifetime later. A refresh's fetches watch a
// canceller of the refresher's own, made under the outer one (the service's
// stop): they end at once when the refresher goes, which cancels it, or
// when the outer canceller is cancelled; after that none starts.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/revocation/answer_cache.h"
#include "platform/revocation/network_cancel.h"

namespace quelor::platform::revocation {

class Refresher {
 public:
  // Asks the network again about subject and replaces key's answer with a
  // believable new one; its fetches watch cancel.
  using Refresh =
      std::function<void(const std::string& key, const RevocationCache::Subject& subject, const NetworkCanceller* cancel)>;

  // now is the service's clock; outer (null: none), once cancelled, ends the
  // refresh in progress and starts no other; at most remember keys' last
  // refresh times are kept.
  Refresher(Refresh refresh, std::function<time_t()> now, std::shared_ptr<const NetworkCanceller> outer,
            size_t remember);
  // Cancels a refresh in progress and joins the thread.
  ~Refresher();
  Refresher(const Refresher&) = delete;
  Refresher& operator=(const Refresher&) = delete;

  // Hands key's answer to the thread when it is due (see above).
  void MaybeRefresh(const std::string& key, const RevocationCache::Entry& entry, time_t now);

 private:
  struct Job {
    std::string key;
    std::shared_ptr<const RevocationCache::Subject> subject;
  };
  void Loop();

  const Refresh refresh_;
  const std::function<time_t()> now_;
  const size_t remember_;
  // Made under the outer canceller, which it holds: cancelled with it, and
  // when the refresher goes.
  NetworkCanceller cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::set<std::string> pending_;        // keys waiting or running
  std::map<std::string, time_t> ended_;  // when each key's last refresh ended (the service's time)
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quelor::platform::revocation
