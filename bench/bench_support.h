// What the benchmarks of the real service share: which service executables
// a run measures (this build's, and a baseline named in the environment) and
// the figures of a process's /proc/<pid>/status.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace quelor::bench {

// The baseline service executable named by QUELOR_BASELINE_SERVICE (an older
// build, say, measured in the same run as this build's); empty when the
// variable is unset or empty.
inline std::string BaselineService() {
  const char* base = std::getenv("QUELOR_BASELINE_SERVICE");
  return base != nullptr ? base : "";
}

// A service executable to measure and the label its figures are printed under.
struct ServiceBinary {
  std::string label, path;
};

// The baseline (BaselineService(), labelled "baseline") when there is one,
// then this build's service labelled this_label.
inline std::vector<ServiceBinary> ServiceBinaries(const std::string& this_label) {
  std::vector<ServiceBinary> binaries;
  if (std::string base = BaselineService(); !base.empty()) binaries.push_back({"baseline", std::move(base)});
  binaries.push_back({this_label, testing::ServiceExecutablePath()});
  return binaries;
}

// The number of a field of /proc/<pid>/status, such as "VmRSS" or "VmHWM"
// (in kB) or "Threads"; -1 when it cannot be read.
inline long ProcStatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace quelor::bench
