// The defaults and bounds that more than one part of the service names: one
// place for each, so that the settings parser, the revocation service, the
// chain engine and the checks of the package's files cannot drift apart.
//
// scripts/check-defaults (CTest test "defaults") reads this file and checks
// the settings parser, the package's settings file, quelor-service(8) and
// the documentation's settings table against it, so each constant stays a
// plain literal that the script can read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quelor::platform::defaults {

// The time bound of one revocation check's network requests together (and
// of a background refresh), the platform's own limit.
inline constexpr std::chrono::milliseconds kRevocationTimeout{15000};

// How many path validations each certificate-level cache remembers
// (QUELOR_CHAIN_CACHE_ENTRIES).
inline constexpr uint64_t kChainCacheEntries = 4096;

// The metrics endpoint's HTTP server: its worker threads, each serving one
// connection at a time, and how long one connection may take to send its
// request (and to take the reply) before it is closed. A scrape sends its
// request at once, so a short bound costs it nothing, while connections that
// send nothing or half a request give their thread back soon; with threads
// to spare, a few of them never make a scrape wait. Every connection is
// closed after its reply (no keep-alive), so none holds a thread between
// scrapes.
inline constexpr uint32_t kMetricsThreads = 8;
inline constexpr std::chrono::milliseconds kMetricsRequestTimeout{2000};
// The most certificates a signed message's certificates field may hold
// (QUELOR_MAX_MESSAGE_CERTIFICATES); a message with more is refused as one
// that does not decode, before any of them is parsed. OpenSSL parses each at
// about 90 us (most of it building a key decoder), so the bound keeps that
// part of a decode under about 0.1 s, where a field of the largest transfer
// could hold some 150,000. A signer's path takes a handful.
inline constexpr uint64_t kMaxMessageCertificates = 1000;

// The built-in settings (platform/os/settings.h), each named after the
// variable that overrides it. The Debian package's unit sets other report
// and revocation cache directories (scripts/check-package checks those).

// QUELOR_PORT
inline constexpr uint16_t kPort = 10265;
// QUELOR_LISTEN_ADDRESS: every IPv4 address of the host.
inline constexpr std::string_view kListenAddress = "0.0.0.0";
// QUELOR_REPORT_DIR
inline constexpr std::string_view kReportDir = "/var/lib/QuelorServer";
// QUELOR_REVOCATION_STORE
inline constexpr std::string_view kRevocationStore = "/opt/brelm/cryptoapi/crlstore.sto";
// QUELOR_TRUSTED_ROOTS_FILE and QUELOR_TRUSTED_ROOTS_DIR: unset, the
// trusted roots are OpenSSL's default file and directory (or SSL_CERT_FILE
// and SSL_CERT_DIR).
inline constexpr std::string_view kTrustedRootsFile = "";
inline constexpr std::string_view kTrustedRootsDir = "";
// QUELOR_SHORT_DATE_FORMAT
inline constexpr std::string_view kShortDateFormat = "M/d/yyyy";
// QUELOR_DATE_SEPARATOR
inline constexpr std::string_view kDateSeparator = "/";
// QUELOR_MAX_TRANSFER_BYTES: 64 MiB.
inline constexpr uint64_t kMaxTransferBytes = 67108864;
// QUELOR_MAX_TOTAL_TRANSFER_BYTES: 256 MiB.
inline constexpr uint64_t kMaxTotalTransferBytes = 268435456;
// What each transfer may hold before it reserves on that budget, 64 KiB:
// verifications of ordinary size never wait on the budget, and what these
// bytes take stays bounded by sessions x 64 KiB, like the receive buffers.
inline constexpr uint64_t kTransferAllowanceBytes = 65536;
// QUELOR_RECEIVE_POLL_US, and the most it may be set to.
inline constexpr std::chrono::microseconds kReceivePoll{200};
inline constexpr std::chrono::microseconds kMaxReceivePoll{100000};
// QUELOR_MAX_SESSIONS: 0 serves as many sessions as the descriptor limit
// leaves room for (SessionsForDescriptorLimit, with the two figures below).
inline constexpr uint64_t kMaxSessions = 0;
// QUELOR_IDLE_TIMEOUT_SECONDS: 0 lets a session wait for its client without a
// time limit. Clients keep long-lived connections and may stay quiet between
// documents for as long as they like; under the session bound, eviction of
// the session that has waited longest makes room for a new client instead.
inline constexpr std::chrono::seconds kIdleTimeout{0};
// The most QUELOR_IDLE_TIMEOUT_SECONDS may be set to: a week.
inline constexpr std::chrono::seconds kMaxIdleTimeout{604800};
// How long a send to a client may make no progress before the session ends,
// while QUELOR_IDLE_TIMEOUT_SECONDS is 0 (otherwise that timeout bounds it).
inline constexpr std::chrono::seconds kSendTimeout{60};
// The most sessions evicted at the session bound that may still be ending
// (their sockets open) before a further connection is turned away instead:
// the open sockets exceed the bound by at most this many.
inline constexpr uint64_t kMaxPendingEvictions = 4;
// QUELOR_UNIT_DIR
inline constexpr std::string_view kUnitDir = "/etc/systemd/system";
// QUELOR_ACCEPT_WEAK_CRYPTO
inline constexpr bool kAcceptWeakCrypto = false;
// QUELOR_METRICS_ADDRESS
inline constexpr std::string_view kMetricsAddress = "127.0.0.1:10266";
// QUELOR_REVOCATION_CACHE_DIR
inline constexpr std::string_view kRevocationCacheDir = "/var/cache/QuelorServer";
// QUELOR_REVOCATION_CACHE_BYTES: 256 MiB.
inline constexpr uint64_t kRevocationCacheBytes = 268435456;
// QUELOR_MAX_REVOCATION_STORE_BYTES: 64 MiB. A larger revocation store file
// is refused unread, as one that does not parse.
inline constexpr uint64_t kMaxRevocationStoreBytes = 67108864;

// How long "quelor-service --reload" waits for the service's reload outcome
// (the status file in its runtime directory) before it fails, and, without a
// runtime directory, how long it waits after the signal before it ends.
inline constexpr std::chrono::milliseconds kReloadOutcomeWait{30000};
inline constexpr std::chrono::milliseconds kReloadSignalOnlyWait{1000};

// What the process keeps open apart from its sessions: standard input,
// output and error, the syslog socket, the listener, its wake-up eventfd,
// the connection that the listener is turning away, the evicted sessions'
// sockets that are still closing (kMaxPendingEvictions), the executable
// while its checksum is computed, the service manager's notify socket, the random
// device OpenSSL may keep open, and the files the C library opens for
// itself (time zone, name service). That is about a dozen; the rest is
// headroom for a sanitizer's or a debugger's own files.
inline constexpr uint64_t kReservedDescriptors = 32;
// What one session may hold at its peak: its connection's socket and, while
// its verification runs, at most two more: a trust directory and one of its
// files while a new library context reads the trusted roots. Every other
// step holds one at a time: a revocation fetch's socket (OCSP and CRL
// fetches run one after another, each after its name lookup), the revocation
// store file, the report file.
inline constexpr uint64_t kDescriptorsPerSession = 3;

}  // namespace quelor::platform::defaults
