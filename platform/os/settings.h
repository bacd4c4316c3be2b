// Machine and service settings. The fixed values of the design are the
// defaults (platform/os/defaults.h); a host may override them through the
// environment, which is read once at process start (systemd's
// Environment=/EnvironmentFile= sets it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/os/defaults.h"

namespace quelor::platform {

struct Settings {
  uint16_t port = defaults::kPort;                                  // QUELOR_PORT
  // The IPv4 address the service listens on: "0.0.0.0" for every address,
  // "127.0.0.1" for loopback only (behind a TLS terminator on the host).
  std::string listen_address{defaults::kListenAddress};             // QUELOR_LISTEN_ADDRESS
  std::string report_dir{defaults::kReportDir};                     // QUELOR_REPORT_DIR
  std::string revocation_store{defaults::kRevocationStore};         // QUELOR_REVOCATION_STORE
  // The trusted roots named explicitly: a PEM file, and hashed directories
  // (several separated by ':'). When either is set (not empty), exactly what
  // is set is trusted: a file alone trusts no directory, a directory alone
  // no file. Both unset: OpenSSL's default file and directory, each replaced
  // by SSL_CERT_FILE or SSL_CERT_DIR when that is set, as OpenSSL does.
  std::string trusted_roots_file{defaults::kTrustedRootsFile};      // QUELOR_TRUSTED_ROOTS_FILE
  std::string trusted_roots_dir{defaults::kTrustedRootsDir};        // QUELOR_TRUSTED_ROOTS_DIR
  std::string short_date_format{defaults::kShortDateFormat};        // QUELOR_SHORT_DATE_FORMAT
  std::string date_separator{defaults::kDateSeparator};             // QUELOR_DATE_SEPARATOR
  // Caps what one field transfer can make a session hold in memory.
  uint64_t max_transfer_bytes = defaults::kMaxTransferBytes;        // QUELOR_MAX_TRANSFER_BYTES
  // Bound on the bytes that all sessions' transfers hold at once.
  uint64_t max_total_transfer_bytes = defaults::kMaxTotalTransferBytes;  // QUELOR_MAX_TOTAL_TRANSFER_BYTES
  // How long a session thread polls for the client's next bytes before it
  // sleeps, on otherwise idle CPUs; 0 turns polling off.
  std::chrono::microseconds receive_poll = defaults::kReceivePoll;  // QUELOR_RECEIVE_POLL_US
  // The most sessions open at once; 0 (the default) serves as many as the
  // descriptor limit leaves room for (SessionsForDescriptorLimit).
  uint64_t max_sessions = defaults::kMaxSessions;                   // QUELOR_MAX_SESSIONS
  // How long a session may wait for its client's next bytes before it is
  // closed; 0 waits without a time limit. It also bounds how long a send to
  // a client that does not read may make no progress (defaults::kSendTimeout
  // while it is 0).
  std::chrono::seconds idle_timeout = defaults::kIdleTimeout;       // QUELOR_IDLE_TIMEOUT_SECONDS
  std::string unit_dir{defaults::kUnitDir};                         // QUELOR_UNIT_DIR
  // 1 accepts weak cryptography (MD5 and weaker digests, RSA and DSA keys
  // under 1024 bits, EC keys under 160 bits) for an archive of old
  // documents; 0 fails it.
  bool accept_weak_crypto = defaults::kAcceptWeakCrypto;            // QUELOR_ACCEPT_WEAK_CRYPTO
  // Where GET /metrics serves the service's figures in the Prometheus text
  // format: an IPv4 address and port ("127.0.0.1:10266") or a bracketed IPv6
  // address and port ("[::1]:10266"); empty turns the endpoint off.
  std::string metrics_address{defaults::kMetricsAddress};           // QUELOR_METRICS_ADDRESS
  // Where OCSP responses and CRLs received are kept across restarts; empty
  // keeps them in memory only.
  std::string revocation_cache_dir{defaults::kRevocationCacheDir};  // QUELOR_REVOCATION_CACHE_DIR
  // Bound on the bytes kept there (the oldest go first); 0 keeps answers in
  // memory only.
  uint64_t revocation_cache_bytes = defaults::kRevocationCacheBytes;  // QUELOR_REVOCATION_CACHE_BYTES
  // Bound on the size of the revocation store file: a larger one is not
  // read, and counts as a file that does not parse.
  uint64_t max_revocation_store_bytes = defaults::kMaxRevocationStoreBytes;  // QUELOR_MAX_REVOCATION_STORE_BYTES
  // How many path validations each API remembers per cache (bounded LRUs
  // that never change a verdict): passing validations of revocation
  // issuers' paths, and the chain engine's validations at a signing time;
  // 0 remembers none.
  uint64_t chain_cache_entries = defaults::kChainCacheEntries;      // QUELOR_CHAIN_CACHE_ENTRIES
  // The most certificates a signed message may carry; a message with more
  // fails as one that does not decode. 0: no bound.
  uint64_t max_message_certificates = defaults::kMaxMessageCertificates;  // QUELOR_MAX_MESSAGE_CERTIFICATES
};

// A setting whose value cannot be used; what() names the variable and value.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks a variable up; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Builds settings from the defaults and the variables that lookup finds.
// Throws SettingsError for a value that is not usable (a port outside 1 to
// 65535, a listen address that is no IPv4 address in dotted-decimal form,
// a transfer bound or overall transfer budget that is not a positive
// number, an empty path, a date separator that is empty or begins with a
// blank, a receive polling time that is no number of microseconds from 0 to
// defaults::kMaxReceivePoll, an idle timeout that is no number of seconds
// from 0 to defaults::kMaxIdleTimeout, a weak-cryptography switch that is neither 0
// nor 1, a session bound that is not a positive number, a metrics address
// that is neither empty nor an IPv4 or bracketed IPv6 address with a port
// from 1 to 65535). Pure apart from lookup.
Settings LoadSettings(const EnvLookup& lookup);

// Every variable LoadSettings looks up, in the order it looks them up: the
// ones the Settings fields' comments name. For tools that list or check them.
std::span<const char* const> SettingVariables();

// The process's settings, read from the environment on first use and never
// again. Call it once early (on the main thread) so that a bad value is
// reported at start; it throws SettingsError then. Thread-safe afterwards.
const Settings& ProcessSettings();

// The most sessions that a descriptor limit (the soft RLIMIT_NOFILE) leaves
// room for: the limit less defaults::kReservedDescriptors, shared out at
// defaults::kDescriptorsPerSession; at least 1.
uint64_t SessionsForDescriptorLimit(uint64_t descriptor_limit);

// The process's soft RLIMIT_NOFILE now; UINT64_MAX when it is unlimited or
// cannot be read.
uint64_t ProcessDescriptorLimit();

}  // namespace quelor::platform
