// quelor-sign and quelor-verify as their users run them: quelor-sign's
// output checked with the openssl tool, quelor-verify's output, health check
// and exit statuses against a scripted fake service; every tool's --version
// (quelor-service's --help as well).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/crc32.h"
#include "support/client_fake_server.h"
#include "support/client_run.h"

namespace quelor::client {
namespace {

using testing::FakePeer;
using testing::FakeServer;
using testing::ReadFileBytes;
using testing::RunTool;
using testing::RunResult;
using testing::TempDir;

// The tools run as child processes and are judged by exit status, standard output and error text.
// For quelor-sign the output goes through the openssl tool, first Base64 to DER and then cms, so
// an independent implementation confirms it. For quelor-verify a FakeServer plays a script for
// each connection, which lets a test choose the exact reply or break off at a chosen step;
// Finish() has to come back empty before the recorded inputs are looked at. The exit statuses are
// part of the tools' contract: 64 stands for a wrong command line, and 3 for a service that cannot
// be reached or leaves the protocol.
const std::string kSign = QUELOR_BINARY_DIR "/bin/quelor-sign";
const std::string kVerify = QUELOR_BINARY_DIR "/bin/quelor-verify";
const std::string kService = QUELOR_BINARY_DIR "/bin/quelor-service";
const std::string kPki = QUELOR_TESTDATA_DIR "/pki/";
const std::string kOpenssl = "/usr/bin/openssl";

// An empty part is found in any text, so a case with an empty expectation checks nothing here.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------- quelor-sign

class QuelorSign : public ::testing::Test {
 protected:
  // Signs content (via stdin, or via --in when in_file is set) with the RSA
  // signer under the intermediate.
  RunResult Sign(const std::string& content, bool in_file, bool with_chain = true) {
    std::vector<std::string> args = {"--key", kPki + "signer-rsa.key", "--cert",
                                     kPki + "signer-rsa.pem"};
    // The chain is the intermediate that links the signer to the root. Without it a verifier that
    // knows only the root cannot build the path.
    if (with_chain) args.insert(args.end(), {"--chain", kPki + "inter.pem"});
    if (in_file) {
      args.insert(args.end(), {"--in", dir_.Write("content", content)});
      return RunTool(kSign, args);
    }
    return RunTool(kSign, args, content);
  }

  // Decodes the Base64 output to DER with the openssl tool; returns its path.
  std::string Decode(const std::string& base64) {
    const std::string b64 = dir_.Write("sig.b64", base64);
    const std::string der = dir_.File("sig.der");
    // Without -A the openssl tool expects Base64 broken into lines, so this step relies on the
    // line layout as well as on the characters.
    const RunResult r = RunTool(kOpenssl, {"base64", "-d", "-in", b64, "-out", der});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    return der;
  }

  // openssl cms -verify against the test root; the verified content.
  RunResult CmsVerify(const std::string& der, std::vector<std::string> extra = {}) {
    // -binary keeps openssl from translating line ends in the content. The result goes to the file
    // "verified", which the caller reads after checking the exit status.
    std::vector<std::string> args = {"cms",     "-verify", "-binary",          "-inform",
                                     "DER",     "-in",     der,                "-CAfile",
                                     kPki + "root.pem", "-out", dir_.File("verified")};
    // Extra options come last, so that a second -CAfile takes the place of the root given above.
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(kOpenssl, args);
  }

  std::string OpensslSha256(const std::string& content) {
    // -binary gives the 32 raw bytes of the digest and not hexadecimal text, the same form as the
    // content inside the signed message.
    const RunResult r = RunTool(kOpenssl, {"dgst", "-sha256", "-binary"}, content);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    return r.out;
  }

  TempDir dir_;
};

// What the tool signs is the SHA-256 digest of the input, not the input itself. The content that
// openssl extracts is therefore compared with a digest computed separately from the same bytes.
TEST_F(QuelorSign, OutputVerifiesWithOpensslAndCarriesTheContentHash) {
  struct Case {
    const char* name;
    std::string content;
    bool in_file;
  };
  // The binary case gives its length, 9, because the literal holds a zero byte that would
  // otherwise end the string after four characters. Empty input is no error: its digest is signed
  // like any other.
  const std::vector<Case> cases = {
      {.name = "fixture text via --in", .content = ReadFileBytes(kPki + "content.txt"), .in_file = true},
      {.name = "binary bytes via stdin", .content = std::string("a\r\nb\0c\n\xff\x92", 9), .in_file = false},
      {.name = "empty text via --in", .content = "", .in_file = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult signed_ = Sign(c.content, c.in_file);
    ASSERT_EQ(signed_.exit_code, 0) << signed_.Describe();
    // Lines of 64 characters, the last one possibly shorter, each ended by LF.
    const std::string& out = signed_.out;
    ASSERT_FALSE(out.empty());
    // The loop below relies on this. Without a final LF, find() would return npos, lf + 1 would
    // wrap to 0 and the loop would start over without end.
    ASSERT_EQ(out.back(), '\n');
    size_t start = 0;
    while (start < out.size()) {
      const size_t lf = out.find('\n', start);
      const size_t length = lf - start;
      // A line is the last one when nothing follows its LF. With 130 bytes of output the first LF
      // is at 64, and 65 < 130 demands a full line; the second is at 129, and 130 is the end, so
      // that line may hold 1 to 64 characters.
      if (lf + 1 < out.size()) {
        EXPECT_EQ(length, 64u);
      } else {
        EXPECT_GE(length, 1u);
        EXPECT_LE(length, 64u);
      }
      start = lf + 1;
    }
    const std::string der = Decode(out);
    const RunResult verified = CmsVerify(der);
    ASSERT_EQ(verified.exit_code, 0) << verified.Describe();
    EXPECT_EQ(ReadFileBytes(dir_.File("verified")), OpensslSha256(c.content));
  }
  // The fixtures' own hashes agree with what the tool signed.
  EXPECT_EQ(OpensslSha256(ReadFileBytes(kPki + "content.txt")),
            ReadFileBytes(kPki + "content.sha256"));
}

// Reads openssl's printed form of the message, so the expected texts include that tool's line
// breaks and spacing and depend on them.
TEST_F(QuelorSign, SignsWithSha256OverSignedAttributesAndIssuerSerial) {
  const RunResult signed_ = Sign("text", false);
  ASSERT_EQ(signed_.exit_code, 0) << signed_.Describe();
  const RunResult printed =
      RunTool(kOpenssl, {"cms", "-cmsout", "-print", "-inform", "DER", "-in", Decode(signed_.out)});
  ASSERT_EQ(printed.exit_code, 0) << printed.Describe();
  const std::string& p = printed.out;
  EXPECT_TRUE(Contains(p, "eContentType: pkcs7-data")) << p;
  // The signer is named by issuer and serial number, not by a key identifier.
  EXPECT_TRUE(Contains(p, "d.issuerAndSerialNumber:")) << p;
  EXPECT_TRUE(Contains(p, "digestAlgorithm: \n          algorithm: sha256 (")) << p;
  // messageDigest is one of the signed attributes, so finding it shows that the signature covers
  // attributes and not the bare content.
  EXPECT_TRUE(Contains(p, "object: messageDigest (")) << p;
  // This is the subject of the intermediate, so it shows that the certificate given with --chain
  // is inside the message.
  EXPECT_TRUE(Contains(p, "subject: O=Quelor Test, CN=Quelor Test Intermediate")) << p;
}

TEST_F(QuelorSign, IncludesChainCertificatesOnlyWhenGiven) {
  const RunResult signed_ = Sign("text", false, /*with_chain=*/false);
  ASSERT_EQ(signed_.exit_code, 0) << signed_.Describe();
  const std::string der = Decode(signed_.out);
  // Only the signer certificate is inside, so the root alone is not enough...
  EXPECT_NE(CmsVerify(der).exit_code, 0);
  // ...and with the intermediate trusted as well the message verifies.
  const std::string both = dir_.Write(
      "root-and-inter.pem", ReadFileBytes(kPki + "root.pem") + ReadFileBytes(kPki + "inter.pem"));
  const RunResult with_inter = CmsVerify(der, {"-CAfile", both});
  EXPECT_EQ(with_inter.exit_code, 0) << with_inter.Describe();
}

TEST_F(QuelorSign, ReportsBadKeysCertificatesAndUsage) {
  const std::string key = kPki + "signer-rsa.key", cert = kPki + "signer-rsa.pem";
  const std::string missing = dir_.File("missing.pem");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // A key or certificate that cannot be used ends with 1, while a wrong command line ends with 64.
  // An --in file that cannot be opened belongs to the second group. The files of the wrong kind do
  // exist, so those cases get past opening and fail at reading or at matching key and certificate.
  const std::vector<Case> cases = {
      {{"--key", missing, "--cert", cert}, 1, "cannot open the key file " + missing},
      {{"--key", kPki + "content.txt", "--cert", cert}, 1, "cannot read an unencrypted PEM private key"},
      {{"--key", kPki + "signer-ec.key", "--cert", cert}, 1,
       "the private key in " + kPki + "signer-ec.key does not match the certificate in " + cert},
      {{"--key", key, "--cert", missing}, 1, "cannot open the certificate file " + missing},
      {{"--key", key, "--cert", key}, 1, "cannot read a PEM certificate from " + key},
      {{"--key", key, "--cert", cert, "--chain", kPki + "content.txt"}, 1,
       "cannot read a PEM certificate from " + kPki + "content.txt"},
      {{"--key", key, "--cert", cert, "--in", missing}, 64, "cannot open " + missing},
      {{"--cert", cert}, 64, "--key is required"},
      {{"--key", key}, 64, "--cert is required"},
      {{"--key", key, "--cert"}, 64, "--cert needs a file name"},
      {{"--key", key, "--cert", cert, "--out", "x"}, 64, "unknown option '--out'"},
      {{"--key", key, "--cert", cert, "stray"}, 64, "unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(kSign, c.args, "content");
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    // No case may leave part of a signature on standard output, where a caller could take it for a
    // result.
    EXPECT_EQ(r.out, "");
  }
  const RunResult help = RunTool(kSign, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Contains(help.out, "Usage: quelor-sign")) << help.out;
}

// ---------------------------------------------------------------- quelor-verify

// What a fake service saw of one verification.
struct Seen {
  std::string content, signature, date, quit;
};

// A fake service that answers one verification with the given reply and
// then a QUIT.
FakeServer::Script AnswerWith(const std::string& reply, Seen& seen) {
  // reply is copied into the script but seen is held by reference, so the caller's Seen has to
  // outlive the server. The tests declare it before the server for that reason.
  return [reply, &seen](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    if (peer.ReadLine() != "DATA") throw testing::PeerError("expected DATA");
    const auto fields = peer.ReadTransfer();
    // A field may arrive in several chunks, and joining them in order restores the bytes that were
    // sent. The fields come as content, signature and date.
    for (const auto& chunk : fields[0]) seen.content += chunk.data;
    for (const auto& chunk : fields[1]) seen.signature += chunk.data;
    for (const auto& chunk : fields[2]) seen.date += chunk.data;
    peer.Send("220 Data\r\n");
    if (peer.ReadLine() != "TURN") throw testing::PeerError("expected TURN");
    peer.Send("220 TURN\r\nDATA \r\n" + FakeServer::Frame(reply));
    // The client sends one more line after the reply, which is dropped here. The line after that
    // is kept, so the test can compare it with "QUIT".
    peer.ReadLine();
    seen.quit = peer.ReadLine();
    peer.Send("220 Quit\r\n");
  };
}

TEST(QuelorVerify, PrintsEachReplyFormWithItsExitStatus) {
  struct Case {
    std::string reply;
    bool raw;
    int exit_code;
    std::string out;
  };
  // The reply alone sets the exit status: "OK" gives 0, "-1^" gives 1, "-2^" gives 2 and anything
  // else 3. --raw changes what is printed but not the status. A fail reply without a code prints
  // "-" in its place, as in "FAIL - Network".
  const std::vector<Case> cases = {
      {.reply = "OK", .raw = false, .exit_code = 0, .out = "OK\n"},
      {.reply = "OK", .raw = true, .exit_code = 0, .out = "OK\n"},
      {.reply = "-1^89802016^Mismatched digital signature hash values.", .raw = false, .exit_code = 1,
       .out = "FAIL 89802016 Mismatched digital signature hash values.\n"},
      {.reply = "-1^89802016^Mismatched digital signature hash values.", .raw = true, .exit_code = 1,
       .out = "-1^89802016^Mismatched digital signature hash values.\n"},
      // The service's 0x92 (Windows-1252) is printed as U+2019 in UTF-8;
      // --raw prints the bytes that came. Other bytes above 127 pass.
      {.reply = "-1^Network can\x92t validate certificate: Try in 5 min", .raw = false, .exit_code = 1,
       .out = "FAIL - Network can\xE2\x80\x99t validate certificate: Try in 5 min\n"},
      {.reply = "-1^Network can\x92t validate certificate: Try in 5 min", .raw = true, .exit_code = 1,
       .out = "-1^Network can\x92t validate certificate: Try in 5 min\n"},
      {.reply = "-2^Error: \x92\x92 caf\xC3\xA9 \xFF", .raw = false, .exit_code = 2,
       .out = "ERROR \xE2\x80\x99\xE2\x80\x99 caf\xC3\xA9 \xFF\n"},
      {.reply = "-2^Error: 'ABC' is not a valid integer value", .raw = false, .exit_code = 2,
       .out = "ERROR 'ABC' is not a valid integer value\n"},
      {.reply = "-2^Error: 'ABC' is not a valid integer value", .raw = true, .exit_code = 2,
       .out = "-2^Error: 'ABC' is not a valid integer value\n"},
      // Out of protocol: the raw form still shows what came.
      {.reply = "-7^odd", .raw = false, .exit_code = 3, .out = ""},
      {.reply = "-7^odd", .raw = true, .exit_code = 3, .out = "-7^odd\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + (c.raw ? " --raw" : ""));
    TempDir dir;
    Seen seen;
    FakeServer server(AnswerWith(c.reply, seen));
    std::vector<std::string> args = {"--port",    std::to_string(server.port()),
                                     "--content", dir.Write("content", "text"),
                                     "--signature", dir.Write("sig", "MIAG\n"),
                                     "--date",    "3240131"};
    if (c.raw) args.push_back("--raw");
    const RunResult r = RunTool(kVerify, args);
    // The script fills seen while the tool runs, so seen is read only after Finish().
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    // The polite end is expected in each case, even after a reply outside the protocol.
    EXPECT_EQ(seen.quit, "QUIT");
  }
}

TEST(QuelorVerify, SendsTheInputsUnchangedAndConvertsIsoDates) {
  TempDir dir;
  // The given length, 21, keeps the zero byte in the middle and also takes in the literal's
  // closing one. With 1500 more bytes the content is 1521 bytes long, holding CR LF, a lone LF,
  // zero bytes and one byte above 127.
  const std::string content(std::string("line one\r\nline\0two\n\x92", 21) + std::string(1500, 'z'));
  // The additional line end would show any trimming of the signature on its way to the service.
  const std::string signature = ReadFileBytes(kPki + "msg-good-rsa.b64") + "\n";
  const std::string sig_path = dir.Write("sig", signature);
  const std::string content_path = dir.Write("content", content);
  struct Case {
    std::vector<std::string> args;
    std::string stdin_bytes;
    std::string date;
  };
  // The year is sent as its distance from 1700: 2024 - 1700 = 324, followed by month 01 and day
  // 31, gives "3240131". A date already in that form and an empty one go through as they are.
  // Content and signature take turns on standard input, and options appear both as separate
  // arguments and with "=".
  const std::vector<Case> cases = {
      {.args = {"--content", "-", "--signature", sig_path, "--date", "2024-01-31"}, .stdin_bytes = content,
       .date = "3240131"},
      {.args = {"--content", content_path, "--signature=" + sig_path, "--date=3080315"}, .stdin_bytes = "",
       .date = "3080315"},
      {.args = {"--signature", "-", "--content", content_path, "--date", ""}, .stdin_bytes = signature, .date = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    Seen seen;
    FakeServer server(AnswerWith("OK", seen));
    std::vector<std::string> args = c.args;
    // A host name instead of an address, so the tool has to resolve it before connecting.
    args.insert(args.end(), {"--host", "localhost", "--port", std::to_string(server.port())});
    const RunResult r = RunTool(kVerify, args, c.stdin_bytes);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(seen.content, content);
    EXPECT_EQ(seen.signature, signature);
    EXPECT_EQ(seen.date, c.date);
  }
}

// The three blocks fail at different stages: no connection at all, a connection closed after the
// inputs were sent, and one that stays open without an answer. The exit status is 3 each time, and
// only the error text tells them apart.
TEST(QuelorVerify, ExitsWith3WhenTheServiceIsUnreachableOrBreaksOff) {
  TempDir dir;
  const std::vector<std::string> inputs = {"--content", dir.Write("c", "x"), "--signature",
                                           dir.Write("s", "y"), "--date", ""};
  {
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--port", std::to_string(testing::UnusedPort())});
    const RunResult r = RunTool(kVerify, args);
    EXPECT_EQ(r.exit_code, 3) << r.Describe();
    EXPECT_TRUE(Contains(r.err, "connect failed: cannot connect to 127.0.0.1:")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  {
    FakeServer server([](FakePeer& peer) {
      peer.Send(FakeServer::Greeting());
      peer.ReadLine();
      peer.ReadTransfer();  // and goes away without "220 Data"
    });
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--port", std::to_string(server.port())});
    const RunResult r = RunTool(kVerify, args);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(r.exit_code, 3) << r.Describe();
    EXPECT_TRUE(Contains(r.err, "connection closed")) << r.err;
  }
  {
    FakeServer server([](FakePeer& peer) {
      peer.Send(FakeServer::Greeting());
      peer.ReadLine();
      peer.ReadTransfer();
      // Keeps the connection open until the client gives up. Returning here would close it and
      // turn the expected timeout into the "connection closed" of the block above.
      peer.WaitClosed();  // never answers
    });
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--port", std::to_string(server.port()), "--timeout", "1"});
    const RunResult r = RunTool(kVerify, args);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(r.exit_code, 3) << r.Describe();
    EXPECT_TRUE(Contains(r.err, "timeout")) << r.err;
  }
}

TEST(QuelorVerify, RejectsBadCommandLinesWith64) {
  TempDir dir;
  // Both files exist, so a case that names them fails for its option and not for its inputs.
  const std::string c = dir.Write("c", "x"), s = dir.Write("s", "y");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Several values lie just outside what is accepted. February 2024 has 29 days, so the 30th is no
  // date; 1699 would give a year field of -1; "324013" is one digit short; and ports 0 and 65536
  // enclose the valid range. "+80" shows that a sign is refused even when the number behind it
  // would fit.
  const std::vector<Case> cases = {
      {{}, "--content is required"},
      {{"--content", c, "--date", ""}, "--signature is required"},
      {{"--content", c, "--signature", s}, "--date is required"},
      {{"--content", c, "--signature", s, "--date"}, "--date needs a value"},
      {{"--content", "-", "--signature", "-", "--date", ""}, "only one of --content and --signature"},
      {{"--content", dir.File("none"), "--signature", s, "--date", ""}, "cannot open " + dir.File("none")},
      {{"--content", c, "--signature", s, "--date", "2024-02-30"}, "--date needs YYYY-MM-DD"},
      {{"--content", c, "--signature", s, "--date", "1699-12-31"}, "--date needs YYYY-MM-DD"},
      {{"--content", c, "--signature", s, "--date", "324013"}, "--date needs YYYY-MM-DD"},
      {{"--content", c, "--signature", s, "--date", "", "--port", "0"}, "--port needs a number"},
      {{"--content", c, "--signature", s, "--date", "", "--port", "65536"}, "--port needs a number"},
      {{"--content", c, "--signature", s, "--date", "", "--port", "+80"}, "--port needs a number"},
      {{"--content", c, "--signature", s, "--date", "", "--timeout", "1.5"}, "--timeout needs whole seconds"},
      {{"--content", c, "--signature", s, "--date", "", "--host", ""}, "--host needs a host name"},
      {{"--content", c, "--signature", s, "--date", "", "--retries", "-1"}, "--retries needs a whole number"},
      {{"--content", c, "--signature", s, "--date", "", "--retries", "101"}, "--retries needs a whole number"},
      {{"--content", c, "--signature", s, "--date", "", "--retries", "two"}, "--retries needs a whole number"},
      {{"--content", c, "--signature", s, "--date", "", "--retries"}, "--retries needs a value"},
      {{"--content", c, "--signature", s, "--date", "", "--raw=yes"}, "--raw takes no value"},
      {{"--content", c, "--signature", s, "--date", "", "--verbose"}, "unknown option '--verbose'"},
      {{"--content", c, "--signature", s, "--date", "", "extra"}, "unexpected argument 'extra'"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.message);
    const RunResult r = RunTool(kVerify, cs.args);
    // No service is started for these cases. A tool that tried to connect first could report a
    // failed connection with status 3, so 64 shows that the arguments are judged earlier.
    EXPECT_EQ(r.exit_code, 64) << r.Describe();
    EXPECT_TRUE(Contains(r.err, cs.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const RunResult help = RunTool(kVerify, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(Contains(help.out, "Exit status:")) << help.out;
  EXPECT_TRUE(Contains(help.out, "[--retries N]")) << help.out;
  EXPECT_TRUE(Contains(help.out, "  --retries N ")) << help.out;
}

// --check connects, reads the greeting, quits and says OK with exit 0 only
// when all of that went as the protocol has it.
TEST(QuelorVerify, CheckIsHealthyOnlyForAWholeGreetingAndAPoliteEnd) {
  const FakeServer::Script healthy = [](FakePeer& peer) {
    peer.Send(FakeServer::Greeting("0A1B2C3D"));
    if (peer.ReadLine() != "QUIT") throw testing::PeerError("expected QUIT");
    peer.Send("220 Quit\r\n");
  };
  const FakeServer::Script not_the_service = [](FakePeer& peer) {
    peer.Send("SSH-2.0-OpenSSH_9.2\r\n");
    // Stays until the client leaves, so the tool has to reject the line it got and cannot owe the
    // result to a closed connection.
    peer.WaitClosed();
  };
  const FakeServer::Script odd_checksum = [](FakePeer& peer) {
    // The welcome line is correct and only the checksum's letters are lower-case, so this isolates
    // the check of the digits. The script accepts a client that leaves without QUIT.
    peer.Send("230 Welcome to the Quelor Verify Server\r\n230 Server CRC: 0a1b2c3d\r\n");
    if (peer.ReadLine() == "QUIT") peer.Send("220 Quit\r\n");
  };
  const FakeServer::Script gone_before_quit = [](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    // The client has its whole greeting by now, so this case shows that a missing answer to QUIT
    // alone makes the check fail.
    peer.ReadLine();  // QUIT, and goes away without "220 Quit"
  };
  const FakeServer::Script silent = [](FakePeer& peer) { peer.WaitClosed(); };
  struct Case {
    const char* name;
    FakeServer::Script script;
    int exit_code;
    std::string out, err;
  };
  // The port is known only once the server exists, so the expected texts carry "<port>" and have
  // it filled in after the run.
  const std::vector<Case> cases = {
      {"healthy", healthy, 0, "OK 127.0.0.1:<port> server CRC 0A1B2C3D\n", ""},
      {"not the service", not_the_service, 3, "",
       "quelor-verify: unexpected line: expected the greeting \"230 Welcome to the Quelor Verify Server\", got "},
      {"checksum not upper-case hexadecimal", odd_checksum, 3, "",
       "the checksum line \"230 Server CRC: 0a1b2c3d\" of 127.0.0.1:<port> holds no eight hexadecimal digits"},
      {"closed before the end", gone_before_quit, 3, "", "quelor-verify: connection closed"},
      {"no greeting in time", silent, 3, "", "quelor-verify: timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.script);
    const std::string port = std::to_string(server.port());
    const RunResult r = RunTool(kVerify, {"--check", "--port", port, "--timeout", "1"});
    EXPECT_EQ(server.Finish(), "");
    // Takes the text by value, because the cases are const and replace() works in place. It fills
    // in the first "<port>" only, whose length is the 6; a text without one comes back unchanged.
    const auto with_port = [&port](std::string text) {
      const size_t at = text.find("<port>");
      return at == std::string::npos ? text : text.replace(at, 6, port);
    };
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.out, with_port(c.out));
    EXPECT_TRUE(Contains(r.err, with_port(c.err))) << r.err;
  }
  // Nothing listens.
  const RunResult r = RunTool(kVerify, {"--check", "--port", std::to_string(testing::UnusedPort())});
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  EXPECT_TRUE(Contains(r.err, "quelor-verify: connect failed: cannot connect to 127.0.0.1:")) << r.err;
  EXPECT_EQ(r.out, "");
  // A check sends no verification.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--check", "--date", ""}, {"--check", "--raw"}, {"--content", "x", "--check"}}) {
    // The order of the options does not matter: the last case names --content before --check and
    // is refused with the same message.
    const RunResult usage = RunTool(kVerify, args);
    EXPECT_EQ(usage.exit_code, 64) << usage.Describe();
    EXPECT_TRUE(Contains(usage.err, "--check takes no --content, --signature, --date or --raw")) << usage.err;
  }
  EXPECT_TRUE(Contains(RunTool(kVerify, {"--check=yes"}).err, "--check takes no value"));
}

// Every tool's --version: the package version and the CRC-32 of its own
// executable, as the service computes its checksum; quelor-service answers
// before it reads its settings and without a service manager.
TEST(EveryTool, VersionPrintsThePackageVersionAndTheExecutablesChecksum) {
  struct Case {
    std::string path, name;
    std::vector<std::string> args;
  };
  // The service is asked in both spellings, "--version" and "/VERSION".
  const std::vector<Case> cases = {
      {kVerify, "quelor-verify", {"--version"}},
      {kSign, "quelor-sign", {"--version"}},
      {kService, "quelor-service", {"--version"}},
      {kService, "quelor-service", {"/VERSION"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.front());
    // The invalid port would trip a program that reads its settings before it handles the option,
    // so status 0 and an empty error output prove the order.
    const RunResult r = RunTool(c.path, c.args, "", {{"QUELOR_PORT", "not a port"}});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // Computed here from the file on disk, so the expected checksum follows each build and no
    // fixed value has to be kept up to date.
    const std::string crc = service::Crc32Text(service::FileCrc32(c.path));
    EXPECT_EQ(r.out, c.name + " " + QUELOR_PROJECT_VERSION + "\nExecutable CRC: " + crc + "\n");
    EXPECT_EQ(r.err, "");
  }
  for (const std::string& tool : {kVerify, kSign}) {
    EXPECT_EQ(RunTool(tool, {"--version=1"}).exit_code, 64);
    EXPECT_TRUE(Contains(RunTool(tool, {"--help"}).out, "  --version ")) << tool;
  }
  // --help is held to the same order as --version: the unusable port must not be noticed.
  const RunResult help = RunTool(kService, {"--help"}, "", {{"QUELOR_PORT", "not a port"}});
  EXPECT_EQ(help.exit_code, 0) << help.Describe();
  EXPECT_TRUE(help.out.starts_with("Usage: quelor-service ")) << help.out;
  EXPECT_TRUE(Contains(help.out, "  /CONSOLE ")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(QuelorVerify, RetriesAConnectionLostBeforeTheReplyOnlyWhenAsked) {
  TempDir dir;
  const std::vector<std::string> inputs = {"--content", dir.Write("c", "text"), "--signature",
                                           dir.Write("s", "MIAG"), "--date", ""};
  // The whole verification has been sent when the connection ends, but no reply has come. This is
  // the loss that --retries covers.
  const FakeServer::Script lost = [](FakePeer& peer) {
    peer.Send(FakeServer::Greeting());
    peer.ReadLine();
    peer.ReadTransfer();  // and goes away without "220 Data"
  };
  struct Case {
    std::vector<std::string> extra;
    bool answered;  // a second connection is expected and answers
    int exit_code;
    std::string out;
  };
  // With --retries=3 there are still just two scripts: the second connection answers, and the
  // remaining attempts must not be used. Zero retries has to behave like no option at all.
  const std::vector<Case> cases = {
      {.extra = {"--retries", "1"}, .answered = true, .exit_code = 0, .out = "OK\n"},
      {.extra = {"--retries=3"}, .answered = true, .exit_code = 0, .out = "OK\n"},
      {.extra = {"--retries", "0"}, .answered = false, .exit_code = 3, .out = ""},
      {.extra = {}, .answered = false, .exit_code = 3, .out = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "no --retries" : c.extra.back());
    Seen seen;
    // The scripts are played one per connection in this order, so the first attempt is lost in
    // each case. An answering script is added only where a second connection is expected.
    std::vector<FakeServer::Script> scripts = {lost};
    if (c.answered) scripts.push_back(AnswerWith("OK", seen));
    FakeServer server(scripts);
    std::vector<std::string> args = inputs;
    args.insert(args.end(), {"--port", std::to_string(server.port())});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const RunResult r = RunTool(kVerify, args);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_EQ(r.out, c.out);
    // Compared with answered and not just required, so the notice has to appear when a retry
    // happens and must be absent when none does.
    EXPECT_EQ(Contains(r.err, "quelor-verify: retrying after connection closed: "), c.answered) << r.err;
    if (c.answered) {
      // The recording belongs to the second connection, so this shows that the content was sent
      // again from its beginning. Without a retry seen stays empty and is not looked at.
      EXPECT_EQ(seen.content, "text");
      EXPECT_EQ(seen.quit, "QUIT");
    } else {
      EXPECT_TRUE(Contains(r.err, "connection closed")) << r.err;
    }
  }
}

}  // namespace
}  // namespace quelor::client
