// The pool of OpenSSL library contexts behind one OpenSslCryptoApi's
// provider contexts.
//
// OpenSSL 3.0 serialises work done on one library context (its method and
// name stores take locks on every fetch and parse), so each verification
// borrows a context of its own while it runs. A context is large (it holds
// every trusted root, parsed) and costly to make, so the pool lends at most
// a bound of them at once (about one per CPU: more would only queue on the
// CPUs) and a borrower beyond it waits until one is given back. Returned
// contexts are kept for reuse, never more than the bound; the others are let
// go and freed once no object made under them remains.
//
// A context counts against the bound from Borrow to Return, not for as long
// as objects made under it live: a store or certificate context that
// outlives its provider context's release keeps the memory, not a place.
// Nor while its holder blocks on the network (a revocation fetch, or the
// wait for another verification's fetch): the holder gives its place back
// for the wait (StepAway) and keeps the context, since what it made under
// it is still in use; a borrower waiting for a place gets one meanwhile.
// When the wait ends the holder takes a place again at once (StepBack),
// even beyond the bound for a while: a thread that holds a context never
// waits for the pool. So verifications sleeping on a responder that never
// answers hold memory, never the CPUs' places.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/crypto/lib_context.h"
#include "platform/os/result.h"

namespace quelor::platform::ossl {

// Why no library context could be had.
enum class LibContextFailure {
  kNoEnvironment,  // no environment was given
  kNoLibContext,   // OpenSSL made no OSSL_LIB_CTX
  kNoSha256,       // SHA-256 could not be fetched under it
  kNoRootStore,    // OpenSSL made no X509_STORE for the roots
};
using LibContextResult = Result<LibContextPtr, LibContextFailure>;

// Makes a context of env: a new OSSL_LIB_CTX, SHA-256 fetched under it and an
// X509_STORE of env's trusted roots (its trust file, and the files with
// hashed names in its trust directories), every root parsed now. A trusted
// location that cannot be read is no failure: the store then holds fewer
// (or no) roots. Leaves the thread's last error and its OpenSSL error queue
// as they were; the value is never null.
LibContextResult MakeLibContext(std::shared_ptr<CryptoEnvironment> env);

// Thread-safe; its lock is never held while a context is made or freed.
class LibContextPool {
 public:
  // What the pool has done so far, and holds now.
  struct Stats {
    size_t made = 0;     // contexts made, in the pool's life
    size_t lent = 0;     // places taken: borrowed, not yet returned and not away
    size_t away = 0;     // borrowed, not yet returned, their places given back for a wait now
    size_t idle = 0;     // kept for reuse
    size_t waiting = 0;  // borrowers waiting for a context now
    size_t waits = 0;    // borrows that had to wait, in the pool's life
    size_t stepped_away = 0;  // places given back for network waits, in the pool's life
  };

  // A pool of contexts of env that lends up to max_contexts at once (0 is
  // taken as 1) and keeps up to min(max_idle, max_contexts) returned ones.
  LibContextPool(std::shared_ptr<CryptoEnvironment> env, size_t max_contexts, size_t max_idle);
  LibContextPool(const LibContextPool&) = delete;
  LibContextPool& operator=(const LibContextPool&) = delete;

  // An idle context (the one this thread returned last when that is idle),
  // or a new one when none is idle. With may_wait, a borrower that finds the
  // bound reached waits (without spinning) until a context is returned;
  // without it, it gets one beyond the bound. A caller that already holds a
  // context must not wait: the holders it would wait for might be waiting
  // for it. The caller holds the context until Return. Fails as
  // MakeLibContext does, when a new one cannot be made.
  LibContextResult Borrow(bool may_wait = true);
  // Takes a borrowed context back: kept idle while the pool has fewer than
  // the bound and fewer than max_idle idle, otherwise let go (it is freed
  // with the last object made under it); wakes a waiting borrower.
  void Return(LibContextPtr ctx);

  // For the holder of a borrowed context that is about to block on the
  // network: gives the context's place back (lent drops, away grows, a
  // waiting borrower is woken) while the holder keeps the context. Never
  // waits. Each call is matched by one StepBack, before the context's
  // Return.
  void StepAway();
  // Takes a place again for a context whose place StepAway gave back. Never
  // waits: lent may exceed the bound until enough contexts are returned
  // (Return then lets them go rather than keep more than the bound).
  void StepBack();

  Stats stats();
  // The contexts idle now, shared with the pool; a holder of one must not
  // use it for a verification (it is not borrowed), only to clear caches.
  std::vector<LibContextPtr> IdleContexts();
  size_t IdleCount() { return stats().idle; }
  size_t max_contexts() const { return max_contexts_; }
  size_t max_idle() const { return max_idle_; }

 private:
  const std::shared_ptr<CryptoEnvironment> env_;
  const size_t max_contexts_;
  const size_t max_idle_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<LibContextPtr> idle_;
  size_t lent_ = 0;  // places taken: borrowed contexts not away, and ones being made
  size_t away_ = 0;  // borrowed contexts whose places StepAway gave back
  Stats counts_;     // made, waiting, waits and stepped_away
};

}  // namespace quelor::platform::ossl
