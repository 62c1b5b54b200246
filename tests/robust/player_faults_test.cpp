// Faults around the real player binary: its sound server killed or frozen,
// the reader of its events gone, and a flood of LOADs while a clip plays.
// Every test runs its own sound server in a private directory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "command_bytes.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kExitGuard = std::chrono::seconds(10);

// ThreadSanitizer keeps shadow memory for freed blocks, so a player built
// with it shows a peak that says nothing about its own use.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryMeaningful = false;
#else
constexpr bool kPeakMemoryMeaningful = true;
#endif

std::vector<int16_t> Tone(size_t frames) {
  std::vector<int16_t> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    samples[2 * i] = samples[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) / 9.0));
  }
  return samples;
}

std::string Load(uint32_t id, const std::vector<int16_t>& samples) {
  return CommandHeader(1, id, static_cast<uint32_t>(samples.size() * 2)) + PcmBytes(samples);
}

std::string Event(const char* name, uint32_t id, uint64_t frames) {
  return "{\"event\":\"" + std::string(name) + "\",\"id\":" + std::to_string(id) +
         ",\"frames\":" + std::to_string(frames) + "}";
}

// A private sound server of the kind TALVENOR_SOUND_SERVER names, stopped
// when the object goes. Faults hit every process of the server.
struct SoundServer {
  std::string dir;
  std::vector<pid_t> pids;

  SoundServer() {
    char pattern[] = "/tmp/robust-sound-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    if (Script("start") != 0) return;
    std::ifstream list(dir + "/pids");
    for (pid_t pid; list >> pid;) pids.push_back(pid);
  }
  ~SoundServer() {
    Script("stop");
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  int Script(const char* action) const {
    const std::string command = std::string(SOUND_SERVER_SCRIPT) + " " + action + " '" + dir + "' >/dev/null";
    return std::system(command.c_str());
  }
  bool Running() const { return !pids.empty(); }
  void Signal(int signal) const {
    for (pid_t pid : pids) kill(pid, signal);
  }
};

// The player, its standard streams on pipes.
struct Player {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
  std::string pending;  // output read but not yet returned as lines
  int status = -1;      // raw wait status once it ended

  explicit Player(const SoundServer& server, const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    // The server's directories, and extraEnv, in place of the inherited
    // values of the same names.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + server.dir + "/run", "HOME=" + server.dir + "/home"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const size_t own = env.size();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = name == "PULSE_SERVER=";
      for (size_t i = 0; i < own; ++i) replaced = replaced || env[i].rfind(name, 0) == 0;
      if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
    char program[] = TTSPLAYER_PATH;
    char option[] = "--resident";
    char* argv[] = {program, option, nullptr};
    if (posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input = in[1];
    output = out[0];
    errors = err[0];
  }
  ~Player() {
    if (pid > 0 && status < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {input, output, errors}) {
      if (fd >= 0) close(fd);
    }
  }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool Send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(input, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void EndInput() {
    close(input);
    input = -1;
  }

  // The next event line, or "" when none comes within the time given.
  std::string NextLine(milliseconds within = milliseconds(10000)) {
    const auto deadline = Clock::now() + within;
    for (;;) {
      const size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return "";
      pollfd p{output, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(output, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits for the exit; false, after killing it, when it takes longer than
  // the guard.
  bool Exited() {
    const auto deadline = Clock::now() + kExitGuard;
    while (Clock::now() < deadline) {
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  std::string Errors() const {
    std::string text;
    char buffer[1024];
    for (ssize_t n; (n = read(errors, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

  // Peak resident memory in KiB, from the kernel's accounting.
  long PeakKib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
};

int ExitStatus(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

bool IsOneLine(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + 1 && text.back() == '\n' &&
         text.find('\n') == text.size() - 1;
}

// Loads a tone of the given length under id and starts it.
void LoadAndPlay(Player& player, uint32_t id, size_t frames) {
  ASSERT_TRUE(player.Send(Load(id, Tone(frames)) + CommandHeader(2, id, 0)));
  ASSERT_EQ(player.NextLine(), Event("loaded", id, frames));
}

// ---------------------------------------------------------------------------

enum class Phase { Idle, Playback };

struct ServerFault {
  const char* name;
  Phase phase;
  bool frozenFirst;  // SIGSTOP, a pause, then SIGKILL
};

class ServerFaults : public testing::TestWithParam<ServerFault> {};

TEST_P(ServerFaults, PlayerEndsWithStatusOneAndTheWriteMessage) {
  const ServerFault& fault = GetParam();
  SoundServer server;
  ASSERT_TRUE(server.Running());
  Player player(server);
  ASSERT_EQ(player.NextLine(), Event("ready", 0, 0));
  if (fault.phase == Phase::Playback) {
    ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 5, 480000));
  }
  std::this_thread::sleep_for(milliseconds(200));
  if (fault.frozenFirst) {
    server.Signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(300));
  }
  server.Signal(SIGKILL);

  ASSERT_TRUE(player.Exited()) << "the player still runs after its server died";
  EXPECT_EQ(ExitStatus(player.status), 1);
  EXPECT_PRED2(IsOneLine, player.Errors(), "TTS output write: ");
  EXPECT_EQ(player.NextLine(milliseconds(100)), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFaults,
                         testing::Values(ServerFault{"IdleKilled", Phase::Idle, false},
                                         ServerFault{"IdleFrozenThenKilled", Phase::Idle, true},
                                         ServerFault{"PlaybackKilled", Phase::Playback, false},
                                         ServerFault{"PlaybackFrozenThenKilled", Phase::Playback, true}),
                         [](const testing::TestParamInfo<ServerFault>& info) { return info.param.name; });

// The drain after a clip's last chunk lasts a few tens of milliseconds. The
// test times one playback, then freezes the server just before "completed"
// would come, which leaves the player blocked at the end of the clip or in
// its drain (it can only run a buffer's length ahead of a frozen server). A
// LOAD answered "busy" confirms the clip was not yet completed; if it was,
// the server is resumed and the next try aims earlier. The kill must then end
// the player, whether it waits in a write or in the latency query.
TEST(ServerFaultsInDrain, PlayerEndsWithStatusOne) {
  SoundServer server;
  ASSERT_TRUE(server.Running());
  Player player(server);
  ASSERT_EQ(player.NextLine(), Event("ready", 0, 0));
  const std::vector<int16_t> clip = Tone(9600);  // 200 ms

  // The quickest of a few playbacks, from PLAY to "completed".
  auto playback = Clock::duration::max();
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(player.Send(Load(id, clip)));
    ASSERT_EQ(player.NextLine(), Event("loaded", id, 9600));
    const auto start = Clock::now();
    ASSERT_TRUE(player.Send(CommandHeader(2, id, 0)));
    ASSERT_EQ(player.NextLine(), Event("completed", id, 0));
    playback = std::min(playback, Clock::now() - start);
  }

  bool frozenBeforeCompletion = false;
  for (uint32_t attempt = 0; attempt < 8 && !frozenBeforeCompletion; ++attempt) {
    const uint32_t id = 10 + attempt;
    ASSERT_TRUE(player.Send(Load(id, clip)));
    ASSERT_EQ(player.NextLine(), Event("loaded", id, 9600));
    const auto start = Clock::now();
    ASSERT_TRUE(player.Send(CommandHeader(2, id, 0)));
    std::this_thread::sleep_until(start + playback - milliseconds(10 + 10 * attempt));
    server.Signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(player.Send(Load(99, Tone(1))));
    const std::string answer = player.NextLine();
    frozenBeforeCompletion = answer == Event("busy", 99, 0);
    if (!frozenBeforeCompletion) {
      // Too late: the clip completed and the LOAD was taken; the two lines
      // can come in either order.
      server.Signal(SIGCONT);
      const std::string other = player.NextLine();
      ASSERT_TRUE((answer == Event("completed", id, 0) && other == Event("loaded", 99, 1)) ||
                  (other == Event("completed", id, 0) && answer == Event("loaded", 99, 1)))
          << answer << " / " << other;
    }
  }
  ASSERT_TRUE(frozenBeforeCompletion) << "no freeze landed before the clip completed";
  server.Signal(SIGKILL);

  ASSERT_TRUE(player.Exited()) << "the player still runs after its server died";
  EXPECT_EQ(ExitStatus(player.status), 1);
  const std::string errors = player.Errors();
  EXPECT_TRUE(IsOneLine(errors, "TTS output write: ") || IsOneLine(errors, "TTS output latency unavailable: "))
      << errors;
}

// A frozen server is not a lost one: the player waits, and plays on once the
// server runs again.
TEST(ServerFrozen, PlaybackResumesWhenTheServerRunsAgain) {
  SoundServer server;
  ASSERT_TRUE(server.Running());
  Player player(server);
  ASSERT_EQ(player.NextLine(), Event("ready", 0, 0));
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 3, 24000));
  std::this_thread::sleep_for(milliseconds(100));
  server.Signal(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(waitpid(player.pid, &player.status, WNOHANG), 0) << "the player ended while its server was frozen";
  server.Signal(SIGCONT);
  EXPECT_EQ(player.NextLine(), Event("completed", 3, 0));
  player.EndInput();
  ASSERT_TRUE(player.Exited());
  EXPECT_EQ(ExitStatus(player.status), 0);
}

// A server that stays frozen never fails the player's write, and the
// library would wait for it forever. The player gives up once a write or a
// latency query has waited longer than the latency it accepts (2 s), not
// sooner.
TEST(ServerFrozenForGood, PlayerEndsWithStatusOneAndATimeout) {
  SoundServer server;
  ASSERT_TRUE(server.Running());
  Player player(server);
  ASSERT_EQ(player.NextLine(), Event("ready", 0, 0));
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 6, 480000));
  std::this_thread::sleep_for(milliseconds(200));
  server.Signal(SIGSTOP);
  const auto frozenAt = Clock::now();

  ASSERT_TRUE(player.Exited()) << "the player still waits for its frozen server";
  const auto waited = Clock::now() - frozenAt;
  EXPECT_EQ(ExitStatus(player.status), 1);
  const std::string errors = player.Errors();
  EXPECT_TRUE(errors == "TTS output write: Timeout\n" || errors == "TTS output latency unavailable: Timeout\n")
      << errors;
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_EQ(player.NextLine(milliseconds(100)), "");
}

TEST(EventReaderGone, PlayerGoesOnAndEndsWithStatusZero) {
  SoundServer server;
  ASSERT_TRUE(server.Running());
  Player player(server);
  ASSERT_EQ(player.NextLine(), Event("ready", 0, 0));
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 1, 2400));
  close(player.output);
  player.output = -1;

  // "completed", "loaded" and "invalid" all go to a pipe nobody reads.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(player.Send(Load(2, Tone(10)) + CommandHeader(2, 7, 0)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(waitpid(player.pid, &player.status, WNOHANG), 0) << "the player ended while its input was open";
  player.EndInput();
  ASSERT_TRUE(player.Exited());
  EXPECT_EQ(ExitStatus(player.status), 0);
  EXPECT_EQ(player.Errors(), "");
}

// A controlling process that keeps sending LOADs while a clip plays: every
// one is refused in order, and the player never holds more than the playing
// clip and the one being read.
TEST(LoadFlood, EveryLoadIsBusyAndMemoryStaysBounded) {
  SoundServer server;
  ASSERT_TRUE(server.Running());
  // Under AddressSanitizer freed clips would stay resident in its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Player player(server, {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"});
  ASSERT_EQ(player.NextLine(), Event("ready", 0, 0));
  const long baseKib = player.PeakKib();

  const size_t clipFrames = 48000 * 120;
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 1, clipFrames));

  std::mt19937 random(20240611);
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 1000; ++i) sizes.push_back(4 * (1 + random() % (1 << 18)));  // up to 1 MiB
  for (int i : {100, 500, 900}) sizes[i] = 16 << 20;
  const uint32_t largest = 16 << 20;

  std::thread writer([&] {
    const std::string payload(largest, '\x55');
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!player.Send(CommandHeader(1, static_cast<uint32_t>(1000 + i), sizes[i])) ||
          !player.Send(std::string_view(payload).substr(0, sizes[i]))) {
        return;
      }
    }
  });
  size_t busy = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string line = player.NextLine();
    if (line != Event("busy", static_cast<uint32_t>(1000 + i), 0)) {
      ADD_FAILURE() << "LOAD " << i << " answered " << line;
      break;
    }
    ++busy;
  }
  writer.join();
  EXPECT_EQ(busy, sizes.size());

  ASSERT_TRUE(player.Send(CommandHeader(3, 1, 0)));
  EXPECT_EQ(player.NextLine(), Event("completed", 1, 0));
  const long peakKib = player.PeakKib();
  player.EndInput();
  ASSERT_TRUE(player.Exited());
  EXPECT_EQ(ExitStatus(player.status), 0);

  const long clipKib = static_cast<long>(clipFrames * 4 / 1024);
  const long slackKib = 16 * 1024;
  if (kPeakMemoryMeaningful) {
    EXPECT_LE(peakKib, baseKib + clipKib + largest / 1024 + slackKib)
        << "peak " << peakKib << " KiB, at start " << baseKib << " KiB";
  }
}

}  // namespace
