// Runs the current test case again in this test binary under `unshare`, in
// namespaces of its own (mount, network, ...), so that what the case mounts
// or binds there is not seen outside. For Google Test cases only.
//
// Use: a case (or its fixture's SetUp) asks InsideTestNamespace(); outside,
// the case is just `return RunSelfInNamespace(...);`, inside it does its work.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/service_process.h"

namespace quelor::testing {

// Set in the environment of the run inside the namespace.
inline constexpr char kInsideTestNamespace[] = "QUELOR_TEST_INSIDE_NAMESPACE";

// True in the run that RunSelfInNamespace started.
inline bool InsideTestNamespace() { return std::getenv(kInsideTestNamespace) != nullptr; }

// The unshare program, or empty when there is none.
inline std::string UnsharePath() {
  for (const char* p : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Outside the namespace: runs the current case again as
// `unshare <flags> <this binary> --gtest_filter=<case>` with
// kInsideTestNamespace set, bounded by `bound`, and reports how it went
// there: passed, failed (with its output), or skipped when it skipped
// inside. Skips the case when there is no unshare program or when
// `unshare <flags> true` fails ("no <kinds> namespace may be made here",
// e.g. kinds "mount" or "network and mount"). Call it from the test body,
// as the last thing it does.
inline void RunSelfInNamespace(const std::vector<std::string>& flags, const std::string& kinds,
                               std::chrono::milliseconds bound) {
  const std::string unshare = UnsharePath();
  if (unshare.empty()) GTEST_SKIP() << "no unshare program";
  ProcessOptions probe;
  probe.path = unshare;
  probe.args = flags;
  probe.args.push_back("true");
  const ProgramResult probed = RunProgram(probe, std::chrono::milliseconds(10000));
  if (!probed.status.exited || probed.status.code != 0) {
    GTEST_SKIP() << "no " << kinds << " namespace may be made here: " << probed.err;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ProcessOptions inner;
  inner.path = unshare;
  inner.args = flags;
  inner.args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  inner.args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  inner.env = {{kInsideTestNamespace, "1"}};
  const ProgramResult r = RunProgram(inner, bound);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  if (r.out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "skipped inside the namespace:\n" << r.out;
  EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.ToString() << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace quelor::testing
