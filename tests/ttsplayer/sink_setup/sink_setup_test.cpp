// The announcement sink as a station sets it up: the shipped files loaded
// by a private server exactly as a user loads them, with null sinks or
// virtual sound cards standing in for the machine's outputs. Each test
// starts its own server of the kind TALVENOR_SOUND_SERVER names, records
// the stand-ins' monitors or reads what left the cards while the real
// ttsplayer plays, and checks that the clip arrives whole at every output
// and that "completed" never comes before the clip's end got there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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
  PlayClip(player, id, clip, playback.played, playback.completed);
  if (testing::Test::HasFatalFailure()) return;
  std::vector<Recorder*> heard;
  std::vector<Recorder*> quiet;
  for (size_t i = 0; i < recorders.size(); ++i) {
    (i < audible.size() ? heard : quiet).push_back(recorders[i].get());
  }
  playback.recordings = StopRecordings(heard, quiet);
}

// Whether this machine's PipeWire has its combined sink report its outputs'
// latency (0.3.71 on), so that the zones setup is offered on it. Asked of
// the installed PipeWire, as the station's start asks the running one.
bool PipewireCombinesLatency() {
  static const bool combines = [] {
    const Finished version = RunToEnd({"pipewire", "--version"}, InheritedEnvironment());
    const size_t at = version.output.find("libpipewire ");
    int major = 0, minor = 0, micro = 0;
    if (at == std::string::npos ||
        std::sscanf(version.output.c_str() + at, "libpipewire %d.%d.%d", &major, &minor, &micro) != 3) {
      return false;
    }
    return std::make_tuple(major, minor, micro) >= std::make_tuple(0, 3, 71);
  }();
  return combines;
}

// Whether the server at hand offers the zones setup (see Zones below).
bool ZonesOffered() { return ServerKind() == "pulseaudio" || PipewireCombinesLatency(); }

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

// One playback as its outputs heard it: whole everywhere and in step, and
// "completed", give or take tolerance, after the clip's end got to each.
// Outputs out of step lost sound to a dropout: an output that ran dry
// before the clip (silence, so no gap shows) plays everything after it late
// by what it missed, until the server brings it back in step. That is a
// playback to play again, not a forwarding that hides its delay.
Heard HeardInStepAndBeforeCompleted(const std::vector<std::string>& outputs, const std::vector<Hearing>& hearings,
                                    Clock::time_point played, Clock::time_point completed,
                                    Clock::duration tolerance) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (hearings[i].heard != Heard::kExactly) std::printf("at %s\n", outputs[i].c_str());
  }
  const Heard heard = HeardEverywhere(hearings);
  if (heard != Heard::kExactly) return heard;
  std::vector<Clock::time_point> starts;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!hearings[i].arrival) {
      ADD_FAILURE() << "no time for the clip at " << outputs[i];
      return Heard::kWrongly;
    }
    starts.push_back(hearings[i].arrival->first);
  }
  const auto [earliest, latest] = std::minmax_element(starts.begin(), starts.end());
  const auto skew = *latest - *earliest;
  if (starts.size() > 1) std::printf("skew between the outputs: %.2f ms\n", Milliseconds(skew));
  if (skew > kInStep) {
    std::printf("the outputs are out of step\n");
    return Heard::kDropout;
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    const Arrival& arrival = *hearings[i].arrival;
    std::printf("%s: PLAY to first frame %.1f ms, \"completed\" %.1f ms after the last\n", outputs[i].c_str(),
                Milliseconds(arrival.first - played), Milliseconds(completed - arrival.last));
    EXPECT_GE(completed + tolerance, arrival.last)
        << "\"completed\" came " << Milliseconds(arrival.last - completed) << " ms before the clip's end got to "
        << outputs[i];
  }
  return heard;
}

// The clip arrives whole at every output, and "completed" comes after its
// last frame reached each of them. The plain null sink the other player
// tests use is the baseline of the printed start delay and margin.
TEST_P(EveryOutput, ClipArrivesWholeAndCompletedAfterIt) {
  const SinkSetup& setup = GetParam();
  if (setup.name == std::string("zones") && !ZonesOffered()) GTEST_SKIP() << "zones are not offered here";
  // Before the server starts (process.h says why). A combined sink's
  // server, its outputs' threads and its start starved each other on one
  // CPU, so that setup runs where the scheduler puts it.
  if (setup.outputs.size() == 1) KeepToTheSoundCpu();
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
    }
    heard = HeardInStepAndBeforeCompleted(setup.outputs, hearings, playback.played, playback.completed,
                                          kArrivalResolution);
  });
}

// Listed alike for both servers (CTest lists them once, with no server
// chosen); zones run where the server at hand offers them (see Zones below).
std::vector<SinkSetup> SinkSetups() {
  return {{"direct", {}, {"talvenor_announcement"}, ""},
          {"single", {"--setup", "single"}, {"speakers"}, ""},
          {"zones", {"--setup", "zones"}, {"platform_1", "platform_2"}, "pulseaudio"}};
}

INSTANTIATE_TEST_SUITE_P(Setups, EveryOutput, testing::ValuesIn(SinkSetups()), SetupName);

// The virtual cards themselves, driven by the server's ALSA backend with
// pacat playing on them: each lets out what it was given bit for bit, at
// 48 kHz on its own clock (the second one 100 ppm fast), and on PulseAudio,
// which reads a card's delay, the sink's latency counts the card's own. A
// card says when it ran dry: not while a server feeds it, but once the
// server was frozen.
TEST(VirtualCards, LetOutWhatTheServerGaveThemAtTheirRate) {
  constexpr int kLatencyMs = 30;
  constexpr double kDriftPpm = 100;
  SetupServer server;
  ASSERT_TRUE(server.Start({"--outputs", "speakers,speakers_2", "--card-latency", std::to_string(kLatencyMs),
                            "--card-drift", std::to_string(static_cast<int>(kDriftPpm))}));
  const std::vector<int16_t> clip = RampClip(24000);
  const std::string clipFile = server.dir + "/clip.raw";
  {
    // Silence after the clip keeps the stream on until the clip has left
    // the card: a node that stops drops what its headroom still holds.
    std::vector<int16_t> played = clip;
    played.resize(clip.size() + 2 * resident::kFrameRate / 4, 0);
    std::ofstream out(clipFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(played.data()), static_cast<std::streamsize>(played.size() * 2));
  }
  const std::vector<std::string> outputs{"speakers", "speakers_2"};
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::string& output = outputs[i];
    Child pacat;
    ASSERT_TRUE(Spawn(pacat,
                      {"/usr/bin/pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "-d", output,
                       clipFile},
                      server.Environment()));
    if (ServerKind() == "pulseaudio") {
      // Half-way through the clip the sink holds its buffer and the card's
      // latency ahead of what left the card.
      std::this_thread::sleep_for(milliseconds(250));
      const Finished sinks = RunToEnd({"/usr/bin/pactl", "list", "sinks"}, server.Environment());
      const size_t at = sinks.output.find("Name: " + output + "\n");
      ASSERT_NE(at, std::string::npos);
      const size_t latency = sinks.output.find("Latency: ", at);
      ASSERT_NE(latency, std::string::npos);
      const long usec = std::strtol(sinks.output.c_str() + latency + 9, nullptr, 10);
      std::printf("%s: the sink reports %.1f ms of latency\n", output.c_str(), usec / 1000.0);
      EXPECT_GT(usec, kLatencyMs * 1000) << output;
    }
    ASSERT_EQ(Wait(pacat).status, 0);
    // pacat may end before its last frame left the card.
    const auto card = ReadCardAfter(server.dir + "/cards/" + output, Clock::now() + milliseconds(300));
    ASSERT_TRUE(card);
    EXPECT_EQ(Compare(clip, card->samples), Heard::kExactly) << output;
    const auto span = SoundSpan(card->samples, 0);
    ASSERT_TRUE(span);
    const auto firstOut = LeftCardAt(*card, span->first);
    const auto lastOut = LeftCardAt(*card, span->second);
    ASSERT_TRUE(firstOut && lastOut);
    for (const Clock::time_point dry : card->ranDry) {
      EXPECT_FALSE(dry >= *firstOut && dry <= *lastOut) << output << " ran dry while the clip left it";
    }
    // Between lines of one run, frames advance at the card's rate; a line
    // further on in time than its frames starts a run after a stop.
    const double rate = resident::kFrameRate * (1 + (i == 0 ? 0 : kDriftPpm) * 1e-6);
    ASSERT_GE(card->times.size(), 2u);
    size_t inRun = 0;
    for (size_t l = 1; l < card->times.size(); ++l) {
      const auto [frame0, at0] = card->times[l - 1];
      const auto [frame1, at1] = card->times[l];
      ASSERT_GT(frame1, frame0);
      const double seconds = std::chrono::duration<double>(at1 - at0).count();
      const double frames = static_cast<double>(frame1 - frame0);
      if (seconds > frames / rate + 0.001) continue;
      ++inRun;
      EXPECT_NEAR(frames / seconds, rate, rate * 1e-6) << output << " at frame " << frame1;
    }
    EXPECT_GT(inRun, card->times.size() / 2) << output;
  }
  // Frozen half a second into a clip, the server leaves its card dry.
  Child pacat;
  ASSERT_TRUE(Spawn(pacat,
                    {"/usr/bin/pacat", "--raw", "--format=s16le", "--rate=48000", "--channels=2", "-d", outputs[0],
                     clipFile},
                    server.Environment()));
  std::this_thread::sleep_for(milliseconds(200));
  constexpr auto kFrozen = milliseconds(500);
  const auto frozen = Clock::now();
  ASSERT_GT(server.Signal(SIGSTOP), 0);
  std::this_thread::sleep_for(kFrozen);
  server.Signal(SIGCONT);
  ASSERT_EQ(Wait(pacat).status, 0);
  const auto card = ReadCardAfter(server.dir + "/cards/" + outputs[0], Clock::now() + milliseconds(300));
  ASSERT_TRUE(card);
  const auto thawedAndOut = frozen + kFrozen + milliseconds(kLatencyMs);
  EXPECT_TRUE(std::any_of(card->ranDry.begin(), card->ranDry.end(), [frozen, thawedAndOut](Clock::time_point dry) {
    return dry > frozen && dry < thawedAndOut;
  })) << "the card did not say that it ran dry while its server was frozen";
}

// The shipped setups with virtual sound cards as the outputs, driven by the
// server's own ALSA backend, each letting frames out a fixed latency after
// its buffer: what every card having let out a clip's last frame is when
// "completed" promises it was heard.
struct CardCase {
  const char* setup;
  std::vector<std::string> outputs;  // the cards that play the announcements
  int latencyMs;                     // each card's, beyond its buffer
  bool converts;                     // the setup resamples on the way to the cards
};

std::string CardCaseName(const testing::TestParamInfo<CardCase>& info) {
  return std::string(info.param.setup) + "_" + std::to_string(info.param.latencyMs) + "ms";
}
void PrintTo(const CardCase& card, std::ostream* out) {
  *out << card.setup << " with " << card.latencyMs << " ms";
}

class AtTheCards : public testing::TestWithParam<CardCase> {};

TEST_P(AtTheCards, CompletedAfterEveryClipLeftEveryCard) {
  const CardCase& param = GetParam();
  if (param.setup == std::string("zones") && !ZonesOffered()) GTEST_SKIP() << "zones are not offered here";
  SetupServer server;
  ASSERT_TRUE(server.Start({"--setup", param.setup, "--card-latency", std::to_string(param.latencyMs)}));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(kSeriesClipFrames);
  Series series;
  PlaySeries(player, clip, kSeriesClips, kSeriesPause, series);
  if (HasFatalFailure()) return;
  std::vector<std::string> cards;
  for (const std::string& output : param.outputs) cards.push_back(server.dir + "/cards/" + output);
  // PipeWire keeps a zone card on a clock of its own in step by resampling
  // it as it goes, less tightly than PulseAudio's adjustments: up to 8 ms
  // apart on Debian 13's 1.4.2.
  const auto inStep = ServerKind() == "pipewire" && param.converts ? milliseconds(10) : milliseconds(5);
  ExpectSeriesHeardAtTheCards(cards, series, clip, !param.converts,
                              series.completed.back() + milliseconds(param.latencyMs + 300), inStep);
}

// A server held up just as the player starts (busy with the sinks it sets
// up for the new stream, or stalled with the machine): an estimate of the
// stream's timing started from one late answer would run low for a second
// and high for seconds. Each player here plays a few clips as soon as it is
// ready, after the server stalled for 150 ms soon after it was started, at
// a slightly different moment for each; none may complete early.
TEST(BusyStart, NoClipCompletesEarlyAfterTheServerStalledAsThePlayerStarted) {
  static constexpr auto kStall = milliseconds(150);
  // The card ran dry in the stall and plays again a moment later.
  constexpr auto kCardBack = milliseconds(200);
  KeepToTheSoundCpu();  // before the server starts (process.h says why)
  SetupServer server;
  ASSERT_TRUE(server.Start({"--setup", "single", "--card-latency", "100"}));
  const auto clip = ToneClip(kSeriesClipFrames);
  Series series;
  for (const auto stallAfter : {milliseconds(100), milliseconds(120), milliseconds(140), milliseconds(160)}) {
    Child player;
    const auto stalled = Clock::now() + stallAfter;
    std::thread stall([&server, stalled] {
      std::this_thread::sleep_until(stalled);
      EXPECT_TRUE(server.Stall(kStall)) << "the server was not stopped";
    });
    StartPlayer(server, player);
    stall.join();
    if (HasFatalFailure()) return;
    std::this_thread::sleep_until(stalled + kStall + kCardBack);
    PlaySeries(player, clip, 3, kSeriesPause, series);
    if (HasFatalFailure()) return;
  }
  ExpectSeriesHeardAtTheCards({server.dir + "/cards/speakers"}, series, clip, true,
                              series.completed.back() + milliseconds(400));
}

// Each shipped setup with cards of each latency, as the server at hand
// treats it: PulseAudio's combined sink resamples; PipeWire resamples for
// the zone cards that do not drive the graph (each card runs on a clock of
// its own), and offers zones only where its combined sink reports their
// latency.
// The cases are listed alike for both servers: CTest lists them once, with
// no server chosen.
std::vector<CardCase> CardCases() {
  std::vector<CardCase> cases;
  for (int latencyMs : {0, 30, 100}) {
    cases.push_back({"single", {"speakers"}, latencyMs, false});
    cases.push_back({"zones", {"platform_1", "platform_2"}, latencyMs, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Setups, AtTheCards, testing::ValuesIn(CardCases()), CardCaseName);

// Where PipeWire's combined sink does not report its outputs' latency, the
// zones setup is not offered: the station's start says why and makes no
// announcement sink, rather than one whose "completed" comes early.
TEST(Zones, NotOfferedWhereTheCombinedSinkHidesTheOutputsLatency) {
  if (ZonesOffered()) GTEST_SKIP() << "zones are offered here";
  SetupServer server;
  const Finished start = RunToEnd({SOUND_SERVER_SCRIPT, "start", server.dir, "--setup", "zones"},
                                  InheritedEnvironment(), std::chrono::seconds(60));
  EXPECT_NE(start.status, 0);
  EXPECT_NE(start.errors.find("0.3.71"), std::string::npos) << start.errors;
}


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

// Rooms are PulseAudio's: pipewire-pulse checks no cookie, so a PipeWire
// server cannot be a room, and the station's start offers no announcement
// sink on a PipeWire station's combined sink either.
TEST(Rooms, NotOfferedOnPipeWire) {
  if (ServerKind() != "pipewire") GTEST_SKIP() << "rooms are offered on PulseAudio";
  SetupServer server;
  ASSERT_TRUE(server.Start({"--outputs", "talvenor_rooms"}));
  const Finished offer = RunToEnd({OFFER_SINK, "talvenor_rooms"}, server.Environment());
  EXPECT_EQ(offer.status, 1);
  EXPECT_NE(offer.errors.find("talvenor-offer-sink: "), std::string::npos) << offer.errors;
  EXPECT_EQ(StreamsOn(server, "talvenor_announcement"), -1) << "an announcement sink was offered";
}

// The default output changes while the player runs: a second stand-in
// becomes the default. On PipeWire the setup follows it and the next clip
// plays there; PulseAudio's stock modules cannot follow it without hiding
// the forwarding's delay from the player, so the shipped setup stays on the
// output it was loaded with.
TEST(SingleOutput, NextClipPlaysOnTheOutputTheSetupFollows) {
  const bool follows = ServerKind() == "pipewire";
  KeepToTheSoundCpu();  // before the server starts (process.h says why)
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

  ASSERT_EQ(server.Pactl({"set-default-sink", "speakers_2"}).status, 0);
  // The session manager moves streams a moment after the change.
  const auto deadline = Clock::now() + std::chrono::seconds(follows ? 10 : 1);
  while (StreamsOn(server, "speakers_2") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(StreamsOn(server, "speakers_2"), follows ? 1 : 0);
  ExpectHeardExactly([&](Heard& heard) { heardOn(follows ? 1 : 0, heard); });
}

// A forwarding whose delay the announcement sink does not report: the
// shipped loopback, or a null sink's monitor looped back, with this much
// added on the way to the default output.
constexpr auto kAddedDelay = milliseconds(300);

std::vector<std::string> DelayedForwardingOptions() {
  return {"--outputs", "speakers,speakers_2", "--load",
          std::string(FIXTURE_DIR) + "/delayed-forwarding" + Extension()};
}

// Judges samples heard through the delayed forwarding: the clip's sound
// whole, and "completed" well before its end got there (leftAt tells when
// a frame of samples did). The loopback adapts its own latency and may run
// dry inside the clip; the silence it inserts moves the end later, so it is
// taken off again.
template <typename LeftAt>
void ExpectCompletedEarly(const std::vector<int16_t>& samples, size_t clipFrames, LeftAt leftAt,
                          Clock::time_point completed, Heard& heard) {
  const auto span = SoundSpan(samples, kConvertedSoundLevel);
  heard = span && span->second - span->first + 1 >= clipFrames * 97 / 100 ? Heard::kExactly : Heard::kWrongly;
  if (heard != Heard::kExactly) return;
  const std::optional<Clock::time_point> end = leftAt(span->second);
  ASSERT_TRUE(end);
  const size_t inserted = std::max(span->second - span->first + 1, clipFrames) - clipFrames;
  const auto early =
      *end - std::chrono::microseconds(inserted * 1000000 / resident::kFrameRate) - completed;
  std::printf("\"completed\" %.1f ms before the clip's end got to speakers (%zu frames inserted)\n",
              Milliseconds(early), inserted);
  EXPECT_GT(early, kAddedDelay / 2);
}

// The check of "completed" bites: through a forwarding that adds 300 ms the
// announcement sink does not report, "completed" comes well before the end
// of the clip reached the output.
TEST(DelayedForwarding, CompletedComesBeforeTheClipReachedTheOutput) {
  SetupServer server;
  ASSERT_TRUE(StartRecordedServer(server, DelayedForwardingOptions()));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  const auto clip = ToneClip(24123);
  uint32_t id = 0;
  ExpectHeardExactly([&](Heard& heard) {
    Playback playback;
    PlayAndRecord(server, player, ++id, clip, {"speakers"}, {}, playback);
    if (testing::Test::HasFatalFailure()) return;
    const Recording& recording = playback.recordings[0];
    ExpectCompletedEarly(
        recording.samples, clip.size() / 2, [&recording](size_t frame) { return ArrivalOf(recording, frame); },
        playback.completed, heard);
  });
}

// The same at a virtual card with 30 ms of its own latency, which the
// server does report: the check at the cards catches the hidden delay.
TEST(DelayedForwarding, CompletedComesBeforeTheClipLeftTheCard) {
  SetupServer server;
  std::vector<std::string> options = DelayedForwardingOptions();
  options.insert(options.end(), {"--card-latency", "30"});
  ASSERT_TRUE(server.Start(options));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  // PipeWire's loopback starts delaying a moment after the player's stream
  // is linked; a clip played before then goes through partly undelayed.
  std::this_thread::sleep_for(kSettle);
  const auto clip = ToneClip(24123);
  uint32_t id = 0;
  ExpectHeardExactly([&](Heard& heard) {
    Clock::time_point played;
    Clock::time_point completed;
    PlayClip(player, ++id, clip, played, completed);
    if (testing::Test::HasFatalFailure()) return;
    const auto card = ReadCardAfter(server.dir + "/cards/speakers", completed + 2 * kAddedDelay);
    ASSERT_TRUE(card);
    const size_t start = FirstFrameAfter(*card, played);
    const std::vector<int16_t> samples = FramesFrom(*card, start);
    ExpectCompletedEarly(
        samples, clip.size() / 2, [&](size_t frame) { return LeftCardAt(*card, start + frame); }, completed,
        heard);
  });
}

// Two zone cards whose clocks differ by 100 ppm, as two cards' crystals
// may, over ten minutes of announcement: the server keeps them in step.
// The clip is a tone broken by 10 ms of silence every 10 s. Each card's
// returns of sound after silence are those marks, and the dropouts a busy
// machine brings; a return at one card with one at the other within
// kInStep is the same moment at both, and their distance the skew. Cards
// that drift apart stop pairing. The player takes at most 64 MiB a clip,
// so the ten minutes are two clips of five, back to back. Registered only
// with -DLONG_TESTS=ON (label long).
TEST(LongRun, ZoneCardsOfDifferentClocksStayInStep) {
  if (!ZonesOffered()) GTEST_SKIP() << "zones are not offered here";
  constexpr size_t kClipFrames = 300 * resident::kFrameRate;
  constexpr size_t kMarkEvery = 10 * resident::kFrameRate;
  constexpr size_t kMarkFrames = resident::kFrameRate / 100;
  SetupServer server;
  ASSERT_TRUE(server.Start({"--setup", "zones", "--card-latency", "30", "--card-drift", "100"}));
  Child player;
  StartPlayer(server, player);
  if (HasFatalFailure()) return;
  std::vector<int16_t> clip = ToneClip(kClipFrames);
  for (size_t mark = kMarkEvery; mark < kClipFrames; mark += kMarkEvery) {
    std::fill_n(clip.begin() + static_cast<ptrdiff_t>((mark - kMarkFrames) * 2), kMarkFrames * 2, 0);
  }
  std::this_thread::sleep_for(milliseconds(5000));  // PulseAudio's combined sink settles
  Clock::time_point played;
  Clock::time_point between;
  Clock::time_point completed;
  PlayClip(player, 1, clip, played, between);
  ASSERT_FALSE(HasFatalFailure());
  PlayClip(player, 2, clip, between, completed);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::vector<Clock::time_point>> returns;
  for (const char* output : {"platform_1", "platform_2"}) {
    const auto card = ReadCardAfter(server.dir + "/cards/" + output, completed + milliseconds(300));
    ASSERT_TRUE(card);
    std::vector<Clock::time_point>& times = returns.emplace_back();
    size_t quiet = 0;
    for (size_t frame = FirstFrameAfter(*card, played); frame * 2 < card->samples.size(); ++frame) {
      if (FrameLevel(card->samples, frame) <= kConvertedSoundLevel) {
        ++quiet;
        continue;
      }
      // Resampled marks come out a few frames short of 10 ms.
      if (quiet >= kMarkFrames / 2) times.push_back(*LeftCardAt(*card, frame));
      quiet = 0;
    }
  }
  size_t paired = 0;
  double largest = 0;
  double skew = 0;
  std::optional<Clock::time_point> lastPaired;
  for (const Clock::time_point at : returns[0]) {
    const auto other = std::min_element(returns[1].begin(), returns[1].end(), [at](auto a, auto b) {
      return std::chrono::abs(a - at) < std::chrono::abs(b - at);
    });
    if (other == returns[1].end() || std::chrono::abs(*other - at) > kInStep) continue;
    skew = Milliseconds(*other - at);
    if (paired == 0) std::printf("at the start: platform_2 %+.2f ms from platform_1\n", skew);
    largest = std::max(largest, std::abs(skew));
    ++paired;
    lastPaired = at;
  }
  std::printf("at the end: platform_2 %+.2f ms from platform_1\n", skew);
  std::printf("returns: %zu at platform_1, %zu at platform_2, %zu in pairs; largest skew %.2f ms\n",
              returns[0].size(), returns[1].size(), paired, largest);
  // Every mark of both clips pairs, up to the end of the second clip.
  EXPECT_GE(paired, 2 * (kClipFrames / kMarkEvery - 1));
  ASSERT_TRUE(lastPaired);
  EXPECT_GT(*lastPaired, completed - std::chrono::seconds(15));
}

}  // namespace
