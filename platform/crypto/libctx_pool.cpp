#include "platform/crypto/libctx_pool.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/os/last_error.h"

namespace quelor::platform::ossl {
namespace {

void FreeLibContext(LibContext* ctx) {
  X509_STORE_free(ctx->trusted_roots);
  EVP_MD_free(ctx->sha256);
  OSSL_LIB_CTX_free(ctx->libctx);
  delete ctx;
}

// The file names OpenSSL's hashed-directory lookup reads: eight lower-case
// hex digits, ".", and a decimal sequence number ("r" before it for CRLs).
bool IsHashedName(const char* name) {
  size_t i = 0;
  for (; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (name[i++] != '.') return false;
  if (name[i] == 'r') ++i;
  if (name[i] == '\0') return false;
  for (; name[i] != '\0'; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string EnvOr(const char* var, const char* fallback) {
  const char* v = var ? std::getenv(var) : nullptr;
  return v ? std::string(v) : std::string(fallback ? fallback : "");
}

// The PEM blocks of the trusted locations, as DER, each distinct one once.
// The default file and directory usually hold the same roots (the directory
// links to the files the bundle was made from); decoding a certificate's key
// is the costly part, so duplicates are dropped before any is parsed.
struct RootBlobs {
  std::vector<std::pair<bool, std::string>> blobs;  // (is trusted-certificate form, DER); CRLs apart
  std::vector<std::string> crls;
  std::unordered_set<std::string> seen;

  void ReadFile(const std::string& path) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio) return;
    for (;;) {
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
      std::string type(name), der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      bool aux = type == PEM_STRING_X509_TRUSTED;
      bool cert = aux || type == PEM_STRING_X509 || type == PEM_STRING_X509_OLD;
      bool crl = type == PEM_STRING_X509_CRL;
      if ((!cert && !crl) || !seen.insert(type + '\n' + der).second) continue;
      if (cert) blobs.emplace_back(aux, std::move(der));
      else crls.push_back(std::move(der));
    }
  }
};

// Parses every root now rather than through a lazy directory lookup, so that
// the store is only read afterwards. A missing file or directory is no error:
// the store then holds fewer (or no) roots. The formats are those OpenSSL
// reads there: PEM certificates (also in trusted form) and CRLs.
void LoadTrustedRoots(LibContext* ctx) {
  RootBlobs roots;
  std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  if (!file.empty()) roots.ReadFile(file);

  std::string dirs = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get())) {
      if (IsHashedName(e->d_name)) names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) roots.ReadFile(dir + "/" + name);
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
  ERR_clear_error();
}

}  // namespace

void RetainLibContext(LibContext* ctx) {
  if (ctx) ctx->refs.fetch_add(1, std::memory_order_relaxed);
}

void ReleaseLibContext(LibContext* ctx) {
  if (ctx && ctx->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeLibContext(ctx);
}

LibContext* MakeLibContext() {
  auto ctx = std::make_unique<LibContext>();
  ctx->libctx = OSSL_LIB_CTX_new();
  if (ctx->libctx) ctx->sha256 = EVP_MD_fetch(ctx->libctx, "SHA256", nullptr);
  if (ctx->sha256) ctx->trusted_roots = X509_STORE_new();
  if (!ctx->trusted_roots) {
    ERR_clear_error();
    X509_STORE_free(ctx->trusted_roots);
    EVP_MD_free(ctx->sha256);
    OSSL_LIB_CTX_free(ctx->libctx);
    SetLastError(win32::kNteProviderDllFail);
    return nullptr;
  }
  LoadTrustedRoots(ctx.get());
  return ctx.release();
}

struct LibContextPool::State {
  std::mutex mu;
  std::vector<LibContext*> idle;
};

LibContextPool& LibContextPool::Instance() {
  // Never destroyed: objects may still hold contexts while the process
  // exits, and OpenSSL's own clean-up may already have run.
  static LibContextPool* pool =
      new LibContextPool(std::max<size_t>(8, 2 * static_cast<size_t>(std::thread::hardware_concurrency())));
  return *pool;
}

LibContextPool::LibContextPool(size_t max_idle) : state_(new State), max_idle_(max_idle) {}

LibContextPool::~LibContextPool() {
  for (LibContext* ctx : state_->idle) ReleaseLibContext(ctx);
  delete state_;
}

namespace {
// The context this thread returned last. Borrow hands it back while it is
// idle: its method caches and parsed roots are then still in this CPU's
// caches, where a context another thread used last would have to be fetched
// from another CPU's. Only compared, never followed.
thread_local const LibContext* t_last_returned = nullptr;
}  // namespace

LibContext* LibContextPool::Borrow() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      auto it = std::find(state_->idle.begin(), state_->idle.end(), t_last_returned);
      if (it == state_->idle.end()) it = std::prev(state_->idle.end());
      LibContext* ctx = *it;
      state_->idle.erase(it);
      return ctx;
    }
  }
  // Made outside the lock: parsing the roots takes milliseconds.
  return MakeLibContext();
}

void LibContextPool::Return(LibContext* ctx) {
  if (!ctx) return;
  t_last_returned = ctx;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->idle.size() < max_idle_) {
      state_->idle.push_back(ctx);
      return;
    }
  }
  ReleaseLibContext(ctx);
}

size_t LibContextPool::IdleCount() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

}  // namespace quelor::platform::ossl
