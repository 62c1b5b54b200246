// Other programs as children of a test or benchmark: the real ttsplayer,
// pcmscan, pacat, the sound-server script. One runner for all of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support {

using Clock = std::chrono::steady_clock;

// A span of time as the tests print it.
inline double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Priority of the threads the tests run real-time where the system grants
// it: the monitor recorder's, and the main threads of private servers.
constexpr int kRealTimePriority = 10;

// How long a test waits for a child's line or end before calling it hung.
constexpr auto kHangGuard = std::chrono::seconds(10);

// Keeps this process, and every thread and child it starts from now on, to
// one CPU: the last it may use, where the shared servers' fixtures start
// theirs too (tests/support/start-realtime-server.sh). Tests of one server
// and one output call it before anything starts. On a virtual machine, a
// thread woken from another CPU waits until the host runs that CPU again,
// at times for 10 ms, and the player's stream, 20 ms deep, ran dry in
// several clips of twenty; on one CPU the wakes stay inside it. A combined
// sink's server needs more than one CPU as it starts. False when the system
// refuses; the test then runs where the scheduler puts it.
bool KeepToTheSoundCpu();

// Returns this process's environment unchanged.
std::vector<std::string> InheritedEnvironment();

// Returns this process's environment where each entry of changes either
// replaces the variable (a value) or removes it (std::nullopt).
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::optional<std::string>>& changes);

// Which of the child's standard streams are pipes held by the parent; the
// others are the parent's own. Standard output goes to outputFile instead
// when one is named.
struct Pipes {
  bool input = true;
  bool output = true;
  bool errors = true;
  std::string outputFile;
};

// Every stream the parent's own.
Pipes NoPipes();

// A child process. The destructor closes its pipes and kills and reaps a
// child still running, so a failed assertion leaves nothing behind.
struct Child {
  pid_t pid = -1;
  int input = -1;   // -1 when not piped
  int output = -1;  // -1 when not piped
  int errors = -1;  // -1 when not piped
  std::string pendingOutput;  // read from output, not yet returned as lines

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

// Starts argv[0] (a path, or a name searched in PATH) with argv and env.
// Returns false when it cannot be started.
bool Spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env,
           const Pipes& pipes = {});

// Writes all bytes; false when the pipe broke.
bool WriteAll(int fd, const void* data, size_t size);
bool SendBytes(Child& child, const std::string& bytes);

// Returns the child's next line on standard output, without the newline;
// nothing at end of file or after within.
std::optional<std::string> NextLine(Child& child, Clock::duration within = kHangGuard);

struct Finished {
  int status = -1;  // exit status, -1 when killed by a signal or the guard
  std::string output;
  std::string errors;
};

// Collects the rest of the child's piped output and reaps it. A child still
// running after guard is killed.
Finished Wait(Child& child, Clock::duration guard = kHangGuard);

// Closes the child's standard input, then waits for it.
Finished Finish(Child& child, Clock::duration guard = kHangGuard);

// Runs argv with env and no input to its end; status -1 when it cannot
// start, is killed by a signal or runs longer than guard.
Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  Clock::duration guard = kHangGuard, const Pipes& pipes = {});

// Returns the file's whole content; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// Stops the processes for a while and lets them go on, as a busy or paused
// machine holds a sound server up. Returns false when one of them could not
// be stopped (all of them go on all the same).
bool Stall(const std::vector<pid_t>& pids, Clock::duration stall);

// Returns a "Vm..." field of /proc/PID/status (for example "VmHWM", the
// peak resident memory) in bytes; 0 when the process or the field cannot be
// read.
uint64_t StatusBytes(pid_t pid, const char* field);

// The player as a child.

// Writes one command to the player: header, then samples as payload.
// Returns false when the player's input is closed.
bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples = {});

// Starts program as the player with env, loads clip under id and plays it.
// Fails the test when the player does not answer as it should.
void StartPlaying(Child& player, const std::string& program, const std::vector<std::string>& env,
                  uint32_t id, const std::vector<int16_t>& clip);

// Plays clip under id on a player already running: when PLAY was written
// and when "completed" was read. Fails the test when the player does not
// answer as it should, or gives no "completed" within kHangGuard after the
// clip's length.
void PlayClip(Child& player, uint32_t id, const std::vector<int16_t>& clip, Clock::time_point& played,
              Clock::time_point& completed);

// Plays clip count times in a row on a player already running, under ids
// 1 to count, each PLAY a pause after the "completed" before it: when each
// PLAY was written and each "completed" read. afterClip, when given, runs
// with the clip's id right after its "completed", at the start of the
// pause. Fails the test as PlayClip does, with the clips played so far
// kept.
struct Series {
  std::vector<Clock::time_point> played;
  std::vector<Clock::time_point> completed;
};
void PlaySeries(Child& player, const std::vector<int16_t>& clip, int count, Clock::duration pause, Series& series,
                const std::function<void(int)>& afterClip = {});

}  // namespace support
