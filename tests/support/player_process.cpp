/*
 * Runs a program as a child process and talks to it over three pipes. Spawn fills a Child with the
 * pid and the parent's pipe ends; Send writes commands to its input, and NextLine and Wait read
 * its output through the shared pendingOutput, so bytes read beyond one line are kept for the next
 * caller. StartPlaying joins these into the opening exchange with the player, and RunToEnd covers
 * programs that need no input. Reads are bounded by a deadline.
 */
#include "player_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "command_bytes.h"
#include "resident.h"

extern char** environ;

namespace player_test {

using std::chrono::milliseconds;

std::string Event(const char* event, uint32_t id, uint64_t frames) {
  // Tests compare whole lines, so key order and the lack of spaces matter: loaded, 7 and 480 give
  // {"event":"loaded","id":7,"frames":480}.
  return std::string("{\"event\":\"") + event + "\",\"id\":" + std::to_string(id) +
         ",\"frames\":" + std::to_string(frames) + "}";
}

std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The old entries are left out, not just followed by new ones, since a program may take the
    // first of two. PULSE_SERVER would override the server found through the runtime directory.
    if (entry.starts_with("XDG_RUNTIME_DIR=") || entry.starts_with("HOME=") ||
        entry.starts_with("PULSE_SERVER=")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  env.push_back("HOME=" + home);
  return env;
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

Child::~Child() {
  for (int fd : {input, output, errors}) {
    if (fd >= 0) close(fd);
  }
  // Wait sets pid to -1 once the child is reaped, so a number the system may have reused is not
  // signalled; kill with -1 would reach every process it may signal.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  int err[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. Holding the write end of its own
  // input, the child would never see end of file there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int spawned = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; while it held out[1] or err[1] open, reading would not
  // come to end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child.input = in[1];
  child.output = out[0];
  child.errors = err[0];
  // A failed spawn leaves the pid unspecified. The pipe ends above are stored even then, so the
  // destructor closes them.
  if (spawned != 0) child.pid = -1;
  return spawned == 0;
}

namespace {

// Reads what fd has until the deadline; false at end of file or deadline.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
  // Rounds down to whole milliseconds, so less than one left counts as the deadline reached.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // A pipe may take only part of the data, so the loop goes on from where the last write ended.
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> NextLine(Child& child, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    // Looks at the kept bytes before reading, so a line that arrived together with an earlier one
    // is returned without waiting. An unfinished line stays in pendingOutput when the read fails.
    const size_t end = child.pendingOutput.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pendingOutput.substr(0, end);
      child.pendingOutput.erase(0, end + 1);
      return line;
    }
    if (!ReadSome(child.output, child.pendingOutput, deadline)) return std::nullopt;
  }
}

Finished Wait(Child& child) {
  Finished finished;
  finished.output = std::move(child.pendingOutput);
  const auto deadline = Clock::now() + kHangGuard;
  while (ReadSome(child.output, finished.output, deadline)) {
  }
  while (ReadSome(child.errors, finished.errors, deadline)) {
  }
  // Without the kill, waitpid would block for as long as a hung child lives.
  if (Clock::now() >= deadline) kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
  if (WIFEXITED(status) && Clock::now() < deadline) finished.status = WEXITSTATUS(status);
  return finished;
}

// Closes the child's standard input, then waits for it.
Finished Finish(Child& child) {
  close(child.input);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // file.
  child.input = -1;
  return Wait(child);
}

Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child;
  if (!Spawn(child, argv, env)) return {};
  return Finish(child);
}

bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples) {
  const std::string header = CommandHeader(type, id, static_cast<uint32_t>(samples.size() * sizeof(int16_t)));
  return WriteAll(player.input, header.data(), header.size()) &&
         WriteAll(player.input, samples.data(), samples.size() * sizeof(int16_t));
}

void StartPlaying(Child& player, const std::string& program, const std::vector<std::string>& env,
                  uint32_t id, const std::vector<int16_t>& clip) {
  ASSERT_TRUE(Spawn(player, {program, "--resident"}, env));
  // These assertions leave only this function, so a caller has to check for a fatal failure itself
  // before going on.
  ASSERT_EQ(NextLine(player), Event("ready", 0, 0));
  ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
  // Waiting for this answer means that the play command follows a finished load. Frames are half
  // the samples, as the clip is stereo.
  ASSERT_EQ(NextLine(player), Event("loaded", id, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, id));
}

}  // namespace player_test
