#include "support/ocsp_responder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

extern char** environ;

namespace quelor::testing {

int RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OcspResponder::OcspResponder(Config config)
    : config_(std::move(config)),
      next_update_minutes_(config_.next_update_minutes),
      server_([this](const HttpRequest& req) { return Answer(req); }) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelor-ocsp-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) != nullptr) work_dir_ = buf.data();
}

OcspResponder::~OcspResponder() {
  Stop();
  std::error_code ec;
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_, ec);
}

bool OcspResponder::Start(uint16_t port, std::string* error) {
  if (work_dir_.empty()) {
    *error = "no work directory";
    return false;
  }
  return server_.Start(port, error);
}

void OcspResponder::Stop() { server_.Stop(); }

HttpResponse OcspResponder::Answer(const HttpRequest& req) {
  HttpResponse resp;
  if (req.method != "POST") {
    resp.status = 404;
    return resp;
  }
  // Requests may be answered concurrently: each has files of its own.
  const std::string n = std::to_string(next_request_++);
  const std::string in = work_dir_ + "/req-" + n + ".der", out = work_dir_ + "/resp-" + n + ".der";
  {
    std::ofstream f(in, std::ios::binary);
    f << req.body;
  }
  std::vector<std::string> argv = {"openssl", "ocsp", "-index", config_.index, "-CA", config_.ca_cert,
                                   "-rsigner", config_.signer_cert, "-rkey", config_.signer_key,
                                   "-reqin", in, "-respout", out};
  if (const int minutes = next_update_minutes_.load(); minutes > 0) {
    argv.push_back("-nmin");
    argv.push_back(std::to_string(minutes));
  }
  const int rc = RunQuietly(argv);
  {
    std::ifstream f(out, std::ios::binary);
    if (rc == 0) resp.body.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::error_code ec;
  std::filesystem::remove(in, ec);
  std::filesystem::remove(out, ec);
  if (rc != 0) {
    resp.status = 500;
    return resp;
  }
  resp.content_type = "application/ocsp-response";
  if (resp.body.empty()) resp.status = 500;
  return resp;
}

}  // namespace quelor::testing
