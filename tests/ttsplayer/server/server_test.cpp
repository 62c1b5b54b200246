// The real ttsplayer against real sound servers, PulseAudio or PipeWire's
// PulseAudio server. The tests in SharedServer use the server that CTest
// starts for them (its environment arrives in XDG_RUNTIME_DIR and HOME) and
// record the announcement sink's monitor to see exactly what the player
// played; CTest runs them once more with everything reaching the server
// over TCP. The PulseAudio daemon they share takes audio over its socket
// only: with shared memory, recording its monitor while players leave can
// abort it (CMakeLists.txt says how). OwnServer tests start a server of
// their own, of the kind TALVENOR_SOUND_SERVER names; WithoutServer tests
// point the player at an empty runtime directory.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "monitor_recorder.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "resident.h"

namespace {

using namespace support;
using std::chrono::milliseconds;

// Before anything starts: the servers and players these tests time share
// one CPU with them (process.h says why).
[[maybe_unused]] const bool kOnTheSoundCpu = KeepToTheSoundCpu();

// In the runs over TCP, CTest names the shared server's directory, where it
// wrote the port it listens on. Every client of this process, and every
// player it starts, then reaches the server at tcp:127.0.0.1:PORT; the
// runtime directory they are given holds no socket, so nothing reaches the
// server otherwise.
const bool kOverTcp = [] {
  const char* dir = std::getenv("TALVENOR_TCP_SERVER_DIR");
  if (dir == nullptr) return false;
  unsigned port = 0;
  std::ifstream(std::string(dir) + "/tcp-port") >> port;
  setenv("PULSE_SERVER", ("tcp:127.0.0.1:" + std::to_string(port)).c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (std::string(dir) + "/no-socket").c_str(), 1);
  setenv("HOME", (std::string(dir) + "/home").c_str(), 1);
  return true;
}();

std::string ScratchDir() { return NewScratchDir(SCRATCH_DIR); }

// A server of the test's own.
struct OwnServer : PrivateServer {
  OwnServer() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

TEST(SharedServer, ClipArrivesBitExactThenCompleted) {
  const auto clip = RampClip(24123);  // about half a second, ending inside a chunk
  ExpectHeardExactly([&clip](Heard& heard) {
    Recorder recorder;
    ASSERT_TRUE(StartRecording(recorder));
    Child player;
    StartPlaying(player, TTSPLAYER, InheritedEnvironment(), 5, clip);
    if (HasFatalFailure()) return;
    const auto played = Clock::now();
    ASSERT_EQ(NextLine(player), EventText("completed", 5));
    const auto completedAt = Clock::now();
    const auto elapsed = std::chrono::duration_cast<milliseconds>(completedAt - played);
    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.output, "");
    EXPECT_EQ(finished.errors, "");
    const Recording recording = StopRecording(recorder);
    heard = Compare(clip, recording.samples);
    std::printf("PLAY to \"completed\": %lld ms for a %.1f ms clip%s\n",
                static_cast<long long>(elapsed.count()), clip.size() / 2 / 48.0,
                kOverTcp ? ", over TCP" : "");
    if (heard != Heard::kExactly) return;
    // "completed" comes after the clip's last sample reached the sink.
    const size_t last = FirstSoundFrame(recording.samples) + clip.size() / 2 - 1;
    const auto arrival = ArrivalOf(recording, last);
    ASSERT_TRUE(arrival.has_value());
    const double margin = std::chrono::duration<double, std::milli>(completedAt - *arrival).count();
    std::printf("\"completed\" %.1f ms after the clip's end reached the sink\n", margin);
    EXPECT_GT(margin, 0.0);
  });
}

constexpr uint32_t kTwentyClips = 20;

// Plays twenty clips through one player and counts those that had a
// dropout, each judged on its own.
void PlayTwentyClips(int& dropouts) {
  // Clips are 100 ms of silence apart at least; no dropout of a correct
  // player lasts half that.
  constexpr size_t kGap = resident::kFrameRate / 20;
  const auto clip = RampClip(12000);  // 250 ms
  const size_t frames = clip.size() / 2;
  Recorder recorder;
  ASSERT_TRUE(StartRecording(recorder));
  Child player;
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, InheritedEnvironment()));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
  for (uint32_t id = 1; id <= kTwentyClips; ++id) {
    ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
    ASSERT_EQ(NextLine(player), EventText("loaded", id, frames));
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(Send(player, resident::kPlay, id));
    ASSERT_EQ(NextLine(player), EventText("completed", id));
  }
  EXPECT_EQ(Finish(player).status, 0);
  const std::vector<int16_t> samples = StopRecording(recorder).samples;
  const size_t total = samples.size() / 2;
  // Each clip is the sound from an onset to the first kGap of silence, and
  // at least as long as the clip, judged with the silence after it.
  dropouts = 0;
  size_t at = 0;
  for (uint32_t i = 1; i <= kTwentyClips; ++i) {
    while (at < total && SilentFrame(samples, at)) ++at;
    ASSERT_LT(at, total) << "clip " << i << " was not heard";
    size_t end = at;
    for (size_t frame = at; frame < total && frame < end + kGap; ++frame) {
      if (!SilentFrame(samples, frame)) end = frame + 1;
    }
    end = std::max(end, at + frames);
    const size_t windowEnd = std::min(total, end + kGap);
    const std::vector<int16_t> part(samples.begin() + static_cast<ptrdiff_t>(at * 2),
                                    samples.begin() + static_cast<ptrdiff_t>(windowEnd * 2));
    const Heard heard = Compare(clip, part);
    EXPECT_NE(heard, Heard::kWrongly) << "clip " << i;
    if (heard == Heard::kDropout) {
      ++dropouts;
      std::printf("clip %u of %u had a dropout\n", i, kTwentyClips);
    }
    at = end;
  }
  std::printf("%d of %u clips had a dropout%s\n", dropouts, kTwentyClips, kOverTcp ? ", over TCP" : "");
}

// Twenty clips through one player: a player that drops audio now and then
// has more than one of twenty with a dropout. A correct player's clip has
// one less often than one in a hundred in this setting (README, "Dropouts"),
// yet on PipeWire two can come together; so a second run of twenty is
// played when the first had more than one, and that run decides. A player
// that leaves a hole in one clip of three fails both.
TEST(SharedServer, TwentyClipsThroughOnePlayerAtMostOneDropout) {
  constexpr int kRounds = 2;
  int dropouts = 0;
  for (int round = 1; round <= kRounds; ++round) {
    PlayTwentyClips(dropouts);
    if (testing::Test::HasFatalFailure() || dropouts <= 1) break;
    std::printf("round %d of %d: %d of %u clips had a dropout\n", round, kRounds, dropouts, kTwentyClips);
  }
  EXPECT_LE(dropouts, 1);
}

TEST(SharedServer, StopFadesAtChunkBoundaryThenSilence) {
  const auto clip = MultiplesOf239Clip(3 * 48000);
  ExpectHeardExactly([&clip](Heard& heard) {
    Recorder recorder;
    ASSERT_TRUE(StartRecording(recorder));
    Child player;
    StartPlaying(player, TTSPLAYER, InheritedEnvironment(), 9, clip);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_TRUE(Send(player, resident::kStop, 9));
    ASSERT_EQ(NextLine(player), EventText("completed", 9));
    EXPECT_EQ(Finish(player).status, 0);
    const auto recording = StopRecording(recorder).samples;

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

// A player that is itself stopped for 3 s while a clip plays (a paused
// virtual machine, a debugger, a machine swapping) goes on once it runs
// again: its own pause is not the server's stall. The server may skip what
// the player wrote late to catch up; the next clip plays whole.
TEST(SharedServer, PlayerPausedMidClipGoesOn) {
  const auto paused = CounterClip(4 * resident::kFrameRate);
  const auto next = RampClip(12000);
  ExpectHeardExactly([&](Heard& heard) {
    Recorder recorder;
    ASSERT_TRUE(StartRecording(recorder));
    Child player;
    StartPlaying(player, TTSPLAYER, InheritedEnvironment(), 1, paused);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_EQ(kill(player.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(milliseconds(3000));
    ASSERT_EQ(kill(player.pid, SIGCONT), 0);
    ASSERT_EQ(NextLine(player), EventText("completed", 1));
    // The first clip is read before the next one plays: where the server
    // skipped the whole of its rest, the next clip's frames would read as
    // the counter's. What the monitor holds up to a moment after
    // "completed" is all of it.
    const auto frames = static_cast<int64_t>(paused.size() / 2);
    WaitHeard(recorder, 0, frames, false, SteadySeconds(Clock::now()) + 0.1);
    const CounterHearing pausedHeard = Listen(recorder, 0, frames, false);
    const size_t mark = RecordedFrames(recorder);
    ASSERT_TRUE(Send(player, resident::kLoad, 2, next));
    ASSERT_EQ(NextLine(player), EventText("loaded", 2, next.size() / 2));
    ASSERT_TRUE(Send(player, resident::kPlay, 2));
    ASSERT_EQ(NextLine(player), EventText("completed", 2));
    const Finished finished = Finish(player);
    EXPECT_EQ(finished.status, 0);
    EXPECT_EQ(finished.errors, "");
    const Recording recording = StopRecording(recorder);
    std::printf("the clip the player paused in: %s, %lld of its %lld frames not heard%s\n",
                Describe(pausedHeard).c_str(), static_cast<long long>(pausedHeard.lostFrames),
                static_cast<long long>(frames), kOverTcp ? ", over TCP" : "");
    ASSERT_TRUE(pausedHeard.found);
    heard = Compare(next, std::vector<int16_t>(recording.samples.begin() + static_cast<ptrdiff_t>(mark * 2),
                                               recording.samples.end()));
  });
}

TEST(SharedServer, EndOfInputGivesReadyOnly) {
  const Finished finished = RunToEnd({TTSPLAYER, "--resident"}, InheritedEnvironment());
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.output, EventText("ready", 0) + "\n");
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
    EXPECT_EQ(finished.output, EventText("ready", 0) + "\n" + EventText("loaded", 1, 12000) + "\n" +
                                   EventText("completed", 1) + "\n");
    EXPECT_EQ(finished.errors, "");
    heard = Compare(clip, StopRecording(recorder).samples);
  });
  std::filesystem::remove_all(dir);
}

// Resident memory of a process in KiB.
long ResidentKib(pid_t pid) { return static_cast<long>(StatusBytes(pid, "VmRSS") / 1024); }

// A player that once played a large clip idles at the size it had before
// it, not holding the clip until the next LOAD.
TEST(SharedServer, ClipMemoryGoesBackAfterCompleted) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer keeps freed memory for its own bookkeeping";
#endif
  constexpr long kClipKib = 16 * 1024;
  // Under AddressSanitizer freed clips would stay resident in its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env =
      EnvironmentWith({{"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0"}});
  Child player;
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, env));
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
  const long idleKib = ResidentKib(player.pid);

  const auto clip = RampClip(kClipKib * 1024 / 4);
  for (uint32_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(Send(player, resident::kLoad, id, clip));
    ASSERT_EQ(NextLine(player), EventText("loaded", id, clip.size() / 2));
    EXPECT_GE(ResidentKib(player.pid), idleKib + kClipKib);
    ASSERT_TRUE(Send(player, resident::kPlay, id));
    ASSERT_TRUE(Send(player, resident::kStop, id));
    ASSERT_EQ(NextLine(player), EventText("completed", id));
    EXPECT_LT(ResidentKib(player.pid), idleKib + kClipKib / 8) << "after clip " << id;
  }
  EXPECT_EQ(Finish(player).status, 0);
}

// Scheduling policy of each thread of a process, by role: "loop" (the
// process's first thread, which feeds the stream) or "other".
std::vector<std::pair<std::string, int>> ThreadPolicies(pid_t pid) {
  std::vector<std::pair<std::string, int>> policies;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    const pid_t tid = std::stoi(task.path().filename().string());
    policies.emplace_back(tid == pid ? "loop" : "other", sched_getscheduler(tid));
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

// With the privilege the loop, the one thread that feeds the stream, runs
// real-time while a clip plays, and at normal priority while the player
// idles, before and after; the reader (and any other thread) never does.
// Without the privilege the player plays at normal priority.
TEST(SharedServer, LoopRunsRealTimeWhilePlayingWhereGranted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be granted real-time scheduling";
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> whilePlaying;
  };
  const Case cases[] = {
      {{TTSPLAYER, "--resident"}, {"loop"}},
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
    ASSERT_EQ(NextLine(player), EventText("ready", 0));
    ASSERT_TRUE(Send(player, resident::kLoad, 1, clip));
    ASSERT_EQ(NextLine(player), EventText("loaded", 1, clip.size() / 2));
    EXPECT_EQ(RealTimeRoles(player.pid), none) << "idle";

    ASSERT_TRUE(Send(player, resident::kPlay, 1));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(RealTimeRoles(player.pid), c.whilePlaying) << "playing";
    ASSERT_EQ(NextLine(player), EventText("completed", 1));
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
  OwnServer server;
  ASSERT_TRUE(server.Start({"--without-sink"}));
  ExpectOpenFailure(server.Environment(), PA_ERR_NOENTITY);
}

}  // namespace
