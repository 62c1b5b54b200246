// The real pcmscan program on this machine, which has no sound cards and no
// fixture layer: an empty inventory, and a report that cannot be written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs pcmscan with the library's own configuration (whatever the test
// environment sets for ALSA_CONFIG_PATH is dropped), stdout going to
// `stdout_path` or, when that is empty, to a file that is read back.
Outcome RunPcmscan(const std::vector<std::string>& args, const std::string& stdout_path) {
  char dir_template[] = "/tmp/pcmscan-binary-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  EXPECT_NE(dir, nullptr);
  const std::string out_path = stdout_path.empty() ? std::string(dir) + "/out" : stdout_path;
  const std::string err_path = std::string(dir) + "/err";

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ALSA_CONFIG_PATH=", 17) != 0) {
      env_text.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : env_text) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{PCMSCAN_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_text) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  Outcome outcome;
  const int spawned =
      posix_spawn(&pid, PCMSCAN_PATH, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  int wait_status = 0;
  if (spawned == 0 && waitpid(pid, &wait_status, 0) == pid && WIFEXITED(wait_status)) {
    outcome.status = WEXITSTATUS(wait_status);
  }
  if (stdout_path.empty()) {
    outcome.out = Slurp(out_path);
    unlink(out_path.c_str());
  }
  outcome.err = Slurp(err_path);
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
