// The announcement sink as a station sets it up: the shipped files loaded
// by a private server exactly as a user loads them, with null sinks standing
// in for the machine's outputs. Each test starts its own server of the kind
// TALVENOR_SOUND_SERVER names, records the stand-ins' monitors (where the
// speakers would be) while the real ttsplayer plays, and checks that the
// clip arrives whole at every output and that "completed" never comes
// before the clip's end got there.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

std::string ServerKind() {
  const char* kind = std::getenv("TALVENOR_SOUND_SERVER");
  return kind != nullptr ? kind : "pulseaudio";
}

// A server of the test's own.
struct SetupServer : PrivateServer {
  SetupServer() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

// Starts server with the script's options. Its outputs' monitors are
// recorded while players come and go, which over shared memory aborts
// PulseAudio 16 and 17 now and then, players or not (tests/ttsplayer/server's
// CMakeLists.txt says how): a PulseAudio daemon takes audio over its socket.
bool StartRecordedServer(SetupServer& server, std::vector<std::string> options) {
  options.emplace_back("--without-shm");
  return server.Start(options);
}

double Milliseconds(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// One clip played through the player while outputs' monitors are recorded.
struct Playback {
  Clock::time_point played;     // PLAY written
  Clock::time_point completed;  // "completed" read
  std::vector<Recording> recordings;  // those of audible outputs, then of silent ones
};

void StartPlayer(const SetupServer& server, Child& player) {
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, server.Environment()));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
}

// A recorder joining a monitor lowers its sink's latency, and the player's
// stream, already running, runs dry once while the sink adjusts: under a
// sanitizer, most often right at the clip's start. Waiting this long after
// the recorders start lets that happen in the silence before the clip.
constexpr auto kSettle = milliseconds(300);

// A player already running on server plays clip under id while the
// monitors of the outputs that should hear it (audible) and of those that
// should not (silent) are recorded.
void PlayAndRecord(const SetupServer& server, Child& player, uint32_t id,
                   const std::vector<int16_t>& clip, const std::vector<std::string>& audible,
                   const std::vector<std::string>& silent, Playback& playback) {
  std::vector<std::unique_ptr<Recorder>> recorders;
  for (const auto* group : {&audible, &silent}) {
    for (const std::string& output : *group) {
      recorders.push_back(std::make_unique<Recorder>());
      ASSERT_TRUE(StartRecording(*recorders.back(), output + ".monitor", server.Address())) << output;
    }
  }
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
  ASSERT_EQ(NextLine(player), EventText("loaded", id, clip.size() / 2));
  ASSERT_TRUE(Send(player, resident::kPlay, id));
  playback.played = Clock::now();
  ASSERT_EQ(NextLine(player), EventText("completed", id));
  playback.completed = Clock::now();
  std::vector<Recorder*> heard;
  std::vector<Recorder*> quiet;
  for (size_t i = 0; i < recorders.size(); ++i) {
    (i < audible.size() ? heard : quiet).push_back(recorders[i].get());
  }
  playback.recordings = StopRecordings(heard, quiet);
}

std::string Extension() { return ServerKind() == "pulseaudio" ? ".pa" : ".conf"; }

struct SinkSetup {
  const char* name;
  std::vector<std::string> options;  // of the server script
  std::vector<std::string> outputs;  // whose monitors hear the announcements
  // The server that resamples on the way, if any: PulseAudio's combined
  // sink keeps its outputs in step by resampling each one's copy.
  const char* convertsOn;
};

std::string SetupName(const testing::TestParamInfo<SinkSetup>& info) { return info.param.name; }
void PrintTo(const SinkSetup& setup, std::ostream* out) { *out << setup.name; }

class EveryOutput : public testing::TestWithParam<SinkSetup> {};

// How closely a recording tells when a frame reached the output: the
// monitor delivers 10 ms fragments, and the latency that dates each one is
// the server's estimate. Within this, "completed" and the clip's end are
// simultaneous.
constexpr auto kArrivalResolution = milliseconds(10);

// Outputs whose first frames arrive further apart than the recordings can
// tell are out of step: one of them lost sound to a dropout. Outputs in
// step measure 1 to 5 ms apart on PulseAudio and 1 to 9 ms on PipeWire.
constexpr auto kInStep = kArrivalResolution;

// The clip arrives whole at every output, and "completed" comes after its
// last frame reached each of them. The plain null sink the other player
// tests use is the baseline of the printed start delay and margin.
TEST_P(EveryOutput, ClipArrivesWholeAndCompletedAfterIt) {
  const SinkSetup& setup = GetParam();
  const bool exact = ServerKind() != setup.convertsOn;
  SetupServer server;
  ASSERT_TRUE(StartRecordedServer(server, setup.options));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(24123);  // about half a second, ending inside a chunk
  uint32_t id = 0;
  ExpectHeardExactly([&](Heard& heard) {
    Playback playback;
    PlayAndRecord(server, player, ++id, clip, setup.outputs, {}, playback);
    if (testing::Test::HasFatalFailure()) return;
    std::vector<Hearing> hearings;
    for (size_t i = 0; i < setup.outputs.size(); ++i) {
      hearings.push_back(Judge(clip, playback.recordings[i], exact));
      if (hearings.back().heard != Heard::kExactly) std::printf("at %s\n", setup.outputs[i].c_str());
    }
    heard = HeardEverywhere(hearings);
    if (heard != Heard::kExactly) return;
    std::vector<Clock::time_point> starts;
    for (const Hearing& hearing : hearings) {
      ASSERT_TRUE(hearing.arrival);
      starts.push_back(hearing.arrival->first);
    }
    const auto [earliest, latest] = std::minmax_element(starts.begin(), starts.end());
    const auto skew = *latest - *earliest;
    if (starts.size() > 1) std::printf("skew between the outputs: %.1f ms\n", Milliseconds(skew));
    // An output that ran dry before the clip (silence, so no gap shows in
    // the recording) plays everything after it late by what it missed,
    // until the server brings it back in step. That is a dropout to play
    // again, not a forwarding that hides its delay.
    if (skew > kInStep) {
      std::printf("the outputs are out of step\n");
      heard = Heard::kDropout;
      return;
    }
    for (size_t i = 0; i < setup.outputs.size(); ++i) {
      const Arrival& arrival = *hearings[i].arrival;
      std::printf("%s: PLAY to first frame %.1f ms, \"completed\" %.1f ms after the last\n",
                  setup.outputs[i].c_str(), Milliseconds(arrival.first - playback.played),
                  Milliseconds(playback.completed - arrival.last));
      EXPECT_GE(playback.completed + kArrivalResolution, arrival.last)
          << "\"completed\" came " << Milliseconds(arrival.last - playback.completed)
          << " ms before the clip's end reached " << setup.outputs[i];
    }
  });
}

INSTANTIATE_TEST_SUITE_P(
    Setups, EveryOutput,
    testing::Values(SinkSetup{"direct", {}, {"talvenor_announcement"}, ""},
                    SinkSetup{"single", {"--setup", "single"}, {"speakers"}, ""},
                    SinkSetup{"zones", {"--setup", "zones"}, {"platform_1", "platform_2"}, "pulseaudio"}),
    SetupName);

// Returns how many streams play on the sink named sink; -1 when the server
// cannot be asked or has no such sink.
int StreamsOn(const SetupServer& server, const std::string& sink) {
  const Finished sinks = RunToEnd({"/usr/bin/pactl", "list", "short", "sinks"}, server.Environment());
  const Finished inputs = RunToEnd({"/usr/bin/pactl", "list", "short", "sink-inputs"}, server.Environment());
  if (sinks.status != 0 || inputs.status != 0) return -1;
  // Lines of tab-separated fields: index and name of each sink, index and
  // sink index of each stream.
  std::string index;
  std::istringstream sinkLines(sinks.output);
  for (std::string line; std::getline(sinkLines, line);) {
    std::istringstream fields(line);
    std::string number, name;
    fields >> number >> name;
    if (name == sink) index = number;
  }
  if (index.empty()) return -1;
  int streams = 0;
  std::istringstream inputLines(inputs.output);
  for (std::string line; std::getline(inputLines, line);) {
    std::istringstream fields(line);
    std::string number, on;
    fields >> number >> on;
    streams += on == index;
  }
  return streams;
}

// The default output changes while the player runs: a second stand-in
// becomes the default. On PipeWire the setup follows it and the next clip
// plays there; PulseAudio's stock modules cannot follow it without hiding
// the forwarding's delay from the player, so the shipped setup stays on the
// output it was loaded with.
TEST(SingleOutput, NextClipPlaysOnTheOutputTheSetupFollows) {
  const bool follows = ServerKind() == "pipewire";
  SetupServer server;
  ASSERT_TRUE(StartRecordedServer(server, {"--setup", "single"}));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(9600);
  const std::vector<std::string> outputs{"speakers", "speakers_2"};
  uint32_t id = 0;
  // A playback that output should hear and the other output should not.
  const auto heardOn = [&](size_t output, Heard& heard) {
    Playback playback;
    PlayAndRecord(server, player, ++id, clip, {outputs[output]}, {outputs[1 - output]}, playback);
    if (testing::Test::HasFatalFailure()) return;
    heard = Compare(clip, playback.recordings[0].samples);
    EXPECT_EQ(SoundSpan(playback.recordings[1].samples, 0), std::nullopt)
        << "sound at " << outputs[1 - output];
  };
  ExpectHeardExactly([&](Heard& heard) { heardOn(0, heard); });

  ASSERT_EQ(server.Pactl({"set-default-sink", "speakers_2"}), 0);
  // The session manager moves streams a moment after the change.
  const auto deadline = Clock::now() + std::chrono::seconds(follows ? 10 : 1);
  while (StreamsOn(server, "speakers_2") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(StreamsOn(server, "speakers_2"), follows ? 1 : 0);
  ExpectHeardExactly([&](Heard& heard) { heardOn(follows ? 1 : 0, heard); });
}

// The check of "completed" bites: through a forwarding that adds 300 ms the
// announcement sink does not report, "completed" comes well before the end
// of the clip reached the output.
TEST(DelayedForwarding, CompletedComesBeforeTheClipReachedTheOutput) {
  constexpr auto kAddedDelay = milliseconds(300);
  SetupServer server;
  ASSERT_TRUE(StartRecordedServer(
      server, {"--outputs", "speakers,speakers_2", "--load",
               std::string(FIXTURE_DIR) + "/delayed-forwarding" + Extension()}));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(24123);
  uint32_t id = 0;
  ExpectHeardExactly([&](Heard& heard) {
    Playback playback;
    PlayAndRecord(server, player, ++id, clip, {"speakers"}, {}, playback);
    if (testing::Test::HasFatalFailure()) return;
    // Only when the clip's end got there matters here. The loopback adapts
    // its own latency and may run dry inside the clip; the silence it
    // inserts moves the end later, so it is taken off again.
    const Recording& recording = playback.recordings[0];
    const auto span = SoundSpan(recording.samples, kConvertedSoundLevel);
    const size_t clipFrames = clip.size() / 2;
    heard = span && span->second - span->first + 1 >= clipFrames * 97 / 100 ? Heard::kExactly
                                                                             : Heard::kWrongly;
    if (heard != Heard::kExactly) return;
    const auto end = ArrivalOf(recording, span->second);
    ASSERT_TRUE(end);
    const size_t inserted = std::max(span->second - span->first + 1, clipFrames) - clipFrames;
    const auto early = *end - std::chrono::microseconds(inserted * 1000000 / resident::kFrameRate) -
                       playback.completed;
    std::printf("\"completed\" %.1f ms before the clip's end reached speakers (%zu frames inserted)\n",
                Milliseconds(early), inserted);
    EXPECT_GT(early, kAddedDelay / 2);
  });
}

}  // namespace
