// The service object: its start and stop handlers and the session handlers
// of its TCP server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/openssl_api.h"
#include "platform/os/event_log.h"
#include "platform/os/files.h"
#include "platform/os/service_control.h"
#include "platform/os/settings.h"
#include "platform/os/tcp.h"
#include "platform/os/tcp_server.h"
#include "protocol/session.h"
#include "protocol/transfer_budget.h"
#include "service/exported_figures.h"
#include "service/metrics.h"

namespace quelor::service {

// The cryptography configuration of the service process: the settings'
// revocation store and weak-cryptography switch, the Linux file system, and
// the trusted roots: those the settings name (QUELOR_TRUSTED_ROOTS_FILE,
// QUELOR_TRUSTED_ROOTS_DIR) and no others when either is set, otherwise
// OpenSSL's default trusted roots as SSL_CERT_FILE and SSL_CERT_DIR in this
// process's environment leave them.
platform::OpenSslConfig OpenSslConfigFromProcess(const platform::Settings& settings);

class TQuelorService {
 public:
  struct Deps {
    platform::EventLog* event_log = platform::DefaultEventLog();
    platform::FileSystem* fs = platform::DefaultFileSystem();
    const platform::Settings* settings = nullptr;  // null: ProcessSettings()
    std::string executable = platform::kOwnExecutable;  // the file whose CRC is the checksum
    platform::TcpServer* server = nullptr;         // null: a socket server of its own
    // What the sessions verify with. Null: an OpenSSL API of its own, made
    // by the start handler from the settings (OpenSslConfigFromProcess).
    platform::CryptoApi* crypto = nullptr;
    // What an OpenSSL API of its own is made from, at start and at each
    // reload. Null: OpenSslConfigFromProcess of the settings, at start.
    std::optional<platform::OpenSslConfig> crypto_config;
    // What the stop handler cancels before it waits for the connection
    // threads, so that no verification holds the stop on a network wait; the
    // sessions see it too (request.h). Null: the start handler makes one for
    // an OpenSSL API of its own, which it makes to watch it; a given crypto
    // without one has nothing cancelled.
    std::shared_ptr<platform::NetworkCanceller> network_canceller;
    // The descriptor limit the session bound is computed from. 0: the
    // process's soft RLIMIT_NOFILE at start.
    uint64_t descriptor_limit = 0;
    // The revocation service's figures for the metrics endpoint; null: its
    // revocation families are left out.
    RevocationFigures revocation_figures;
  };

  TQuelorService();
  explicit TQuelorService(Deps deps);
  // Cancels the network waits and deactivates the server and waits for its
  // connection threads.
  ~TQuelorService();
  TQuelorService(const TQuelorService&) = delete;
  TQuelorService& operator=(const TQuelorService&) = delete;

  // Computes the server checksum of the executable into the session context
  // (on the service thread, before the listener opens; only read
  // afterwards), makes the cryptography (unless given), sets the port and the
  // sessions' overall transfer budget from the settings, bounds the open
  // sessions (MaxSessions) and activates the server. Throws on failure (the
  // server's
  // TcpServerError); nothing listens then. Sets started to true on success.
  // With a metrics address in the settings it first serves the metrics
  // endpoint there (metrics.h) and has the sessions counted; an address that
  // cannot be bound is written to the event log and the service runs
  // without metrics. Once the server is active it writes the setup problems
  // (ReportSetupProblems), then the start line, which names the trusted
  // roots and how many there are.
  void QuelorServiceStart(bool& started);
  // Reads the trusted roots and the revocation store again, from the places
  // the start found them (SSL_CERT_FILE and SSL_CERT_DIR as they were then):
  // makes a new OpenSSL API, with caches of its own, that the verifications
  // starting from now on take, while those in flight finish on the old one.
  // Both watch the one network canceller. A trust file that does not parse,
  // or that holds no certificate (or cannot be read) while the one in use
  // held some, fails the reload: the API in use stays, and one event-log
  // line names the file. So does a trust directory whose hashed-name files
  // hold no certificate (or that cannot be read) while it held some at the
  // last successful load; the line then names the first such directory, and
  // the file is judged before the directories. A successful reload writes
  // one information entry: the roots it trusts now and how many, and the
  // revocation store, or that the store file does not exist. Like the start
  // it then writes one event-log line for each setup problem
  // (ReportSetupProblems); a failed one only for the report directory.
  // True on success; true and nothing done with a crypto API given in Deps
  // (apart from the report directory's line).
  // Call from the thread that runs the handlers, after a successful start.
  bool Reload();
  // Why the last reload failed: the text of its event-log line after
  // "Reload failed: "; empty after a successful one. Same thread as Reload.
  const std::string& reload_failure() const { return reload_failure_; }
  // Replaces the reload status file at path (reload_status.h) with the count
  // of reloads done and the last one's outcome (ok with none done); a
  // failure to write it is an event-log error. Same thread as Reload.
  void WriteReloadStatus(const std::string& path, uint64_t reloads);
  // Cancels crypto's network waits (the network canceller, for good: no
  // revocation fetch waits after a stop has begun), then deactivates the
  // server. Throws TcpServerError("Terminate Thread Timeout") when
  // connection threads remain. Sets stopped to true on success.
  void QuelorServiceStop(bool& stopped);

  // What the service framework does with the handlers: runs one and writes
  // a failure to the event log under the service's name as "Service failed
  // on start: <text>" (or "stop"). True when the handler succeeded and set
  // its flag.
  bool Start();
  bool Stop();

  // The session handlers the TCP server runs on each connection's thread.
  // Neither throws: a failure in a session ends its connection, and nothing
  // is logged for it.
  void IdTCPServer1Connect(platform::Connection& conn);
  void IdTCPServer1Execute(platform::Connection& conn);

  platform::TcpServer& IdTCPServer1() { return *server_; }
  // The context every session reads; complete once the start handler has
  // computed the checksum.
  const protocol::SessionContext& session_context() const { return context_; }
  // The figures the sessions count; null when metrics are off or could not
  // be served. Set by the start handler.
  const ServiceMetrics* metrics() const { return metrics_.get(); }

 private:
  void LogFailure(const char* what, const std::string& text);
  // The line the start writes once the service listens.
  std::string ListeningText(const platform::Settings& settings) const;
  // One event-log line for each thing that keeps the service from doing
  // its work as configured, so that none goes unsaid: an error when no file
  // can be created in the report directory; with an OpenSSL API of its own
  // (and trust set) an error for the trusted roots file and each directory
  // that does not exist, cannot be read, does not parse (the file) or holds
  // no certificate, and a warning when no root is trusted at all; when
  // store_line is set, an information entry when the revocation store file
  // does not exist. Returns the number of distinct trusted roots (0 with a
  // crypto API given).
  size_t ReportSetupProblems(const platform::Settings& settings, bool trust, bool store_line);
  void StartMetrics(const std::string& address);
  // Reload's judging of the trusted roots and the making of the new API;
  // false (reload_failure_ and its event-log line written) when the API in
  // use stays.
  bool TakeNewTrust();
  // The revocation figures of its own OpenSSL APIs: those a reload replaced
  // (as they were at the swap) and the current one's, added up, so that the
  // exported counters never go back.
  RevocationSnapshot OwnRevocationFigures() const;
  // The chain cache figures of its own OpenSSL APIs: hits and misses added
  // up in the same way, entries of the current one alone (a replaced API's
  // caches go with it).
  ChainCacheSnapshot OwnChainCacheFigures() const;

  Deps deps_;
  // Declared before the server: they go after every session has ended.
  std::shared_ptr<platform::NetworkCanceller> network_canceller_;
  // The OpenSSL API of its own, when no crypto was given, and what it was
  // made from; the certificates of the trust file it was made with, and of
  // each of its trust directories (platform::TrustDirectories order).
  protocol::CryptoSlot own_crypto_;
  std::optional<platform::OpenSslConfig> crypto_config_;
  size_t trust_certificates_ = 0;
  std::vector<size_t> trust_dir_certificates_;
  size_t trusted_roots_ = 0;  // distinct, at the start or the last reload
  std::string reload_failure_;
  mutable std::mutex figures_mu_;
  PlatformRevocationFigures retired_figures_;          // guarded by figures_mu_
  platform::ChainCacheFigures retired_chain_figures_;  // guarded by figures_mu_
  std::unique_ptr<ServiceMetrics> metrics_;
  std::unique_ptr<platform::TcpServer> own_server_;
  platform::TcpServer* server_;
  protocol::SessionContext context_;
  // The sessions' overall transfer budget, made by the start handler from
  // the settings.
  std::unique_ptr<protocol::TransferBudget> transfer_budget_;
};

// The most sessions the service serves at once: as many as the descriptor
// limit leaves room for (platform::SessionsForDescriptorLimit), or the
// settings' max_sessions when that is fewer. A max_sessions above what the
// limit allows is lowered to it, and *lowered then holds the event-log text
// that says so; the service still starts, since a host whose descriptor limit
// went down should go on serving rather than stop.
uint64_t MaxSessions(const platform::Settings& settings, uint64_t descriptor_limit, std::string* lowered);

// What the process asks of the running service.
enum class ServiceRequest { kStop, kReload };

// Runs the service the way the service manager does: the start handler,
// then each request that wait_for_request returns: a reload (Reload, between
// "RELOADING=1" and "READY=1"), or the stop handler, which ends the run. A
// stop that fails ("Terminate Thread Timeout": connection threads did not
// end within the stop's bound) is logged and ends the run as well, without
// "STATUS=stopped". Reports each state through control; a reload that fails
// ends with "READY=1\nSTATUS=Reload failed: <reason>" (reload_failure, on
// one line), and the next one that succeeds sets "STATUS=running" again.
// With a reload_status_path (reload_status.h) it writes the status file
// there: count 0 before READY=1 at the start, and each reload's outcome
// after its READY=1; a file that cannot be written is an event-log error. With a
// watchdog_interval (the service manager's WATCHDOG_USEC), sends
// "WATCHDOG=1" every half interval from the start's success to the end, but
// only while the server's listener heartbeat rises (the listener is made to
// wake at least four times in each half). Returns the exit status: 0 after a
// successful stop, 1 when the start or the stop failed. After a failed stop
// the service's server is still active and connection threads still run in
// the service: the caller must end the process without destroying it
// (service/main.cpp).
int RunService(TQuelorService& service, platform::ServiceControl& control,
               const std::function<ServiceRequest()>& wait_for_request,
               std::chrono::microseconds watchdog_interval = std::chrono::microseconds(0),
               const std::string& reload_status_path = std::string());

}  // namespace quelor::service
