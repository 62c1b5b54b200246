// The real pcmscan program on this machine, which has no sound cards and no
// fixture layer: an empty inventory, and a report that cannot be written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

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
  std::vector<std::string> argv{PCMSCAN_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  support::Pipes pipes;
  pipes.outputFile = stdout_path;
  const support::Finished run = support::RunToEnd(
      argv, support::EnvironmentWith({{"ALSA_CONFIG_PATH", std::nullopt}}), support::kHangGuard, pipes);
  EXPECT_GE(run.status, 0) << "pcmscan did not exit";
  Outcome outcome;
  outcome.status = run.status;
  outcome.out = run.output;
  outcome.err = run.errors;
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
