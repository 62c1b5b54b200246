// A station whose server stops for a moment while a clip plays, as a busy
// machine can hold it up: every room runs dry at once. PulseAudio 16's
// tunnels then count themselves behind their rooms, and the combined sink,
// which takes its latency from theirs, reports up to seconds (and at times
// days) of latency from then on (docs/server-faults.md has the figures).
// Whatever the server says, the player must answer every clip with a
// "completed" no later than a listener would wait, or end with its status-1
// message; it must never go silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "clips.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "resident.h"

namespace {

using namespace support;
using std::chrono::milliseconds;

// Longer than the rooms' 20 ms queues, so that all of them run dry.
constexpr auto kStall = milliseconds(200);
constexpr auto kIntoClip = milliseconds(500);
constexpr size_t kClipFrames = 5 * resident::kFrameRate;
constexpr auto kClip = std::chrono::seconds(5);
// A stall makes the combined sink's report go wrong at its next rate
// adjustment (every second), and it stays wrong while streams play: the
// latency it gives climbs by about half a second a second, past the 2 s the
// player accepts within a clip or two, where a player that drained whatever
// it was told would go silent for good.
constexpr uint32_t kClips = 4;

// A listener waits out the stall with the clip; the next announcement may
// come half a second after its end, not the seconds that the combined sink
// may claim.
constexpr auto kListenerWaits = milliseconds(500);
// A player that gives up asks first: up to the longest drain it accepts,
// and room for a busy machine.
constexpr auto kLongestDrain = std::chrono::microseconds(resident::kMaxLatencyUsec);
constexpr auto kSlack = std::chrono::seconds(1);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool EndsWithItsMessage(const std::string& errors) {
  return errors.rfind("TTS output latency unavailable: ", 0) == 0 ||
         errors.rfind("TTS output write: ", 0) == 0;
}

TEST(StalledStation, EveryClipCompletesOrThePlayerEndsWithItsMessage) {
  PrivateServer station(SOUND_SERVER_SCRIPT, SCRATCH_DIR);
  ASSERT_TRUE(station.Start({"--setup", "rooms", "--rooms", "3", "--without-shm"}));
  const auto clip = ToneClip(kClipFrames);
  std::unique_ptr<Child> player;
  for (uint32_t id = 1; id <= kClips; ++id) {
    // A player that ended is started again, as its controlling
    // application would.
    if (!player) {
      player = std::make_unique<Child>();
      ASSERT_TRUE(Spawn(*player, {TTSPLAYER, "--resident"}, station.Environment()));
      ASSERT_EQ(NextLine(*player), EventText("ready", 0));
    }
    ASSERT_TRUE(Send(*player, resident::kLoad, id, clip));
    ASSERT_EQ(NextLine(*player), EventText("loaded", id, kClipFrames));
    ASSERT_TRUE(Send(*player, resident::kPlay, id));
    const auto played = Clock::now();
    std::this_thread::sleep_for(kIntoClip);
    ASSERT_EQ(station.Signal(SIGSTOP), 1);
    std::this_thread::sleep_for(kStall);
    ASSERT_EQ(station.Signal(SIGCONT), 1);
    const std::optional<std::string> line = NextLine(*player, kClip + kHangGuard);
    const auto answered = Clock::now();
    if (line == EventText("completed", id)) {
      std::printf("clip %u: \"completed\" %.2f s after PLAY\n", id, Seconds(answered - played));
      EXPECT_LE(answered - played, kClip + kStall + kListenerWaits);
      continue;
    }
    ASSERT_FALSE(line) << "the player said " << *line;
    const Finished finished = Wait(*player);
    player.reset();
    EXPECT_EQ(finished.status, 1) << "the player gave neither \"completed\" nor its status-1 message";
    EXPECT_TRUE(EndsWithItsMessage(finished.errors)) << finished.errors;
    EXPECT_LE(answered - played, kClip + kStall + kLongestDrain + kSlack);
    std::printf("clip %u: the player ended %.2f s after PLAY: %s", id, Seconds(answered - played),
                finished.errors.c_str());
  }
}

}  // namespace
