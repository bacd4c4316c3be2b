/*
 * Runs the verification service from start to stop: it builds the TLS library configuration, the
 * crypto API and the metrics, puts them in a context shared with the session handlers, and opens
 * the TCP server. Starting fills that context before the server is activated, because sessions
 * read it from then on. A reload judges the trust files on disk against the counts of the last
 * load and exchanges the crypto API in its slot only when they pass. RunService drives this from
 * the service manager's side, turning requests into reloads or a stop and reporting each state.
 */
#include "service/quelor_service.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/openssl_api.h"
#include "platform/revocation/disk_cache.h"
#include "platform/crypto/trust_check.h"
#include "platform/os/service_control.h"
#include "platform/os/last_error.h"
#include "service/crc32.h"
#include "service/exported_figures.h"
#include "service/reload_status.h"
#include "service/watchdog.h"

namespace quelor::service {

// Copies the settings over and picks the trusted roots: places named in the settings win,
// otherwise the environment and OpenSSL's defaults decide.
platform::OpenSslConfig OpenSslConfigFromProcess(const platform::Settings& settings) {
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.revocation_store = settings.revocation_store;
  config.max_revocation_store_bytes = settings.max_revocation_store_bytes;
  config.accept_weak_crypto = settings.accept_weak_crypto;
  config.revocation.cache_directory = settings.revocation_cache_dir;
  config.revocation.cache_max_bytes = settings.revocation_cache_bytes;
  // One setting sizes three caches separately: 1000 here gives the trust cache, the chain cache
  // and the message certificate cache a capacity of 1000 each.
  config.revocation.trust_cache_capacity = static_cast<size_t>(settings.chain_cache_entries);
  config.chain_cache_capacity = static_cast<size_t>(settings.chain_cache_entries);
  config.message_cert_cache_capacity = static_cast<size_t>(settings.chain_cache_entries);
  config.max_message_certificates = settings.max_message_certificates;
  if (!settings.trusted_roots_file.empty() || !settings.trusted_roots_dir.empty()) {
    // Named explicitly: that and nothing else, not even OpenSSL's defaults
    // for the part left unset.
    config.trust_file = settings.trusted_roots_file;
    config.trust_dir = settings.trusted_roots_dir;
    return config;
  }
  // OpenSSL's own rule: SSL_CERT_FILE and SSL_CERT_DIR each replace one
  // default, so setting one still trusts the other default.
  platform::TrustedRootLocations roots =
      platform::DefaultTrustedRoots([](const char* name) -> std::optional<std::string> {
        // A variable that is set but empty is passed on as an empty string, distinct from one that
        // is not set.
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      });
  config.trust_file = std::move(roots.file);
  config.trust_dir = std::move(roots.dir);
  return config;
}

// Settles the session bound from the setting and the room the descriptor limit leaves; 0 in the
// setting means all of that room. With room for 200, a setting of 0 gives 200, 100 gives 100, and
// 500 gives 200 with the reason in lowered. lowered is empty whenever the setting was not cut, so
// the caller can log on that alone.
uint64_t MaxSessions(const platform::Settings& settings, uint64_t descriptor_limit, std::string* lowered) {
  const uint64_t room = platform::SessionsForDescriptorLimit(descriptor_limit);
  lowered->clear();
  if (settings.max_sessions == 0) return room;
  if (settings.max_sessions <= room) return settings.max_sessions;
  *lowered = "QUELOR_MAX_SESSIONS: '" + std::to_string(settings.max_sessions) + "' is more than the descriptor limit " +
             std::to_string(descriptor_limit) + " leaves room for; the service serves at most " +
             std::to_string(room) + " at once";
  return room;
}

TQuelorService::TQuelorService() : TQuelorService(Deps{}) {}

// network_canceller_ is read from deps_, not from the parameter, which has been moved from by
// then; deps_ must therefore stay declared before it.
TQuelorService::TQuelorService(Deps deps) : deps_(std::move(deps)), network_canceller_(deps_.network_canceller) {
  if (deps_.server == nullptr) own_server_ = platform::NewSocketTcpServer();
  server_ = deps_.server != nullptr ? deps_.server : own_server_.get();
  // These may still be null here: a start fills in the process settings, and a canceller when it
  // builds its own crypto API.
  context_.settings = deps_.settings;
  context_.crypto = deps_.crypto;
  context_.network_canceller = network_canceller_.get();
  // The handlers hold this object's address, so it must stay in place until the server has no
  // session left.
  server_->SetHandlers({
      [this](platform::Connection& conn) { IdTCPServer1Connect(conn); },
      [this](platform::Connection& conn) { IdTCPServer1Execute(conn); },
  });
}

TQuelorService::~TQuelorService() {
  // Sessions call back into this object: they must all have ended before it
  // goes. An own server waits for them in its destructor; none waits on the
  // network meanwhile.
  if (network_canceller_) network_canceller_->Cancel();
  if (own_server_) {
    // A scrape reads the server's counts: none may run once it is gone.
    // The sessions that end meanwhile still count on the metrics.
    if (metrics_) metrics_->StopServing();
    own_server_.reset();
  } else {
    // An exception that left a destructor would end the process, so a failed deactivation is
    // swallowed here.
    try {
      server_->Deactivate();
    } catch (const std::exception&) {
      // The caller owns that server and its remaining threads.
    }
  }
}

// Brings the service up in dependency order: settings and checksum, transfer budget, crypto API,
// metrics, server bounds, then the listener. Anything thrown on the way reaches Start, which logs
// it and reports failure. The budget, the crypto API and the metrics are made only if absent, so a
// repeated start keeps the ones it has.
void TQuelorService::QuelorServiceStart(bool& started) {
  const platform::Settings& settings = deps_.settings ? *deps_.settings : platform::ProcessSettings();
  context_.server_checksum = Crc32Text(FileCrc32(deps_.executable, deps_.fs));
  // The context keeps a pointer, not a copy, so the settings must outlive the sessions.
  context_.settings = &settings;
  if (!transfer_budget_) {
    transfer_budget_ = std::make_unique<protocol::TransferBudget>(settings.max_total_transfer_bytes,
                                                                  platform::defaults::kTransferAllowanceBytes);
  }
  context_.transfer_budget = transfer_budget_.get();
  // With a crypto API given by the caller, crypto_config_ stays empty. Reload, the root count and
  // the listening line all test that to tell whether the trust is this service's to manage.
  if (context_.crypto == nullptr && !crypto_config_) {
    if (!network_canceller_) {
      network_canceller_ = std::make_shared<platform::NetworkCanceller>();
      context_.network_canceller = network_canceller_.get();
    }
    platform::OpenSslConfig config = deps_.crypto_config ? *deps_.crypto_config : OpenSslConfigFromProcess(settings);
    // Set even on a configuration the caller gave, so that the one Cancel call in the stop and the
    // destructor reaches the fetches of every API made from it.
    config.revocation.canceller = network_canceller_;
    platform::EventLog* event_log = deps_.event_log;
    // Captures the event log's pointer, not this object; copies of the function go into the disk
    // cache and the configuration, so the event log must outlive them.
    config.revocation.log = [event_log](const std::string& line) {
      event_log->ReportError(platform::kServiceName, line);
    };
    // Like the report directory, the cache directory's last level is made
    // here; one that cannot be made leaves answers in memory only.
    const std::string& cache_dir = config.revocation.cache_directory;
    if (!cache_dir.empty() && config.revocation.cache_max_bytes > 0 && !config.files->EnsureDirectory(cache_dir)) {
      event_log->ReportError(platform::kServiceName, "Cannot create the revocation cache directory " + cache_dir +
                                                         ": revocation answers are kept in memory only");
      // cache_dir refers to this very string, so the message above has to be built first. The
      // empty name then skips the disk cache below.
      config.revocation.cache_directory.clear();
    }
    // One store of the directory for every API made from this configuration,
    // so that the API a reload makes and the one it replaces (still finishing
    // its verifications) never write the directory past each other.
    if (!config.revocation.cache_directory.empty() && config.revocation.cache_max_bytes > 0) {
      platform::revocation::RevocationDiskCache::Options disk;
      disk.files = config.files;
      disk.directory = config.revocation.cache_directory;
      disk.max_bytes = config.revocation.cache_max_bytes;
      disk.log = config.revocation.log;
      config.revocation.disk_cache = std::make_shared<platform::revocation::RevocationDiskCache>(std::move(disk));
    }
    if (!config.trust_file.empty()) {
      const platform::TrustFileResult trust = platform::ReadTrustFile(config.trust_file);
      // The count is the baseline TakeNewTrust judges the file against at the next reload. A file
      // that cannot be read counts as 0 and does not stop the start.
      trust_certificates_ = trust ? trust->certificates : 0;
    }
    // One count for each directory, in the order TrustDirectories gives them; TakeNewTrust matches
    // them by index, so an unreadable directory still needs its 0.
    trust_dir_certificates_.clear();
    for (const std::string& dir : platform::TrustDirectories(config.trust_dir)) {
      const platform::TrustDirResult trust = platform::ReadTrustDirectory(dir);
      trust_dir_certificates_.push_back(trust ? trust->certificates : 0);
    }
    // The API is made before the configuration is moved into crypto_config_, since the move
    // empties the local one. Sessions are given the slot and not the API, so a reload can exchange
    // the API without touching the context.
    own_crypto_.Set(platform::NewOpenSslCryptoApi(config));
    crypto_config_ = std::move(config);
    context_.crypto_slot = &own_crypto_;
  }
  // After the crypto step, because StartMetrics looks at crypto_config_ to choose its figures, and
  // before Activate, because the session handlers read metrics_ without a lock.
  if (!metrics_ && !settings.metrics_address.empty()) StartMetrics(settings.metrics_address);
  server_->SetAddress(settings.listen_address);
  server_->SetPort(settings.port);
  server_->SetReceivePolling(settings.receive_poll);
  server_->SetIdleTimeout(settings.idle_timeout);
  // From the limit as it is now: main raises the soft limit to the hard one
  // before the service starts.
  std::string lowered;
  const uint64_t sessions = MaxSessions(
      settings, deps_.descriptor_limit != 0 ? deps_.descriptor_limit : platform::ProcessDescriptorLimit(), &lowered);
  if (!lowered.empty()) deps_.event_log->ReportError(platform::kServiceName, lowered);
  // The bound is 64 bits wide and size_t may be narrower, so it is capped first; a plain cast
  // could wrap a large bound to a small one.
  server_->SetMaxConnections(static_cast<size_t>(std::min<uint64_t>(sessions, SIZE_MAX)));
  server_->Activate();
  started = true;
  // The root count must be stored before ListeningText, which prints it, and the bound port is
  // asked for only once the server is active.
  trusted_roots_ = ReportSetupProblems(settings, true, true);
  deps_.event_log->ReportInfo(platform::kServiceName, ListeningText(settings));
}

namespace {

std::string ShownPath(const std::string& path) { return path.empty() ? "(none)" : path; }

std::string TrustPlaces(const platform::OpenSslConfig& config) {
  return "file " + ShownPath(config.trust_file) + ", directory " + ShownPath(config.trust_dir);
}

// What is wrong with a trusted-roots file as it reads now; empty when
// nothing is.
std::string TrustFileProblem(platform::FileSystem* fs, const std::string& path) {
  // Asked first, because a failed read alone would say only that the file cannot be read. The
  // texts returned here are the ends of sentences that ReportSetupProblems begins with the path.
  if (fs->Kind(path) == platform::FileKind::kMissing) return "does not exist";
  const platform::TrustFileResult read = platform::ReadTrustFile(path);
  if (!read) return "cannot be read";
  if (!read->parses) return "does not parse";
  if (read->certificates == 0) return "holds no certificate";
  return {};
}

// The directory's counterpart, with no parse check. A directory full of certificates can still
// count as empty, since only those under hashed names are found by OpenSSL.
std::string TrustDirProblem(platform::FileSystem* fs, const std::string& dir) {
  if (fs->Kind(dir) == platform::FileKind::kMissing) return "does not exist";
  const platform::TrustDirResult read = platform::ReadTrustDirectory(dir);
  if (!read) return "cannot be read";
  if (read->certificates == 0) return "holds no certificate under a hashed name (openssl rehash)";
  return {};
}

// False when no store is configured or its name is empty. A store that exists but cannot be read
// is not missing either.
bool StoreMissing(const platform::OpenSslConfig& config) {
  return config.revocation_store && !config.revocation_store->empty() &&
         config.files->Kind(*config.revocation_store) == platform::FileKind::kMissing;
}

}  // namespace

// Logs what would hamper the service and returns the number of trusted roots, or 0 when the crypto
// API is the caller's. The report directory is probed on every call. With trust false the roots
// are not read again and the previous count comes back; a refused reload uses that, since the
// files on disk are then not the ones in use. store_line is false for reloads, whose own line
// names the store.
size_t TQuelorService::ReportSetupProblems(const platform::Settings& settings, bool trust, bool store_line) {
  platform::EventLog* log = deps_.event_log;
  if (!deps_.fs->CanCreateFilesIn(settings.report_dir)) {
    log->ReportError(platform::kServiceName,
                     "The report directory " + settings.report_dir + " cannot be written (" +
                         platform::SystemMessageText(platform::GetLastError()) +
                         "): no report of a failed verification can be made");
  }
  if (!crypto_config_) return 0;
  const platform::OpenSslConfig& config = *crypto_config_;
  if (store_line && StoreMissing(config)) {
    log->ReportInfo(platform::kServiceName, "The revocation store file " + *config.revocation_store +
                                                " does not exist: revocation is checked without it");
  }
  if (!trust) return trusted_roots_;
  if (!config.trust_file.empty()) {
    if (const std::string problem = TrustFileProblem(config.files, config.trust_file); !problem.empty()) {
      log->ReportError(platform::kServiceName, "The trusted roots file " + config.trust_file + " " + problem);
    }
  }
  for (const std::string& dir : platform::TrustDirectories(config.trust_dir)) {
    if (const std::string problem = TrustDirProblem(config.files, dir); !problem.empty()) {
      log->ReportError(platform::kServiceName, "The trusted roots directory " + dir + " " + problem);
    }
  }
  // File and directories are counted together, so losing one place is not yet the warning: with
  // the file gone and a directory giving 120 roots, the file gets its error line and 120 is
  // returned.
  const size_t roots = platform::CountTrustedRoots(config.trust_file, config.trust_dir);
  if (roots == 0) {
    log->ReportWarning(platform::kServiceName, "No trusted root is loaded (" + TrustPlaces(config) +
                                                   "): every signature's certificate chain fails as untrusted");
  }
  return roots;
}

// Metrics show as off both when no address is set and when the address could not be served,
// because metrics_ is null in either case.
std::string TQuelorService::ListeningText(const platform::Settings& settings) const {
  std::string trust = "those of the crypto API given";
  if (crypto_config_) trust = std::to_string(trusted_roots_) + " (" + TrustPlaces(*crypto_config_) + ")";
  return "Listening on " + server_->Address() + ":" + std::to_string(server_->BoundPort()) + "; reports: " + settings.report_dir +
         "; trusted roots: " + trust + "; metrics: " + (metrics_ ? settings.metrics_address : std::string("off"));
}

// Returns false only when new trust was refused, with the reason left in reload_failure_. The
// reason is cleared first, so that it speaks of this reload and not an earlier one.
bool TQuelorService::Reload() {
  reload_failure_.clear();
  if (!crypto_config_) {
    // Without an own configuration this call checks just the report directory, and the reload
    // counts as a success.
    if (context_.settings != nullptr) ReportSetupProblems(*context_.settings, false, false);
    return true;
  }
  const bool taken = TakeNewTrust();
  if (context_.settings != nullptr) {
    // Runs after a refusal too, so the report directory is still checked; the stored root count
    // changes only when the new trust was taken.
    const size_t roots = ReportSetupProblems(*context_.settings, taken, false);
    if (taken) trusted_roots_ = roots;
  }
  if (!taken) return false;
  const platform::OpenSslConfig& config = *crypto_config_;
  std::string line = "Reloaded the trusted roots (" + TrustPlaces(config) + "; " + std::to_string(trusted_roots_) +
                     (trusted_roots_ == 1 ? " root)" : " roots)");
  if (!config.revocation_store || config.revocation_store->empty()) {
    line += "; no revocation store file is set";
  } else if (StoreMissing(config)) {
    line += "; the revocation store file " + *config.revocation_store + " does not exist";
  } else {
    line += " and the revocation store " + *config.revocation_store;
  }
  deps_.event_log->ReportInfo(platform::kServiceName, line);
  return true;
}

// Writes the count of reloads and the last outcome. The count rises for failed reloads as well, so
// a reader can tell that a reload has finished whatever its result. Before any reload it is 0 with
// an empty reason, which reads as ok.
void TQuelorService::WriteReloadStatus(const std::string& path, uint64_t reloads) {
  ReloadStatus status;
  status.count = reloads;
  status.ok = reload_failure_.empty();
  status.reason = reload_failure_;
  if (!deps_.fs->WriteFileAtomically(path, ReloadStatusText(status))) {
    deps_.event_log->ReportError(platform::kServiceName,
                                 "Cannot write the reload status file " + path + " (" +
                                     platform::SystemMessageText(platform::GetLastError()) +
                                     "): quelor-service --reload cannot learn the reload's outcome");
  }
}

// Checks everything first and changes state last: the file, then each directory, then the making
// of a new API. A failure at any of these leaves the API in use and the stored counts as they
// were, so the next attempt is judged against the last load that was taken.
bool TQuelorService::TakeNewTrust() {
  const platform::OpenSslConfig& config = *crypto_config_;
  // What the file holds now; nothing when none is configured or it cannot
  // be read.
  const platform::TrustFileResult trust = config.trust_file.empty()
                                              ? platform::Fail(platform::TrustFileFailure::kUnreadable)
                                              : platform::ReadTrustFile(config.trust_file);
  const std::string failed = "the trusted roots file " + ShownPath(config.trust_file) + " ";
  const std::string kept = "; the trusted roots and revocation answers in use are kept";
  // Returns false so that each refusal can record its reason, log it and leave in one statement.
  auto fail = [this](const std::string& reason) {
    reload_failure_ = reason;
    deps_.event_log->ReportError(platform::kServiceName, "Reload failed: " + reason);
    return false;
  };
  if (const platform::TrustLoss loss = platform::JudgeTrustFile(trust, trust_certificates_);
      loss != platform::TrustLoss::kNone) {
    return fail(failed + platform::TrustLossText(loss) + kept);
  }
  // Then each directory, judged against what it held at the last load.
  const std::vector<std::string> dirs = platform::TrustDirectories(config.trust_dir);
  std::vector<size_t> dir_certificates;
  for (size_t i = 0; i < dirs.size(); ++i) {
    const platform::TrustDirResult read = platform::ReadTrustDirectory(dirs[i]);
    // A directory with no count from the last load is judged as having held 0 certificates.
    const size_t held = i < trust_dir_certificates_.size() ? trust_dir_certificates_[i] : 0;
    if (const platform::TrustLoss loss = platform::JudgeTrustDirectory(read, held);
        loss != platform::TrustLoss::kNone) {
      return fail("the trusted roots directory " + dirs[i] + " " + platform::TrustLossText(loss) + kept);
    }
    dir_certificates.push_back(read ? read->certificates : 0);
  }
  std::shared_ptr<platform::CryptoApi> fresh;
  try {
    // Made outside the lock, so that a scrape does not wait while certificates load, and before
    // the old API is touched, so that an exception costs nothing.
    fresh = platform::NewOpenSslCryptoApi(config);
  } catch (const std::exception& e) {
    return fail(failed + "was read, but no crypto API could be made of it (" + e.what() +
                "); the trusted roots in use are kept");
  }
  {
    // Adding the old API's figures to the retired totals and exchanging the API happen under one
    // lock. A scrape in between could otherwise count the old API twice or not at all. With 100
    // retired lookups and 40 on the old API, the retired total becomes 140 and the new API starts
    // from its own count, so the exported counter does not fall.
    std::lock_guard<std::mutex> lock(figures_mu_);
    std::shared_ptr<platform::CryptoApi> old = own_crypto_.Get();
    if (auto figures = platform::RevocationFiguresOf(old.get())) Accumulate(retired_figures_, *figures);
    if (auto figures = platform::ChainCacheFiguresOf(old.get())) Accumulate(retired_chain_figures_, *figures);
    own_crypto_.Set(std::move(fresh));
  }
  // Only now do the new counts become the baseline for the next reload.
  trust_certificates_ = trust ? trust->certificates : 0;
  trust_dir_certificates_ = std::move(dir_certificates);
  return true;
}

// Adds the current API's figures to a copy of the retired ones, so that a scrape leaves the stored
// totals alone. Called on the metrics endpoint's threads, hence the lock shared with TakeNewTrust.
RevocationSnapshot TQuelorService::OwnRevocationFigures() const {
  std::lock_guard<std::mutex> lock(figures_mu_);
  PlatformRevocationFigures total = retired_figures_;
  std::shared_ptr<platform::CryptoApi> current = own_crypto_.Get();
  if (auto figures = platform::RevocationFiguresOf(current.get())) Accumulate(total, *figures);
  return SnapshotOf(total);
}

ChainCacheSnapshot TQuelorService::OwnChainCacheFigures() const {
  std::lock_guard<std::mutex> lock(figures_mu_);
  platform::ChainCacheFigures total = retired_chain_figures_;
  // Hits and misses add up over reloads, but entries are what is held now. If a replaced API held
  // 300 and the current one holds 20, the answer is 20, and 0 when the current API gives no
  // figures.
  total.entries = 0;
  std::shared_ptr<platform::CryptoApi> current = own_crypto_.Get();
  if (auto figures = platform::ChainCacheFiguresOf(current.get())) {
    Accumulate(total, *figures);
    total.entries = figures->entries;
  }
  return SnapshotOf(total);
}

// Figures given by the caller take precedence over the service's own revocation figures. The
// functions made here capture this object and the server by address, so scrapes must have ended
// before either goes.
void TQuelorService::StartMetrics(const std::string& address) {
  RevocationFigures revocation = deps_.revocation_figures;
  if (!revocation && crypto_config_) revocation = [this] { return OwnRevocationFigures(); };
  ChainCacheFigures chain_caches;
  if (crypto_config_) chain_caches = [this] { return OwnChainCacheFigures(); };
  const platform::TcpServer* server = server_;
  SessionRefusalFigures refusals = [server] { return SessionRefusalsOf(*server); };
  auto metrics = std::make_unique<ServiceMetrics>(QUELOR_VERSION, context_.server_checksum, std::move(revocation),
                                                  std::move(chain_caches), std::move(refusals));
  try {
    metrics->Serve(address);
  } catch (const std::exception& e) {
    // Metrics are for watching the service; without them it still serves.
    deps_.event_log->ReportError(platform::kServiceName, "QUELOR_METRICS_ADDRESS: '" + address +
                                                             "' cannot be served (" + e.what() +
                                                             "); the service runs without metrics");
    return;
  }
  // Stored only once the address is served. After a failure metrics_ and the observer stay unset,
  // the session handlers skip their counting, and a later start tries again.
  metrics_ = std::move(metrics);
  context_.observer = metrics_.get();
}

void TQuelorService::QuelorServiceStop(bool& stopped) {
  // First, so that the connection threads the deactivation waits for are not
  // held by a revocation responder: their fetches end at once as failures.
  if (network_canceller_) network_canceller_->Cancel();
  server_->Deactivate();
  // Connection threads are not pooled, so there is no idle thread to end.
  stopped = true;
}

void TQuelorService::LogFailure(const char* what, const std::string& text) {
  deps_.event_log->ReportError(platform::kServiceName, std::string("Service failed on ") + what + ": " + text);
}

// Turns a standard exception from the start into a log entry and false, so that RunService needs
// only the result.
bool TQuelorService::Start() {
  bool started = true;
  try {
    QuelorServiceStart(started);
  } catch (const std::exception& e) {
    LogFailure("start", e.what());
    return false;
  }
  return started;
}

bool TQuelorService::Stop() {
  bool stopped = true;
  try {
    QuelorServiceStop(stopped);
  } catch (const std::exception& e) {
    LogFailure("stop", e.what());
    return false;
  }
  return stopped;
}

void TQuelorService::IdTCPServer1Connect(platform::Connection& conn) {
  // A false result from the protocol's connect step means the connection is not to go on, so it is
  // closed here.
  if (!protocol::IdTCPServer1Connect(conn, context_)) conn.Close();
}

void TQuelorService::IdTCPServer1Execute(platform::Connection& conn) {
  if (metrics_) metrics_->SessionStarted();
  protocol::IdTCPServer1Execute(conn, context_);
  if (metrics_) metrics_->SessionEnded();
}

// Handles one request at a time on the calling thread, so a reload is finished before a stop is
// looked at. Returns 0 after a stop that worked and 1 when the start or the stop failed.
int RunService(TQuelorService& service, platform::ServiceControl& control,
               const std::function<ServiceRequest()>& wait_for_request, std::chrono::microseconds watchdog_interval,
               const std::string& reload_status_path) {
  // Pings go out twice in each watchdog interval, so one late ping does not miss it. An interval
  // of 30 s gives a ping period of 15 s and a listener heartbeat of 3750 ms, with 1 ms as the
  // floor for very short intervals. An interval of 0 leaves the watchdog off.
  const std::chrono::microseconds ping_period = watchdog_interval / 2;
  if (ping_period.count() > 0) {
    // The listener wakes by itself several times in each period, so a
    // heartbeat that stands still means a listener that is stuck.
    service.IdTCPServer1().SetHeartbeatInterval(
        std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(ping_period / 4)));
  }
  control.Notify("STATUS=start pending");
  if (!service.Start()) {
    control.Notify("STATUS=stopped");
    return 1;
  }
  // Counts finished reloads, failed ones included, and moves only when there is a status file to
  // write it to.
  uint64_t reloads = 0;
  // Written before READY=1, so that whoever waits for readiness finds this run's file with its
  // count of 0, not one left by an earlier run.
  if (!reload_status_path.empty()) service.WriteReloadStatus(reload_status_path, reloads);
  control.Notify("READY=1\nSTATUS=running");
  std::optional<Watchdog> watchdog;
  // Begun only after a successful start, when the listener whose heartbeat it watches is up.
  if (ping_period.count() > 0) {
    platform::TcpServer& server = service.IdTCPServer1();
    watchdog.emplace(control, ping_period, [&server] { return server.ListenerHeartbeat(); });
  }
  for (;;) {
    if (wait_for_request() == ServiceRequest::kReload) {
      // The time lets a service manager that asks for it tell this reload
      // from an earlier one.
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
      control.Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(now.count()) + "\nSTATUS=reloading");
      // A failed reload keeps the service running on its old trust, ready,
      // with the failure shown as its status until a reload succeeds.
      const bool reloaded = service.Reload();
      // Line breaks separate the fields of a notification, so the reason is put on one line; a
      // break inside it would start a new field.
      control.Notify(reloaded ? std::string("READY=1\nSTATUS=running")
                              : "READY=1\nSTATUS=Reload failed: " + OneLine(service.reload_failure()));
      // After READY=1, so that a --reload that ends on this file ends after
      // the service manager was told.
      if (!reload_status_path.empty()) service.WriteReloadStatus(reload_status_path, ++reloads);
      continue;
    }
    control.Notify("STOPPING=1\nSTATUS=stop pending");
    if (service.Stop()) break;
    // The failure is in the event log. The listener is closed, so a service
    // that went on would serve nothing: it ends as failed instead, and the
    // service manager acts on that as its restart policy says.
    return 1;
  }
  // Ended before the last status and before returning, because it holds references to the control
  // and the server, which belong to the caller.
  watchdog.reset();
  control.Notify("STATUS=stopped");
  return 0;
}

}  // namespace quelor::service
