/*
 * Checks three platform helpers through plain calls and expected values: the parsing of integer
 * text, the per-thread last-error code with its message lookups, and the loading of settings. The
 * parser runs over a table of texts. The last-error tests set a code first and then see what
 * another thread or a scope does to it. The settings test feeds the loader from an in-memory map,
 * so the process environment plays no part in what the lookup returns.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "platform/int_text.h"
#include "platform/last_error.h"
#include "platform/settings.h"

namespace quelor::platform {
namespace {

struct IntCase {
  const char* text;
  std::optional<int32_t> value;
};

TEST(IntegerText, Table) {
  // Hexadecimal text may fill all 32 bits and wraps into the sign, so $FFFFFFFF gives -1, while
  // decimal text must fit the signed range, so 2147483648 gives nothing. Leading spaces pass; a
  // leading tab or a trailing space does not.
  const IntCase cases[] = {
      {"12", 12},
      {"  12", 12},
      {"+12", 12},
      {"-12", -12},
      {"007", 7},
      {"-00", 0},
      {"$1F", 31},
      {"x1f", 31},
      {"X0A", 10},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$100000000", std::nullopt},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"00000000000000000012", 12},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"- 1", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"\t12", std::nullopt},
      {"abc", std::nullopt},
      {"0", 0},
      {"0x0", 0},
      {"0$1", std::nullopt},
      {"$G", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const IntCase& c : cases) {
    EXPECT_EQ(ParseIntegerText(c.text), c.value) << "text '" << c.text << "'";
  }
}

TEST(LastError, IsPerThreadAndTrimsMessages) {
  SetLastError(win32::kInvalidParameter);
  // Starts at 1 so that the 0 expected below can only come from the new thread's own read.
  uint32_t other = 1;
  // The join makes the write to other visible here, and the 5 set in that thread must not reach
  // this one.
  std::thread([&] { other = GetLastError(); SetLastError(5); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), win32::kInvalidParameter);

  EXPECT_EQ(SystemMessageText(win32::kInvalidParameter), "The parameter is incorrect");
  EXPECT_EQ(SystemMessageText(win32::kNteBadKeyset), "Keyset does not exist");
  EXPECT_EQ(SystemMessageText(win32::kEFail), "Unspecified error");
  EXPECT_EQ(SystemMessageText(0x12345678), "");
  EXPECT_EQ(Win32FromErrno(ENOENT), win32::kFileNotFound);
  EXPECT_EQ(WsaFromErrno(EADDRINUSE), win32::kWsaAddrInUse);
}

TEST(LastError, PreserverRestoresCode) {
  SetLastError(win32::kCryptERevoked);
  {
    // Its destructor runs at the closing brace, after the code was overwritten with 0.
    LastErrorPreserver keep;
    SetLastError(0);
  }
  EXPECT_EQ(GetLastError(), win32::kCryptERevoked);
}

TEST(Settings, DefaultsAndOverrides) {
  std::map<std::string, std::string> env;
  // Holds env by reference, so each later assignment to env changes what the next load sees. An
  // absent name gives nullopt, which is distinct from a name set to empty text.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Settings d = LoadSettings(lookup);
  EXPECT_EQ(d.port, 10265);
  EXPECT_EQ(d.report_dir, "/var/lib/QuelorServer");
  EXPECT_EQ(d.revocation_store, "/opt/brelm/cryptoapi/crlstore.sto");
  EXPECT_EQ(d.short_date_format, "M/d/yyyy");
  EXPECT_EQ(d.date_separator, "/");
  // 64 * 1024 * 1024 bytes.
  EXPECT_EQ(d.max_transfer_bytes, 67108864u);
  EXPECT_EQ(d.unit_dir, "/etc/systemd/system");
  EXPECT_EQ(d.receive_poll, std::chrono::microseconds(200));

  env = {{"QUELOR_PORT", "4000"}, {"QUELOR_SHORT_DATE_FORMAT", "d/M/yyyy"}, {"QUELOR_DATE_SEPARATOR", "."},
         {"QUELOR_MAX_TRANSFER_BYTES", "1024"}, {"QUELOR_REPORT_DIR", "/tmp/r"}, {"QUELOR_RECEIVE_POLL_US", "0"}};
  Settings s = LoadSettings(lookup);
  EXPECT_EQ(s.port, 4000);
  EXPECT_EQ(s.short_date_format, "d/M/yyyy");
  EXPECT_EQ(s.date_separator, ".");
  EXPECT_EQ(s.max_transfer_bytes, 1024u);
  EXPECT_EQ(s.report_dir, "/tmp/r");
  EXPECT_EQ(s.receive_poll, std::chrono::microseconds(0));
  // The highest poll accepted; 100001 is refused below.
  env = {{"QUELOR_RECEIVE_POLL_US", "100000"}};
  EXPECT_EQ(LoadSettings(lookup).receive_poll, std::chrono::microseconds(100000));

  // Each pair is loaded alone, so a throw can only stem from that one value. Ports 0 and 65536 lie
  // just outside the range.
  for (auto bad : std::vector<std::pair<std::string, std::string>>{{"QUELOR_PORT", "0"}, {"QUELOR_PORT", "65536"},
                                                      {"QUELOR_PORT", "12a"}, {"QUELOR_MAX_TRANSFER_BYTES", "0"},
                                                      {"QUELOR_DATE_SEPARATOR", ""}, {"QUELOR_REPORT_DIR", ""},
                                                      {"QUELOR_RECEIVE_POLL_US", "100001"},
                                                      {"QUELOR_RECEIVE_POLL_US", "-1"}, {"QUELOR_RECEIVE_POLL_US", "2ms"}}) {
    env = {bad};
    EXPECT_THROW(LoadSettings(lookup), SettingsError) << bad.first << "=" << bad.second;
  }
}

}  // namespace
}  // namespace quelor::platform
