/*
 * Feeds LoadSettings through a lookup callback that each test supplies, so the outcome depends on
 * in-memory values instead of the process environment. The callback returns nothing for an unset
 * variable and a string, possibly empty, for a set one. LoadSettings turns those answers into a
 * Settings value or throws SettingsError. The tests cover defaults and overrides first, then
 * number parsing, the list of names looked up, the session count derived from a descriptor limit,
 * and the two text settings with their own syntax. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/settings.h"

namespace quelor::platform {
namespace {

TEST(Settings, DefaultsAndOverrides) {
  std::map<std::string, std::string> env;
  // Captures env by reference, so assigning a new map to env changes what the next LoadSettings
  // call sees without building another callback.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Unset and set-to-empty must stay distinct: nothing selects the default, while an empty
    // string is a value that some settings take and others refuse.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Nothing set: every field holds its built-in default.
  Settings d = LoadSettings(lookup);
  EXPECT_EQ(d.port, defaults::kPort);
  // Written out as a literal, so a changed default listening address fails here. The comparisons
  // with constants in defaults follow those constants when they change.
  EXPECT_EQ(d.listen_address, "0.0.0.0");
  EXPECT_EQ(d.report_dir, defaults::kReportDir);
  EXPECT_EQ(d.revocation_store, defaults::kRevocationStore);
  EXPECT_EQ(d.short_date_format, defaults::kShortDateFormat);
  EXPECT_EQ(d.date_separator, defaults::kDateSeparator);
  EXPECT_EQ(d.max_transfer_bytes, defaults::kMaxTransferBytes);
  EXPECT_EQ(d.max_total_transfer_bytes, defaults::kMaxTotalTransferBytes);
  EXPECT_EQ(d.unit_dir, defaults::kUnitDir);
  EXPECT_EQ(d.receive_poll, defaults::kReceivePoll);
  EXPECT_EQ(d.accept_weak_crypto, defaults::kAcceptWeakCrypto);
  EXPECT_EQ(d.max_sessions, defaults::kMaxSessions);
  EXPECT_EQ(d.idle_timeout, defaults::kIdleTimeout);
  EXPECT_EQ(d.metrics_address, defaults::kMetricsAddress);
  EXPECT_EQ(d.revocation_cache_dir, defaults::kRevocationCacheDir);
  EXPECT_EQ(d.revocation_cache_bytes, defaults::kRevocationCacheBytes);
  EXPECT_EQ(d.max_revocation_store_bytes, defaults::kMaxRevocationStoreBytes);
  EXPECT_EQ(d.chain_cache_entries, defaults::kChainCacheEntries);
  EXPECT_EQ(d.max_message_certificates, defaults::kMaxMessageCertificates);

  // Zero is a legal value for the poll time, the revocation cache size, the chain cache entries
  // and the message certificate limit. The port, both transfer limits and the session limit refuse
  // it in the list further down.
  env = {{"QUELOR_PORT", "4000"}, {"QUELOR_SHORT_DATE_FORMAT", "d/M/yyyy"}, {"QUELOR_DATE_SEPARATOR", "."},
         {"QUELOR_MAX_TRANSFER_BYTES", "1024"}, {"QUELOR_REPORT_DIR", "/tmp/r"}, {"QUELOR_RECEIVE_POLL_US", "0"},
         {"QUELOR_MAX_TOTAL_TRANSFER_BYTES", "4096"}, {"QUELOR_ACCEPT_WEAK_CRYPTO", "1"},
         {"QUELOR_MAX_SESSIONS", "250"}, {"QUELOR_REVOCATION_CACHE_DIR", "/tmp/c"},
         {"QUELOR_REVOCATION_CACHE_BYTES", "0"}, {"QUELOR_CHAIN_CACHE_ENTRIES", "0"},
         {"QUELOR_MAX_MESSAGE_CERTIFICATES", "0"}, {"QUELOR_MAX_REVOCATION_STORE_BYTES", "1048576"},
         {"QUELOR_IDLE_TIMEOUT_SECONDS", "90"}, {"QUELOR_LISTEN_ADDRESS", "127.0.0.1"}};
  Settings s = LoadSettings(lookup);
  EXPECT_EQ(s.port, 4000);
  EXPECT_EQ(s.short_date_format, "d/M/yyyy");
  EXPECT_EQ(s.date_separator, ".");
  EXPECT_EQ(s.max_transfer_bytes, 1024u);
  EXPECT_EQ(s.max_total_transfer_bytes, 4096u);
  EXPECT_EQ(s.report_dir, "/tmp/r");
  EXPECT_EQ(s.receive_poll, std::chrono::microseconds(0));
  EXPECT_TRUE(s.accept_weak_crypto);
  EXPECT_EQ(s.max_sessions, 250u);
  EXPECT_EQ(s.revocation_cache_dir, "/tmp/c");
  EXPECT_EQ(s.revocation_cache_bytes, 0u);
  EXPECT_EQ(s.max_revocation_store_bytes, 1048576u);
  EXPECT_EQ(s.chain_cache_entries, 0u);
  EXPECT_EQ(s.max_message_certificates, 0u);
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(90));
  EXPECT_EQ(s.listen_address, "127.0.0.1");
  // The upper bound itself is accepted. The count is written out as a number of seconds, so this
  // round trip holds only while the constant counts in seconds.
  env = {{"QUELOR_IDLE_TIMEOUT_SECONDS", std::to_string(defaults::kMaxIdleTimeout.count())}};
  EXPECT_EQ(LoadSettings(lookup).idle_timeout, defaults::kMaxIdleTimeout);
  // An empty cache directory is kept as empty and is no error, unlike an empty QUELOR_REPORT_DIR,
  // which is refused below.
  env = {{"QUELOR_REVOCATION_CACHE_DIR", ""}};
  EXPECT_EQ(LoadSettings(lookup).revocation_cache_dir, "");
  // Again the bound is inclusive, and the constant has to count in microseconds: a 5 ms bound held
  // in milliseconds would be written as 5 and read back as 5 microseconds.
  env = {{"QUELOR_RECEIVE_POLL_US", std::to_string(defaults::kMaxReceivePoll.count())},
         {"QUELOR_ACCEPT_WEAK_CRYPTO", "0"}};
  EXPECT_EQ(LoadSettings(lookup).receive_poll, defaults::kMaxReceivePoll);
  EXPECT_FALSE(LoadSettings(lookup).accept_weak_crypto);

  // One unit past each inclusive bound, computed from the constants so that the refused values
  // move along with them.
  const std::string past_poll_bound = std::to_string(defaults::kMaxReceivePoll.count() + 1);
  const std::string past_idle_bound = std::to_string(defaults::kMaxIdleTimeout.count() + 1);
  // A vector of pairs, since the same variable appears with several values and a map would keep
  // just one of them. An empty number is refused, not treated as unset, and text after the digits,
  // as in 12a or 256M, is refused instead of being cut off.
  for (auto bad : std::vector<std::pair<std::string, std::string>>{{"QUELOR_PORT", "0"}, {"QUELOR_PORT", "65536"},
                                                      {"QUELOR_PORT", "12a"}, {"QUELOR_MAX_TRANSFER_BYTES", "0"},
                                                      {"QUELOR_DATE_SEPARATOR", ""}, {"QUELOR_REPORT_DIR", ""},
                                                      {"QUELOR_RECEIVE_POLL_US", past_poll_bound},
                                                      {"QUELOR_RECEIVE_POLL_US", "-1"}, {"QUELOR_RECEIVE_POLL_US", "2ms"},
                                                      {"QUELOR_MAX_TOTAL_TRANSFER_BYTES", "0"},
                                                      {"QUELOR_MAX_TOTAL_TRANSFER_BYTES", "256M"},
                                                      {"QUELOR_MAX_TOTAL_TRANSFER_BYTES", ""},
                                                      {"QUELOR_ACCEPT_WEAK_CRYPTO", ""},
                                                      {"QUELOR_ACCEPT_WEAK_CRYPTO", "2"},
                                                      {"QUELOR_ACCEPT_WEAK_CRYPTO", "yes"},
                                                      {"QUELOR_ACCEPT_WEAK_CRYPTO", "01"},
                                                      {"QUELOR_MAX_SESSIONS", "0"}, {"QUELOR_MAX_SESSIONS", ""},
                                                      {"QUELOR_MAX_SESSIONS", "-5"}, {"QUELOR_MAX_SESSIONS", "1k"},
                                                      {"QUELOR_REVOCATION_CACHE_BYTES", ""},
                                                      {"QUELOR_REVOCATION_CACHE_BYTES", "256M"},
                                                      {"QUELOR_REVOCATION_CACHE_BYTES", "-1"},
                                                      {"QUELOR_MAX_REVOCATION_STORE_BYTES", "64M"},
                                                      {"QUELOR_CHAIN_CACHE_ENTRIES", ""},
                                                      {"QUELOR_CHAIN_CACHE_ENTRIES", "4k"},
                                                      {"QUELOR_MAX_MESSAGE_CERTIFICATES", ""},
                                                      {"QUELOR_MAX_MESSAGE_CERTIFICATES", "-1"},
                                                      {"QUELOR_IDLE_TIMEOUT_SECONDS", ""},
                                                      {"QUELOR_IDLE_TIMEOUT_SECONDS", "-1"},
                                                      {"QUELOR_IDLE_TIMEOUT_SECONDS", "5s"},
                                                      {"QUELOR_IDLE_TIMEOUT_SECONDS", past_idle_bound},
                                                      // Literal IPv4 addresses only: no names, no port, no
                                                      // IPv6, no short or padded forms.
                                                      {"QUELOR_LISTEN_ADDRESS", ""},
                                                      {"QUELOR_LISTEN_ADDRESS", "localhost"},
                                                      {"QUELOR_LISTEN_ADDRESS", "127.0.0.1:10265"},
                                                      {"QUELOR_LISTEN_ADDRESS", "::1"},
                                                      {"QUELOR_LISTEN_ADDRESS", "127.1"},
                                                      {"QUELOR_LISTEN_ADDRESS", "256.0.0.1"},
                                                      {"QUELOR_LISTEN_ADDRESS", " 127.0.0.1"}}) {
    // Replaces the whole map, so one bad variable is set at a time and the exception cannot come
    // from an earlier entry.
    env = {bad};
    EXPECT_THROW(LoadSettings(lookup), SettingsError) << bad.first << "=" << bad.second;
  }
}

// A number is any run of decimal digits whose value fits the field: leading
// zeros change nothing, and a 64-bit field takes values up to 2^64 - 1.
TEST(Settings, NumbersAreTheirDigitsWhateverTheirLength) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<uint64_t> taken;  // nothing: refused
  };
  // The refused values catch arithmetic that wraps at 2^64. 18446744073709551617 would wrap to 1,
  // a valid port, and 99999999999999999999 would wrap to a large nonzero size. The latter has as
  // many digits as the largest accepted value, so counting digits cannot replace an overflow
  // check.
  const Case cases[] = {
      {"QUELOR_MAX_TRANSFER_BYTES", "18446744073709551615", UINT64_MAX},
      {"QUELOR_MAX_TRANSFER_BYTES", "00000000000000000000001024", 1024},
      {"QUELOR_MAX_TRANSFER_BYTES", "18446744073709551616", std::nullopt},
      {"QUELOR_MAX_TRANSFER_BYTES", "99999999999999999999", std::nullopt},
      {"QUELOR_REVOCATION_CACHE_BYTES", "00000000000000000000", 0},
      {"QUELOR_PORT", "000000000000000000000443", 443},
      {"QUELOR_PORT", "18446744073709551617", std::nullopt},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      // Converted to std::string to compare the text; comparing the two char pointers would
      // compare addresses.
      if (std::string(name) == c.name) return c.value;
      return std::nullopt;
    };
    if (!c.taken) {
      EXPECT_THROW(LoadSettings(lookup), SettingsError) << c.name << "=" << c.value;
      continue;
    }
    Settings s;
    // The result is assigned to a variable declared outside the macro, because the statement runs
    // in a block of its own. A throw here ends the test, so the later cases do not run.
    ASSERT_NO_THROW(s = LoadSettings(lookup)) << c.name << "=" << c.value;
    // Any name other than the first two falls through to revocation_cache_bytes, so a case for
    // another variable needs its own branch here.
    const uint64_t got = std::string(c.name) == "QUELOR_PORT" ? s.port
                         : std::string(c.name) == "QUELOR_MAX_TRANSFER_BYTES" ? s.max_transfer_bytes
                                                                             : s.revocation_cache_bytes;
    EXPECT_EQ(got, *c.taken) << c.name << "=" << c.value;
  }
}

// SettingVariables() is the list LoadSettings reads from, in its order.
TEST(Settings, TheListedVariablesAreTheOnesLookedUp) {
  std::vector<std::string> asked;
  LoadSettings([&](const char* name) -> std::optional<std::string> {
    asked.emplace_back(name);
    // Answering nothing to every name lets loading run through on defaults, so a refused value
    // cannot cut the recorded list short.
    return std::nullopt;
  });
  const auto listed = SettingVariables();
  // Vector equality covers order and repeats too: a name looked up twice, left out or moved fails
  // the test.
  EXPECT_EQ(asked, std::vector<std::string>(listed.begin(), listed.end()));
}

// Every session must find the descriptors of its peak (its socket, a fetch's
// socket, a file) while the process keeps its own: no limit leaves room for
// more sessions than that, and even the smallest leaves one.
TEST(Settings, SessionsLeaveTheReserveAndThreeDescriptorsEach) {
  struct Case {
    uint64_t limit, sessions;
  };
  // With 1024 descriptors, a reserve of 32 leaves 992, and 992 / 3 rounds down to 330 sessions. 38
  // leaves 6, so 2 sessions; 37 leaves 5, so 1. At 3 and 0 the reserve alone exceeds the limit,
  // and the result is held at 1 instead of going below zero.
  const Case cases[] = {{1024, 330}, {65536, 21834}, {1048576, 349514}, {38, 2}, {37, 1}, {35, 1}, {3, 1}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const uint64_t sessions = SessionsForDescriptorLimit(c.limit);
    EXPECT_EQ(sessions, c.sessions);
    // The budget can hold only when the limit exceeds the reserve. The minimum of one session also
    // breaks it for 33 and 34, where 32 + 3 is 35, so neither could be added to the cases as the
    // check stands.
    if (c.limit > defaults::kReservedDescriptors) {
      EXPECT_LE(defaults::kReservedDescriptors + sessions * defaults::kDescriptorsPerSession, c.limit);
    }
  }
}

// The date text reader skips blanks before every separator, so a separator
// that is empty or begins with a blank would fail every signing date: it is
// refused, naming the variable and the value. Any other is taken as it is.
TEST(Settings, DateSeparatorThatNoDateCouldHoldIsRefused) {
  struct Case {
    std::string value;
    bool refused;
  };
  // Only a leading space counts as a blank: a tab is accepted, and so is a space after the first
  // character.
  const Case cases[] = {
      {"", true}, {" ", true}, {"   ", true}, {" /", true}, {" -", true},
      {"/", false}, {"-", false}, {". ", false}, {"/ ", false}, {"\t", false}, {"ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "QUELOR_DATE_SEPARATOR") return c.value;
      return std::nullopt;
    };
    if (!c.refused) {
      // The value comes back unchanged, so the trailing space of ". " must not be trimmed.
      EXPECT_EQ(LoadSettings(lookup).date_separator, c.value);
      continue;
    }
    // Caught by hand because the message is checked as well as the type. Without the explicit
    // failure after the call, an accepted value would pass unnoticed.
    try {
      LoadSettings(lookup);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), "QUELOR_DATE_SEPARATOR: '" + c.value +
                                           "' is not a date separator (it is empty or begins with a blank)");
    }
  }
}

// The metrics endpoint binds the address as given, so only a numeric address
// with a usable port passes; empty turns the endpoint off. A value that the
// listener could not take is refused at start, naming it.
TEST(Settings, MetricsAddressIsEmptyOrANumericAddressWithAPort) {
  struct Case {
    std::string value;
    bool refused;
  };
  // Ports run from 1 to 65535 in plain digits, so 0, 65536 and +80 are refused. IPv6 needs
  // brackets, since ::1:10266 reads as an address by itself, and brackets around IPv4 are refused.
  const Case cases[] = {
      {"", false}, {"127.0.0.1:10266", false}, {"0.0.0.0:1", false}, {"10.1.2.3:65535", false},
      {"[::1]:9100", false}, {"[::]:10266", false},
      {"127.0.0.1", true}, {"127.0.0.1:", true}, {"127.0.0.1:0", true}, {"127.0.0.1:65536", true},
      {"127.0.0.1:+80", true}, {":10266", true}, {"localhost:10266", true}, {"127.0.0.256:10266", true},
      {"::1:10266", true}, {"[::1]", true}, {"[127.0.0.1]:10266", true}, {" 127.0.0.1:10266", true},
      {"127.0.0.1:10266 ", true}, {"10266", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.value + "'");
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "QUELOR_METRICS_ADDRESS") return c.value;
      return std::nullopt;
    };
    if (!c.refused) {
      EXPECT_EQ(LoadSettings(lookup).metrics_address, c.value);
      continue;
    }
    try {
      LoadSettings(lookup);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      // The variable, the value and the first words are fixed, while the rest of the message may
      // change.
      EXPECT_EQ(std::string(e.what()).rfind("QUELOR_METRICS_ADDRESS: '" + c.value + "' is not an address", 0), 0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace quelor::platform
