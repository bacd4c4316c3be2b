// The DATA request over a scripted connection, with the real OpenSSL layer
// behind a fault-injecting double and the test PKI (its root the one trusted
// root).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/crypto/crypto_openssl.h"
#include "platform/crypto/libctx_pool.h"
#include "platform/revocation/network_cancel.h"
#include "platform/crypto/openssl_api.h"
#include "platform/crypto/testing/crypto_forwarding.h"
#include "platform/os/files.h"
#include "platform/os/last_error.h"
#include "protocol/error_report.h"
#include "protocol/line_reader.h"
#include "protocol/request.h"
#include "protocol/session.h"
#include "protocol/transfer_budget.h"
#include "support/file_bytes.h"
#include "support/protocol_fake_connection.h"
#include "support/field_transfer.h"
#include "verify/cryptography.h"

namespace quelor::protocol {
namespace {

namespace fs = std::filesystem;
using quelor::testing::ReadFileBytes;
using quelor::testing::TrimLineEnds;
using namespace std::string_literals;
using platform::CryptoCall;
using platform::CryptoFault;
using testing::FakeConnection;

std::string Fixture(const std::string& name) {
  std::string text = TrimLineEnds(ReadFileBytes(fs::path(QUELOR_TESTDATA_DIR) / "pki" / name));
  return text;
}

using quelor::testing::FieldTransfer;

class FixedClock : public platform::Clock {
 public:
  platform::LocalDateTime LocalNow() override { return {2024, 1, 31, 23, 59, 59}; }
};

// The real cryptography with faults on demand; revocation is reported as
// "not revoked" so that a good signature passes without a responder.
class TestCrypto : public platform::FaultCryptoApi {
 public:
  explicit TestCrypto(platform::CryptoApi* real) : FaultCryptoApi(real) {}
  platform::BOOL CertVerifyRevocation(platform::DWORD, platform::DWORD, platform::DWORD, void*[], platform::DWORD,
                                      void*, platform::CERT_REVOCATION_STATUS* status) override {
    if (status != nullptr) status->dwError = 0;
    return 1;
  }
  // Notes what budget holds while the message is being checked.
  platform::HCRYPTMSG CryptMsgOpenToDecode(platform::DWORD encodingType, platform::DWORD flags,
                                           platform::DWORD msgType, platform::HCRYPTPROV prov, void* recipientInfo,
                                           void* streamInfo) override {
    if (budget != nullptr) reserved_while_verifying = static_cast<int64_t>(budget->reserved());
    return FaultCryptoApi::CryptMsgOpenToDecode(encodingType, flags, msgType, prov, recipientInfo, streamInfo);
  }
  const TransferBudget* budget = nullptr;
  int64_t reserved_while_verifying = -1;
};

// Fails every file creation with "access denied".
class NoFileCreation : public platform::ForwardingFileSystem {
 public:
  NoFileCreation() : ForwardingFileSystem(platform::DefaultFileSystem()) {}
  std::unique_ptr<platform::WritableFile> CreateExclusive(const std::string&) override {
    platform::SetLastError(platform::win32::kAccessDenied);
    return nullptr;
  }
};

// The OpenSSL layer over the test PKI: its root is the one trusted root.
platform::OpenSslConfig PkiConfig() {
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.trust_file = (fs::path(QUELOR_TESTDATA_DIR) / "pki" / "root.pem").string();
  return config;
}

const char kDate[] = "3240131";

class DataRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quelor-data-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    settings_.report_dir = (root_ / "QuelorServer").string();
    ctx_.settings = &settings_;
    ctx_.crypto = &crypto_;
    ctx_.clock = &clock_;
    content_ = Fixture("content.txt") + "\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The comment a verifier's construction leaves with this provider.
  std::string ConstructionComment() {
    verify::tCryptography v(&crypto_, settings_);
    v.Release();
    return v.fComment;
  }

  // Runs one request directly and returns the reply it kept. Every verifier
  // made must have been released.
  std::string Reply(const std::string& transfer) {
    FakeConnection conn({transfer});
    LineReader io(conn);
    std::string reply = "before";
    DoReadBuf(io, reply, ctx_);
    EXPECT_EQ(crypto_.Calls(CryptoCall::kReleaseContext), crypto_.Calls(CryptoCall::kAcquireContext));
    return reply;
  }

  std::vector<fs::path> Reports() {
    std::vector<fs::path> out;
    if (!fs::is_directory(settings_.report_dir)) return out;
    for (const auto& e : fs::directory_iterator(settings_.report_dir)) out.push_back(e.path());
    return out;
  }

  fs::path root_;
  platform::Settings settings_;
  std::unique_ptr<platform::CryptoApi> real_crypto_ = platform::NewOpenSslCryptoApi(PkiConfig());
  TestCrypto crypto_{real_crypto_.get()};
  FixedClock clock_;
  SessionContext ctx_;
  std::string content_;
};

TEST_F(DataRequestTest, GoodSignatureRepliesOkAndLeavesTheReportDirectoryAlone) {
  ASSERT_FALSE(content_.empty());
  EXPECT_EQ(Reply(FieldTransfer(content_, Fixture("msg-chain.b64"), kDate)), "OK");
  EXPECT_FALSE(fs::exists(settings_.report_dir));
}

TEST_F(DataRequestTest, FailedVerificationRepliesResultTextAndWritesItsReport) {
  struct Case {
    const char* fixture;
    std::string result_prefix;  // of the result text
    std::string last_report_line;  // prefix of the last tracking line in the report
  };
  const Case cases[] = {
      {.fixture = "msg-tampered.b64", .result_prefix = "89802018^Digital signature verification failed: ",
       .last_report_line = "  Valid Certificate Date"},
      {.fixture = "msg-other-hash.b64", .result_prefix = "89802016^Mismatched digital signature hash values.",
       .last_report_line = "  Caught Own Exception 89802016^Mismatched digital signature hash values."},
      {.fixture = "msg-notyet.b64", .result_prefix = "89802019^Before the certificate effective date.",
       .last_report_line = "  Bad Certificate Date Error - 89802019^Before the certificate effective date."},
      {.fixture = "corrupted", .result_prefix = "89802015^Digital signature corrupted.",
       .last_report_line = "  Caught Own Exception 89802015^Digital signature corrupted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    fs::remove_all(settings_.report_dir);
    const std::string signature = std::string(c.fixture) == "corrupted" ? "AAECAwQF" : Fixture(c.fixture);
    const std::string reply = Reply(FieldTransfer(content_, signature, kDate));
    ASSERT_EQ(reply.substr(0, 3 + c.result_prefix.size()), "-1^" + c.result_prefix);

    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].filename(), "ZentVerifyError_20240131@235959.txt");
    const std::string text = ReadFileBytes(reports[0]);
    const std::string head = std::string("Date Signed: ") + kDate + "\r\nReturned Msg: " + reply.substr(3) +
                             "\r\nTracking Data:\r\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    const size_t last_start = text.rfind("\r\n", text.size() - 3) + 2;
    EXPECT_EQ(text.substr(last_start, c.last_report_line.size()), c.last_report_line);
  }
}

TEST_F(DataRequestTest, FailureRaisedWhileVerifyingRepliesWithBothComments) {
  const std::string comment = ConstructionComment();
  ASSERT_EQ(comment.rfind("07 CryptGetProvParam fCryptVer = ", 0), 0u) << comment;
  const std::string comments = "Initial Comment: " + comment + "  Current Comment: " + comment;
  const std::string dir = settings_.report_dir;
  const std::string below_missing = (root_ / "missing" / "QuelorServer").string();

  struct Case {
    const char* what;
    std::string date;
    std::string report_dir;
    platform::FileSystem* files;
    std::string message;
  };
  NoFileCreation no_files;
  const Case cases[] = {
      {.what = "date that is no day", .date = "3241345", .report_dir = dir, .files = nullptr,
       .message = "'13/45/2024' is not a valid date"},
      {.what = "year that is no number", .date = "ABC0131", .report_dir = dir, .files = nullptr,
       .message = "'ABC' is not a valid integer value"},
      // A NUL in the quoted client bytes does not cut the message.
      {.what = "year with a NUL", .date = "A\0C0131"s, .report_dir = dir, .files = nullptr,
       .message = "'A\0C' is not a valid integer value"s},
      {.what = "report directory cannot be created", .date = kDate, .report_dir = below_missing, .files = nullptr,
       .message = "Cannot create " + below_missing},
      {.what = "report file cannot be created", .date = kDate, .report_dir = dir, .files = &no_files,
       .message = "Cannot create file \"" + dir + "/ZentVerifyError_20240131@235959.txt\". Access is denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_.report_dir = c.report_dir;
    ctx_.files = c.files;
    // A tampered signature fails, so the report is due.
    EXPECT_EQ(Reply(FieldTransfer(content_, Fixture("msg-tampered.b64"), c.date)), "-2^Error: " + c.message + comments);
    EXPECT_TRUE(Reports().empty());
  }
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// The transfer's bytes are reserved on the overall budget while it is
// verified and given back when the request ends, however it ends; one the
// budget cannot take fails the request like a transfer over the bound, with
// the old reply kept.
TEST_F(DataRequestTest, TransferBytesStayReservedOnTheBudgetUntilTheRequestEnds) {
  constexpr int64_t kOthers = 5000;  // held by other sessions throughout
  const std::string good = FieldTransfer(content_, Fixture("msg-chain.b64"), kDate);
  const std::string failing = FieldTransfer(content_, Fixture("msg-tampered.b64"), kDate);
  const std::string bad_date = FieldTransfer(content_, Fixture("msg-chain.b64"), "3241345");
  auto stored = [&](const std::string& signature, const std::string& date) {
    return static_cast<int64_t>(content_.size() + signature.size() + date.size());
  };
  const int64_t good_bytes = stored(Fixture("msg-chain.b64"), kDate);
  struct Case {
    const char* what;
    std::string transfer;
    int64_t limit;
    bool throws;
    std::string reply_prefix;
    int64_t reserved_while_verifying;  // -1: no message was checked
  };
  const Case cases[] = {
      {"passing", good, 1 << 30, false, "OK", kOthers + good_bytes},
      {"failing with a report", failing, 1 << 30, false, "-1^",
       kOthers + stored(Fixture("msg-tampered.b64"), kDate)},
      {"date failure", bad_date, 1 << 30, false, "-2^Error: ", -1},
      {"exactly the room left", good, kOthers + good_bytes, false, "OK", kOthers + good_bytes},
      {"one byte over the room left", good, kOthers + good_bytes - 1, true, "before", -1},
      {"ends inside the transfer", good.substr(0, 2000), 1 << 30, true, "before", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(settings_.report_dir);
    TransferBudget budget(static_cast<uint64_t>(c.limit));
    ASSERT_TRUE(budget.TryReserve(kOthers));
    ctx_.transfer_budget = &budget;
    crypto_.budget = &budget;
    crypto_.reserved_while_verifying = -1;
    FakeConnection conn({c.transfer});
    LineReader io(conn);
    std::string reply = "before";
    if (c.throws) {
      EXPECT_THROW(DoReadBuf(io, reply, ctx_), SessionFailure);
    } else {
      DoReadBuf(io, reply, ctx_);
    }
    EXPECT_EQ(reply.substr(0, c.reply_prefix.size()), c.reply_prefix);
    EXPECT_EQ(crypto_.reserved_while_verifying, c.reserved_while_verifying);
    EXPECT_EQ(budget.reserved(), static_cast<uint64_t>(kOthers));
  }
  ctx_.transfer_budget = nullptr;
  crypto_.budget = nullptr;
}

// How the session goes on, or ends, around a DATA request.
TEST_F(DataRequestTest, SessionEndsWithoutDataLineWhenVerifierOrTransferOrReleaseFails) {
  const std::string good = FieldTransfer(content_, Fixture("msg-chain.b64"), kDate);
  const std::string failing = FieldTransfer(content_, Fixture("msg-tampered.b64"), kDate);
  CryptoFault release_fails;
  release_fails.code = platform::win32::kNteBadUid;
  release_fails.call_through = true;  // the context goes back to its pool all the same

  struct Case {
    const char* what;
    std::function<void(TestCrypto&)> arm;
    std::vector<std::string> pieces;  // "DATA" line first, then the transfer
    FakeConnection::End end;
    std::string output;
    size_t pieces_read;
    int reports;
  };
  const Case cases[] = {
      {.what = "passing verification", .arm = [](TestCrypto&) {}, .pieces = {"DATA\r\n", good + "NOOP\r\n"},
       .end = FakeConnection::End::kPeerClosed, .output = "220 Data\r\n220 NOOP\r\n", .pieces_read = 2, .reports = 0},
      {.what = "failing verification", .arm = [](TestCrypto&) {}, .pieces = {"DATA\r\n", failing + "NOOP\r\n"},
       .end = FakeConnection::End::kPeerClosed, .output = "220 Data\r\n220 NOOP\r\n", .pieces_read = 2, .reports = 1},
      // Made once the transfer is read.
      {.what = "verifier cannot be created",
       .arm = [](TestCrypto& c) { c.FailAlways(CryptoCall::kAcquireContext, platform::win32::kNteProviderDllFail); },
       .pieces = {"DATA\r\n", good + "NOOP\r\n"}, .end = FakeConnection::End::kPeerClosed, .output = "",
       .pieces_read = 2, .reports = 0},
      {.what = "malformed length", .arm = [](TestCrypto&) {}, .pieces = {"DATA\r\n", "003abc 1xNOOP\r\n"},
       .end = FakeConnection::End::kPeerClosed, .output = "", .pieces_read = 2, .reports = 0},
      {.what = "connection lost in the transfer", .arm = [](TestCrypto&) {},
       .pieces = {"DATA\r\n", good.substr(0, 100)}, .end = FakeConnection::End::kBroken, .output = "", .pieces_read = 2,
       .reports = 0},
      {.what = "malformed length and release fails",
       .arm = [&](TestCrypto& c) { c.Arm(CryptoCall::kReleaseContext, release_fails); },
       .pieces = {"DATA\r\n", "003abc 1xNOOP\r\n"}, .end = FakeConnection::End::kPeerClosed, .output = "",
       .pieces_read = 2, .reports = 0},
      {.what = "release fails after a pass",
       .arm = [&](TestCrypto& c) { c.Arm(CryptoCall::kReleaseContext, release_fails); },
       .pieces = {"DATA\r\n", good + "NOOP\r\n"}, .end = FakeConnection::End::kPeerClosed, .output = "",
       .pieces_read = 2, .reports = 0},
      {.what = "release fails after a failure",
       .arm = [&](TestCrypto& c) { c.Arm(CryptoCall::kReleaseContext, release_fails); },
       .pieces = {"DATA\r\n", failing + "NOOP\r\n"}, .end = FakeConnection::End::kPeerClosed, .output = "",
       .pieces_read = 2, .reports = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(settings_.report_dir);
    TestCrypto crypto(real_crypto_.get());
    c.arm(crypto);
    ctx_.crypto = &crypto;
    FakeConnection conn(c.pieces, c.end);
    IdTCPServer1Execute(conn, ctx_);
    EXPECT_EQ(conn.output, c.output);
    EXPECT_EQ(conn.pieces_delivered(), c.pieces_read);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(static_cast<int>(Reports().size()), c.reports);
    // Every verifier that was made was released (or its release attempted).
    EXPECT_EQ(crypto.Calls(CryptoCall::kReleaseContext),
              crypto.Calls(CryptoCall::kAcquireContext) - crypto.Failures(CryptoCall::kAcquireContext));
  }
}

TEST_F(DataRequestTest, FailuresThatEndTheSessionKeepTheOldReply) {
  struct Case {
    const char* what;
    bool fail_acquire, fail_release;
    std::string transfer;
  };
  const Case cases[] = {
      {.what = "verifier cannot be created", .fail_acquire = true, .fail_release = false, .transfer = "-10"},
      {.what = "malformed length", .fail_acquire = false, .fail_release = false, .transfer = "0x1"},
      {.what = "release fails", .fail_acquire = false, .fail_release = true, .transfer = "-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCrypto crypto(real_crypto_.get());
    if (c.fail_acquire) crypto.FailAlways(CryptoCall::kAcquireContext, platform::win32::kNteProviderDllFail);
    if (c.fail_release) {
      CryptoFault f;
      f.call_through = true;
      crypto.Arm(CryptoCall::kReleaseContext, f);
    }
    ctx_.crypto = &crypto;
    FakeConnection conn({c.transfer});
    LineReader io(conn);
    std::string reply = "kept";
    EXPECT_ANY_THROW(DoReadBuf(io, reply, ctx_));
    EXPECT_EQ(reply, "kept");
  }
}

// Once the service's stop has cancelled the network waits, a failed
// verification may owe its failure to the cancel: it leaves no report and no
// reply, and ends the session. A pass is still a pass, and a canceller that
// was not cancelled changes nothing.
TEST_F(DataRequestTest, FailureOnceTheNetworkWaitsAreCancelledLeavesNoReport) {
  struct Case {
    const char* what;
    bool cancelled;
    const char* fixture;
    std::string reply_prefix;  // "": the request ends the session, reply kept
    bool report;
  };
  const Case cases[] = {
      {.what = "fails once cancelled", .cancelled = true, .fixture = "msg-tampered.b64", .reply_prefix = "",
       .report = false},
      {.what = "passes once cancelled", .cancelled = true, .fixture = "msg-chain.b64", .reply_prefix = "OK",
       .report = false},
      {.what = "fails, not cancelled", .cancelled = false, .fixture = "msg-tampered.b64",
       .reply_prefix = "-1^89802018^", .report = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(settings_.report_dir);
    platform::NetworkCanceller canceller;
    if (c.cancelled) canceller.Cancel();
    ctx_.network_canceller = &canceller;
    FakeConnection conn({FieldTransfer(content_, Fixture(c.fixture), kDate)});
    LineReader io(conn);
    std::string reply = "kept";
    if (c.reply_prefix.empty()) {
      EXPECT_THROW(DoReadBuf(io, reply, ctx_), SessionFailure);
      EXPECT_EQ(reply, "kept");
    } else {
      DoReadBuf(io, reply, ctx_);
      EXPECT_EQ(reply.substr(0, c.reply_prefix.size()), c.reply_prefix) << reply;
    }
    EXPECT_EQ(Reports().size(), c.report ? 1u : 0u);
    EXPECT_EQ(crypto_.Calls(CryptoCall::kReleaseContext), crypto_.Calls(CryptoCall::kAcquireContext));
  }
  ctx_.network_canceller = nullptr;
}

// Output queued before the request goes out once its transfer is read,
// before the verification starts; when it cannot be sent the session ends
// with nothing verified and the verifier released.
TEST_F(DataRequestTest, QueuedOutputIsSentBeforeTheVerification) {
  for (bool send_fails : {false, true}) {
    SCOPED_TRACE(send_fails);
    TestCrypto crypto(real_crypto_.get());
    ctx_.crypto = &crypto;
    // The transfer is received with the DATA line, so reading it sends nothing.
    FakeConnection conn({"DATA\r\n" + FieldTransfer(content_, Fixture("msg-chain.b64"), kDate)});
    LineReader io(conn);
    ASSERT_EQ(io.ReadLine(), "DATA");
    io.WriteLine("220 ");
    if (send_fails) conn.fail_sends_after = 0;
    std::string reply = "kept";
    if (send_fails) {
      EXPECT_THROW(DoReadBuf(io, reply, ctx_), ConnectionLost);
      EXPECT_EQ(reply, "kept");
      EXPECT_EQ(crypto.Calls(CryptoCall::kMsgOpenToDecode), 0);
    } else {
      DoReadBuf(io, reply, ctx_);
      EXPECT_EQ(reply, "OK");
      EXPECT_EQ(conn.output, "220 \r\n");
    }
    EXPECT_EQ(io.Buffered(), 0u);
    EXPECT_EQ(crypto.Calls(CryptoCall::kReleaseContext), crypto.Calls(CryptoCall::kAcquireContext));
  }
}

// A library context (every trusted root, parsed) is taken only by the
// verification itself, and a provider context only by a verifier, which is
// made once the transfer is read: a session that said DATA and sent no
// transfer, or a broken one, makes neither.
TEST_F(DataRequestTest, OnlyAVerificationTakesALibraryContext) {
  const std::string good = FieldTransfer(content_, Fixture("msg-chain.b64"), kDate);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // empty: a verifier made and released, no session
    std::string output;
    int acquired;  // provider contexts
    size_t made;   // library contexts
  };
  const Case cases[] = {
      {.what = "verifier made and released", .pieces = {}, .output = "", .acquired = 1, .made = 0},
      {.what = "DATA, then the connection ends", .pieces = {"DATA\r\n"}, .output = "", .acquired = 0, .made = 0},
      {.what = "DATA, then part of a transfer", .pieces = {"DATA\r\n", good.substr(0, 100)}, .output = "",
       .acquired = 0, .made = 0},
      {.what = "DATA, then a malformed length", .pieces = {"DATA\r\n", "003abc"}, .output = "", .acquired = 0,
       .made = 0},
      {.what = "a verification", .pieces = {"DATA\r\n", good}, .output = "220 Data\r\n", .acquired = 1,
       .made = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ossl::OpenSslCryptoApi api(PkiConfig());
    TestCrypto crypto(&api);
    if (c.pieces.empty()) {
      verify::tCryptography v(&crypto, settings_);
      EXPECT_EQ(v.fComment.rfind("07 CryptGetProvParam fCryptVer = ", 0), 0u) << v.fComment;
      v.Release();
    } else {
      SessionContext ctx = ctx_;
      ctx.crypto = &crypto;
      FakeConnection conn(c.pieces);
      IdTCPServer1Execute(conn, ctx);
      EXPECT_EQ(conn.output, c.output);
    }
    EXPECT_EQ(crypto.Calls(CryptoCall::kAcquireContext), c.acquired);
    EXPECT_EQ(crypto.Calls(CryptoCall::kReleaseContext), c.acquired);
    const platform::ossl::LibContextPool::Stats stats = api.pool().stats();
    EXPECT_EQ(stats.made, c.made);
    EXPECT_EQ(stats.lent, 0u);
  }
}

// Replaces the slot's API the first time the session waits on its client at
// the chosen moment: a receive once `at_piece` pieces are delivered, or
// (at_piece < 0) the first send.
class ReloadWhileWaiting : public FakeConnection {
 public:
  ReloadWhileWaiting(std::vector<std::string> pieces, int at_piece, std::function<void()> reload)
      : FakeConnection(std::move(pieces)), at_piece_(at_piece), reload_(std::move(reload)) {}
  ptrdiff_t Receive(char* buf, size_t cap) override {
    if (at_piece_ >= 0 && pieces_delivered() == static_cast<size_t>(at_piece_)) Reload();
    return FakeConnection::Receive(buf, cap);
  }
  bool Send(std::string_view data) override {
    if (at_piece_ < 0) Reload();
    return FakeConnection::Send(data);
  }

 private:
  void Reload() {
    if (reload_) std::exchange(reload_, nullptr)();
  }
  const int at_piece_;
  std::function<void()> reload_;
};

// A DATA request holds the crypto API only while it verifies: a reload that
// replaces the API while the session waits for the rest of the transfer, or
// for its client to take the earlier answers, lets the old API go at once,
// and the verification then runs on the new one.
TEST_F(DataRequestTest, WaitingForTheClientHoldsNoCryptoApi) {
  const std::string good = FieldTransfer(content_, Fixture("msg-chain.b64"), kDate);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int at_piece;
    std::string output;
  };
  const Case cases[] = {
      {.what = "waits for the rest of the transfer", .pieces = {"DATA\r\n", good.substr(0, 500), good.substr(500)},
       .at_piece = 2, .output = "220 Data\r\n"},
      {.what = "waits to send the earlier answers", .pieces = {"NOOP\r\nDATA\r\n" + good}, .at_piece = -1,
       .output = "220 NOOP\r\n220 Data\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto old_api = std::make_shared<TestCrypto>(real_crypto_.get());
    auto new_api = std::make_shared<TestCrypto>(real_crypto_.get());
    const std::weak_ptr<TestCrypto> old_seen = old_api;
    CryptoSlot slot;
    slot.Set(old_api);
    old_api.reset();
    bool old_alive_after_reload = true;
    ReloadWhileWaiting conn(c.pieces, c.at_piece, [&] {
      slot.Set(new_api);
      old_alive_after_reload = !old_seen.expired();
    });
    SessionContext ctx = ctx_;
    ctx.crypto_slot = &slot;
    IdTCPServer1Execute(conn, ctx);
    EXPECT_EQ(conn.output, c.output);
    EXPECT_FALSE(old_alive_after_reload);
    EXPECT_EQ(new_api->Calls(CryptoCall::kAcquireContext), 1);
    EXPECT_EQ(new_api->Calls(CryptoCall::kReleaseContext), 1);
  }
}

// More verifications at once than the pool's bound: each waits for a library
// context as needed and all of them pass, with no more contexts made than
// the bound (the chain check and the message store take the verification's
// own context, never a second one).
TEST_F(DataRequestTest, VerificationsBeyondThePoolBoundWaitAndAllPass) {
  constexpr int kThreads = 6, kEach = 3;
  platform::OpenSslConfig config = PkiConfig();
  config.max_contexts = 2;
  platform::ossl::OpenSslCryptoApi api(config);
  const std::string good = FieldTransfer(content_, Fixture("msg-chain.b64"), kDate);
  std::vector<std::string> replies(kThreads * kEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      TestCrypto crypto(&api);
      SessionContext ctx = ctx_;
      ctx.crypto = &crypto;
      for (int i = 0; i < kEach; ++i) {
        FakeConnection conn({good});
        LineReader io(conn);
        DoReadBuf(io, replies[t * kEach + i], ctx);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& r : replies) EXPECT_EQ(r, "OK");
  const platform::ossl::LibContextPool::Stats stats = api.pool().stats();
  EXPECT_GE(stats.made, 1u);
  EXPECT_LE(stats.made, 2u);
  EXPECT_EQ(stats.lent, 0u);
  EXPECT_EQ(stats.waiting, 0u);
  std::printf("%d verifications with a bound of 2: %zu contexts made, %zu waits\n", kThreads * kEach, stats.made,
              stats.waits);
}

}  // namespace
}  // namespace quelor::protocol
