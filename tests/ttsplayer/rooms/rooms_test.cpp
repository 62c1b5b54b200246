// A station whose announcements play in three rooms, each a server of its
// own on its own loopback address, as the server script's rooms setup
// starts them. The real ttsplayer plays on the station's server while the
// rooms' outputs are recorded: the clip must arrive in every room, "completed"
// must not come before the last room played its end, and a room lost while
// a clip plays must not stop the others or hang the player.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "monitor_recorder.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "resident.h"

namespace {

using namespace support;
using std::chrono::duration;
using std::chrono::milliseconds;

std::string FromEnvironment(const char* name, const char* otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : otherwise;
}

std::string Engine() { return FromEnvironment("TALVENOR_ROOMS_ENGINE", "tunnel"); }
// The rooms' servers; the station's kind when empty.
std::string RoomServer() { return FromEnvironment("TALVENOR_ROOM_SERVER", ""); }

// No engine gives every room the player's samples bit for bit every time:
// the tunnels' combining resamples each room's copy to keep the rooms in
// step, and Snapcast's clients drop or repeat single frames to that end.
constexpr bool kEngineIsExact = false;

// Three rooms, or as many as TALVENOR_ROOMS says (the benchmark's figures
// for more rooms).
const int kRooms = std::stoi(FromEnvironment("TALVENOR_ROOMS", "3"));

struct Station : PrivateServer {
  Station() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

// The rooms' outputs are recorded while players come and go, which over
// shared memory aborts PulseAudio 16 now and then (tests/player_pulse's
// CMakeLists.txt says how): PulseAudio daemons take audio over their sockets.
bool StartStation(Station& station) {
  std::vector<std::string> options{"--setup", "rooms", "--rooms", std::to_string(kRooms), "--engine", Engine(),
                                   "--without-shm"};
  if (!RoomServer().empty()) options.insert(options.end(), {"--room-server", RoomServer()});
  return station.Start(options);
}

std::string RoomDir(const Station& station, int room) { return station.dir + "/room_" + std::to_string(room); }

// Where the tests reach room's server: its own address, from the station's.
std::string RoomAddress(const Station& station, int room) {
  std::ifstream portFile(RoomDir(station, room) + "/tcp-port");
  std::string port;
  portFile >> port;
  return "tcp:127.0.0." + std::to_string(room + 1) + ":" + port;
}

void SignalRoom(const Station& station, int room, int signal) {
  std::ifstream pids(RoomDir(station, room) + "/pids");
  for (pid_t pid; pids >> pid;) kill(pid, signal);
}

double Milliseconds(Clock::duration d) { return duration<double, std::milli>(d).count(); }

void StartPlayer(const Station& station, Child& player) {
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, station.Environment()));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
}

// Starts a recorder on the output of each room, at the room's server.
void RecordRooms(const Station& station, std::vector<std::unique_ptr<Recorder>>& recorders) {
  for (int room = 1; room <= kRooms; ++room) {
    recorders.push_back(std::make_unique<Recorder>());
    ASSERT_TRUE(StartRecording(*recorders.back(), "room_" + std::to_string(room) + ".monitor",
                               RoomAddress(station, room)))
        << "room " << room;
  }
  // A recorder joining a monitor makes the sink adjust its latency once;
  // waiting lets that happen before the clip, not in it.
  std::this_thread::sleep_for(milliseconds(300));
}

std::vector<Recorder*> Pointers(const std::vector<std::unique_ptr<Recorder>>& recorders) {
  std::vector<Recorder*> pointers;
  for (const auto& recorder : recorders) pointers.push_back(recorder.get());
  return pointers;
}

// How closely a recording tells when a frame reached a room: its monitor
// delivers 10 ms fragments, dated by the room server's latency estimate.
constexpr auto kArrivalResolution = milliseconds(10);

// Rooms whose first frames arrive further apart than the recordings can
// tell are out of step: one of them ran dry before the clip and plays late
// by what it missed until the station brings it back in step. That is a
// dropout to play again (the README gives the figures), not the setup's
// skew.
constexpr auto kInStep = kArrivalResolution;

// How often PulseAudio's combined sink adjusts the rates of its outputs.
constexpr auto kAdjustment = std::chrono::seconds(10);

// The clip arrives in every room whole (bit for bit where the engine does
// not convert), and "completed" comes after the last room played its end.
// Prints the rooms' skew and the margin of "completed".
TEST(EveryRoom, ClipArrivesAndCompletedAfterTheLastRoom) {
  Station station;
  ASSERT_TRUE(StartStation(station));
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(24123);  // about half a second, ending inside a chunk
  uint32_t id = 0;
  ExpectHeardExactly([&](Heard& heard) {
    std::vector<std::unique_ptr<Recorder>> recorders;
    RecordRooms(station, recorders);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(Send(player, resident::kLoad, ++id, clip));
    ASSERT_EQ(NextLine(player), EventText("loaded", id, clip.size() / 2));
    ASSERT_TRUE(Send(player, resident::kPlay, id));
    const auto played = Clock::now();
    ASSERT_EQ(NextLine(player), EventText("completed", id));
    const auto completed = Clock::now();
    const auto recordings = StopRecordings(Pointers(recorders));
    std::vector<Hearing> hearings;
    for (int room = 1; room <= kRooms; ++room) {
      hearings.push_back(Judge(clip, recordings[room - 1], kEngineIsExact));
      if (hearings.back().heard != Heard::kExactly) std::printf("in room %d\n", room);
    }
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
    std::printf("rooms: PLAY to first frame %.1f to %.1f ms; skew %.1f ms at the first frame, "
                "%.1f ms at the last; \"completed\" %.1f ms after the last room\n",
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
    EXPECT_GE(completed + kArrivalResolution, *lastLatest)
        << "\"completed\" came " << Milliseconds(*lastLatest - completed)
        << " ms before the clip's end reached the last room";
  });
}

// How a room is lost while a clip plays: its server killed, or frozen (a
// machine that hangs, or a network that stops carrying its packets).
struct Loss {
  const char* name;
  int signal;
};

std::string LossName(const testing::TestParamInfo<Loss>& info) { return info.param.name; }
void PrintTo(const Loss& loss, std::ostream* out) { *out << loss.name; }

class LostRoom : public testing::TestWithParam<Loss> {};

// A room's server lost four tenths into a clip of two seconds: the other
// rooms play the clip on to its end, and the player either reports
// "completed" or ends with its status-1 message; it never hangs.
TEST_P(LostRoom, OthersPlayOnAndThePlayerDoesNotHang) {
  constexpr int kLost = 2;
  if (kRooms < kLost) GTEST_SKIP() << "no room is left to play on when room " << kLost << " is lost";
  Station station;
  ASSERT_TRUE(StartStation(station));
  Child player;
  StartPlayer(station, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(2 * resident::kFrameRate);
  std::vector<std::unique_ptr<Recorder>> recorders;
  RecordRooms(station, recorders);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Send(player, resident::kLoad, 1, clip));
  ASSERT_EQ(NextLine(player), EventText("loaded", 1, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, 1));
  std::this_thread::sleep_for(milliseconds(400));
  SignalRoom(station, kLost, GetParam().signal);
  const auto line = NextLine(player);
  if (line != EventText("completed", 1)) {
    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 1) << "player said " << line.value_or("nothing") << finished.output;
    std::printf("the player ended: %s", finished.errors.c_str());
  }
  std::vector<Recorder*> audible;
  for (int room = 1; room <= kRooms; ++room) {
    if (room != kLost) audible.push_back(recorders[room - 1].get());
  }
  const auto recordings = StopRecordings(audible);
  // A frozen server would never answer its recorder's stop.
  SignalRoom(station, kLost, SIGKILL);
  for (const Recording& recording : recordings) {
    const auto span = SoundSpan(recording.samples, kConvertedSoundLevel);
    ASSERT_TRUE(span) << "nothing heard in a room that was not lost";
    // Whole, within what a resampler may stretch or a dropout at the
    // moment of the loss may cost.
    EXPECT_GE(span->second - span->first + 1, clip.size() / 2 * 95 / 100)
        << "a room that was not lost stopped playing";
  }
}

INSTANTIATE_TEST_SUITE_P(Losses, LostRoom,
                         testing::Values(Loss{"killed", SIGKILL}, Loss{"frozen", SIGSTOP}), LossName);

}  // namespace
