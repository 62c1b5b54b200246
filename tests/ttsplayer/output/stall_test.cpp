// PulseOutput when its server freezes at each step that waits for it:
// opening, a write, a latency query. The server is a private one of the
// test's, of the kind TALVENOR_SOUND_SERVER names. To freeze it just as the
// output sends the step's request, this executable defines the two library
// calls that send them (the output's calls take the definitions here); each
// freezes the server when armed and then calls the library's. Every wait
// must end with a timeout once the server has said nothing for 2 s, not
// sooner and not much later.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "private_server.h"
#include "process.h"
#include "pulse_output.h"
#include "resident.h"

namespace {

// Set by a test: the server to freeze at the next request of that kind.
const support::PrivateServer* freezeAtStream = nullptr;
const support::PrivateServer* freezeAtTiming = nullptr;

void FreezeIfArmed(const support::PrivateServer*& armed) {
  if (armed == nullptr) return;
  armed->Signal(SIGSTOP);
  armed = nullptr;
}

}  // namespace

int pa_stream_connect_playback(pa_stream* stream, const char* sink, const pa_buffer_attr* attr,
                               pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* sync) {
  FreezeIfArmed(freezeAtStream);
  static const auto library =
      reinterpret_cast<decltype(&pa_stream_connect_playback)>(dlsym(RTLD_NEXT, "pa_stream_connect_playback"));
  return library(stream, sink, attr, flags, volume, sync);
}

pa_operation* pa_stream_update_timing_info(pa_stream* stream, pa_stream_success_cb_t callback, void* userdata) {
  FreezeIfArmed(freezeAtTiming);
  static const auto library =
      reinterpret_cast<decltype(&pa_stream_update_timing_info)>(dlsym(RTLD_NEXT, "pa_stream_update_timing_info"));
  return library(stream, callback, userdata);
}

namespace {

using namespace support;
using std::chrono::milliseconds;

// A server of the test's own, which the output reaches as its default.
struct FrozenServer : PrivateServer {
  FrozenServer() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
  ~FrozenServer() { Signal(SIGCONT); }
  bool Start() {
    if (!PrivateServer::Start()) return false;
    setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    unsetenv("PULSE_SERVER");
    return true;
  }
};

// How long a wait lasted from the freeze: at least the 2 s limit, and
// within a second of it.
void ExpectTimedOut(Clock::duration waited, const char* step) {
  std::printf("%s gave up %.0f ms after the server froze\n", step, Milliseconds(waited));
  EXPECT_GE(waited, milliseconds(1950));
  EXPECT_LT(waited, milliseconds(3000));
}

TEST(FrozenServer, OpenTimesOutWhenItFreezesAsTheStreamIsCreated) {
  FrozenServer server;
  ASSERT_TRUE(server.Start());
  PulseOutput output;
  freezeAtStream = &server;
  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  const bool opened = output.Open();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "TTS output open: Timeout\n");
  EXPECT_EQ(freezeAtStream, nullptr) << "the stream was never created";
  EXPECT_FALSE(opened);
  ExpectTimedOut(waited, "the open");
}

TEST(FrozenServer, WriteTimesOut) {
  FrozenServer server;
  ASSERT_TRUE(server.Start());
  PulseOutput output;
  ASSERT_TRUE(output.Open());
  ASSERT_GT(server.Signal(SIGSTOP), 0);
  const auto start = Clock::now();
  static const char silence[resident::kChunkBytes] = {};
  int error = 0;
  // The stream's queue takes a few chunks; then a write waits.
  for (int chunk = 0; chunk < 10 && error == 0; ++chunk) output.Write(silence, sizeof silence, &error);
  EXPECT_STREQ(output.ErrorText(error), "Timeout");
  ExpectTimedOut(Clock::now() - start, "a write");
}

TEST(FrozenServer, LatencyQueryTimesOut) {
  FrozenServer server;
  ASSERT_TRUE(server.Start());
  PulseOutput output;
  ASSERT_TRUE(output.Open());
  static const char silence[resident::kChunkBytes] = {};
  int error = 0;
  for (int chunk = 0; chunk < 10; ++chunk) ASSERT_TRUE(output.Write(silence, sizeof silence, &error));
  ASSERT_LE(output.Latency(&error), resident::kMaxLatencyUsec) << output.ErrorText(error);
  freezeAtTiming = &server;
  const auto start = Clock::now();
  EXPECT_EQ(output.Latency(&error), UINT64_MAX);
  EXPECT_STREQ(output.ErrorText(error), "Timeout");
  EXPECT_EQ(freezeAtTiming, nullptr) << "the query never asked the server";
  ExpectTimedOut(Clock::now() - start, "the latency query");
}

}  // namespace
