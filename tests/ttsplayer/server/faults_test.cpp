// Faults around the real player binary: its sound server killed or frozen
// (while it plays, or before it opens its stream), the reader of its events
// gone, and a flood of LOADs while a clip plays.
// Every test runs its own sound server, of the kind TALVENOR_SOUND_SERVER
// names, in a private directory; with TALVENOR_OVER_TCP=1 the player reaches
// it over loopback TCP instead of its socket.

#include <pulse/def.h>
#include <pulse/error.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "resident.h"

namespace {

using namespace support;
using std::chrono::milliseconds;

// ThreadSanitizer keeps shadow memory for freed blocks, so a player built
// with it shows a peak that says nothing about its own use.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPeakMemoryMeaningful = false;
#else
constexpr bool kPeakMemoryMeaningful = true;
#endif

const bool kOverTcp = [] {
  const char* tcp = std::getenv("TALVENOR_OVER_TCP");
  return tcp != nullptr && std::string(tcp) == "1";
}();

// A server of the test's own, started, and the player's environment for it.
struct FaultServer : PrivateServer {
  FaultServer() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}

  bool Start() {
    return PrivateServer::Start(kOverTcp ? std::vector<std::string>{"--tcp", "auto"}
                                         : std::vector<std::string>{});
  }
  std::vector<std::string> PlayerEnvironment(const std::map<std::string, std::optional<std::string>>& extra = {}) const {
    std::map<std::string, std::optional<std::string>> changes = extra;
    changes["XDG_RUNTIME_DIR"] = RuntimeDir();
    changes["HOME"] = dir + "/home";
    changes["PULSE_SERVER"] = kOverTcp ? std::optional<std::string>(TcpAddress()) : std::nullopt;
    return EnvironmentWith(changes);
  }
};

// Starts the player against server and waits for "ready".
void StartPlayer(Child& player, const FaultServer& server,
                 const std::map<std::string, std::optional<std::string>>& extraEnv = {}) {
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, server.PlayerEnvironment(extraEnv)));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
}

bool IsOneLine(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + 1 && text.back() == '\n' &&
         text.find('\n') == text.size() - 1;
}

// Whether text is the write failure's one line with one of the sound
// library's own error texts.
bool IsWriteFailure(const std::string& text) {
  for (int code = 1; code < PA_ERR_MAX; ++code) {
    if (text == std::string("TTS output write: ") + pa_strerror(code) + "\n") return true;
  }
  return false;
}

// Loads a clip of the given length under id and starts it.
void LoadAndPlay(Child& player, uint32_t id, size_t frames) {
  ASSERT_TRUE(SendBytes(player, LoadCommand(id, RampClip(frames)) + PlayCommand(id)));
  ASSERT_EQ(NextLine(player), EventText("loaded", id, frames));
}

// Returns whether the player is still running.
bool Running(const Child& player) { return waitpid(player.pid, nullptr, WNOHANG) == 0; }

// ---------------------------------------------------------------------------

enum class Phase { Idle, Playback };

struct ServerFault {
  const char* name;
  Phase phase;
  bool frozenFirst;  // SIGSTOP, a pause, then SIGKILL
};

class ServerFaults : public testing::TestWithParam<ServerFault> {};

// The command stream stays open: its end would let the player leave with
// status 0 before a write notices the dead server.
TEST_P(ServerFaults, PlayerEndsWithStatusOneAndTheWriteMessage) {
  const ServerFault& fault = GetParam();
  FaultServer server;
  ASSERT_TRUE(server.Start());
  Child player;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(player, server));
  if (fault.phase == Phase::Playback) {
    ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 5, 480000));
  }
  std::this_thread::sleep_for(milliseconds(200));
  if (fault.frozenFirst) {
    server.Signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(300));
  }
  ASSERT_GT(server.Signal(SIGKILL), 0);
  const auto killedAt = Clock::now();

  const Finished finished = Wait(player);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - killedAt);
  EXPECT_EQ(finished.status, 1) << "the player still runs after its server died, or did not fail";
  EXPECT_EQ(finished.output, "");
  EXPECT_PRED1(IsWriteFailure, finished.errors);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  std::printf("player ended %lld ms after the server was killed: %s", static_cast<long long>(elapsed.count()),
              finished.errors.c_str());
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
// the server is resumed and the next try aims twice as far back, so that a
// busy moment during the timed playbacks cannot put every try after the
// clip (the last tries aim into the clip, where a freeze blocks the player
// as well). The kill must then end the player, whether it waits in a write
// or in the latency query.
TEST(ServerFaultsInDrain, PlayerEndsWithStatusOne) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  Child player;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(player, server));
  const std::vector<int16_t> clip = RampClip(9600);  // 200 ms

  // The quickest of a few playbacks, from PLAY to "completed".
  auto playback = Clock::duration::max();
  for (uint32_t id = 1; id <= 3; ++id) {
    ASSERT_TRUE(SendBytes(player, LoadCommand(id, clip)));
    ASSERT_EQ(NextLine(player), EventText("loaded", id, 9600));
    const auto start = Clock::now();
    ASSERT_TRUE(SendBytes(player, PlayCommand(id)));
    ASSERT_EQ(NextLine(player), EventText("completed", id));
    playback = std::min(playback, Clock::now() - start);
  }

  bool frozenBeforeCompletion = false;
  for (uint32_t attempt = 0; attempt < 8 && !frozenBeforeCompletion; ++attempt) {
    const uint32_t id = 10 + attempt;
    ASSERT_TRUE(SendBytes(player, LoadCommand(id, clip)));
    ASSERT_EQ(NextLine(player), EventText("loaded", id, 9600));
    const auto start = Clock::now();
    ASSERT_TRUE(SendBytes(player, PlayCommand(id)));
    std::this_thread::sleep_until(start + std::max(Clock::duration::zero(), playback - milliseconds(10 << attempt)));
    server.Signal(SIGSTOP);
    std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(SendBytes(player, LoadCommand(99, RampClip(1))));
    const std::string answer = NextLine(player).value_or("");
    frozenBeforeCompletion = answer == EventText("busy", 99);
    if (!frozenBeforeCompletion) {
      // Too late: the clip completed and the LOAD was taken; the two lines
      // can come in either order.
      server.Signal(SIGCONT);
      const std::string other = NextLine(player).value_or("");
      ASSERT_TRUE((answer == EventText("completed", id) && other == EventText("loaded", 99, 1)) ||
                  (other == EventText("completed", id) && answer == EventText("loaded", 99, 1)))
          << answer << " / " << other;
    }
  }
  ASSERT_TRUE(frozenBeforeCompletion) << "no freeze landed before the clip completed";
  server.Signal(SIGKILL);

  const Finished finished = Wait(player);
  EXPECT_EQ(finished.status, 1) << "the player still runs after its server died, or did not fail";
  EXPECT_TRUE(IsOneLine(finished.errors, "TTS output write: ") ||
              IsOneLine(finished.errors, "TTS output latency unavailable: "))
      << finished.errors;
}

// Starts the server and a player on it, plays a clip of the given length
// under id and freezes the server `into` the clip.
void FreezeWhilePlaying(FaultServer& server, Child& player, uint32_t id, size_t frames,
                        milliseconds into) {
  ASSERT_TRUE(server.Start());
  ASSERT_NO_FATAL_FAILURE(StartPlayer(player, server));
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, id, frames));
  std::this_thread::sleep_for(into);
  ASSERT_GT(server.Signal(SIGSTOP), 0);
}

// A frozen server is not a lost one: the player waits, and plays on once the
// server runs again.
TEST(ServerFrozen, PlaybackResumesWhenTheServerRunsAgain) {
  FaultServer server;
  Child player;
  ASSERT_NO_FATAL_FAILURE(FreezeWhilePlaying(server, player, 3, 24000, milliseconds(100)));
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_TRUE(Running(player)) << "the player ended while its server was frozen";
  server.Signal(SIGCONT);
  EXPECT_EQ(NextLine(player), EventText("completed", 3));
  EXPECT_EQ(Finish(player).status, 0);
}

// A server that stays frozen never fails the player's write, and the
// library would wait for it forever. The player gives up once a write or a
// latency query has waited longer than the latency it accepts (2 s), not
// sooner.
TEST(ServerFrozenForGood, PlayerEndsWithStatusOneAndATimeout) {
  FaultServer server;
  Child player;
  ASSERT_NO_FATAL_FAILURE(FreezeWhilePlaying(server, player, 6, 480000, milliseconds(200)));
  const auto frozenAt = Clock::now();

  const Finished finished = Wait(player);
  const auto waited = Clock::now() - frozenAt;
  // Let the server go before it is stopped.
  server.Signal(SIGCONT);
  EXPECT_EQ(finished.status, 1) << "the player still waits for its frozen server, or did not fail";
  EXPECT_TRUE(finished.errors == "TTS output write: Timeout\n" ||
              finished.errors == "TTS output latency unavailable: Timeout\n")
      << finished.errors;
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_EQ(finished.output, "");
}

// A server frozen before the player reaches it would hold the player inside
// the sound library, which waits 30 s for each answer, before "ready" or an
// error. The player gives up once opening has waited longer than the
// latency it accepts (2 s), not sooner; a player still waiting by Wait's
// guard (10 s) is killed and fails the test.
TEST(ServerFrozenAtStart, PlayerEndsWithStatusOneAndTheOpenMessage) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_GT(server.Signal(SIGSTOP), 0);
  Child player;
  const auto startedAt = Clock::now();
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, server.PlayerEnvironment()));

  const Finished finished = Wait(player);
  const auto waited = Clock::now() - startedAt;
  server.Signal(SIGCONT);
  EXPECT_EQ(finished.status, 1) << "the player still waits for its frozen server, or did not fail";
  EXPECT_EQ(finished.errors, "TTS output open: Timeout\n");
  EXPECT_EQ(finished.output, "");
  EXPECT_GE(waited, milliseconds(1900));
  std::printf("player ended %.0f ms after it started: %s", Milliseconds(waited), finished.errors.c_str());
}

// The first field of the line of `listing` (pactl's short form) whose other
// fields hold `word`; empty when none does.
std::string IndexWith(const std::string& listing, const std::string& word) {
  size_t start = 0;
  while (start < listing.size()) {
    const size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string line = listing.substr(start, end - start);
    if (line.find(word) != std::string::npos) return line.substr(0, line.find('\t'));
    start = end + 1;
  }
  return "";
}

// The player's stream must play on the announcement sink or not at all: on
// another sink its clips go where nobody listens for them, and "completed"
// rests on that sink's latency. With a second sink standing by, where a
// server would put the stream, the announcement sink goes away while a clip
// plays, or the stream is moved off it: the player ends with the write
// message and status 1, or (a move the server refused) plays on where it
// was and completes the clip.
enum class Departure { kSinkUnloaded, kStreamMoved };

class StreamLeavesTheSink : public testing::TestWithParam<Departure> {};

TEST_P(StreamLeavesTheSink, PlayerEndsWithTheWriteMessageOrStays) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(server.Pactl({"load-module", "module-null-sink", "sink_name=standby", "format=s16le", "rate=48000",
                          "channels=2"}).status, 0);
  Child player;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(player, server));
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 4, 96000));
  std::this_thread::sleep_for(milliseconds(300));
  Finished pactl;
  if (GetParam() == Departure::kSinkUnloaded) {
    const std::string module =
        IndexWith(server.Pactl({"list", "short", "modules"}).output, "sink_name=talvenor_announcement");
    ASSERT_FALSE(module.empty());
    pactl = server.Pactl({"unload-module", module});
    ASSERT_EQ(pactl.status, 0) << pactl.errors;
  } else {
    const std::string input = IndexWith(server.Pactl({"list", "short", "sink-inputs"}).output, "\t");
    ASSERT_FALSE(input.empty());
    pactl = server.Pactl({"move-sink-input", input, "standby"});
  }
  if (pactl.status != 0) {
    std::printf("the server refused the move: %s", pactl.errors.c_str());
    EXPECT_EQ(NextLine(player), EventText("completed", 4));
    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.errors, "");
    return;
  }
  // The command stream stays open: its end would let the player leave with
  // status 0.
  const Finished finished = Wait(player);
  std::printf("the player ended with: %s", finished.errors.c_str());
  EXPECT_EQ(finished.status, 1);
  EXPECT_EQ(finished.output, "");
  EXPECT_PRED1(IsWriteFailure, finished.errors);
}

INSTANTIATE_TEST_SUITE_P(Departures, StreamLeavesTheSink,
                         testing::Values(Departure::kSinkUnloaded, Departure::kStreamMoved),
                         [](const testing::TestParamInfo<Departure>& info) {
                           return info.param == Departure::kSinkUnloaded ? "SinkUnloaded" : "StreamMoved";
                         });

TEST(EventReaderGone, PlayerGoesOnAndEndsWithStatusZero) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  Child player;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(player, server));
  ASSERT_NO_FATAL_FAILURE(LoadAndPlay(player, 1, 2400));
  close(player.output);
  player.output = -1;

  // "completed", "loaded" and "invalid" all go to a pipe nobody reads.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(SendBytes(player, LoadCommand(2, RampClip(10)) + PlayCommand(7)));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(Running(player)) << "the player ended while its input was open";
  const Finished finished = Finish(player);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.errors, "");
}

// A controlling process that keeps sending LOADs while a clip plays: every
// one is refused in order, and the player never holds more than the playing
// clip and the one being read.
TEST(LoadFlood, EveryLoadIsBusyAndMemoryStaysBounded) {
  FaultServer server;
  ASSERT_TRUE(server.Start());
  // Under AddressSanitizer freed clips would stay resident in its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Child player;
  ASSERT_NO_FATAL_FAILURE(StartPlayer(
      player, server, {{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}}));
  const long baseKib = static_cast<long>(StatusBytes(player.pid, "VmHWM") / 1024);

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
      if (!SendBytes(player, CommandBytes(resident::kLoad, static_cast<uint32_t>(1000 + i), sizes[i])) ||
          !WriteAll(player.input, payload.data(), sizes[i])) {
        return;
      }
    }
  });
  size_t busy = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string line = NextLine(player).value_or("(nothing)");
    if (line != EventText("busy", static_cast<uint32_t>(1000 + i))) {
      ADD_FAILURE() << "LOAD " << i << " answered " << line;
      break;
    }
    ++busy;
  }
  writer.join();
  EXPECT_EQ(busy, sizes.size());

  ASSERT_TRUE(SendBytes(player, StopCommand(1)));
  EXPECT_EQ(NextLine(player), EventText("completed", 1));
  const long peakKib = static_cast<long>(StatusBytes(player.pid, "VmHWM") / 1024);
  EXPECT_EQ(Finish(player).status, 0);

  const long clipKib = static_cast<long>(clipFrames * 4 / 1024);
  const long slackKib = 16 * 1024;
  if (kPeakMemoryMeaningful) {
    EXPECT_LE(peakKib, baseKib + clipKib + largest / 1024 + slackKib)
        << "peak " << peakKib << " KiB, at start " << baseKib << " KiB";
  }
}

}  // namespace
