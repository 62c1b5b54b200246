// Runs a program to its end for a test: standard output and error go to
// files, the environment is the test's own with some variables changed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// Returns the file's whole content; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process's environment, where each entry of changes either replaces
// the variable (a value) or removes it (std::nullopt).
inline std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (changes.count(text.substr(0, text.find('='))) == 0) env.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

struct ProgramRun {
  bool exited = false;  // false: killed by a signal, or never started
  int status = -1;
};

// Runs argv (argv[0] is a path) with env, its standard output written to
// outPath and its standard error to errPath, and waits for it.
inline ProgramRun RunProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& outPath,
                             const std::string& errPath) {
  std::vector<std::string> argText = argv;
  std::vector<std::string> envText = env;
  std::vector<char*> args;
  for (std::string& arg : argText) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ProgramRun run;
  int waitStatus = 0;
  if (spawned == 0 && waitpid(pid, &waitStatus, 0) == pid && WIFEXITED(waitStatus)) {
    run.exited = true;
    run.status = WEXITSTATUS(waitStatus);
  }
  return run;
}

}  // namespace test_support
