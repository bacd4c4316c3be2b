#include "service/quelor_service.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/os/service_control.h"
#include "service/crc32.h"

namespace quelor::service {

platform::OpenSslConfig OpenSslConfigFromProcess(const platform::Settings& settings) {
  platform::OpenSslConfig config;
  config.files = platform::DefaultFileSystem();
  config.revocation_store = settings.revocation_store;
  config.accept_weak_crypto = settings.accept_weak_crypto;
  config.revocation.cache_directory = settings.revocation_cache_dir;
  config.revocation.cache_max_bytes = settings.revocation_cache_bytes;
  platform::TrustedRootLocations roots =
      platform::DefaultTrustedRoots([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      });
  config.trust_file = std::move(roots.file);
  config.trust_dir = std::move(roots.dir);
  return config;
}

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

TQuelorService::TQuelorService(Deps deps) : deps_(std::move(deps)), network_canceller_(deps_.network_canceller) {
  if (deps_.server == nullptr) own_server_ = platform::NewSocketTcpServer();
  server_ = deps_.server != nullptr ? deps_.server : own_server_.get();
  context_.settings = deps_.settings;
  context_.crypto = deps_.crypto;
  context_.network_canceller = network_canceller_.get();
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
    own_server_.reset();
  } else {
    try {
      server_->Deactivate();
    } catch (const std::exception&) {
      // The caller owns that server and its remaining threads.
    }
  }
}

void TQuelorService::QuelorServiceStart(bool& started) {
  const platform::Settings& settings = deps_.settings ? *deps_.settings : platform::ProcessSettings();
  context_.server_checksum = Crc32Text(FileCrc32(deps_.executable, deps_.fs));
  context_.settings = &settings;
  if (!transfer_budget_) {
    transfer_budget_ = std::make_unique<protocol::TransferBudget>(settings.max_total_transfer_bytes);
  }
  context_.transfer_budget = transfer_budget_.get();
  if (context_.crypto == nullptr) {
    if (!network_canceller_) {
      network_canceller_ = std::make_shared<platform::NetworkCanceller>();
      context_.network_canceller = network_canceller_.get();
    }
    platform::OpenSslConfig config = OpenSslConfigFromProcess(settings);
    config.revocation.canceller = network_canceller_;
    platform::EventLog* event_log = deps_.event_log;
    config.revocation.log = [event_log](const std::string& line) {
      event_log->ReportError(platform::kServiceName, line);
    };
    // Like the report directory, the cache directory's last level is made
    // here; one that cannot be made leaves answers in memory only.
    const std::string& cache_dir = config.revocation.cache_directory;
    if (!cache_dir.empty() && config.revocation.cache_max_bytes > 0 && !config.files->EnsureDirectory(cache_dir)) {
      event_log->ReportError(platform::kServiceName, "Cannot create the revocation cache directory " + cache_dir +
                                                         ": revocation answers are kept in memory only");
      config.revocation.cache_directory.clear();
    }
    own_crypto_ = platform::NewOpenSslCryptoApi(std::move(config));
    context_.crypto = own_crypto_.get();
  }
  server_->SetPort(settings.port);
  server_->SetReceivePolling(settings.receive_poll);
  // From the limit as it is now: main raises the soft limit to the hard one
  // before the service starts.
  std::string lowered;
  const uint64_t sessions = MaxSessions(
      settings, deps_.descriptor_limit != 0 ? deps_.descriptor_limit : platform::ProcessDescriptorLimit(), &lowered);
  if (!lowered.empty()) deps_.event_log->ReportError(platform::kServiceName, lowered);
  server_->SetMaxConnections(static_cast<size_t>(std::min<uint64_t>(sessions, SIZE_MAX)));
  server_->Activate();
  started = true;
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
  if (!protocol::IdTCPServer1Connect(conn, context_)) conn.Close();
}

void TQuelorService::IdTCPServer1Execute(platform::Connection& conn) { protocol::IdTCPServer1Execute(conn, context_); }

int RunService(TQuelorService& service, platform::ServiceControl& control,
               const std::function<void()>& wait_for_stop_request) {
  control.Notify("STATUS=start pending");
  if (!service.Start()) {
    control.Notify("STATUS=stopped");
    return 1;
  }
  control.Notify("READY=1\nSTATUS=running");
  for (;;) {
    wait_for_stop_request();
    control.Notify("STOPPING=1\nSTATUS=stop pending");
    if (service.Stop()) break;
    // Back to the state before the request; the listener stays closed.
    control.Notify("STATUS=running");
  }
  control.Notify("STATUS=stopped");
  return 0;
}

}  // namespace quelor::service
