// The verification pipeline over the OpenSSL platform and the test PKIs,
// with a counting double that checks every handle is released exactly once
// and, where a row needs it, answers the revocation query itself.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/crypto/openssl_api.h"
#include "platform/crypto/testing/crypto_forwarding.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "verify/crypto_error.h"
#include "verify/cryptography.h"

namespace quelor::verify {
namespace {

using namespace platform;

// A file that can't be opened fails the test with its path but doesn't stop it: the function goes
// on and returns empty text, so later mismatches in the same test may stem from the missing file.
// Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Data(const std::string& name) { return ReadFile(std::string(QUELOR_TESTDATA_DIR) + "/" + name); }

std::string EncodeBase64(const std::string& bytes) {
  // Base64 takes four characters for each started group of three bytes, and EVP_EncodeBlock also
  // writes a closing NUL, hence the + 1. For 20 bytes that is 4 * 7 + 1 = 29 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off: 29 characters become 28 in the
  // example above.
  out.resize(static_cast<size_t>(n));
  return out;
}

// The message with the last byte of its signature value (the last byte of the
// DER: no unsigned attributes follow) changed.
std::string WithBadSignature(const std::string& derName) {
  std::string der = Data(derName);
  // XOR with a mask other than zero changes the byte whatever its value, and the length stays the
  // same, so the DER still parses and the signature value alone is different. The file must not be
  // empty, as back() needs a last byte.
  der.back() = static_cast<char>(der.back() ^ 0x5A);
  return EncodeBase64(der);
}

// The sort of handle a ledger entry is about. It is part of the key because handles of two sorts
// may have the same numeric value and must not be booked against each other.
enum Kind { kProv, kHash, kMsg, kStore, kCert, kEngine, kChain };

// Counts what is opened and closed through it; can answer the revocation
// query in place of the platform.
class CountingCryptoApi : public ForwardingCryptoApi {
 public:
  using ForwardingCryptoApi::ForwardingCryptoApi;

  // Left unset, the query goes on to the wrapped API. Once set, the answer holds for every later
  // query on this object, not just for the next one.
  std::optional<uint32_t> revocation_answer;  // 0: not revoked; else the code

  // Sums what is left over all handles. Close never takes a count below zero, so one close too
  // many can't cancel out a handle that was leaked elsewhere.
  int StillOpen() const {
    int n = 0;
    for (const auto& [key, count] : open_) n += count;
    return n;
  }
  // Closes of a handle that had no open count at that moment: a second close, a null handle, or
  // one that was not obtained through this object.
  int BadCloses() const { return bad_closes_; }
  int Opened() const { return opened_; }

  BOOL CryptAcquireContextA(HCRYPTPROV* p, const char* c, const char* n, DWORD t, DWORD f) override {
    const BOOL ok = ForwardingCryptoApi::CryptAcquireContextA(p, c, n, t, f);
    // Booked on success alone: after a failed call there is no handle the caller would have to
    // give back. The other opening calls keep the same rule, by their BOOL or by a null result.
    if (ok) Open(kProv, *p);
    return ok;
  }
  BOOL CryptReleaseContext(HCRYPTPROV h, DWORD f) override {
    // Booked before the call is passed on, and whatever it returns, so a release that reports
    // failure still counts as the caller's one close. The other closing calls use the same order;
    // with it no ledger work runs between the wrapped call and the caller.
    Close(kProv, h);
    return ForwardingCryptoApi::CryptReleaseContext(h, f);
  }
  BOOL CryptCreateHash(HCRYPTPROV p, DWORD a, HCRYPTKEY k, DWORD f, HCRYPTHASH* h) override {
    const BOOL ok = ForwardingCryptoApi::CryptCreateHash(p, a, k, f, h);
    if (ok) Open(kHash, *h);
    return ok;
  }
  BOOL CryptDestroyHash(HCRYPTHASH h) override {
    Close(kHash, h);
    return ForwardingCryptoApi::CryptDestroyHash(h);
  }
  HCRYPTMSG CryptMsgOpenToDecode(DWORD e, DWORD f, DWORD t, HCRYPTPROV p, void* r, void* s) override {
    HCRYPTMSG m = ForwardingCryptoApi::CryptMsgOpenToDecode(e, f, t, p, r, s);
    if (m != nullptr) Open(kMsg, m);
    return m;
  }
  BOOL CryptMsgClose(HCRYPTMSG m) override {
    Close(kMsg, m);
    return ForwardingCryptoApi::CryptMsgClose(m);
  }
  HCERTSTORE CertOpenStore(DWORD prov, DWORD e, HCRYPTPROV p, DWORD f, const void* para) override {
    HCERTSTORE s = ForwardingCryptoApi::CertOpenStore(prov, e, p, f, para);
    if (s != nullptr) Open(kStore, s);
    return s;
  }
  BOOL CertCloseStore(HCERTSTORE s, DWORD f) override {
    Close(kStore, s);
    return ForwardingCryptoApi::CertCloseStore(s, f);
  }
  PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE s, DWORD e, const CERT_INFO* id) override {
    // A certificate found in a store is a context the caller must free, so it is booked like an
    // opened handle although nothing is called open here.
    PCCERT_CONTEXT c = ForwardingCryptoApi::CertGetSubjectCertificateFromStore(s, e, id);
    if (c != nullptr) Open(kCert, c);
    return c;
  }
  BOOL CertFreeCertificateContext(PCCERT_CONTEXT c) override {
    Close(kCert, c);
    return ForwardingCryptoApi::CertFreeCertificateContext(c);
  }
  BOOL CertVerifyRevocation(DWORD e, DWORD t, DWORD n, void* ctx[], DWORD f, void* para,
                            CERT_REVOCATION_STATUS* status) override {
    // With an answer set, the call returns without reaching the wrapped API: no revocation source
    // is asked, and a fault armed for this call in the layer below would not fire.
    if (!revocation_answer) return ForwardingCryptoApi::CertVerifyRevocation(e, t, n, ctx, f, para, status);
    if (*revocation_answer == 0) return 1;
    // A refusal is reported both in the status structure and as the thread's last error, so the
    // caller finds the same code whichever of the two it reads.
    status->dwError = *revocation_answer;
    SetLastError(*revocation_answer);
    return 0;
  }
  BOOL CertCreateCertificateChainEngine(const CERT_CHAIN_ENGINE_CONFIG* c, HCERTCHAINENGINE* e) override {
    const BOOL ok = ForwardingCryptoApi::CertCreateCertificateChainEngine(c, e);
    if (ok) Open(kEngine, *e);
    return ok;
  }
  void CertFreeCertificateChainEngine(HCERTCHAINENGINE e) override {
    Close(kEngine, e);
    ForwardingCryptoApi::CertFreeCertificateChainEngine(e);
  }
  // The chain context is a handle of its own beside the engine it was built with. Both are booked
  // and each needs its own free.
  BOOL CertGetCertificateChain(HCERTCHAINENGINE e, PCCERT_CONTEXT c, const FILETIME* t, HCERTSTORE s,
                               const CERT_CHAIN_PARA* p, DWORD f, void* r, PCCERT_CHAIN_CONTEXT* out) override {
    const BOOL ok = ForwardingCryptoApi::CertGetCertificateChain(e, c, t, s, p, f, r, out);
    if (ok) Open(kChain, *out);
    return ok;
  }
  void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT c) override {
    Close(kChain, c);
    ForwardingCryptoApi::CertFreeCertificateChain(c);
  }

 private:
  using Key = std::pair<Kind, uintptr_t>;
  template <typename H>
  static Key K(Kind k, H h) {
    // Some of the handle types are integers and others are pointers, and neither cast compiles for
    // both. As the condition depends on the template argument, the branch that doesn't fit is
    // dropped before it is compiled.
    if constexpr (std::is_pointer_v<H>) {
      return {k, reinterpret_cast<uintptr_t>(h)};
    } else {
      return {k, static_cast<uintptr_t>(h)};
    }
  }
  template <typename H>
  void Open(Kind k, H h) {
    // A count rather than a flag, since the same handle value may be handed out again while it is
    // still open: two opens of one value need two closes. A value not seen before starts at zero.
    ++open_[K(k, h)];
    ++opened_;
  }
  template <typename H>
  void Close(Kind k, H h) {
    // Looking up an unknown handle adds an entry at zero, which then counts as a bad close. Opened
    // once and closed twice, a handle goes 1, 0, and the second close raises bad_closes_ to 1
    // while its count stays 0.
    int& n = open_[K(k, h)];
    if (n <= 0) {
      ++bad_closes_;
    } else {
      --n;
    }
  }

  // Entries stay in the map at zero after the last close, so a handle value that the platform uses
  // again later simply counts up from there.
  std::map<Key, int> open_;
  int bad_closes_ = 0;
  int opened_ = 0;
};

// The hex escape ends at the t, which is no hex digit, so the text holds the single byte 0x92 in
// that place and not a UTF-8 sequence. The comparison is by bytes.
const std::string kNetwork = "Network can\x92t validate certificate: Try in 5 min";
const std::string kRevoked = "89802017^Certificate Revoked";
const std::string kMismatch = "89802016^Mismatched digital signature hash values.";
const std::string kCorrupted = "89802015^Digital signature corrupted.";
const std::string kBefore = "89802019^Before the certificate effective date.";
const std::string kPrescribed = "Bad Certificate Date Error - but ignoring since it was already prescribed";

// Builds a verifier over three layers. Its calls go to the counting double, from there to the
// fault injector, and then to the real OpenSSL API. As the ledger sits on top, it sees what the
// verifier sees: an open that an armed fault made fail is not booked. Tests arm faults, run a
// verifier from Make and hand it to Finish, which releases it and checks the ledger.
class RealPipeline : public ::testing::Test {
 protected:
  // Runs once for each suite on this fixture, the plain one and the parameterised one. If both run
  // in one process, the second writes the file again after the first one's teardown has removed
  // it.
  static void SetUpTestSuite() {
    // Both test roots are trusted (the roots file of Config); written before
    // the first provider context is made. CTest runs each case in a process
    // of its own, several at once: every process writes its own roots file so
    // none reads another's half-written one.
    std::ofstream(RootsPath(), std::ios::binary) << Data("pki/root.pem") << Data("pki-rev/root.pem");
  }
  static void TearDownTestSuite() { std::remove(RootsPath().c_str()); }
  // Built anew at each call, but the process id doesn't change, so the writer, the configuration
  // and the removal all name the same file.
  static std::string RootsPath() {
    return std::string(QUELOR_BINARY_DIR) + "/pipeline-test-roots-" + std::to_string(::getpid()) + ".pem";
  }
  // Goes both into the API's configuration and into the verifier's settings, which must name the
  // same store.
  static std::string StorePath() { return std::string(QUELOR_TESTDATA_DIR) + "/pki-rev/store.pem"; }
  // The real API: both test roots trusted, and a revocation store that holds
  // the second PKI's intermediate CRL.
  static OpenSslConfig Config() {
    OpenSslConfig config;
    config.files = DefaultFileSystem();
    config.trust_file = RootsPath();
    config.revocation_store = StorePath();
    return config;
  }

  // The fixture is made anew for each test, and with it the real API. The rows below rely on this
  // when they compare chain cache figures with absolute numbers: nothing from an earlier test is
  // in them.
  RealPipeline() : real(NewOpenSslCryptoApi(Config())), fault(real.get()), counting(&fault) {}

  // The verifier acquires its provider context while it is being constructed, so a fault meant for
  // that step must be armed before this call. The verifier keeps using the fixture's API layers
  // and must be gone before the fixture is.
  std::unique_ptr<tCryptography> Make() {
    VerifierSettings settings;
    settings.revocation_store = StorePath();
    return std::make_unique<tCryptography>(&counting, settings);
  }

  // Releases the verifier the way its owner does and checks the ledger.
  void Finish(std::unique_ptr<tCryptography> v) {
    // The handles that belong to one message must already be back before Release is called, also
    // when the verification ended early with an error. What a leaked one would leave behind shows
    // in the ledger below as well.
    EXPECT_EQ(v->hMsg, nullptr);
    EXPECT_EQ(v->hMsgStore, nullptr);
    EXPECT_EQ(v->pSignerCert, nullptr);
    EXPECT_EQ(v->hAdditionalStore, nullptr);
    EXPECT_NO_THROW(v->Release());
    // The ledger is read after the destructor has run, so a handle the destructor closes a second
    // time shows as a bad close and one it leaves behind as still open.
    v.reset();
    EXPECT_EQ(counting.StillOpen(), 0);
    EXPECT_EQ(counting.BadCloses(), 0);
  }

  // The order of these three members matters: each layer is constructed with a pointer to the one
  // before it, and destruction in reverse order takes the outer layer away first.
  std::unique_ptr<CryptoApi> real;
  FaultCryptoApi fault;
  CountingCryptoApi counting;
};

// One row of the table. The rows name the fields in designated initializers, which C++ accepts
// only in declaration order, so moving a field here means moving it in the rows too.
struct RealCase {
  const char* name;
  // A function rather than a text, so that fixture files are read while the row runs. A missing
  // file then fails that row and not the building of the table. Rows call it once for each run.
  std::function<std::string()> signature;
  std::string contentFile;  // empty: the empty content text
  // The signing date handed to the verifier as text, such as "3240601". Empty means no signing
  // day, and then the chain cache is expected to stay untouched.
  std::string date;
  // Sets up faults or a revocation answer for the judged run. It is null for rows that need
  // neither, and it is not applied to the run that warms the caches.
  std::function<void(FaultCryptoApi&, CountingCryptoApi&)> arrange;
  bool pass;
  std::string result;        // exact result text, or its start when resultIsPrefix
  bool resultIsPrefix;
  std::string lastLine;      // "-": no line at all; empty: not checked
  std::string logged;        // a line the log must hold; empty: none
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages
// instead of the raw bytes of the structure.
void PrintTo(const RealCase& c, std::ostream* os) { *os << c.name; }

// Each row runs with the API's path-validation caches cold, warm (the same
// message verified once before, without the row's faults) and cleared after
// such a run: the outcome is the row's in all three.
enum class CachePass { kCold, kWarm, kCleared };
// The end of the generated test name, so it has to be unique for each pass and made of letters,
// digits or underscores.
const char* PassName(CachePass p) {
  return p == CachePass::kCold ? "Cold" : p == CachePass::kWarm ? "Warm" : "Cleared";
}

class RealPipelineRows : public RealPipeline,
                         public ::testing::WithParamInterface<std::tuple<RealCase, CachePass>> {};

// Except in the cold pass, a first verifier handles the message without the row's faults and its
// texts are kept. The faults are then set up and a second verifier gives the judged outcome.
// Result and log are checked against the row, and the cache figures against what the two logs say
// was built.
TEST_P(RealPipelineRows, Outcome) {
  const RealCase& c = std::get<0>(GetParam());
  const CachePass pass = std::get<1>(GetParam());
  // Result text and log of the first run, copied because Finish destroys that verifier. Empty in
  // the cold pass.
  std::optional<std::pair<std::string, std::vector<std::string>>> earlier;
  // Whether a run had a chain built by the real engine.
  auto built_chain = [](const std::vector<std::string>& log) {
    // The search is for the whole line, so the space at its end belongs to the text. If the
    // verifier's wording changed, the expected cache counts below would go wrong with it.
    return std::find(log.begin(), log.end(), "The chain has been created. ") != log.end();
  };
  if (pass != CachePass::kCold) {
    auto w = Make();
    w->fContent = c.contentFile.empty() ? "" : Data(c.contentFile);
    w->fSignature = c.signature();
    w->fSigningDate = c.date;
    w->VerifySignature();
    earlier.emplace(w->fResultText, std::vector<std::string>(w->fTrackingLog.begin(), w->fTrackingLog.end()));
    // Checks the ledger after the first run too, so the judged run starts with no handle open and
    // a later leak is its own.
    Finish(std::move(w));
    // Clearing drops the remembered entries but not the counts: the checks below still expect the
    // first run's misses in the figures.
    if (pass == CachePass::kCleared) ClearChainCaches(real.get());
  }
  // Taken between the two runs, so the certificate counts of the judged run can be told apart from
  // the first run's by subtraction.
  const ChainCacheFigures first = ChainCacheFiguresOf(real.get()).value();
  // Set up after the first run and before Make, so a fault can reach the second verifier's
  // construction as well as its verification.
  if (c.arrange) c.arrange(fault, counting);
  // A new verifier object, so what it can share with the first run is held by the API beneath and
  // not by the verifier.
  auto v = Make();
  v->fContent = c.contentFile.empty() ? "" : Data(c.contentFile);
  v->fSignature = c.signature();
  v->fSigningDate = c.date;
  EXPECT_EQ(v->VerifySignature(), c.pass);
  // Rows with an arrangement are left out: their first run had no fault and no prepared answer, so
  // it may well end in another text.
  if (earlier && !c.arrange) {
    // Nothing told apart the two runs: every text and line is the same.
    EXPECT_EQ(earlier->first, v->fResultText);
    EXPECT_EQ(earlier->second, std::vector<std::string>(v->fTrackingLog.begin(), v->fTrackingLog.end()));
  }
  if (c.resultIsPrefix) {
    EXPECT_EQ(v->fResultText.substr(0, c.result.size()), c.result) << v->fResultText;
  } else {
    EXPECT_EQ(v->fResultText, c.result);
  }
  if (c.lastLine == "-") {
    EXPECT_TRUE(v->fTrackingLog.empty());
  } else if (!c.lastLine.empty()) {
    // A fatal check, because back() on an empty log is undefined.
    ASSERT_FALSE(v->fTrackingLog.empty());
    EXPECT_EQ(v->fTrackingLog.back(), c.lastLine);
  }
  if (!c.logged.empty()) {
    EXPECT_NE(std::find(v->fTrackingLog.begin(), v->fTrackingLog.end(), c.logged), v->fTrackingLog.end())
        << c.logged;
  }
  // The chain engine remembers a path validated at the signing day, never
  // one as of now: a warm row whose two runs both built a dated chain had
  // it from the cache, so the warm pass cannot pass without the cache.
  const std::vector<std::string> log_lines(v->fTrackingLog.begin(), v->fTrackingLog.end());
  const std::optional<ChainCacheFigures> f = ChainCacheFiguresOf(real.get());
  ASSERT_TRUE(f);
  // Whether a chain was built is read from each run's own log and not from the row, since the
  // first run may stop earlier. A row that answers "not revoked" for a signer without a revocation
  // source is such a case: without the answer, its first run ends at the revocation check.
  const bool dated_chain_now = !c.date.empty() && built_chain(log_lines);
  const bool dated_chain_before = earlier && !c.date.empty() && built_chain(earlier->second);
  const bool hit = pass == CachePass::kWarm && dated_chain_before && dated_chain_now;
  EXPECT_EQ(f->chain_hits, hit ? 1u : 0u);
  // The counts span both runs. Where each run builds a dated chain, warm gives 1 hit and 1 miss,
  // and cleared gives 0 hits and 2 misses. Cold gives 0 and 1. A warm row whose first run built no
  // chain also gives 0 and 1.
  EXPECT_EQ(f->chain_misses, (dated_chain_before ? 1u : 0u) + (dated_chain_now && !hit ? 1u : 0u));
  // The message's certificates parsed by the first run are handed out
  // again to the warm one, parsed again after the caches are cleared, and
  // never found by a cold one.
  if (pass == CachePass::kCold) {
    EXPECT_EQ(f->message_cert_hits, 0u);
  } else if (!c.arrange) {
    // The misses so far are the certificates the first run had to parse. If there were two, a warm
    // run must add 2 hits and no miss, and a cleared run 2 misses and no hit. Rows with an
    // arrangement are not held to this, as their two runs may read different amounts of the
    // message.
    const uint64_t parsed = first.message_cert_misses;
    EXPECT_EQ(f->message_cert_hits - first.message_cert_hits, pass == CachePass::kWarm ? parsed : 0u);
    EXPECT_EQ(f->message_cert_misses - first.message_cert_misses, pass == CachePass::kWarm ? 0u : parsed);
  }
  if (c.date.empty()) {
    // No chain at a signing day: the chain engine's cache was not even asked.
    EXPECT_EQ(f->chain_hits + f->chain_misses, 0u);
  }
  std::string log;
  for (const auto& line : v->fTrackingLog) log += line + "\n";
  // A trace is attached to failures reported after it in the same scope, so the log is printed
  // with the ledger checks in Finish. The checks above carry their own texts.
  SCOPED_TRACE(log);
  Finish(std::move(v));
}

// The named file holds base64 already and is passed on as it is. The name is captured by value,
// since the function outlives this call and runs when the row does.
auto B64(std::string name) {
  return [name] { return Data(name); };
}
auto Literal(std::string text) {
  return [text] { return text; };
}
// The platform answers "not revoked" (0) or with code, so that rows reach
// the later steps whatever revocation source the certificate names.
auto Revocation(uint32_t answer) {
  return [answer](FaultCryptoApi&, CountingCryptoApi& c) { c.revocation_answer = answer; };
}
// Arms a single failure, after which the call works again. The value in only narrows it to calls
// with that selector, such as one store provider or one message parameter, so that another use of
// the same function doesn't use up the fault.
auto FaultOnce(CryptoCall call, uint32_t code, std::optional<DWORD> only = std::nullopt) {
  return [call, code, only](FaultCryptoApi& f, CountingCryptoApi&) {
    CryptoFault fault;
    fault.code = code;
    fault.only = only;
    fault.times = 1;
    f.Arm(call, fault);
  };
}

// Builds the expected text with the platform's own message for the code, so the rows don't repeat
// its wording.
std::string Coded(const std::string& message, uint32_t code) {
  return "89802010^Contact TRAXO: Crypto error: " + message + " (" + SystemMessageText(code) + ").";
}

// The first three digits count years from 1700, followed by month and day: 324 gives 2024, then 06
// and 01. The row dated "3180601" is therefore signed on 1 June 2018, six years earlier.
const char* const kDate = "3240601";  // 1 June 2024
const std::string kContent = "pki/content.txt";
const std::string kRevContent = "pki-rev/content.txt";

// Combine crosses each row with the three cache passes, so one new row means three new tests, and
// its expectations must hold in all of them. The two store rows differ in the code alone: one that
// is negative as a signed 32-bit number puts the system's message into the result, one that is not
// gives the plain text without it.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealPipelineRows,
    ::testing::Combine(::testing::Values(
        // Whole runs over the platform's own revocation and chain services.
        RealCase{.name = "EverythingPasses", .signature = B64("pki-rev/msg-good.b64"), .contentFile = kRevContent,
                 .date = kDate, .arrange = nullptr, .pass = true, .result = "Verify signature succeeded",
                 .resultIsPrefix = false, .lastLine = "Passed Certificate Chain Check",
                 .logged = "Passed Revocation Check"},
        RealCase{.name = "EmptyDateMeansNow", .signature = B64("pki-rev/msg-good.b64"), .contentFile = kRevContent,
                 .date = "", .arrange = nullptr, .pass = true, .result = "Verify signature succeeded",
                 .resultIsPrefix = false, .lastLine = "Passed Certificate Chain Check",
                 .logged = "Valid Certificate Date"},
        RealCase{.name = "Revoked", .signature = B64("pki-rev/msg-revoked.b64"), .contentFile = kRevContent,
                 .date = kDate, .arrange = nullptr, .pass = false, .result = kRevoked, .resultIsPrefix = false,
                 .lastLine = kRevoked, .logged = ""},
        RealCase{.name = "NoRevocationSource", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false, .result = kNetwork, .resultIsPrefix = false,
                 .lastLine = "  Returned: " + kNetwork, .logged = "Other Revocation Error encountered:"},
        RealCase{.name = "UntrustedRoot", .signature = B64("pki-rev/msg-otherroot.b64"), .contentFile = kRevContent,
                 .date = kDate, .arrange = Revocation(0), .pass = false,
                 .result =
                     "Certificate Chain Error: The certificate or certificate chain is based on an untrusted root.",
                 .resultIsPrefix = false,
                 .lastLine =
                     "Certificate Chain Error: The certificate or certificate chain is based on an untrusted root.",
                 .logged = ""},
        RealCase{.name = "ChainInMessage", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = Revocation(0), .pass = true, .result = "Verify signature succeeded",
                 .resultIsPrefix = false, .lastLine = "Passed Certificate Chain Check", .logged = ""},
        // Rows decided by step 14 or earlier. A revoked answer shows that
        // steps 3 to 14 passed, whatever the chain would say.
        RealCase{.name = "RsaSignerVerifies", .signature = B64("pki/msg-good-rsa.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = Revocation(win32::kCertERevoked), .pass = false, .result = kRevoked,
                 .resultIsPrefix = false, .lastLine = kRevoked, .logged = "Verify signature succeeded"},
        RealCase{.name = "EcSignerVerifies", .signature = B64("pki/msg-good-ec.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = Revocation(win32::kCryptERevoked), .pass = false, .result = kRevoked,
                 .resultIsPrefix = false, .lastLine = kRevoked, .logged = "Verify signature succeeded"},
        RealCase{.name = "SignerByKeyId", .signature = B64("pki/msg-ski.b64"), .contentFile = kContent, .date = kDate,
                 .arrange = Revocation(win32::kCryptERevoked), .pass = false, .result = kRevoked,
                 .resultIsPrefix = false, .lastLine = kRevoked, .logged = "Verify signature succeeded"},
        RealCase{.name = "EmptyContentSigned", .signature = B64("pki/msg-empty-text.b64"), .contentFile = "",
                 .date = kDate, .arrange = Revocation(win32::kCryptERevoked), .pass = false, .result = kRevoked,
                 .resultIsPrefix = false, .lastLine = kRevoked, .logged = "Verify signature succeeded"},
        RealCase{.name = "CorruptedBytes", .signature = Literal("bm90IGEgc2lnbmVkIG1lc3NhZ2U="),
                 .contentFile = kContent, .date = kDate, .arrange = nullptr, .pass = false, .result = kCorrupted,
                 .resultIsPrefix = false, .lastLine = "Caught Own Exception " + kCorrupted, .logged = ""},
        RealCase{.name = "TruncatedMessage",
                 .signature = [] { const std::string t = Data("pki/msg-chain.b64"); return t.substr(0, t.size() / 2); },
                 .contentFile = kContent, .date = kDate, .arrange = nullptr, .pass = false, .result = kCorrupted,
                 .resultIsPrefix = false, .lastLine = "Caught Own Exception " + kCorrupted, .logged = ""},
        RealCase{.name = "EmptySignature", .signature = Literal(""), .contentFile = kContent, .date = kDate,
                 .arrange = nullptr, .pass = false, .result = kCorrupted, .resultIsPrefix = false,
                 .lastLine = "Caught Own Exception " + kCorrupted, .logged = ""},
        RealCase{.name = "OtherHash", .signature = B64("pki/msg-other-hash.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false, .result = kMismatch, .resultIsPrefix = false,
                 .lastLine = "Caught Own Exception " + kMismatch, .logged = ""},
        RealCase{.name = "EmptyTextSignedButContentGiven", .signature = B64("pki/msg-empty-text.b64"),
                 .contentFile = kContent, .date = kDate, .arrange = nullptr, .pass = false, .result = kMismatch,
                 .resultIsPrefix = false, .lastLine = "Caught Own Exception " + kMismatch, .logged = ""},
        RealCase{.name = "TamperedSignature", .signature = B64("pki/msg-tampered.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false,
                 .result =
                     "89802018^Digital signature verification failed: " + SystemMessageText(win32::kNteBadSignature),
                 .resultIsPrefix = false, .lastLine = "Valid Certificate Date",
                 .logged = "Verify signature failed - Error 2148073478: " + SystemMessageText(win32::kNteBadSignature)},
        RealCase{.name = "BeforeValidity", .signature = B64("pki/msg-notyet.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false, .result = kBefore, .resultIsPrefix = false,
                 .lastLine = "Bad Certificate Date Error - " + kBefore, .logged = "Verify signature succeeded"},
        RealCase{.name = "BeforeValidityAndBadSignature",
                 .signature = [] { return WithBadSignature("pki/msg-notyet.der"); }, .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false, .result = kBefore, .resultIsPrefix = false,
                 .lastLine = "Bad Certificate Date Error - " + kBefore, .logged = ""},
        RealCase{.name = "ExpiredBeforeSigning", .signature = B64("pki/msg-expired.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = Revocation(win32::kCryptERevoked), .pass = false, .result = kRevoked,
                 .resultIsPrefix = false, .lastLine = kRevoked, .logged = kPrescribed},
        RealCase{.name = "ExpiredAfterSigning", .signature = B64("pki/msg-expired.b64"), .contentFile = kContent,
                 .date = "3180601", .arrange = Revocation(win32::kCryptERevoked), .pass = false, .result = kRevoked,
                 .resultIsPrefix = false, .lastLine = kRevoked, .logged = "Valid Certificate Date"},
        RealCase{.name = "NoCertificates", .signature = B64("pki/msg-nocerts.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false,
                 .result = Coded("GetSubjectCert failed", win32::kCryptENotFound), .resultIsPrefix = false,
                 .lastLine = "Caught Own Exception " + Coded("GetSubjectCert failed", win32::kCryptENotFound),
                 .logged = ""},
        RealCase{.name = "DetachedContent", .signature = B64("pki/msg-detached.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = nullptr, .pass = false,
                 .result = Coded("Decode CMSG_CONTENT_PARAM failed", win32::kCryptENotFound), .resultIsPrefix = false,
                 .lastLine = "", .logged = ""},
        RealCase{.name = "ExpiredChainJudgedAtSigningTime", .signature = B64("pki/msg-expired.b64"),
                 .contentFile = kContent, .date = kDate, .arrange = Revocation(0), .pass = false,
                 .result = "Certificate Chain Error: This certificate or one of the certificates in the certificate "
                           "chain is not time-valid.",
                 .resultIsPrefix = false, .lastLine = "", .logged = kPrescribed},
        // Platform failures, injected.
        RealCase{.name = "MessageNotOpened", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = FaultOnce(CryptoCall::kMsgOpenToDecode, win32::kNteNoMemory), .pass = false,
                 .result = "89802010", .resultIsPrefix = false, .lastLine = "-", .logged = ""},
        RealCase{.name = "StoreNegativeCode", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate, .arrange = FaultOnce(CryptoCall::kOpenStore, win32::kCryptEBadMsg, CERT_STORE_PROV_MSG),
                 .pass = false, .result = Coded("Open Store failed", win32::kCryptEBadMsg), .resultIsPrefix = false,
                 .lastLine = "Caught Own Exception " + Coded("Open Store failed", win32::kCryptEBadMsg), .logged = ""},
        RealCase{.name = "StoreNonNegativeCode", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate,
                 .arrange = FaultOnce(CryptoCall::kOpenStore, win32::kNotEnoughMemory, CERT_STORE_PROV_MSG),
                 .pass = false, .result = "89802010^Contact TRAXO: Open Store failed", .resultIsPrefix = false,
                 .lastLine = "Caught Exception - 89802010^Contact TRAXO: Open Store failed", .logged = ""},
        RealCase{.name = "SignerInfoSize", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate,
                 .arrange =
                     FaultOnce(CryptoCall::kMsgGetParam, win32::kCryptEInvalidIndex, CMSG_SIGNER_CERT_INFO_PARAM),
                 .pass = false, .result = Coded("Verify SIGNER_CERT #1 failed", win32::kCryptEInvalidIndex),
                 .resultIsPrefix = false, .lastLine = "", .logged = ""},
        RealCase{.name = "ContentParam", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent, .date = kDate,
                 .arrange = FaultOnce(CryptoCall::kMsgGetParam, win32::kCryptEInvalidMsgType, CMSG_CONTENT_PARAM),
                 .pass = false, .result = Coded("Decode CMSG_CONTENT_PARAM failed", win32::kCryptEInvalidMsgType),
                 .resultIsPrefix = false, .lastLine = "", .logged = ""},
        RealCase{.name = "HashNotRead", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent, .date = kDate,
                 .arrange = [](FaultCryptoApi& f, CountingCryptoApi&) {
                   // Armed by hand because FaultOnce has no way to let a first call pass. The row
                   // compares only the start of the result, up to where the detail begins.
                   CryptoFault fault;
                   fault.code = win32::kNteBadHashState;
                   fault.only = HP_HASHVAL;
                   fault.skip = 1;  // the size query passes, the read fails
                   fault.times = 1;
                   f.Arm(CryptoCall::kGetHashParam, fault);
                 },
                 .pass = false, .result = "89802010^Contact TRAXO: Crypto error: CryptGetHashParam - ",
                 .resultIsPrefix = true, .lastLine = "", .logged = ""},
        RealCase{.name = "EngineNotCreated", .signature = B64("pki/msg-chain.b64"), .contentFile = kContent,
                 .date = kDate,
                 .arrange = [](FaultCryptoApi& f, CountingCryptoApi& c) {
                   // This signer names no revocation source, so without the prepared answer the
                   // run would end with the network text, as in the NoRevocationSource row, and
                   // would not get as far as creating the engine.
                   c.revocation_answer = 0;
                   f.FailOnce(CryptoCall::kCreateChainEngine, win32::kNteNoMemory);
                 },
                 .pass = false, .result = Coded("The engine Create Failed", win32::kNteNoMemory),
                 .resultIsPrefix = false, .lastLine = "", .logged = ""}),
        ::testing::Values(CachePass::kCold, CachePass::kWarm, CachePass::kCleared)),
    [](const auto& info) {
      // Joins row and pass into names such as RevokedWarm. GoogleTest accepts only letters, digits
      // and underscores here and refuses duplicates, so row names have to be unique.
      return std::string(std::get<0>(info.param).name) + PassName(std::get<1>(info.param));
    });

// The message is signed over another hash, so the verification fails, yet the hash computed from
// the content must remain readable in fHashValue afterwards.
TEST_F(RealPipeline, HashValueIsTheContentsSha256) {
  auto v = Make();
  v->fContent = Data("pki/content.txt");
  v->fSignature = Data("pki/msg-other-hash.b64");
  v->fSigningDate = kDate;
  EXPECT_FALSE(v->VerifySignature());
  // The file is compared whole and must hold exactly the bytes of fHashValue; a line break at its
  // end would already make the test fail.
  const std::string expected = Data("pki/content.sha256");
  EXPECT_EQ(std::string(v->fHashValue.begin(), v->fHashValue.end()), expected);
  // The hash handle must be given back and set to zero on the failing path too.
  EXPECT_EQ(v->hHash, 0u);
  Finish(std::move(v));
}

TEST_F(RealPipeline, ConstructionLinesWithTheRealProvider) {
  auto v = Make();
  // A fatal check, as the lines are read by index below. No verification has run, so all five come
  // from the constructor.
  ASSERT_EQ(v->fTrackingLog.size(), 5u);
  // The log shows the handle cut to 32 bits, so the test cuts it the same way. A wider value would
  // otherwise not match.
  const std::string handle = std::to_string(static_cast<uint32_t>(v->hProv));
  EXPECT_NE(v->hProv, 0u);
  EXPECT_EQ(v->fTrackingLog[0], "01 CryptAcquireContext true");
  EXPECT_EQ(v->fTrackingLog[1], "04 Going to get fProviderName, hProv = " + handle);
  EXPECT_FALSE(v->fProviderName.empty());
  EXPECT_NE(v->fProviderName, "Unknown");
  EXPECT_EQ(v->fTrackingLog[2], "05 CryptGetProvParam fProviderName = " + v->fProviderName);
  EXPECT_EQ(v->fTrackingLog[3], "06 CryptGetProvParam fContainerName = MY");
  EXPECT_NE(v->fCryptVer, "*.00");
  EXPECT_NE(v->fCryptVer.find('.'), std::string::npos);
  // The last step's text is read from fComment, whereas the four before it are read from the log.
  EXPECT_EQ(v->fComment, "07 CryptGetProvParam fCryptVer = " + v->fCryptVer);
  Finish(std::move(v));
}

TEST_F(RealPipeline, MissingKeysetRetryGetsARealContext) {
  CryptoFault f;
  f.code = win32::kNteBadKeyset;
  f.only = 0;  // the first call, without CRYPT_NEWKEYSET
  f.times = 1;
  // Armed before Make, because the constructor is what acquires the context. The retry passes
  // other flags, so it doesn't match the fault and reaches the real provider.
  fault.Arm(CryptoCall::kAcquireContext, f);
  auto v = Make();
  ASSERT_GE(v->fTrackingLog.size(), 2u);
  // The code is logged as an unsigned decimal number: 2148073494 is 0x80090016, the value of
  // NTE_BAD_KEYSET.
  EXPECT_EQ(v->fTrackingLog[0], "01 CryptAcquireContext false - lastErr: 2148073494 - Keyset does not exist");
  EXPECT_EQ(v->fTrackingLog[1],
            "02 CryptAcquireContext true hProv = " + std::to_string(static_cast<uint32_t>(v->hProv)));
  // The failed first call and the retry. Only the retry is booked in the ledger, so Finish expects
  // a single release.
  EXPECT_EQ(fault.Calls(CryptoCall::kAcquireContext), 2);
  Finish(std::move(v));
}

TEST_F(RealPipeline, FailedContextReleaseIsRaisedAndLeaksNothing) {
  CryptoFault f;
  f.code = win32::kInvalidHandle;
  // The release is carried out beneath and then reported as failed, so the error path is tested
  // without the test itself leaving a real context open.
  f.call_through = true;
  f.times = 1;
  auto v = Make();
  // Armed once the verifier exists, so the single fault is there for the Release call below.
  fault.Arm(CryptoCall::kReleaseContext, f);
  try {
    v->Release();
    // Reached only if Release returns normally, which would mean the failure was swallowed.
    ADD_FAILURE() << "released";
  } catch (const CryptoError&) {
    EXPECT_EQ(v->fLastErrorText, "Unable to release context");
  }
  // Finish can't be used here, as it expects Release not to throw. The failed release was already
  // booked as the one close, so a destructor that tried again would show up as a bad close.
  v.reset();
  EXPECT_EQ(counting.StillOpen(), 0);
  EXPECT_EQ(counting.BadCloses(), 0);
}

}  // namespace
}  // namespace quelor::verify
