#include "private_server.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "process.h"

extern char** environ;

namespace support {

std::string NewScratchDir(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home) {
  return EnvironmentWith({{"XDG_RUNTIME_DIR", runtimeDir}, {"HOME", home}, {"PULSE_SERVER", std::nullopt}});
}

// The watchdog is a shell that waits on the pipe: a line on it means what
// it watches was stopped already; end of file without one means this
// process died.
int StartWatchdog(const std::string& script, const std::string& dir) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", "read -r _ || { \"$0\" stop \"$1\"; rm -rf \"$1\"; }",
                        script.c_str(), dir.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[0]);
  if (spawned != 0) {
    close(ends[1]);
    return -1;
  }
  // Not waited for: it ends on its own once told, and init reaps it.
  return ends[1];
}

void StopWatched(const std::string& script, const std::string& dir, int watchdog) {
  RunToEnd({script, "stop", dir}, InheritedEnvironment());
  std::filesystem::remove_all(dir);
  if (watchdog >= 0) {
    WriteAll(watchdog, "stopped\n", 8);
    close(watchdog);
  }
}

namespace {

// The processes of the server started in serverDir.
std::vector<pid_t> PidsIn(const std::string& serverDir) {
  std::vector<pid_t> pids;
  std::ifstream list(serverDir + "/pids");
  for (pid_t pid; list >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

PrivateServer::PrivateServer(std::string serverScript, const std::string& scratchParent)
    : script(std::move(serverScript)), dir(NewScratchDir(scratchParent)) {}

PrivateServer::~PrivateServer() {
  if (!dir.empty()) StopWatched(script, dir, watchdog);
}

bool PrivateServer::Start(const std::vector<std::string>& options) {
  if (dir.empty()) return false;
  if (watchdog < 0) watchdog = StartWatchdog(script, dir);
  std::vector<std::string> argv{script, "start", dir};
  argv.insert(argv.end(), options.begin(), options.end());
  // A server taking its time to start is no hang: the script has limits of
  // its own for each step.
  const Finished finished = RunToEnd(argv, InheritedEnvironment(), std::chrono::seconds(60));
  if (finished.status != 0) {
    std::printf("server did not start: %s", finished.errors.c_str());
    return false;
  }
  // A station's rooms stand for machines of their own, whose servers no
  // other room or station holds up: theirs too.
  const sched_param priority{kRealTimePriority};
  for (pid_t pid : Pids()) sched_setscheduler(pid, SCHED_RR, &priority);
  std::ifstream rooms(dir + "/rooms");
  for (std::string room; std::getline(rooms, room);) {
    for (pid_t pid : PidsIn(room)) sched_setscheduler(pid, SCHED_RR, &priority);
  }
  return true;
}

std::vector<std::string> PrivateServer::Environment() const {
  return EnvironmentWith({{"XDG_RUNTIME_DIR", RuntimeDir()},
                          {"HOME", dir + "/home"},
                          {"PULSE_SERVER", std::nullopt},
                          {"PULSE_COOKIE", CookieFile()}});
}

// The folder itself, not the link: a socket's path has room for 108 bytes.
std::string PrivateServer::RuntimeDir() const {
  std::error_code error;
  const auto folder = std::filesystem::canonical(dir + "/run", error);
  return error ? dir + "/run" : folder.string();
}

std::string PrivateServer::CookieFile() const { return dir + "/home/.config/pulse/cookie"; }

std::string PrivateServer::Address() const { return "unix:" + RuntimeDir() + "/pulse/native"; }

std::string PrivateServer::TcpAddress(const std::string& host) const {
  unsigned port = 0;
  std::ifstream(dir + "/tcp-port") >> port;
  return port == 0 ? "" : "tcp:" + host + ":" + std::to_string(port);
}

std::vector<pid_t> PrivateServer::Pids() const { return PidsIn(dir); }

int PrivateServer::Signal(int signal) const {
  int taken = 0;
  for (pid_t pid : Pids()) taken += kill(pid, signal) == 0;
  return taken;
}

bool PrivateServer::Stall(Clock::duration stall) const {
  const std::vector<pid_t> pids = Pids();
  return !pids.empty() && support::Stall(pids, stall);
}

Finished PrivateServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv, Environment());
}

}  // namespace support
