// The real ttsplayer, or another program, as a child of a test: its
// standard streams on pipes, the player's command stream and event lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace player_test {

using Clock = std::chrono::steady_clock;

// How long a test waits for a child's line or end before calling it hung.
constexpr auto kHangGuard = std::chrono::seconds(10);

// Returns the player's event line (without newline) for event, id, frames.
std::string Event(const char* event, uint32_t id, uint64_t frames);

// Returns this process's environment with the sound server reached through
// runtimeDir and home instead (and no PULSE_SERVER).
std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home);

// Returns this process's environment unchanged.
std::vector<std::string> InheritedEnvironment();

// A child process with its standard streams on pipes. The destructor kills
// and reaps a child still running, so a failed assertion leaves nothing.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
  std::string pendingOutput;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

// Starts argv[0] with argv and env. Returns false when it cannot be started.
bool Spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Returns the child's next line on standard output, without the newline;
// nothing at end of file or after within.
std::optional<std::string> NextLine(Child& child, Clock::duration within = kHangGuard);

struct Finished {
  int status = -1;  // exit status, -1 when killed by a signal or the guard
  std::string output;
  std::string errors;
};

// Collects the rest of the child's output and reaps it. A child still
// running after kHangGuard is killed.
Finished Wait(Child& child);

// Closes the child's standard input, then waits for it.
Finished Finish(Child& child);

// Runs argv with env and no input to its end; status -1 when it cannot start.
Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Writes one command to the player: header, then samples as payload.
// Returns false when the player's input is closed.
bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples = {});

// Starts program as the player with env, loads clip under id and plays it.
// Fails the test when the player does not answer as it should.
void StartPlaying(Child& player, const std::string& program, const std::vector<std::string>& env,
                  uint32_t id, const std::vector<int16_t>& clip);

}  // namespace player_test
