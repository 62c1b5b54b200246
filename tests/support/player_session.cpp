/*
 * Sets up whole playback sessions for tests: a private sound server in a scratch directory, the
 * player as a child process on pipes, and a recording of the sink's monitor. PrivateServer runs
 * its script through RunToEnd and supplies the environment that leads a player to that server.
 * StartPlaying spawns the player and takes it through load and play, while StartRecording's thread
 * collects samples, read times and latencies under one mutex. StopRecording ends that thread and
 * hands over the samples for Compare; the timing stays in the recorder for ArrivalOf.
 */
#include "player_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "resident.h"

extern char** environ;

namespace player_session {

namespace {

using std::chrono::milliseconds;

// Reads what fd has until the deadline; false at end of file or deadline.
bool ReadSome(int fd, std::string& into, Clock::time_point deadline) {
  // The time left is worked out anew on each call, so a child that sends a little at a time cannot
  // push the deadline back.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  // Poll also wakes up when the other end is closed; read then gives what is left in the pipe and
  // after that 0, which ends the caller's loop.
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

void PutLittleEndian32(unsigned char* at, uint32_t value) {
  // Shifting fixes the byte order whatever the host's own is: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    // An interrupted write has transferred nothing, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SameFrame(const std::vector<int16_t>& a, size_t frameA, const std::vector<int16_t>& b,
               size_t frameB) {
  // Frames are two interleaved samples, so frame 3 is samples 6 and 7. Nothing is checked here;
  // callers keep both indexes in range.
  return a[frameA * 2] == b[frameB * 2] && a[frameA * 2 + 1] == b[frameB * 2 + 1];
}

// True once the recording has sound followed by at least 200 ms of silence:
// the monitor has caught up with the end of what the sink played.
bool HeardToTheEnd(Recorder& recorder) {
  // A fifth of a second, times the channels because the vector counts single samples.
  constexpr size_t kTail = resident::kFrameRate / 5 * resident::kChannels;
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const auto& samples = recorder.samples;
  // With nothing before the tail there can be no sound followed by silence yet, and the
  // subtraction below would leave the vector.
  if (samples.size() <= kTail) return false;
  const auto tail = samples.end() - static_cast<ptrdiff_t>(kTail);
  return std::any_of(samples.begin(), tail, [](int16_t v) { return v != 0; }) &&
         std::all_of(tail, samples.end(), [](int16_t v) { return v == 0; });
}

}  // namespace

std::string Event(const char* event, uint32_t id, uint64_t frames) {
  // NextLine strips the newline, so this text has none either and the two can be compared
  // directly.
  return std::string("{\"event\":\"") + event + "\",\"id\":" + std::to_string(id) +
         ",\"frames\":" + std::to_string(frames) + "}";
}

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The equals sign belongs to each prefix, so that a variable whose name merely begins with
    // HOME is kept.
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

std::string NewScratchDir(const std::string& parent) {
  std::string pattern = parent + "/server-XXXXXX";
  // Replaces the six X's in place, so pattern then names the new directory. On failure the result
  // is an empty string.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Only creates the directory; the server itself is run by Start.
PrivateServer::PrivateServer(std::string serverScript, const std::string& scratchParent)
    : script(std::move(serverScript)), dir(NewScratchDir(scratchParent)) {}

PrivateServer::~PrivateServer() {
  // The script gets the directory as its argument, so it has to finish before the directory is
  // removed. RunToEnd waits for that, up to its guard.
  RunToEnd({script, "stop", dir}, InheritedEnvironment());
  std::filesystem::remove_all(dir);
}

bool PrivateServer::Start(const std::vector<std::string>& options) const {
  std::vector<std::string> argv{script, "start", dir};
  argv.insert(argv.end(), options.begin(), options.end());
  // A script that cannot be spawned, dies from a signal or outlasts the guard has status -1, and
  // so counts as not started.
  return RunToEnd(argv, InheritedEnvironment()).status == 0;
}

std::vector<std::string> PrivateServer::Environment() const {
  return ServerEnvironment(dir + "/run", dir + "/home");
}

// The socket lies below the same run directory that Environment passes on as XDG_RUNTIME_DIR, so
// both ways lead to one server.
std::string PrivateServer::Address() const { return "unix:" + dir + "/run/pulse/native"; }

void PrivateServer::Signal(int signal) const {
  std::ifstream pids(dir + "/pids");
  // Stops at the end of the file or at the first text that is no number. Without the file no
  // process is signalled.
  for (pid_t pid; pids >> pid;) kill(pid, signal);
}

Child::~Child() {
  for (int fd : {input, output, errors}) {
    if (fd >= 0) close(fd);
  }
  // Covers a child that was never waited for, as when an assertion ends a test early. SIGKILL
  // cannot be caught, so the waitpid after it does not depend on the child's cooperation.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool Spawn(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2];
  int out[2];
  int err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 do not inherit close-on-exec, so they are the pipe ends that
  // survive into the program.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  // posix_spawn takes pointers to non-const characters but does not change them. They point into
  // argv and env, which outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The first argument is used as a path, without a search through PATH, so argv must not be
  // empty.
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

std::optional<std::string> NextLine(Child& child, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    const size_t end = child.pendingOutput.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pendingOutput.substr(0, end);
      // Drops the line with its newline and keeps what follows for the next call or for Wait.
      child.pendingOutput.erase(0, end + 1);
      return line;
    }
    if (!ReadSome(child.output, child.pendingOutput, deadline)) return std::nullopt;
  }
}

Finished Wait(Child& child) {
  Finished finished;
  // Begins with what NextLine read but did not return, so no output is lost between the two.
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
  // The status stays -1 unless the child exited by itself before the deadline.
  if (WIFEXITED(status) && Clock::now() < deadline) finished.status = WEXITSTATUS(status);
  return finished;
}

Finished Finish(Child& child) {
  // End of file on its input tells a child that reads commands that no more will come; this has to
  // precede the wait.
  close(child.input);
  child.input = -1;
  return Wait(child);
}

Finished RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child;
  if (!Spawn(child, argv, env)) return {};
  return Finish(child);
}

bool Send(Child& player, uint32_t type, uint32_t id, const std::vector<int16_t>& samples) {
  unsigned char header[resident::kHeaderBytes];
  std::memcpy(header, "TALA", 4);
  PutLittleEndian32(header + 4, type);
  PutLittleEndian32(header + 8, id);
  // The payload length is in bytes: 480 stereo frames are 960 samples, so 1920. A command without
  // samples has length 0, and the second WriteAll then succeeds without writing.
  PutLittleEndian32(header + 12, static_cast<uint32_t>(samples.size() * sizeof(int16_t)));
  return WriteAll(player.input, header, sizeof header) &&
         WriteAll(player.input, samples.data(), samples.size() * sizeof(int16_t));
}

void StartPlaying(Child& player, const std::string& program, const std::vector<std::string>& env,
                  uint32_t id, const std::vector<int16_t>& clip) {
  ASSERT_TRUE(Spawn(player, {program, "--resident"}, env));
  ASSERT_EQ(NextLine(player), Event("ready", 0, 0));
  ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
  // The load has to be confirmed before play is sent, and the frame count shows that the whole
  // clip arrived.
  ASSERT_EQ(NextLine(player), Event("loaded", id, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, id));
}

Recorder::~Recorder() {
  // Set before the join, because the reader leaves its loop only on this flag or a failed read.
  stop = true;
  if (thread.joinable()) thread.join();
}

bool StartRecording(Recorder& recorder, const char* server) {
  const pa_sample_spec format = ClipSampleFormat();
  // Small fragments, so that stopping soon after "completed" loses nothing
  // still queued at the server.
  pa_buffer_attr attr{};
  attr.maxlength = UINT32_MAX;
  attr.fragsize = resident::kChunkBytes;
  int error = 0;
  // A null server means the default one of this process.
  recorder.stream.reset(pa_simple_new(server, "player tests", PA_STREAM_RECORD,
                                      "talvenor_announcement.monitor", "monitor", &format, nullptr,
                                      &attr, &error));
  if (!recorder.stream) return false;
  recorder.thread = std::thread([&recorder] {
    int16_t chunk[resident::kChunkSamples];
    int readError = 0;
    while (!recorder.stop &&
           pa_simple_read(recorder.stream.get(), chunk, sizeof chunk, &readError) >= 0) {
      const auto at = Clock::now();
      const uint64_t latency = pa_simple_get_latency(recorder.stream.get(), &readError);
      // The three vectors grow together: entry n of readAt and latencyUsec belongs to the nth
      // chunk of samples. ArrivalOf relies on this when it finds a read by division.
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.samples.insert(recorder.samples.end(), std::begin(chunk), std::end(chunk));
      recorder.readAt.push_back(at);
      recorder.latencyUsec.push_back(latency);
    }
  });
  // PipeWire links a new stream a moment after it appears; until then the
  // recording has not begun and would miss what the sink plays.
  const auto deadline = Clock::now() + kHangGuard;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      // A chunk of silence is enough, since it shows that the source delivers. On a timeout the
      // thread goes on until the destructor stops it.
      if (!recorder.samples.empty()) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

std::vector<int16_t> StopRecording(Recorder& recorder) {
  const auto deadline = Clock::now() + kHangGuard;
  do {
    std::this_thread::sleep_for(milliseconds(50));
  } while (!HeardToTheEnd(recorder) && Clock::now() < deadline);
  recorder.stop = true;
  recorder.thread.join();
  // Moves out the samples alone. readAt and latencyUsec remain, so ArrivalOf can still be asked
  // about this recorder.
  return std::move(recorder.samples);
}

Clock::time_point ArrivalOf(const Recorder& recorder, size_t frame) {
  // Each read delivers one full chunk, so the division gives its index. With chunks of 480 frames,
  // frame 1000 is in read 2 at position 40, with 439 frames after it. The frame must have been
  // recorded, since the index is not checked.
  const size_t read = frame / resident::kChunkFrames;
  const size_t after = resident::kChunkFrames - 1 - frame % resident::kChunkFrames;
  const auto frameTime = std::chrono::nanoseconds(1000000000 / resident::kFrameRate);
  // Goes back from the return of the read, first by what was still waiting at the source, then by
  // the frames of the chunk that came after this one.
  return recorder.readAt[read] - std::chrono::microseconds(recorder.latencyUsec[read]) -
         static_cast<int64_t>(after) * frameTime;
}

std::vector<int16_t> RampClip(size_t frames) {
  std::vector<int16_t> clip;
  for (size_t f = 0; f < frames; ++f) {
    // The first frames are 1 and -5, then 8 and -18. Values wrap at 16 bits, but the two channels
    // never reach zero together, so no frame of the clip looks silent.
    clip.push_back(static_cast<int16_t>(f * 7 + 1));
    clip.push_back(static_cast<int16_t>(-static_cast<int64_t>(f) * 13 - 5));
  }
  return clip;
}

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame) {
  return samples[frame * 2] == 0 && samples[frame * 2 + 1] == 0;
}

size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start) {
  size_t frame = 0;
  // Both lengths are checked before the frames are read. A result equal to the clip's length in
  // frames means that all of it matched.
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

Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording) {
  const size_t start = FirstSoundFrame(recording);
  const size_t frames = expected.size() / 2;
  // Has to come first: in a silent recording start is one past the last frame, and the comparison
  // below would read beyond the end.
  if (start * 2 >= recording.size()) {
    std::printf("the recording is silent\n");
    return Heard::kWrongly;
  }
  // A later frame heard first: the beginning was skipped. That is told
  // before the length, since a recording cut short by a fade holds fewer
  // frames than the whole clip.
  if (!SameFrame(recording, start, expected, 0)) {
    // A recording that begins with 22 and -44 matches frame 3 of the ramp, so three frames were
    // lost.
    for (size_t frame = 1; frame < frames; ++frame) {
      if (SameFrame(recording, start, expected, frame)) return Heard::kDropout;
    }
    std::printf("the first sound heard is no expected frame\n");
    return Heard::kWrongly;
  }
  if ((start + frames) * 2 > recording.size()) {
    std::printf("the recording holds fewer frames than expected\n");
    return Heard::kWrongly;
  }
  const size_t departure = Departure(expected, recording, start);
  if (departure < frames) {
    // The length check above keeps this frame within the recording. Silence here means a gap,
    // while any other value is wrong sound.
    const bool dropout = SilentFrame(recording, start + departure);
    std::printf("recording departs at expected frame %zu%s\n", departure,
                dropout ? ", silent: the sink ran dry" : "");
    return dropout ? Heard::kDropout : Heard::kWrongly;
  }
  // Checks the rest to its end, so that a clip played twice or stray sound after it does not pass
  // as exact.
  for (size_t frame = start + frames; frame * 2 < recording.size(); ++frame) {
    if (!SilentFrame(recording, frame)) {
      std::printf("sound at recorded frame %zu, after the expected frames\n", frame);
      return Heard::kWrongly;
    }
  }
  return Heard::kExactly;
}

}  // namespace player_session
