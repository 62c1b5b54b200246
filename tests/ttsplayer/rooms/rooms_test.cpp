// A station whose announcements play in three rooms, each a server of its
// own on its own loopback address with a virtual sound card as its output,
// as the server script's rooms setup starts them. The real ttsplayer plays
// on the station's server while what leaves the rooms' cards is read back:
// the clip must arrive in every room, "completed" must not come before the
// last room's card played its end, and a room lost while a clip plays must
// not stop the others or hang the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_recording.h"
#include "clips.h"
#include "monitor_recorder.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "resident.h"

namespace {

using namespace support;
using std::chrono::duration;
using std::chrono::milliseconds;

// The server script makes its virtual cards with this build's plugin.
[[maybe_unused]] const int kCardPlugin = setenv("TALVENOR_VIRTUAL_CARD", VIRTUAL_CARD_PLUGIN, 1);

// The tunnels' combining resamples each room's copy to keep the rooms in
// step: no room gets the player's samples bit for bit.
constexpr bool kEngineIsExact = false;

constexpr int kRooms = 3;

// Each room's card lets a frame out this long after the room's server gave
// it, and counts that in the delay it reports, as a sound card's converter
// does.
constexpr int kCardLatencyMs = 30;

struct Station : PrivateServer {
  Station() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

// Starts the station and its rooms, each room's output a virtual card of
// latencyMs; with driftPpm, the last room's card runs that far off the
// machine's clock.
bool StartStation(Station& station, int latencyMs = kCardLatencyMs, int driftPpm = 0) {
  std::vector<std::string> options{"--setup", "rooms", "--rooms", std::to_string(kRooms), "--card-latency",
                                   std::to_string(latencyMs)};
  if (driftPpm != 0) options.insert(options.end(), {"--card-drift", std::to_string(driftPpm)});
  return station.Start(options);
}

std::string CardOf(const Station& station, int room) {
  return station.dir + "/cards/room_" + std::to_string(room);
}

void SignalRoom(const Station& station, int room, int signal) {
  std::ifstream pids(station.dir + "/room_" + std::to_string(room) + "/pids");
  for (pid_t pid; pids >> pid;) kill(pid, signal);
}

void StartPlayer(const Station& station, Child& player) {
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, station.Environment()));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
}

// Long enough after "completed" for a clip whose end reaches a card late to
// show it there.
Clock::time_point Until(Clock::time_point completed) {
  return completed + milliseconds(kCardLatencyMs) + milliseconds(300);
}

// Plays clip under id on a player already running and reads what each
// room's card let out of it: one hearing per room, in the rooms' order.
std::vector<Hearing> PlayInEveryRoom(const Station& station, Child& player, uint32_t id,
                                     const std::vector<int16_t>& clip, Clock::time_point& played,
                                     Clock::time_point& completed) {
  std::vector<Hearing> hearings;
  PlayClip(player, id, clip, played, completed);
  if (testing::Test::HasFatalFailure()) return hearings;
  for (int room = 1; room <= kRooms; ++room) {
    hearings.push_back(HearCard(CardOf(station, room), clip, kEngineIsExact, played, Until(completed)));
    if (hearings.back().heard != Heard::kExactly) std::printf("in room %d\n", room);
  }
  return hearings;
}

class EveryRoom : public testing::TestWithParam<int> {};

// Clip after clip through one resident player on the station, from soon
// after it started and with the station's server stalled now and then:
// each clip leaves every room's card whole and in step, and "completed"
// never comes before the last room's card let out its end.
TEST_P(EveryRoom, EveryClipLeavesEveryRoomAndCompletedAfterTheLast) {
  const int latencyMs = GetParam();
  Station station;
  ASSERT_TRUE(StartStation(station, latencyMs));
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(kSeriesClipFrames);
  Series series;
  PlayStalledSeries(player, station, clip, series);
  if (HasFatalFailure()) return;
  std::vector<std::string> cards;
  for (int room = 1; room <= kRooms; ++room) cards.push_back(CardOf(station, room));
  ExpectSeriesHeardAtTheCards(cards, series, clip, kEngineIsExact,
                              series.completed.back() + milliseconds(latencyMs + 300));
}

INSTANTIATE_TEST_SUITE_P(CardLatencies, EveryRoom, testing::Values(0, 30, 100),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// How a room is lost while a clip plays: its server killed, or frozen (a
// machine that hangs, or a network that stops carrying its packets), or
// killed and started again at once (a machine that restarts).
struct Loss {
  const char* name;
  int signal;
  bool restarts;
};

std::string LossName(const testing::TestParamInfo<Loss>& info) { return info.param.name; }
void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class LostRoom : public testing::TestWithParam<Loss> {};

// Returns the arguments of the station's tunnel to room, as the station
// loaded it; empty when it has none.
std::string TunnelArguments(const Station& station, int room) {
  const Finished modules = RunToEnd({"/usr/bin/pactl", "list", "short", "modules"}, station.Environment());
  const std::string name = "sink_name=room_" + std::to_string(room) + " ";
  std::istringstream lines(modules.output);
  for (std::string line; std::getline(lines, line);) {
    // Index, module name and its arguments, separated by tabs.
    const size_t module = line.find('\t');
    const size_t arguments = line.find('\t', module + 1);
    if (arguments == std::string::npos || line.compare(module + 1, arguments - module - 1, "module-tunnel-sink")) {
      continue;
    }
    if (line.find(name, arguments) != std::string::npos) return line.substr(arguments + 1);
  }
  return "";
}

// A room's server lost four tenths into a clip of two seconds: the other
// rooms' cards play the clip on to its end, and the player either reports
// "completed" or ends with its status-1 message; it never hangs. A room
// that restarts plays the next clip with the others once the station has
// loaded its tunnel again, as the README tells the station's operator.
TEST_P(LostRoom, OthersPlayOnAndThePlayerDoesNotHang) {
  constexpr int kLost = 2;
  const Loss& loss = GetParam();
  Station station;
  ASSERT_TRUE(StartStation(station));
  const std::string tunnel = TunnelArguments(station, kLost);
  if (loss.restarts) {
    ASSERT_NE(tunnel, "") << "the station has no tunnel to room " << kLost;
  }
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(2 * resident::kFrameRate);
  ASSERT_TRUE(Send(player, resident::kLoad, 1, clip));
  ASSERT_EQ(NextLine(player), EventText("loaded", 1, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, 1));
  const auto played = Clock::now();
  std::this_thread::sleep_for(milliseconds(400));
  SignalRoom(station, kLost, loss.signal);
  if (loss.restarts) {
    const Finished restart = RunToEnd({SOUND_SERVER_SCRIPT, "restart-room", station.dir, std::to_string(kLost)},
                                      InheritedEnvironment(), std::chrono::seconds(60));
    ASSERT_EQ(restart.status, 0) << restart.errors;
  }
  const auto line = NextLine(player);
  const auto ended = Clock::now();
  bool playerEnded = false;
  if (line != EventText("completed", 1)) {
    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 1) << "player said " << line.value_or("nothing") << finished.output;
    std::printf("the player ended: %s", finished.errors.c_str());
    playerEnded = true;
  }
  for (int room = 1; room <= kRooms; ++room) {
    if (room == kLost) continue;
    const auto card = ReadCardAfter(CardOf(station, room), Until(ended));
    ASSERT_TRUE(card) << "room " << room;
    const auto span = SoundSpan(FramesFrom(*card, FirstFrameAfter(*card, played)), kConvertedSoundLevel);
    ASSERT_TRUE(span) << "nothing left the card of room " << room << ", which was not lost";
    // Whole, within what a resampler may stretch or a dropout at the
    // moment of the loss may cost.
    EXPECT_GE(span->second - span->first + 1, clip.size() / 2 * 95 / 100)
        << "room " << room << ", which was not lost, stopped playing";
  }
  // A frozen server would hold its tunnel, and the station, as it stops.
  if (!loss.restarts) {
    SignalRoom(station, kLost, SIGKILL);
    return;
  }
  // The operator loads the room's tunnel again as the station had it; the
  // combined sink takes it up by its name. Its latency changes with the new
  // output: a clip played at that moment lost its first 35 ms in every room
  // (1 run in 10 without this wait), as a stream does when its sink adjusts.
  ASSERT_EQ(station.Pactl({"load-module", "module-tunnel-sink", tunnel}).status, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // A player that ended is started again, as its controlling application
  // would.
  Child again;
  Child* playing = &player;
  if (playerEnded) {
    StartPlayer(station, again);
    if (HasFatalFailure()) return;
    playing = &again;
  }
  const auto next = ToneClip(24123);
  uint32_t id = 1;
  ExpectHeardExactly([&](Heard& heard) {
    Clock::time_point nextPlayed;
    Clock::time_point completed;
    const auto hearings = PlayInEveryRoom(station, *playing, ++id, next, nextPlayed, completed);
    if (testing::Test::HasFatalFailure()) return;
    heard = HeardEverywhere(hearings);
  });
}

INSTANTIATE_TEST_SUITE_P(Losses, LostRoom,
                         testing::Values(Loss{"killed", SIGKILL, false}, Loss{"frozen", SIGSTOP, false},
                                         Loss{"restarted", SIGKILL, true}),
                         LossName);

// Ten minutes of announcements back to back, ten seconds each, through the
// station to three rooms whose last card runs 100 ppm fast, as one room
// machine's crystal may: the station keeps the fast room in step (left
// alone it would drift 60 ms in the ten minutes), and every clip is held to
// what the short series are held to. Registered only with -DLONG_TESTS=ON
// (label long).
TEST(LongRun, RoomWithAFastCardStaysInStep) {
  constexpr int kDriftPpm = 100;
  constexpr int kClips = 58;  // ten minutes of ten-second clips and their drains
  Station station;
  ASSERT_TRUE(StartStation(station, kCardLatencyMs, kDriftPpm));
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(10 * resident::kFrameRate);
  Series series;
  PlaySeries(player, clip, kClips, kSeriesPause, series);
  if (HasFatalFailure()) return;
  std::vector<std::string> cards;
  for (int room = 1; room <= kRooms; ++room) cards.push_back(CardOf(station, room));
  ExpectSeriesHeardAtTheCards(cards, series, clip, kEngineIsExact, Until(series.completed.back()));
}

}  // namespace
