// The real ttsplayer against real sound servers, PulseAudio or PipeWire's
// PulseAudio server. The tests in SharedServer use the server that CTest
// starts for them (its environment arrives in XDG_RUNTIME_DIR and HOME) and
// record the announcement sink's monitor to see exactly what the player
// played. OwnServer tests start a server of their own, of the kind
// TALVENOR_SOUND_SERVER names; WithoutServer tests point the player at an
// empty runtime directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pulse_output.h"
#include "resident.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kHangGuard = std::chrono::seconds(10);

std::string Event(const char* event, uint32_t id, uint64_t frames) {
  return std::string("{\"event\":\"") + event + "\",\"id\":" + std::to_string(id) +
         ",\"frames\":" + std::to_string(frames) + "}";
}

// The test's environment with the sound server reached through runtimeDir
// and home instead.
std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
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
  ~Child() {
    for (int fd : {input, output, errors}) {
      if (fd >= 0) close(fd);
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts argv[0] with argv and env. Returns false when it cannot be started.
bool Spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  int err[2];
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
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child.input = in[1];
  child.output = out[0];
  child.errors = err[0];
  if (spawned != 0) child.pid = -1;
  return spawned == 0;
}

// Reads what fd has until the deadline; false at end of file or deadline.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

// The child's next line on standard output, without the newline; nothing at
// end of file or after kHangGuard.
std::optional<std::string> NextLine(Child& child) {
  const auto deadline = Clock::now() + kHangGuard;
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

struct Finished {
  int status = -1;  // exit status, -1 when killed by a signal or the guard
  std::string output;
  std::string errors;
};

// Collects the rest of the child's output and reaps it. A child still
// running after kHangGuard is killed.
Finished Wait(Child& child) {
  Finished finished;
  finished.output = std::move(child.pendingOutput);
  const auto deadline = Clock::now() + kHangGuard;
  while (ReadSome(child.output, finished.output, deadline)) {
  }
  while (ReadSome(child.errors, finished.errors, deadline)) {
  }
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
  child.input = -1;
  return Wait(child);
}

Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child;
  if (!Spawn(child, argv, env)) return {};
  return Finish(child);
}

void PutLittleEndian32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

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

bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples = {}) {
  unsigned char header[resident::kHeaderBytes];
  std::memcpy(header, "TALA", 4);
  PutLittleEndian32(header + 4, type);
  PutLittleEndian32(header + 8, id);
  PutLittleEndian32(header + 12, static_cast<uint32_t>(samples.size() * sizeof(int16_t)));
  return WriteAll(player.input, header, sizeof header) &&
         WriteAll(player.input, samples.data(), samples.size() * sizeof(int16_t));
}

// Records the announcement sink's monitor on a thread until stopped.
struct Recorder {
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Guarded by mutex: what the monitor has given so far.
  std::vector<int16_t> samples;
  std::thread thread;

  ~Recorder() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// Connects to the default server of this process and starts recording.
// Returns false when the recording stream cannot be created or delivers
// nothing.
bool StartRecording(Recorder& recorder) {
  const pa_sample_spec format = ClipSampleFormat();
  // Small fragments, so that stopping soon after "completed" loses nothing
  // still queued at the server.
  pa_buffer_attr attr{};
  attr.maxlength = UINT32_MAX;
  attr.fragsize = resident::kChunkBytes;
  int error = 0;
  recorder.stream.reset(pa_simple_new(nullptr, "player tests", PA_STREAM_RECORD,
                                      "talvenor_announcement.monitor", "monitor", &format, nullptr,
                                      &attr, &error));
  if (!recorder.stream) return false;
  recorder.thread = std::thread([&recorder] {
    int16_t chunk[resident::kChunkSamples];
    int readError = 0;
    while (!recorder.stop &&
           pa_simple_read(recorder.stream.get(), chunk, sizeof chunk, &readError) >= 0) {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.samples.insert(recorder.samples.end(), std::begin(chunk), std::end(chunk));
    }
  });
  // PipeWire links a new stream a moment after it appears; until then the
  // recording has not begun and would miss what the sink plays.
  const auto deadline = Clock::now() + kHangGuard;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      if (!recorder.samples.empty()) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// True once the recording has sound followed by at least 200 ms of silence:
// the monitor has caught up with the end of what the sink played.
bool HeardToTheEnd(Recorder& recorder) {
  constexpr size_t kTail = resident::kFrameRate / 5 * resident::kChannels;
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const auto& samples = recorder.samples;
  if (samples.size() <= kTail) return false;
  const auto tail = samples.end() - static_cast<ptrdiff_t>(kTail);
  return std::any_of(samples.begin(), tail, [](int16_t v) { return v != 0; }) &&
         std::all_of(tail, samples.end(), [](int16_t v) { return v == 0; });
}

// Lets the monitor catch up with what the sink played, which on a busy
// machine can take a while after "completed", then stops.
std::vector<int16_t> StopRecording(Recorder& recorder) {
  const auto deadline = Clock::now() + kHangGuard;
  do {
    std::this_thread::sleep_for(milliseconds(50));
  } while (!HeardToTheEnd(recorder) && Clock::now() < deadline);
  recorder.stop = true;
  recorder.thread.join();
  return std::move(recorder.samples);
}

// A ramp on the left, a steeper falling one on the right: not silence, and
// the first frame is not zero so the clip can be found in a recording.
std::vector<int16_t> RampClip(size_t frames) {
  std::vector<int16_t> clip;
  for (size_t f = 0; f < frames; ++f) {
    clip.push_back(static_cast<int16_t>(f * 7 + 1));
    clip.push_back(static_cast<int16_t>(-static_cast<int64_t>(f) * 13 - 5));
  }
  return clip;
}

// Every sample a non-zero multiple of 239, where the fade's double arithmetic
// and integer arithmetic disagree.
std::vector<int16_t> MultiplesOf239Clip(size_t frames) {
  std::vector<int16_t> clip;
  for (size_t f = 0; f < frames; ++f) {
    clip.push_back(static_cast<int16_t>(239 * static_cast<int>(f % 137 + 1)));
    clip.push_back(static_cast<int16_t>(-239 * static_cast<int>(f / 137 % 137 + 1)));
  }
  return clip;
}

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame) {
  return samples[frame * 2] == 0 && samples[frame * 2 + 1] == 0;
}

bool SameFrame(const std::vector<int16_t>& a, size_t frameA, const std::vector<int16_t>& b,
               size_t frameB) {
  return a[frameA * 2] == b[frameB * 2] && a[frameA * 2 + 1] == b[frameB * 2 + 1];
}

// What the monitor heard, compared with what the sink should have played.
enum class Heard {
  kExactly,
  // Sound was expected where the recording is silent. The player's queue is
  // only 20 ms long, so a starved machine lets the sink run dry and skip
  // audio; the test plays again rather than calling that a fault.
  kDropout,
  kWrongly,
};

// Where a recording departs from the expected frames: the recording is
// anchored at its first frame with sound, which must be expected frame 0.
// Returns the expected frame count when it never departs.
size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start) {
  size_t frame = 0;
  while (frame * 2 < expected.size() && (start + frame) * 2 < recording.size() &&
         SameFrame(recording, start + frame, expected, frame)) {
    ++frame;
  }
  return frame;
}

size_t FirstSoundFrame(const std::vector<int16_t>& recording) {
  size_t frame = 0;
  while (frame * 2 < recording.size() && SilentFrame(recording, frame)) ++frame;
  return frame;
}

// The expected frames, sample for sample and in order, then only silence.
Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording) {
  const size_t start = FirstSoundFrame(recording);
  const size_t frames = expected.size() / 2;
  if ((start + frames) * 2 > recording.size()) {
    std::printf("the recording holds fewer frames than expected\n");
    return Heard::kWrongly;
  }
  if (!SameFrame(recording, start, expected, 0)) {
    // A later frame heard first: the beginning was skipped.
    for (size_t frame = 1; frame < frames; ++frame) {
      if (SameFrame(recording, start, expected, frame)) return Heard::kDropout;
    }
    std::printf("the first sound heard is no expected frame\n");
    return Heard::kWrongly;
  }
  const size_t departure = Departure(expected, recording, start);
  if (departure < frames) {
    const bool dropout = SilentFrame(recording, start + departure);
    std::printf("recording departs at expected frame %zu%s\n", departure,
                dropout ? ", silent: the sink ran dry" : "");
    return dropout ? Heard::kDropout : Heard::kWrongly;
  }
  for (size_t frame = start + frames; frame * 2 < recording.size(); ++frame) {
    if (!SilentFrame(recording, frame)) {
      std::printf("sound at recorded frame %zu, after the expected frames\n", frame);
      return Heard::kWrongly;
    }
  }
  return Heard::kExactly;
}

// Runs attempt (which records one playback and judges it) until a playback
// is heard without a dropout, at most kRounds times.
template <typename Attempt>
void ExpectHeardExactly(Attempt attempt) {
  constexpr int kRounds = 5;
  Heard heard = Heard::kDropout;
  for (int round = 1; round <= kRounds && heard == Heard::kDropout; ++round) {
    attempt(heard);
    if (testing::Test::HasFatalFailure()) return;
    if (heard == Heard::kDropout) std::printf("round %d of %d had a dropout\n", round, kRounds);
  }
  EXPECT_EQ(heard, Heard::kExactly);
}

std::string ScratchDir() {
  std::string pattern = std::string(SCRATCH_DIR) + "/pulse-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A server of the test's own, stopped and removed when it goes out of scope.
struct PrivateServer {
  std::string dir = ScratchDir();

  ~PrivateServer() {
    RunToEnd({SOUND_SERVER_SCRIPT, "stop", dir}, InheritedEnvironment());
    std::filesystem::remove_all(dir);
  }
  std::vector<std::string> Environment() const {
    return ServerEnvironment(dir + "/run", dir + "/home");
  }
};

bool StartServer(const PrivateServer& server, bool withSink) {
  std::vector<std::string> argv{SOUND_SERVER_SCRIPT, "start", server.dir};
  if (!withSink) argv.emplace_back("--without-sink");
  return RunToEnd(argv, InheritedEnvironment()).status == 0;
}

// The player started against env and playing clip under id.
void StartPlaying(Child& player, const std::vector<std::string>& env, uint32_t id,
                  const std::vector<int16_t>& clip) {
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, env));
  ASSERT_EQ(NextLine(player), Event("ready", 0, 0));
  ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
  ASSERT_EQ(NextLine(player), Event("loaded", id, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, id));
}

TEST(SharedServer, ClipArrivesBitExactThenCompleted) {
  const auto clip = RampClip(24123);  // about half a second, ending inside a chunk
  ExpectHeardExactly([&clip](Heard& heard) {
    Recorder recorder;
    ASSERT_TRUE(StartRecording(recorder));
    Child player;
    StartPlaying(player, InheritedEnvironment(), 5, clip);
    if (HasFatalFailure()) return;
    const auto played = Clock::now();
    ASSERT_EQ(NextLine(player), Event("completed", 5, 0));
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - played);
    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.output, "");
    EXPECT_EQ(finished.errors, "");
    heard = Compare(clip, StopRecording(recorder));
    std::printf("PLAY to \"completed\": %lld ms for a %.1f ms clip\n",
                static_cast<long long>(elapsed.count()), clip.size() / 2 / 48.0);
  });
}

// The clip as the sink should play it when the fade starts at clip frame
// fadeStart: unchanged before, 240 faded frames, then nothing.
std::vector<int16_t> FadedClip(const std::vector<int16_t>& clip, size_t fadeStart) {
  std::vector<int16_t> played(clip.begin(), clip.begin() + static_cast<ptrdiff_t>(fadeStart * 2));
  for (size_t j = 0; j < resident::kFadeFrames; ++j) {
    const double factor = (239 - static_cast<double>(j)) / 239.0;
    for (size_t c = 0; c < 2; ++c) {
      played.push_back(static_cast<int16_t>(std::trunc(clip[(fadeStart + j) * 2 + c] * factor)));
    }
  }
  return played;
}

TEST(SharedServer, StopFadesAtChunkBoundaryThenSilence) {
  const auto clip = MultiplesOf239Clip(3 * 48000);
  ExpectHeardExactly([&clip](Heard& heard) {
    Recorder recorder;
    ASSERT_TRUE(StartRecording(recorder));
    Child player;
    StartPlaying(player, InheritedEnvironment(), 9, clip);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(Send(player, resident::kStop, 9));
    ASSERT_EQ(NextLine(player), Event("completed", 9, 0));
    EXPECT_EQ(Finish(player).status, 0);
    const auto recording = StopRecording(recorder);

    // The clip plays unchanged up to the frame where the fade starts; that
    // frame keeps its full level, so the first difference is one frame later
    // and, unlike a dropout, not silent.
    const size_t start = FirstSoundFrame(recording);
    const size_t departure = Departure(clip, recording, start);
    ASSERT_LT(departure, clip.size() / 2 - resident::kFadeFrames) << "the STOP came too late";
    if (departure == 0 || (start + departure) * 2 >= recording.size()) {
      heard = Compare(clip, recording);
      return;
    }
    // The clip has no silent frame and the fade's second frame is not silent
    // either: silence here means the sink ran dry before the fade.
    if (SilentFrame(recording, start + departure)) {
      std::printf("recording silent at clip frame %zu, before the fade\n", departure);
      heard = Heard::kDropout;
      return;
    }
    const size_t fadeStart = departure - 1;
    EXPECT_EQ(fadeStart % resident::kChunkFrames, 0u) << "fade starts at clip frame " << fadeStart;
    const auto faded = FadedClip(clip, fadeStart);
    heard = Compare(faded, recording);

    // The clip is one where integer arithmetic would have given other samples.
    std::vector<int16_t> integerFade;
    for (size_t j = 0; j < resident::kFadeFrames * 2; ++j) {
      integerFade.push_back(static_cast<int16_t>(clip[fadeStart * 2 + j] / 239 *
                                                 static_cast<int>(239 - j / 2)));
    }
    EXPECT_FALSE(std::equal(integerFade.begin(), integerFade.end(),
                            faded.begin() + static_cast<ptrdiff_t>(fadeStart * 2)));
  });
}

TEST(SharedServer, EndOfInputGivesReadyOnly) {
  const Finished finished = RunToEnd({TTSPLAYER, "--resident"}, InheritedEnvironment());
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.output, Event("ready", 0, 0) + "\n");
  EXPECT_EQ(finished.errors, "");
}

TEST(SharedServer, ReferenceClientPlaysAClip) {
  const auto clip = RampClip(12000);
  const std::string dir = ScratchDir();
  ASSERT_FALSE(dir.empty());
  const std::string clipPath = dir + "/clip.raw";
  std::ofstream(clipPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(clip.data()),
             static_cast<std::streamsize>(clip.size() * sizeof(int16_t)));
  ExpectHeardExactly([&](Heard& heard) {
    Recorder recorder;
    ASSERT_TRUE(StartRecording(recorder));
    const Finished finished =
        RunToEnd({REFERENCE_CLIENT, clipPath, TTSPLAYER}, InheritedEnvironment());
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.output, Event("ready", 0, 0) + "\n" + Event("loaded", 1, 12000) + "\n" +
                                   Event("completed", 1, 0) + "\n");
    EXPECT_EQ(finished.errors, "");
    heard = Compare(clip, StopRecording(recorder));
  });
  std::filesystem::remove_all(dir);
}

// Resident memory of a process in KiB; -1 when it cannot be read.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A player that once played a large clip idles at the size it had before
// it, not holding the clip until the next LOAD.
TEST(SharedServer, ClipMemoryGoesBackAfterCompleted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer keeps freed memory for its own bookkeeping";
#endif
  constexpr long kClipKib = 16 * 1024;
  // Under AddressSanitizer freed clips would stay resident in its quarantine.
  std::vector<std::string> env = InheritedEnvironment();
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0");
  Child player;
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, env));
  ASSERT_EQ(NextLine(player), Event("ready", 0, 0));
  const long idleKib = ResidentKib(player.pid);

  const auto clip = RampClip(kClipKib * 1024 / 4);
  for (uint32_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
    ASSERT_EQ(NextLine(player), Event("loaded", id, clip.size() / 2));
    EXPECT_GE(ResidentKib(player.pid), idleKib + kClipKib);
    ASSERT_TRUE(Send(player, resident::kPlay, id));
    ASSERT_TRUE(Send(player, resident::kStop, id));
    ASSERT_EQ(NextLine(player), Event("completed", id, 0));
    EXPECT_LT(ResidentKib(player.pid), idleKib + kClipKib / 8) << "after clip " << id;
  }
  EXPECT_EQ(Finish(player).status, 0);
}

// Scheduling policy of each thread of a process, by role: "loop" (the
// process's first thread), "library" (the sound library names its thread
// "threaded-ml") or "other".
std::vector<std::pair<std::string, int>> ThreadPolicies(pid_t pid) {
  std::vector<std::pair<std::string, int>> policies;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const std::string role = tid == pid ? "loop" : name == "threaded-ml" ? "library" : "other";
    policies.emplace_back(role, sched_getscheduler(tid));
  }
  return policies;
}

// The roles of the threads running real-time, sorted.
std::vector<std::string> RealTimeRoles(pid_t pid) {
  std::vector<std::string> roles;
  for (const auto& [role, policy] : ThreadPolicies(pid)) {
    if (policy == SCHED_RR) roles.push_back(role);
  }
  std::sort(roles.begin(), roles.end());
  return roles;
}

// With the privilege the loop and the sound library's thread run real-time
// while a clip plays, and at normal priority while the player idles, before
// and after; the reader (and any other thread) never does. Without the
// privilege the player plays at normal priority.
TEST(SharedServer, LoopAndLibraryRunRealTimeWhilePlayingWhereGranted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be granted real-time scheduling";
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> whilePlaying;
  };
  const Case cases[] = {
      {{TTSPLAYER, "--resident"}, {"library", "loop"}},
      {{"/usr/bin/setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice", TTSPLAYER,
        "--resident"},
       {}},
  };
  const std::vector<std::string> none;
  const auto clip = RampClip(resident::kFrameRate);  // one second
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[0]);
    Child player;
    ASSERT_TRUE(Spawn(player, c.argv, InheritedEnvironment()));
    ASSERT_EQ(NextLine(player), Event("ready", 0, 0));
    ASSERT_TRUE(Send(player, resident::kLoad, 1, clip));
    ASSERT_EQ(NextLine(player), Event("loaded", 1, clip.size() / 2));
    EXPECT_EQ(RealTimeRoles(player.pid), none) << "idle";

    ASSERT_TRUE(Send(player, resident::kPlay, 1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(RealTimeRoles(player.pid), c.whilePlaying) << "playing";
    ASSERT_EQ(NextLine(player), Event("completed", 1, 0));
    // Back to normal priority right after the event.
    const auto deadline = Clock::now() + kHangGuard;
    while (!RealTimeRoles(player.pid).empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(RealTimeRoles(player.pid), none) << "after completed";

    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.errors, "");
  }
}

// Not a check of the player: reports the latency this server gives the
// player's stream while it is fed chunk by chunk, and the drain it implies.
TEST(SharedServer, ReportsTheDrainTheServerLatencyGives) {
  PulseOutput output;
  ASSERT_TRUE(output.Open());
  const int16_t silence[resident::kChunkSamples] = {};
  int error = 0;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(output.Write(silence, sizeof silence, &error));
  const uint64_t latency = output.Latency(&error);
  ASSERT_EQ(error, 0);
  std::printf("stream latency %llu us: drain of %llu chunks (%llu ms)\n",
              static_cast<unsigned long long>(latency),
              static_cast<unsigned long long>(resident::DrainChunks(latency)),
              static_cast<unsigned long long>(resident::DrainChunks(latency) * 10));
}

std::vector<std::string> NoServerEnvironment(const std::string& emptyDir) {
  return ServerEnvironment(emptyDir, emptyDir);
}

TEST(WithoutServer, ProtocolIdentifier) {
  const std::string dir = ScratchDir();
  const Finished finished = RunToEnd({TTSPLAYER, "--resident-protocol"}, NoServerEnvironment(dir));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.output, "talvenor-resident-pcm-v1\n");
  EXPECT_EQ(finished.errors, "");
}

TEST(WithoutServer, WrongArgumentsGiveStatus2AndNoOutput) {
  const std::string dir = ScratchDir();
  const std::vector<std::vector<std::string>> cases = {
      {TTSPLAYER},
      {TTSPLAYER, "--resident", "--resident"},
      {TTSPLAYER, "--resident-protocol", "--resident"},
      {TTSPLAYER, "--help"},
      {TTSPLAYER, "resident"},
      {TTSPLAYER, ""},
  };
  for (const auto& argv : cases) {
    const Finished finished = RunToEnd(argv, NoServerEnvironment(dir));
    EXPECT_EQ(finished.status, 2) << argv.size() - 1 << " arguments";
    EXPECT_EQ(finished.output, "");
    EXPECT_EQ(finished.errors, "");
  }
  std::filesystem::remove_all(dir);
}

void ExpectOpenFailure(const std::vector<std::string>& env, int code) {
  const Finished finished = RunToEnd({TTSPLAYER, "--resident"}, env);
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.output, "");
  EXPECT_EQ(finished.errors, std::string("TTS output open: ") + pa_strerror(code) + "\n");
}

TEST(WithoutServer, OpenFailsWithTheLibraryText) {
  const std::string dir = ScratchDir();
  ExpectOpenFailure(NoServerEnvironment(dir), PA_ERR_CONNECTIONREFUSED);
  std::filesystem::remove_all(dir);
}

TEST(OwnServer, OpenFailsWithoutTheSink) {
  PrivateServer server;
  ASSERT_TRUE(StartServer(server, false));
  ExpectOpenFailure(server.Environment(), PA_ERR_NOENTITY);
}

TEST(OwnServer, ServerKilledWhilePlaying) {
  PrivateServer server;
  ASSERT_TRUE(StartServer(server, true));
  Child player;
  StartPlaying(player, server.Environment(), 3, RampClip(10 * 48000));
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(milliseconds(300));

  std::ifstream pids(server.dir + "/pids");
  int killed = 0;
  for (pid_t pid; pids >> pid;) killed += kill(pid, SIGKILL) == 0;
  ASSERT_GT(killed, 0);
  const auto killedAt = Clock::now();
  // The command stream stays open: its end would let the player leave with
  // status 0 before a write notices the dead server.
  const Finished finished = Wait(player);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - killedAt);

  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.output, "");
  bool libraryText = false;
  for (int code = 1; code < PA_ERR_MAX; ++code) {
    libraryText |= finished.errors == std::string("TTS output write: ") + pa_strerror(code) + "\n";
  }
  EXPECT_TRUE(libraryText) << finished.errors;
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  std::printf("player ended %lld ms after the server was killed: %s",
              static_cast<long long>(elapsed.count()), finished.errors.c_str());
}

}  // namespace
