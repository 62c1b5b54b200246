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

std::string FromEnvironment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

// The rooms' servers; the station's kind when empty.
std::string RoomServer() { return FromEnvironment("TALVENOR_ROOM_SERVER", ""); }

// The rooms do not get the player's samples bit for bit: the tunnels'
// combining resamples each room's copy to keep the rooms in step.
constexpr bool kRoomsAreExact = false;

constexpr int kRooms = 3;

// Each room's card lets a frame out this long after the room's server gave
// it, and counts that in the delay it reports, as a sound card's converter
// does.
constexpr int kCardLatencyMs = 30;

struct Station : PrivateServer {
  Station() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

// Starts the station and its rooms, each room's output a virtual card; with
// driftPpm, the last room's card runs that far off the machine's clock.
bool StartStation(Station& station, int driftPpm = 0) {
  std::vector<std::string> options{"--setup", "rooms", "--rooms", std::to_string(kRooms), "--card-latency",
                                   std::to_string(kCardLatencyMs)};
  if (driftPpm != 0) options.insert(options.end(), {"--card-drift", std::to_string(driftPpm)});
  if (!RoomServer().empty()) options.insert(options.end(), {"--room-server", RoomServer()});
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
    hearings.push_back(HearCard(CardOf(station, room), clip, kRoomsAreExact, played, Until(completed)));
    if (hearings.back().heard != Heard::kExactly) std::printf("in room %d\n", room);
  }
  return hearings;
}

// The cards time each frame exactly, so this is no allowance for reading
// them: rooms in step played a clip's first frame 0.04 to 3.4 ms apart at
// their cards (the README's rooms figures), and a room that ran dry before
// the clip, which shows as silence like the time before it, 15 ms or more
// behind the others until the station's next rate adjustment. Rooms
// further apart than this had that dropout: a playback to play again, not
// the setup's skew.
constexpr auto kInStep = milliseconds(10);

// How often PulseAudio's combined sink adjusts the rates of its outputs.
// Until its first adjustment after the rooms' tunnels came up, the rooms
// play 9 to 15 ms apart and "completed" comes up to 190 ms before the last
// room played the clip's end, as it knows nothing yet of the rooms' cards;
// a station plays its first announcement later than that after it starts.
constexpr auto kAdjustment = std::chrono::seconds(10);

// The clip arrives in every room whole, and "completed" comes after the
// last room's card played its end. Prints the rooms' skew at their cards and the margin of "completed".
TEST(EveryRoom, ClipArrivesAndCompletedAfterTheLastRoom) {
  Station station;
  ASSERT_TRUE(StartStation(station));
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(kAdjustment);
  const auto clip = ToneClip(24123);  // about half a second, ending inside a chunk
  uint32_t id = 0;
  ExpectHeardExactly([&](Heard& heard) {
    Clock::time_point played;
    Clock::time_point completed;
    const auto hearings = PlayInEveryRoom(station, player, ++id, clip, played, completed);
    if (testing::Test::HasFatalFailure()) return;
    heard = HeardEverywhere(hearings);
    if (heard != Heard::kExactly) return;
    std::vector<Clock::time_point> firsts;
    std::vector<Clock::time_point> lasts;
    for (const Hearing& hearing : hearings) {
      ASSERT_TRUE(hearing.arrival);
      firsts.push_back(hearing.arrival->first);
      lasts.push_back(hearing.arrival->last);
    }
    const auto [firstEarliest, firstLatest] = std::minmax_element(firsts.begin(), firsts.end());
    const auto [lastEarliest, lastLatest] = std::minmax_element(lasts.begin(), lasts.end());
    std::printf("rooms: PLAY to first frame %.1f to %.1f ms; skew %.2f ms at the first frame, "
                "%.2f ms at the last; \"completed\" %.1f ms after the last room\n",
                Milliseconds(*firstEarliest - played), Milliseconds(*firstLatest - played),
                Milliseconds(*firstLatest - *firstEarliest), Milliseconds(*lastLatest - *lastEarliest),
                Milliseconds(completed - *lastLatest));
    if (*firstLatest - *firstEarliest > kInStep) {
      std::printf("the rooms are out of step\n");
      heard = Heard::kDropout;
      // They stay so until the station's next rate adjustment; playing
      // again before it would find them just as far apart.
      std::this_thread::sleep_for(kAdjustment);
      return;
    }
    // The cards date every frame they let out, and "completed" is dated
    // when this process read it, after the player wrote it: no allowance.
    EXPECT_GE(completed, *lastLatest) << "\"completed\" came " << Milliseconds(*lastLatest - completed)
                                      << " ms before the clip's end left the last room's card";
  });
}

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
  ASSERT_EQ(station.Pactl({"load-module", "module-tunnel-sink", tunnel}), 0);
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

// One clip of the soak at one room's card: where its sound began and ended,
// and its dropouts (silences inside it).
struct ClipAtCard {
  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> last;
  int dropouts = 0;
};

// The soak's clip i at a card: the sound between its PLAY and the next
// clip's (or the end).
ClipAtCard FindClip(const CardRecording& card, Clock::time_point from, std::optional<Clock::time_point> to) {
  ClipAtCard found;
  const size_t begin = FirstFrameAfter(card, from);
  const size_t end = to ? FirstFrameAfter(card, *to) : card.samples.size() / 2;
  std::optional<size_t> firstFrame;
  size_t lastFrame = 0;
  size_t quiet = 0;
  for (size_t frame = begin; frame < end; ++frame) {
    if (FrameLevel(card.samples, frame) <= kConvertedSoundLevel) {
      ++quiet;
      continue;
    }
    if (firstFrame && quiet > 0) ++found.dropouts;
    if (!firstFrame) firstFrame = frame;
    lastFrame = frame;
    quiet = 0;
  }
  if (!firstFrame) return found;
  found.first = LeftCardAt(card, *firstFrame);
  found.last = LeftCardAt(card, lastFrame);
  return found;
}

// Ten minutes of announcements back to back, ten seconds each, through the
// station to three rooms whose last card runs 100 ppm fast, as one room
// machine's crystal may: every clip reaches every room, "completed" comes
// after the last room played each clip in step, and the station keeps the
// fast room in step to the end (left alone it would drift 60 ms in the ten
// minutes). Prints the dropouts and the fast room's skew at the start and
// the end. Registered only with -DLONG_TESTS=ON (label long).
TEST(LongRun, RoomWithAFastCardStaysInStep) {
  constexpr int kDriftPpm = 100;
  constexpr auto kSoak = std::chrono::minutes(10);
  Station station;
  ASSERT_TRUE(StartStation(station, kDriftPpm));
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(kAdjustment);
  const auto clip = ToneClip(10 * resident::kFrameRate);
  std::vector<Clock::time_point> played;
  std::vector<Clock::time_point> completed;
  const auto start = Clock::now();
  for (uint32_t id = 1; Clock::now() - start < kSoak; ++id) {
    PlayClip(player, id, clip, played.emplace_back(), completed.emplace_back());
    if (HasFatalFailure()) {
      const Finished finished = Finish(player);
      std::printf("clip %u of the soak, %.0f s in, got no \"completed\"; the player then wrote:\n%s%s", id,
                  duration<double>(Clock::now() - start).count(), finished.output.c_str(), finished.errors.c_str());
      return;
    }
  }
  std::vector<std::vector<ClipAtCard>> rooms;
  for (int room = 1; room <= kRooms; ++room) {
    const auto card = ReadCardAfter(CardOf(station, room), Until(completed.back()));
    ASSERT_TRUE(card) << "room " << room;
    auto& clips = rooms.emplace_back();
    for (size_t i = 0; i < played.size(); ++i) {
      clips.push_back(FindClip(*card, played[i], i + 1 < played.size() ? std::optional(played[i + 1]) : std::nullopt));
    }
  }
  const int fast = kRooms - 1;
  int dropouts = 0;
  int outOfStep = 0;
  int earlyOutOfStep = 0;
  std::optional<double> fastFirst;
  std::optional<double> fastLast;
  std::optional<double> fastEndFirst;
  std::optional<double> fastEndLast;
  std::vector<double> margins;
  double largestSkew = 0;
  bool inStepInTheLastMinute = false;
  for (size_t i = 0; i < played.size(); ++i) {
    std::vector<Clock::time_point> firsts;
    std::vector<Clock::time_point> lasts;
    int clipDropouts = 0;
    for (int room = 0; room < kRooms; ++room) {
      const ClipAtCard& heard = rooms[room][i];
      ASSERT_TRUE(heard.first && heard.last) << "clip " << i + 1 << " never reached room " << room + 1;
      clipDropouts += heard.dropouts;
      firsts.push_back(*heard.first);
      lasts.push_back(*heard.last);
    }
    dropouts += clipDropouts;
    const auto [earliest, latest] = std::minmax_element(firsts.begin(), firsts.end());
    const auto lastRoom = *std::max_element(lasts.begin(), lasts.end());
    // The fast room against the mean of the others, at the first and the
    // last frame.
    const auto skewOf = [&](const std::vector<Clock::time_point>& at) {
      double others = 0;
      for (int room = 0; room < fast; ++room) others += Milliseconds(at[room] - at[fast]);
      return -others / fast;
    };
    const bool inStep = *latest - *earliest <= kInStep;
    if (!inStep || clipDropouts > 0) {
      outOfStep += !inStep;
      earlyOutOfStep += completed[i] < lastRoom;
      continue;
    }
    largestSkew = std::max(largestSkew, Milliseconds(*latest - *earliest));
    if (!fastFirst) {
      fastFirst = skewOf(firsts);
      fastLast = skewOf(lasts);
    }
    fastEndFirst = skewOf(firsts);
    fastEndLast = skewOf(lasts);
    if (completed.back() - played[i] < std::chrono::minutes(1)) inStepInTheLastMinute = true;
    margins.push_back(Milliseconds(completed[i] - lastRoom));
    EXPECT_GE(completed[i], lastRoom) << "clip " << i + 1 << ": \"completed\" came "
                                      << Milliseconds(lastRoom - completed[i])
                                      << " ms before the clip's end left the last room's card";
  }
  std::printf("%zu clips in %.0f s; %d dropouts; %d clips with the rooms out of step (\"completed\" "
              "before the last room in %d of those, or of those with dropouts)\n",
              played.size(), duration<double>(completed.back() - start).count(), dropouts, outOfStep,
              earlyOutOfStep);
  ASSERT_TRUE(fastFirst) << "no clip played in step";
  std::sort(margins.begin(), margins.end());
  std::printf("room %d (card %+d ppm) against the others: first clip in step %+.2f ms at the first frame, "
              "%+.2f ms at the last; last clip in step %+.2f / %+.2f ms; largest skew in step %.2f ms; "
              "\"completed\" %.1f to %.1f ms (median %.1f) after the last room\n",
              fast + 1, kDriftPpm, *fastFirst, *fastLast, *fastEndFirst, *fastEndLast, largestSkew, margins.front(),
              margins.back(), margins[margins.size() / 2]);
  EXPECT_TRUE(inStepInTheLastMinute) << "the fast room was out of step in every clip of the last minute";
}

}  // namespace
