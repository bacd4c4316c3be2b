// Machine and service settings. The fixed values of the design are the
// defaults; a host may override them through the environment, which is read
// once at process start (systemd's Environment=/EnvironmentFile= sets it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quelor::platform {

struct Settings {
  uint16_t port = 10265;                                           // QUELOR_PORT
  std::string report_dir = "/var/lib/QuelorServer";                // QUELOR_REPORT_DIR
  std::string revocation_store = "/opt/brelm/cryptoapi/crlstore.sto";  // QUELOR_REVOCATION_STORE
  std::string short_date_format = "M/d/yyyy";                      // QUELOR_SHORT_DATE_FORMAT
  std::string date_separator = "/";                                // QUELOR_DATE_SEPARATOR
  // 64 MiB: caps what one field transfer can make a session hold in memory.
  uint64_t max_transfer_bytes = 67108864;                          // QUELOR_MAX_TRANSFER_BYTES
  // Bound on the bytes that all sessions' transfers hold at once.
  uint64_t max_total_transfer_bytes = 268435456;                   // QUELOR_MAX_TOTAL_TRANSFER_BYTES
  // How long a session thread polls for the client's next bytes before it
  // sleeps, on otherwise idle CPUs; 0 turns polling off.
  std::chrono::microseconds receive_poll{200};                     // QUELOR_RECEIVE_POLL_US
  std::string unit_dir = "/etc/systemd/system";                    // QUELOR_UNIT_DIR
  // 1 accepts weak cryptography (MD5 and weaker digests, RSA and DSA keys
  // under 1024 bits, EC keys under 160 bits) for an archive of old
  // documents; 0 fails it.
  bool accept_weak_crypto = false;                                 // QUELOR_ACCEPT_WEAK_CRYPTO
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
// 65535, a transfer bound or overall transfer budget that is not a positive
// number, an empty path, a date separator that is empty or begins with a
// blank, a receive polling time that is no number of microseconds from 0 to
// 100000, a weak-cryptography switch that is neither 0 nor 1). Pure apart
// from lookup.
Settings LoadSettings(const EnvLookup& lookup);

// The process's settings, read from the environment on first use and never
// again. Call it once early (on the main thread) so that a bad value is
// reported at start; it throws SettingsError then. Thread-safe afterwards.
const Settings& ProcessSettings();

}  // namespace quelor::platform
