// The real pcmscan program on this machine, which has no sound cards and no
// fixture layer: an empty inventory, and a report that cannot be written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs pcmscan with the library's own configuration (whatever the test
// environment sets for ALSA_CONFIG_PATH is dropped), stdout going to
// `stdout_path` or, when that is empty, to a file that is read back.
Outcome RunPcmscan(const std::vector<std::string>& args, const std::string& stdout_path) {
  char dir_template[] = "/tmp/pcmscan-binary-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  EXPECT_NE(dir, nullptr);
  const std::string out_path = stdout_path.empty() ? std::string(dir) + "/out" : stdout_path;
  const std::string err_path = std::string(dir) + "/err";

  std::vector<std::string> argv{PCMSCAN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const test_support::ProgramRun run = test_support::RunProgram(
      argv, test_support::EnvironmentWith({{"ALSA_CONFIG_PATH", std::nullopt}}), out_path,
      err_path);
  EXPECT_TRUE(run.exited);
  Outcome outcome;
  outcome.status = run.status;
  if (stdout_path.empty()) {
    outcome.out = test_support::ReadWholeFile(out_path);
    unlink(out_path.c_str());
  }
  outcome.err = test_support::ReadWholeFile(err_path);
  unlink(err_path.c_str());
  rmdir(dir);
  return outcome;
}

TEST(PcmscanBinary, NoCardsGiveEmptyArray) {
  const Outcome outcome = RunPcmscan({}, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "[]\n");
  EXPECT_EQ(outcome.err, "");
}

TEST(PcmscanBinary, ArgumentsAreIgnored) {
  const Outcome outcome = RunPcmscan({"--help", "extra"}, "");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out, "[]\n");
}

TEST(PcmscanBinary, UnwritableReportFailsWithMessage) {
  const Outcome outcome = RunPcmscan({}, "/dev/full");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Inventory report write failed.\n");
}

}  // namespace
