#include "private_server.h"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "player_process.h"

namespace player_test {

std::string NewScratchDir(const std::string& parent) {
  std::string pattern = parent + "/server-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

PrivateServer::PrivateServer(std::string serverScript, const std::string& scratchParent)
    : script(std::move(serverScript)), dir(NewScratchDir(scratchParent)) {}

PrivateServer::~PrivateServer() {
  if (dir.empty()) return;
  RunToEnd({script, "stop", dir}, InheritedEnvironment());
  std::filesystem::remove_all(dir);
}

bool PrivateServer::Start(const std::vector<std::string>& options) const {
  if (dir.empty()) return false;
  std::vector<std::string> argv{script, "start", dir};
  argv.insert(argv.end(), options.begin(), options.end());
  const Finished finished = RunToEnd(argv, InheritedEnvironment());
  if (finished.status != 0) std::printf("server did not start: %s", finished.errors.c_str());
  return finished.status == 0;
}

std::vector<std::string> PrivateServer::Environment() const {
  return ServerEnvironment(dir + "/run", dir + "/home");
}

std::string PrivateServer::Address() const { return "unix:" + dir + "/run/pulse/native"; }

void PrivateServer::Signal(int signal) const {
  std::ifstream pids(dir + "/pids");
  for (pid_t pid; pids >> pid;) kill(pid, signal);
}

int PrivateServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, Environment()).status;
}

}  // namespace player_test
