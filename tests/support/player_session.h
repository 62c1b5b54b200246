// What the tests of the real player against real sound servers share: the
// player as a child process on pipes, its commands and events, a recording
// of a sink's monitor, and the comparison of a recording with what the sink
// should have played.
#pragma once

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pulse_output.h"

namespace player_session {

using Clock = std::chrono::steady_clock;

// How long a test waits for a line, an exit or a recording before it gives up.
constexpr auto kHangGuard = std::chrono::seconds(10);

// Returns the event line the player writes, without its newline.
std::string Event(const char* event, uint32_t id, uint64_t frames);

// Returns this process's environment.
std::vector<std::string> InheritedEnvironment();

// Returns this process's environment with the sound server reached through
// runtimeDir and home instead, and no PULSE_SERVER.
std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home);

// Returns a new directory under parent; empty when it cannot be made.
std::string NewScratchDir(const std::string& parent);

// A private sound server that the sound-server script starts in a directory
// of its own under scratchParent; stopped and removed when it goes out of
// scope.
struct PrivateServer {
  std::string script;
  std::string dir;

  PrivateServer(std::string serverScript, const std::string& scratchParent);
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer();

  // Starts the server with the script's options. Returns false when it does
  // not start.
  bool Start(const std::vector<std::string>& options = {}) const;
  // Returns this process's environment with the server in place of its own.
  std::vector<std::string> Environment() const;
  // Returns where this process reaches the server, whatever its environment.
  std::string Address() const;
  // Sends signal to every process of the server.
  void Signal(int signal) const;
};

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

// Runs argv with env and its input closed; returns how it ended.
Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Writes one command, with samples as its payload. Returns false when the
// player's input is closed.
bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples = {});

// Starts program as the player with env, loads clip under id and plays it.
// Fails the test when the player does not answer as it should.
void StartPlaying(Child& player, const std::string& program, const std::vector<std::string>& env,
                  uint32_t id, const std::vector<int16_t>& clip);

// Records a sink's monitor on a thread until stopped.
struct Recorder {
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Guarded by mutex: what the monitor has given so far, one chunk of
  // resident::kChunkFrames frames per read.
  std::vector<int16_t> samples;
  // Guarded by mutex: per read, when it returned and the recording stream's
  // latency then, in microseconds.
  std::vector<Clock::time_point> readAt;
  std::vector<uint64_t> latencyUsec;
  std::thread thread;

  ~Recorder();
};

// Connects to server (nullptr: the default server of this process) and
// starts recording the monitor of the announcement sink. Returns false when
// the recording stream cannot be created or delivers nothing.
bool StartRecording(Recorder& recorder, const char* server = nullptr);

// Lets the monitor catch up with what the sink played, which on a busy
// machine can take a while after "completed", then stops. Returns what was
// recorded; the read times stay in the recorder.
std::vector<int16_t> StopRecording(Recorder& recorder);

// Returns when recorded frame reached the monitor: the time its read
// returned, less the recording stream's latency then and the frames read
// after it in the same chunk. Requires a stopped recorder.
Clock::time_point ArrivalOf(const Recorder& recorder, size_t frame);

// A ramp on the left, a steeper falling one on the right: not silence, and
// the first frame is not zero so the clip can be found in a recording.
std::vector<int16_t> RampClip(size_t frames);

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame);

// Returns the first frame with sound; the frame count when there is none.
size_t FirstSoundFrame(const std::vector<int16_t>& recording);

// Where a recording departs from the expected frames: the recording is
// anchored at frame start, which must be expected frame 0. Returns the
// expected frame count when it never departs.
size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start);

// What the monitor heard, compared with what the sink should have played.
enum class Heard {
  kExactly,
  // Sound was expected where the recording is silent. The player's queue is
  // only 20 ms long, so a starved machine lets the sink run dry and skip
  // audio; the test plays again rather than calling that a fault.
  kDropout,
  kWrongly,
};

// Returns whether the recording holds the expected frames, sample for
// sample and in order, then only silence.
Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording);

// Runs attempt (which records one playback and judges it) until a playback
// is heard without a dropout, at most rounds times.
template <typename Attempt>
void ExpectHeardExactly(Attempt attempt, int rounds = 5) {
  Heard heard = Heard::kDropout;
  for (int round = 1; round <= rounds && heard == Heard::kDropout; ++round) {
    attempt(heard);
    if (testing::Test::HasFatalFailure()) return;
    if (heard == Heard::kDropout) std::printf("round %d of %d had a dropout\n", round, rounds);
  }
  EXPECT_EQ(heard, Heard::kExactly);
}

}  // namespace player_session
