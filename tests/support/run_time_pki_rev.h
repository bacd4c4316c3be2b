// The revocation and chain test PKI of tests/data/pki-rev made again at run
// time by tests/pki/make_revocation_pki.sh, in a temporary directory of its
// own, with its certificates naming this process's stand-ins of the fixture
// ports (chaintest::StandIn) instead of the fixture ports, and its loopback
// servers (chaintest::Servers over these files) there. It is for tests that
// start the service process, which connects where the certificates say: the
// files have the names, roles and contents of tests/data/pki-rev, but keys,
// certificates and messages of their own.
#pragma once

#include <memory>
#include <string>

#include "support/chain_fixtures.h"

namespace quelor::testing {

class RunTimePkiRev {
 public:
  RunTimePkiRev();
  ~RunTimePkiRev();  // stops the servers, removes the directory
  RunTimePkiRev(const RunTimePkiRev&) = delete;
  RunTimePkiRev& operator=(const RunTimePkiRev&) = delete;

  // Makes the PKI, then starts its servers. False, with *error set, on any
  // failure.
  bool Start(std::string* error);

  const std::string& dir() const { return dir_; }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file's bytes; a Base64 file's (*.b64) without its line end.
  std::string Read(const std::string& name) const;
  // The servers, once Start has made the files.
  chaintest::Servers& servers() { return *servers_; }

 private:
  std::string dir_;
  std::unique_ptr<chaintest::Servers> servers_;
};

}  // namespace quelor::testing
