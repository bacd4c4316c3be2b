#include "platform/crypto/libctx_pool.h"

#include "platform/openssl/cert_hash.h"

#include <sched.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/crypto/trust_check.h"
#include "platform/openssl/error_queue.h"
#include "platform/openssl/pem_blocks.h"

namespace quelor::platform {

size_t DefaultMaxContexts() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<size_t>(CPU_COUNT(&cpus));
  }
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

TrustedRootLocations DefaultTrustedRoots(const EnvLookup& lookup) {
  auto value_or = [&lookup](const char* var, const char* fallback) {
    std::optional<std::string> v = var ? lookup(var) : std::nullopt;
    return v ? *v : std::string(fallback ? fallback : "");
  };
  return TrustedRootLocations{value_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
                              value_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

}  // namespace quelor::platform

namespace quelor::platform::ossl {
namespace {

// The PEM blocks of the trusted locations, as DER, each distinct one once.
// The default file and directory usually hold the same roots (the directory
// links to the files the bundle was made from); decoding a certificate's key
// is the costly part, so duplicates are dropped before any is parsed.
struct RootBlobs {
  std::vector<std::pair<bool, std::string>> blobs;  // (is trusted-certificate form, DER); CRLs apart
  std::vector<std::string> crls;
  std::unordered_set<std::string> seen;

  void ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PemBlocks read = ReadPemBlocks(text);  // a damaged block ends the file's roots there
    for (PemBlock& block : read.blocks) {
      const bool aux = block.type == PEM_STRING_X509_TRUSTED;
      const bool cert = aux || block.type == PEM_STRING_X509 || block.type == PEM_STRING_X509_OLD;
      const bool crl = block.type == PEM_STRING_X509_CRL;
      if ((!cert && !crl) || !seen.insert(block.type + '\n' + block.der).second) continue;
      if (cert) blobs.emplace_back(aux, std::move(block.der));
      else crls.push_back(std::move(block.der));
    }
  }
};

// Parses every root now rather than through a lazy directory lookup, so that
// the store is only read afterwards. A missing file or directory is no error:
// the store then holds fewer (or no) roots. The formats are those OpenSSL
// reads there: PEM certificates (also in trusted form) and CRLs.
void LoadTrustedRoots(LibContext* ctx, const std::string& file, const std::string& dirs) {
  RootBlobs roots;
  if (!file.empty()) roots.ReadFile(file);

  // The files a reload's check reads too (trust_check.h).
  for (const std::string& dir : TrustDirectories(dirs)) {
    const Result<std::vector<std::string>, TrustFileFailure> files = HashedFiles(dir);
    if (!files) continue;
    for (const std::string& path : *files) roots.ReadFile(path);
  }

  {
    std::string input;
    for (const auto& [aux, der] : roots.blobs) {
      input += aux ? 'T' : 'C';
      input += std::to_string(der.size()) + ':' + der;
    }
    for (const std::string& der : roots.crls) input += "L" + std::to_string(der.size()) + ':' + der;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), md, &len, ctx->sha256, nullptr)) {
      ctx->trust_id.assign(reinterpret_cast<char*>(md), len);
    }
  }
  for (const auto& [aux, der] : roots.blobs) {
    X509* x = X509_new_ex(ctx->libctx, nullptr);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long len = static_cast<long>(der.size());
    // d2i frees x itself when it fails.
    X509* parsed = aux ? d2i_X509_AUX(&x, &p, len) : d2i_X509(&x, &p, len);
    if (parsed) X509_STORE_add_cert(ctx->trusted_roots, parsed);
    X509_free(parsed);
  }
  for (const std::string& der : roots.crls) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_CRL* crl = X509_CRL_new_ex(ctx->libctx, nullptr);
    X509_CRL* parsed = d2i_X509_CRL(&crl, &p, static_cast<long>(der.size()));
    if (parsed) X509_STORE_add_crl(ctx->trusted_roots, parsed);
    X509_CRL_free(parsed);
  }
  // Indexed after loading, so that a root read twice (which the store keeps
  // once) maps to the store's own object.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(ctx->trusted_roots);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    // Stored in the root while the context is still this thread's alone:
    // every verification names its path's root by it (cert_hash.h).
    if (x != nullptr) KeepCertSha256(x, ctx->sha256);
    std::string hash = CertSha256(x, ctx->sha256);
    if (!hash.empty()) ctx->roots_by_sha256.emplace(std::move(hash), x);
  }
}

}  // namespace

LibContext::~LibContext() {
  store_objects.reset();  // objects made under libctx go before it
  message_certs.reset();
  X509_STORE_free(trusted_roots);
  EVP_MD_free(sha256);
  OSSL_LIB_CTX_free(libctx);
}

LibContextResult MakeLibContext(std::shared_ptr<CryptoEnvironment> env) {
  // What making the context and parsing the roots put on the error queue
  // (a root that does not parse, say) is taken off again.
  ErrorQueueScope quiet;
  if (!env) return Fail(LibContextFailure::kNoEnvironment);
  auto ctx = std::make_shared<LibContext>();
  ctx->libctx = OSSL_LIB_CTX_new();
  if (!ctx->libctx) return Fail(LibContextFailure::kNoLibContext);
  ctx->sha256 = EVP_MD_fetch(ctx->libctx, "SHA256", nullptr);
  if (!ctx->sha256) return Fail(LibContextFailure::kNoSha256);
  ctx->trusted_roots = X509_STORE_new();
  if (!ctx->trusted_roots) return Fail(LibContextFailure::kNoRootStore);
  ctx->store_objects =
      std::make_unique<StoreObjectCache>(ctx->libctx, &env->store_object_counts, env->store_object_capacity);
  ctx->message_certs =
      std::make_unique<ParsedCertCache>(ctx->libctx, &env->message_cert_counts, env->message_cert_capacity);
  LoadTrustedRoots(ctx.get(), env->trust_file, env->trust_dir);
  ctx->env = std::move(env);
  return ctx;
}

LibContextPool::LibContextPool(std::shared_ptr<CryptoEnvironment> env, size_t max_contexts, size_t max_idle)
    : env_(std::move(env)), max_contexts_(std::max<size_t>(1, max_contexts)), max_idle_(max_idle) {}

namespace {
// The context this thread returned last. Borrow hands it back while it is
// idle: its method caches and parsed roots are then still in this CPU's
// caches, where a context another thread used last would have to be fetched
// from another CPU's. Only compared, never followed.
thread_local const LibContext* t_last_returned = nullptr;
}  // namespace

LibContextResult LibContextPool::Borrow(bool may_wait) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (may_wait && lent_ >= max_contexts_) {
      ++counts_.waits;
      ++counts_.waiting;
      returned_.wait(lock, [this] { return lent_ < max_contexts_; });
      --counts_.waiting;
    }
    ++lent_;
    if (!idle_.empty()) {
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [](const LibContextPtr& c) { return c.get() == t_last_returned; });
      if (it == idle_.end()) it = std::prev(idle_.end());
      LibContextPtr ctx = std::move(*it);
      idle_.erase(it);
      return ctx;
    }
  }
  // Made outside the lock, its place already taken: parsing the roots takes
  // milliseconds.
  LibContextResult made = MakeLibContext(env_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (made) {
      ++counts_.made;
      return made;
    }
    --lent_;
  }
  returned_.notify_one();
  return made;
}

void LibContextPool::Return(LibContextPtr ctx) {
  if (!ctx) return;
  t_last_returned = ctx.get();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Kept only while the contexts the pool holds stay within the bound: one
    // lent beyond it (to a borrower that could not wait) is let go.
    bool keep = lent_ + idle_.size() <= max_contexts_ && idle_.size() < std::min(max_idle_, max_contexts_);
    --lent_;
    if (keep) {
      idle_.push_back(std::move(ctx));
      ctx = nullptr;
    }
  }
  returned_.notify_one();
  // Let go outside the lock: it may be the last holder, and freeing a
  // context takes a while.
  ctx.reset();
}

void LibContextPool::StepAway() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --lent_;
    ++away_;
    ++counts_.stepped_away;
  }
  returned_.notify_one();
}

void LibContextPool::StepBack() {
  std::lock_guard<std::mutex> lock(mu_);
  --away_;
  ++lent_;
}

std::vector<LibContextPtr> LibContextPool::IdleContexts() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

LibContextPool::Stats LibContextPool::stats() {
  std::lock_guard<std::mutex> lock(mu_);
  Stats s = counts_;
  s.lent = lent_;
  s.away = away_;
  s.idle = idle_.size();
  return s;
}

}  // namespace quelor::platform::ossl
