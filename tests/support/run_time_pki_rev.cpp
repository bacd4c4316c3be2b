/*
 * Runs a shell script that writes a set of certificates into a fresh temporary directory, then
 * starts servers over those files. The constructor only makes the directory, and Start does the
 * rest and reports errors, including a directory that could not be made. The destructor undoes
 * both in reverse order.
 */
#include "support/run_time_pki_rev.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "support/file_bytes.h"
#include "support/service_process.h"

namespace quelor::testing {

RunTimePkiRev::RunTimePkiRev() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quelor-pki-rev-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl. On failure dir_ stays empty, which Start
  // reports and the destructor takes as nothing to remove.
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
}

RunTimePkiRev::~RunTimePkiRev() {
  // The servers go before the directory whose files they were given.
  servers_.reset();
  // The overload with an error code does not throw on a failed removal, which matters in a
  // destructor.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool RunTimePkiRev::Start(std::string* error) {
  if (dir_.empty()) {
    *error = "cannot make a temporary directory";
    return false;
  }
  ProcessOptions make;
  make.path = "/bin/sh";
  make.args = {std::string(QUELOR_SOURCE_DIR) + "/tests/pki/make_revocation_pki.sh", dir_,
               std::to_string(chaintest::StandIn(chaintest::kOcspPort)),
               std::to_string(chaintest::StandIn(chaintest::kCrlPort)),
               std::to_string(chaintest::StandIn(chaintest::kDownPort))};
  const ProgramResult made = RunProgram(make, std::chrono::milliseconds(120000));
  // The time-out is tested first because a script killed for it also has a status, and that would
  // only name the signal.
  if (made.timed_out || !made.status.exited || made.status.code != 0) {
    *error = "make_revocation_pki.sh: " + (made.timed_out ? std::string("timed out") : made.status.ToString()) +
             "\n" + made.err;
    return false;
  }
  servers_ = std::make_unique<chaintest::Servers>(dir_);
  return servers_->Start(error);
}

std::string RunTimePkiRev::Read(const std::string& name) const {
  std::string bytes = ReadFileBytes(Path(name));
  return name.ends_with(".b64") ? TrimLineEnds(bytes) : bytes;
}

}  // namespace quelor::testing
