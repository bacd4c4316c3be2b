/*
 * Turns environment variables into one checked Settings value for the process. LoadSettings starts
 * from the defaults and asks the lookup it is given for one variable after another; a value that
 * is set must pass its own check before it replaces the default, and the first that fails ends the
 * load through Reject. ProcessSettings runs this once over the real environment and keeps the
 * result. Apart from that, the two descriptor functions read the process's descriptor limit and
 * work out how many sessions fit in one.
 */
#include "platform/os/settings.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdlib>
#include <limits>

namespace quelor::platform {

namespace {

// Parses a decimal number with no sign, blanks or trailing text (leading
// zeros allowed) whose value fits in 64 bits.
std::optional<uint64_t> ParseUnsigned(const std::string& text) {
  // Without this check the loop would not run and an empty value would pass as 0, which several
  // settings accept as a choice of its own.
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest value
    // is 18446744073709551615: after 1844674407370955161 a digit 5 still fits, because (max - 5) /
    // 10 is that same number, while a 6 makes the quotient one less and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "a.b.c.d:port" or "[v6]:port" with a port from 1 to 65535: what the
// metrics endpoint's listener binds. Names are not taken, so that the
// address is the one bound, with no lookup at start.
bool IsListenAddress(const std::string& text) {
  // The last colon is the one before the port, so an IPv6 address keeps its own: "[::1]:10266"
  // splits into "[::1]" and "10266".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const auto port = ParseUnsigned(text.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return false;
  const std::string host = text.substr(0, colon);
  unsigned char addr[16];
  // An IPv6 address without brackets falls through to the IPv4 parse and fails there, so "::1:80"
  // is refused rather than split at a guess.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), addr) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1;
}

// "a.b.c.d", four decimal numbers from 0 to 255: the address the service's
// listener binds. Names are not taken, for the reason above.
bool IsIpv4Address(const std::string& text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}
// Kept by hand in step with LoadSettings: a variable added there must be added here too, at the
// same place in the order.
constexpr const char* kVariables[] = {
    "QUELOR_PORT",
    "QUELOR_LISTEN_ADDRESS",
    "QUELOR_REPORT_DIR",
    "QUELOR_REVOCATION_STORE",
    "QUELOR_UNIT_DIR",
    "QUELOR_TRUSTED_ROOTS_FILE",
    "QUELOR_TRUSTED_ROOTS_DIR",
    "QUELOR_SHORT_DATE_FORMAT",
    "QUELOR_DATE_SEPARATOR",
    "QUELOR_MAX_TRANSFER_BYTES",
    "QUELOR_MAX_TOTAL_TRANSFER_BYTES",
    "QUELOR_RECEIVE_POLL_US",
    "QUELOR_ACCEPT_WEAK_CRYPTO",
    "QUELOR_REVOCATION_CACHE_DIR",
    "QUELOR_REVOCATION_CACHE_BYTES",
    "QUELOR_MAX_REVOCATION_STORE_BYTES",
    "QUELOR_CHAIN_CACHE_ENTRIES",
    "QUELOR_MAX_MESSAGE_CERTIFICATES",
    "QUELOR_MAX_SESSIONS",
    "QUELOR_IDLE_TIMEOUT_SECONDS",
    "QUELOR_METRICS_ADDRESS",
};

// Must not return: callers dereference their optional right after the check, with no else branch.
[[noreturn]] void Reject(const char* name, const std::string& value, const std::string& why) {
  throw SettingsError(std::string(name) + ": '" + value + "' " + why);
}

}  // namespace

Settings LoadSettings(const EnvLookup& lookup) {
  Settings s;
  if (auto v = lookup("QUELOR_PORT")) {
    auto port = ParseUnsigned(*v);
    // The range is checked on the 64-bit value, before the cast below, which would turn 65536 into
    // 0.
    if (!port || *port < 1 || *port > 65535) Reject("QUELOR_PORT", *v, "is not a port number (1 to 65535)");
    s.port = static_cast<uint16_t>(*port);
  }
  if (auto v = lookup("QUELOR_LISTEN_ADDRESS")) {
    if (!IsIpv4Address(*v)) {
      Reject("QUELOR_LISTEN_ADDRESS", *v,
             "is not an IPv4 address to listen on (\"127.0.0.1\" for loopback only, \"0.0.0.0\" for every address)");
    }
    s.listen_address = *v;
  }
  // Unset leaves the default in the field; set but empty is an error, not a way to ask for the
  // default.
  auto path = [&](const char* name, std::string& field) {
    if (auto v = lookup(name)) {
      if (v->empty()) Reject(name, *v, "is not a path");
      field = *v;
    }
  };
  path("QUELOR_REPORT_DIR", s.report_dir);
  path("QUELOR_REVOCATION_STORE", s.revocation_store);
  path("QUELOR_UNIT_DIR", s.unit_dir);
  // Empty is the same as unset.
  if (auto v = lookup("QUELOR_TRUSTED_ROOTS_FILE")) s.trusted_roots_file = *v;
  if (auto v = lookup("QUELOR_TRUSTED_ROOTS_DIR")) s.trusted_roots_dir = *v;
  if (auto v = lookup("QUELOR_SHORT_DATE_FORMAT")) s.short_date_format = *v;
  if (auto v = lookup("QUELOR_DATE_SEPARATOR")) {
    // The date text reader skips blanks before it looks for the separator,
    // so an empty one, or one that begins with a blank (blanks only, say),
    // would never be found and no signing date would convert.
    if (v->empty() || v->front() == ' ') {
      Reject("QUELOR_DATE_SEPARATOR", *v, "is not a date separator (it is empty or begins with a blank)");
    }
    s.date_separator = *v;
  }
  if (auto v = lookup("QUELOR_MAX_TRANSFER_BYTES")) {
    auto bytes = ParseUnsigned(*v);
    if (!bytes || *bytes == 0) Reject("QUELOR_MAX_TRANSFER_BYTES", *v, "is not a positive number of bytes");
    s.max_transfer_bytes = *bytes;
  }
  if (auto v = lookup("QUELOR_MAX_TOTAL_TRANSFER_BYTES")) {
    auto bytes = ParseUnsigned(*v);
    if (!bytes || *bytes == 0) Reject("QUELOR_MAX_TOTAL_TRANSFER_BYTES", *v, "is not a positive number of bytes");
    s.max_total_transfer_bytes = *bytes;
  }
  if (auto v = lookup("QUELOR_RECEIVE_POLL_US")) {
    auto us = ParseUnsigned(*v);
    const auto most = static_cast<uint64_t>(defaults::kMaxReceivePoll.count());
    // Checked before the conversion below, so a huge count never reaches the duration's signed
    // arithmetic. The message takes its limit from the same constant and cannot drift from the
    // check.
    if (!us || *us > most) {
      Reject("QUELOR_RECEIVE_POLL_US", *v, "is not a number of microseconds from 0 to " + std::to_string(most));
    }
    s.receive_poll = std::chrono::microseconds(*us);
  }
  if (auto v = lookup("QUELOR_ACCEPT_WEAK_CRYPTO")) {
    // Compares the exact text, so "true", "yes" and "01" are refused instead of being read as off.
    if (*v != "0" && *v != "1") Reject("QUELOR_ACCEPT_WEAK_CRYPTO", *v, "is not 0 or 1");
    s.accept_weak_crypto = *v == "1";
  }
  // Empty is allowed: answers are then kept in memory only.
  if (auto v = lookup("QUELOR_REVOCATION_CACHE_DIR")) s.revocation_cache_dir = *v;
  if (auto v = lookup("QUELOR_REVOCATION_CACHE_BYTES")) {
    auto bytes = ParseUnsigned(*v);
    // Zero passes here, unlike for the transfer bounds above: it is the value that keeps answers
    // in memory only.
    if (!bytes) Reject("QUELOR_REVOCATION_CACHE_BYTES", *v, "is not a number of bytes");
    s.revocation_cache_bytes = *bytes;
  }
  if (auto v = lookup("QUELOR_MAX_REVOCATION_STORE_BYTES")) {
    auto bytes = ParseUnsigned(*v);
    if (!bytes) Reject("QUELOR_MAX_REVOCATION_STORE_BYTES", *v, "is not a number of bytes");
    s.max_revocation_store_bytes = *bytes;
  }
  if (auto v = lookup("QUELOR_CHAIN_CACHE_ENTRIES")) {
    auto entries = ParseUnsigned(*v);
    if (!entries) Reject("QUELOR_CHAIN_CACHE_ENTRIES", *v, "is not a number of entries");
    s.chain_cache_entries = *entries;
  }
  if (auto v = lookup("QUELOR_MAX_MESSAGE_CERTIFICATES")) {
    auto certificates = ParseUnsigned(*v);
    if (!certificates) Reject("QUELOR_MAX_MESSAGE_CERTIFICATES", *v, "is not a number of certificates");
    s.max_message_certificates = *certificates;
  }
  if (auto v = lookup("QUELOR_MAX_SESSIONS")) {
    auto sessions = ParseUnsigned(*v);
    // Zero is refused although the field may hold it: the bound derived from the descriptor limit
    // is had by leaving the variable unset.
    if (!sessions || *sessions == 0) Reject("QUELOR_MAX_SESSIONS", *v, "is not a positive number of sessions");
    s.max_sessions = *sessions;
  }
  if (auto v = lookup("QUELOR_IDLE_TIMEOUT_SECONDS")) {
    auto seconds = ParseUnsigned(*v);
    const auto most = static_cast<uint64_t>(defaults::kMaxIdleTimeout.count());
    if (!seconds || *seconds > most) {
      Reject("QUELOR_IDLE_TIMEOUT_SECONDS", *v, "is not a number of seconds from 0 to " + std::to_string(most));
    }
    s.idle_timeout = std::chrono::seconds(*seconds);
  }
  if (auto v = lookup("QUELOR_METRICS_ADDRESS")) {
    if (!v->empty() && !IsListenAddress(*v)) {
      Reject("QUELOR_METRICS_ADDRESS", *v,
             "is not an address and port to listen on (\"127.0.0.1:10266\", \"[::1]:10266\"; empty for none)");
    }
    s.metrics_address = *v;
  }
  return s;
}

// The span points at an array with static storage, so it stays valid for the life of the process.
std::span<const char* const> SettingVariables() { return kVariables; }

uint64_t SessionsForDescriptorLimit(uint64_t descriptor_limit) {
  using defaults::kDescriptorsPerSession;
  using defaults::kReservedDescriptors;
  // Also keeps the unsigned subtraction below from wrapping when the limit is under the reserve.
  // With a reserve of 100 and 2 per session, for example, limits up to 102 give 1, and 107 gives 7
  // / 2 = 3.
  if (descriptor_limit <= kReservedDescriptors + kDescriptorsPerSession) return 1;
  return (descriptor_limit - kReservedDescriptors) / kDescriptorsPerSession;
}

uint64_t ProcessDescriptorLimit() {
  rlimit files{};
  // An unreadable limit counts as unlimited, so a failed call does not shrink the number of
  // sessions.
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<uint64_t>::max();
  }
  return static_cast<uint64_t>(files.rlim_cur);
}

const Settings& ProcessSettings() {
  // The language runs this initialiser once even when threads race to it. If LoadSettings throws,
  // the static stays unset and the next call tries again.
  static const Settings settings = LoadSettings([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Keeps unset apart from set but empty: the first leaves the default, the second goes through
    // the variable's own check.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return settings;
}

}  // namespace quelor::platform
