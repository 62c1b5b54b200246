/*
 * Runs programs as child processes on pipes and talks to the player through them, with helpers for
 * environments, CPU affinity and process state. Spawn fills a Child, NextLine and Wait read from
 * it through ReadSome, and Wait or the destructor reaps it. Output read past the line asked for
 * stays in pendingOutput, which NextLine and Wait both take up first. The playing helpers build on
 * this: each command is followed by the event that must answer it, and a wrong or late answer is a
 * fatal test failure.
 */
#include "process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol.h"
#include "resident.h"

extern char** environ;

namespace support {

using std::chrono::milliseconds;

// Pins the calling thread to the highest-numbered CPU it is allowed on; with CPUs 0 to 3 allowed
// that is 3. Threads and children started afterwards inherit the choice. Returns false, with the
// affinity unchanged, when it cannot be read or set.
bool KeepToTheSoundCpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Leaves out each inherited variable named in changes, then appends those that have a value, so no
// name appears twice through a change. A nullopt therefore removes a variable, while an empty
// string sets it to nothing.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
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

Pipes NoPipes() {
  Pipes pipes;
  pipes.input = pipes.output = pipes.errors = false;
  return pipes;
}

Child::~Child() {
  for (int fd : {input, output, errors}) {
    if (fd >= 0) close(fd);
  }
  // The test matters: kill with pid -1 would signal every process this one may signal. Wait sets
  // pid to -1 once it has reaped the child.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const Pipes& pipes) {
  const bool toFile = !pipes.outputFile.empty();
  const bool wanted[3] = {pipes.input, pipes.output && !toFile, pipes.errors};
  // Streams without a pipe keep -1 at both ends, and the child's fields take that over as "no
  // pipe". O_CLOEXEC keeps the pipes out of other programs started meanwhile; the dup2 in the
  // child clears it on the standard stream.
  int ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  for (int stream = 0; stream < 3; ++stream) {
    if (wanted[stream] && pipe2(ends[stream], O_CLOEXEC) != 0) return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's end of each pipe: the read end for its input.
  const int childEnd[3] = {ends[0][0], ends[1][1], ends[2][1]};
  const int parentEnd[3] = {ends[0][1], ends[1][0], ends[2][0]};
  for (int stream = 0; stream < 3; ++stream) {
    if (wanted[stream]) posix_spawn_file_actions_adddup2(&actions, childEnd[stream], stream);
  }
  if (toFile) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, pipes.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // These pointers borrow from argv and env, which outlive the call; both lists must end in a null
  // pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int spawned = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held the write end of the output or errors pipe, reading it would never
  // reach end of file, even after the child had exited.
  for (int stream = 0; stream < 3; ++stream) {
    if (wanted[stream]) close(childEnd[stream]);
  }
  child.input = parentEnd[0];
  child.output = parentEnd[1];
  child.errors = parentEnd[2];
  if (spawned != 0) child.pid = -1;
  return spawned == 0;
}

// A pipe may take only part of the data per write, so this goes on from where the last one ended,
// and retries when a signal interrupted it.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendBytes(Child& child, const std::string& bytes) {
  return WriteAll(child.input, bytes.data(), bytes.size());
}

namespace {

// Reads what fd has until the deadline; false at end of file or deadline.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
  if (fd < 0) return false;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  // The remaining time is checked first because a negative timeout would make poll wait forever.
  // It is cut to whole milliseconds, so less than one left counts as expired.
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

// One read may bring several lines or part of one. Given "a\nb", this returns "a" and keeps "b"
// until its newline arrives; if none does, "b" stays for Wait to return.
std::optional<std::string> NextLine(Child& child, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const size_t end = child.pendingOutput.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pendingOutput.substr(0, end);
      child.pendingOutput.erase(0, end + 1);
      return line;
    }
    if (!ReadSome(child.output, child.pendingOutput, deadline)) return std::nullopt;
  }
}

Finished Wait(Child& child, Clock::duration guard) {
  Finished finished;
  finished.output = std::move(child.pendingOutput);
  // One deadline covers both streams and the exit, so the guard limits them together, not each in
  // turn.
  const auto deadline = Clock::now() + guard;
  while (ReadSome(child.output, finished.output, deadline)) {
  }
  while (ReadSome(child.errors, finished.errors, deadline)) {
  }
  int status = 0;
  // A child that closed its streams may still be on its way out.
  while (Clock::now() < deadline && waitpid(child.pid, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  const bool inTime = Clock::now() < deadline;
  if (!inTime) {
    kill(child.pid, SIGKILL);
    waitpid(child.pid, &status, 0);
  }
  child.pid = -1;
  // A child ended by a signal has no exit status, so the field keeps its default.
  if (inTime && WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  return finished;
}

Finished Finish(Child& child, Clock::duration guard) {
  if (child.input >= 0) close(child.input);
  // Keeps the destructor from closing the descriptor again, when its number may already belong to
  // another file.
  child.input = -1;
  return Wait(child, guard);
}

Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  Clock::duration guard, const Pipes& pipes) {
  Child child;
  if (!Spawn(child, argv, env, pipes)) return {};
  return Finish(child, guard);
}

// Returns an empty string for a file that cannot be opened, just as for an empty one.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Stall(const std::vector<pid_t>& pids, Clock::duration stall) {
  bool stopped = true;
  // kill stands before && so that every process is signalled even after one has failed. SIGCONT
  // likewise goes to all of them, so none stays stopped.
  for (pid_t pid : pids) stopped = kill(pid, SIGSTOP) == 0 && stopped;
  std::this_thread::sleep_for(stall);
  for (pid_t pid : pids) kill(pid, SIGCONT);
  return stopped;
}

uint64_t StatusBytes(pid_t pid, const char* field) {
  // The colon keeps a field from matching a longer name that starts the same. For "VmRSS: 2048
  // kB", stoull skips the blanks and stops at the unit, giving 2048 * 1024 = 2097152. Without such
  // a process or field the result is 0.
  const std::string key = std::string(field) + ":";
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Reported in kB.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples) {
  return SendBytes(player, CommandBytes(type, id, static_cast<uint32_t>(samples.size() * sizeof(int16_t))) +
                               PcmBytes(samples));
}

// Returns once the play command is written, leaving "completed" for the caller to read. A frame is
// two samples, so the player must report half of clip.size() as loaded.
void StartPlaying(Child& player, const std::string& program, const std::vector<std::string>& env,
                  uint32_t id, const std::vector<int16_t>& clip) {
  ASSERT_TRUE(Spawn(player, {program, "--resident"}, env));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
  ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
  ASSERT_EQ(NextLine(player), EventText("loaded", id, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, id));
}

void PlayClip(Child& player, uint32_t id, const std::vector<int16_t>& clip, Clock::time_point& played,
              Clock::time_point& completed) {
  ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
  ASSERT_EQ(NextLine(player), EventText("loaded", id, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, id));
  played = Clock::now();
  // Multiplying before dividing keeps fractions of a second: half of kFrameRate in frames gives
  // 500000 microseconds, not 0. The clip's length is added to the guard so that a long clip is not
  // taken for a hang.
  const auto length = std::chrono::microseconds(clip.size() / 2 * 1000000 / resident::kFrameRate);
  ASSERT_EQ(NextLine(player, length + kHangGuard), EventText("completed", id));
  completed = Clock::now();
}

// Plays clip count times under ids from 1. The pause runs from the previous completion, so time
// spent in afterClip counts towards it.
void PlaySeries(Child& player, const std::vector<int16_t>& clip, int count, Clock::duration pause, Series& series,
                const std::function<void(int)>& afterClip) {
  for (int id = 1; id <= count; ++id) {
    if (id > 1) std::this_thread::sleep_until(series.completed.back() + pause);
    PlayClip(player, static_cast<uint32_t>(id), clip, series.played.emplace_back(), series.completed.emplace_back());
    if (testing::Test::HasFatalFailure()) {
      // Drops the entries of the failed clip, so that both lists stay equally long and hold only
      // completed ones.
      series.played.pop_back();
      series.completed.pop_back();
      return;
    }
    if (afterClip) afterClip(id);
  }
}

}  // namespace support
