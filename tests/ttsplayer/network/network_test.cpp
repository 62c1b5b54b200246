// The player on server A, whose announcement sink is a tunnel over loopback
// TCP to the announcement sink of server B, as a station with its speakers
// on another machine would have it. B's monitor shows what arrived there and
// when; the faults take B away while a clip plays. TALVENOR_TUNNEL names the
// servers, NEAR:FAR[:LATENCY_MS], the latency fixing the tunnel's own.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

using std::chrono::milliseconds;

using namespace support;

struct TunnelPair {
  std::string near = "pulseaudio";
  std::string far = "pulseaudio";
  std::string latencyMs;  // empty: the tunnel's latency follows its streams
};

TunnelPair PairUnderTest() {
  TunnelPair pair;
  const char* named = std::getenv("TALVENOR_TUNNEL");
  if (named == nullptr) return pair;
  std::vector<std::string> fields(1);
  for (const char* c = named; *c != '\0'; ++c) {
    if (*c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += *c;
    }
  }
  pair.near = fields[0];
  if (fields.size() > 1) pair.far = fields[1];
  if (fields.size() > 2) pair.latencyMs = fields[2];
  return pair;
}

// A server of the test's own.
struct Server : PrivateServer {
  Server() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

// B listening on a loopback port, and A whose announcement sink is a tunnel
// to B's.
struct Tunnel {
  Server far;
  Server near;
};

// Starts both servers and waits until the tunnel's stream is on B, so that a
// playback begins with the tunnel connected.
void StartTunnel(Tunnel& tunnel) {
  const TunnelPair pair = PairUnderTest();
  ASSERT_TRUE(tunnel.far.Start({"--server", pair.far, "--tcp", "auto"}));
  const std::string farAddress = tunnel.far.TcpAddress();
  ASSERT_NE(farAddress, "");
  // The tunnel presents B's cookie, as B asks of a peer over TCP.
  std::vector<std::string> options{"--server", pair.near, "--tunnel", farAddress, "talvenor_announcement",
                                   "--tunnel-cookie", tunnel.far.CookieFile()};
  if (!pair.latencyMs.empty()) options.insert(options.end(), {"--tunnel-latency", pair.latencyMs});
  ASSERT_TRUE(tunnel.near.Start(options));
  const auto deadline = Clock::now() + kHangGuard;
  while (RunToEnd({"/usr/bin/pactl", "list", "short", "sink-inputs"}, tunnel.far.Environment())
             .output.empty()) {
    ASSERT_LT(Clock::now(), deadline) << "the tunnel never reached B";
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// True when errors is one line of the loop's write diagnostic with a text
// of the sound library.
bool IsWriteFailure(const std::string& errors) {
  for (int code = 1; code < PA_ERR_MAX; ++code) {
    if (errors == std::string("TTS output write: ") + pa_strerror(code) + "\n") return true;
  }
  return false;
}

// Every playback reaches B sample for sample, and "completed" comes after
// the clip's last sample reached B's sink: the read that brought it back
// from B's monitor, less the recording's own latency then.
TEST(Tunnel, ClipArrivesBitExactAtTheFarSinkBeforeCompleted) {
  Tunnel tunnel;
  ASSERT_NO_FATAL_FAILURE(StartTunnel(tunnel));
  const auto clip = RampClip(24123);  // about half a second, ending inside a chunk
  std::vector<double> marginsMs;
  for (uint32_t id = 1; id <= 3; ++id) {
    ExpectHeardExactly([&](Heard& heard) {
      Recorder recorder;
      ASSERT_TRUE(StartRecording(recorder, "talvenor_announcement.monitor", tunnel.far.Address()));
      Child player;
      StartPlaying(player, TTSPLAYER, tunnel.near.Environment(), id, clip);
      if (HasFatalFailure()) return;
      ASSERT_EQ(NextLine(player), EventText("completed", id));
      const auto completedAt = Clock::now();
      EXPECT_EQ(Finish(player).status, 0);
      const Recording recording = StopRecording(recorder);
      heard = Compare(clip, recording.samples);
      if (heard != Heard::kExactly) return;
      const size_t last = FirstSoundFrame(recording.samples) + clip.size() / 2 - 1;
      const auto arrival = ArrivalOf(recording, last);
      ASSERT_TRUE(arrival.has_value());
      const double margin = std::chrono::duration<double, std::milli>(completedAt - *arrival).count();
      std::printf("\"completed\" %.1f ms after the clip's end reached B\n", margin);
      EXPECT_GT(margin, 0.0) << "\"completed\" came before the clip's end reached B";
      marginsMs.push_back(margin);
    });
    if (HasFailure()) return;
  }
  std::sort(marginsMs.begin(), marginsMs.end());
  std::printf("\"completed\" after the clip's end reached B, ms: min %.1f median %.1f max %.1f\n",
              marginsMs.front(), marginsMs[marginsMs.size() / 2], marginsMs.back());
}

struct FarFault {
  const char* name;
  int signal;
};

class FarServerGoesAway : public testing::TestWithParam<FarFault> {};

// Killed: a tunnel whose far end is gone takes its sink with it; with no
// other sink on A the player's stream is killed and its next write fails.
// Frozen: the tunnel sink takes nothing more, without failing, and the
// player's write would wait for as long as B stays frozen; the player gives
// up once a write has waited longer than the latency it accepts.
TEST_P(FarServerGoesAway, WhilePlayingThePlayerEndsWithTheWriteMessage) {
  Tunnel tunnel;
  ASSERT_NO_FATAL_FAILURE(StartTunnel(tunnel));
  Child player;
  StartPlaying(player, TTSPLAYER, tunnel.near.Environment(), 3, RampClip(10 * 48000));
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(milliseconds(500));
  tunnel.far.Signal(GetParam().signal);
  const auto goneAt = Clock::now();
  // The command stream stays open: its end would let the player leave with
  // status 0 before a write notices.
  const Finished finished = Wait(player);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - goneAt);
  tunnel.far.Signal(SIGCONT);
  EXPECT_EQ(finished.status, 1) << "after " << elapsed.count() << " ms";
  EXPECT_EQ(finished.output, "");
  EXPECT_TRUE(IsWriteFailure(finished.errors)) << finished.errors;
  std::printf("player ended %lld ms after B was %s: %s", static_cast<long long>(elapsed.count()),
              GetParam().name, finished.errors.c_str());
}

INSTANTIATE_TEST_SUITE_P(Tunnel, FarServerGoesAway,
                         testing::Values(FarFault{"killed", SIGKILL}, FarFault{"frozen", SIGSTOP}),
                         [](const testing::TestParamInfo<FarFault>& info) { return info.param.name; });

// B frozen for less than the player's limit: the clip plays on once B runs
// again.
TEST(FarServerFrozenBriefly, PlaybackGoesOn) {
  Tunnel tunnel;
  ASSERT_NO_FATAL_FAILURE(StartTunnel(tunnel));
  Child player;
  StartPlaying(player, TTSPLAYER, tunnel.near.Environment(), 4, RampClip(24000));
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(milliseconds(100));
  tunnel.far.Signal(SIGSTOP);
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_EQ(waitpid(player.pid, nullptr, WNOHANG), 0) << "the player ended while B was frozen";
  tunnel.far.Signal(SIGCONT);
  EXPECT_EQ(NextLine(player), EventText("completed", 4));
  const Finished finished = Finish(player);
  EXPECT_EQ(finished.status, 0);
  EXPECT_EQ(finished.errors, "");
}

}  // namespace
