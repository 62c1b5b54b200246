// PulseOutput::Open when the server freezes after the sink lookup, just as
// the stream is to be created: pa_simple_new is replaced in this executable
// (the output's call takes the definition here) by one that freezes the
// test's own server, of the kind TALVENOR_SOUND_SERVER names, and then calls
// the library's. The library would wait 30 s for the server's answer and
// return a timeout; the output ends the process once the call has waited
// longer than the latency the player accepts, which a death test sees.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include "private_server.h"
#include "process.h"
#include "pulse_output.h"

namespace {

// Set by the test: the server to freeze when the stream is created.
const support::PrivateServer* freezeAtStream = nullptr;

}  // namespace

pa_simple* pa_simple_new(const char* server, const char* name, pa_stream_direction_t direction,
                         const char* device, const char* streamName, const pa_sample_spec* format,
                         const pa_channel_map* map, const pa_buffer_attr* attr, int* error) {
  if (freezeAtStream != nullptr) freezeAtStream->Signal(SIGSTOP);
  static const auto library = reinterpret_cast<decltype(&pa_simple_new)>(dlsym(RTLD_NEXT, "pa_simple_new"));
  return library(server, name, direction, device, streamName, format, map, attr, error);
}

namespace {

using namespace support;

TEST(PulseOutputOpen, EndsTheProcessWhenTheServerFreezesBeforeTheStream) {
  PrivateServer server(SOUND_SERVER_SCRIPT, SCRATCH_DIR);
  ASSERT_TRUE(server.Start());
  freezeAtStream = &server;
  const auto start = Clock::now();
  // The output opens on the default server: the child's environment names
  // this one.
  EXPECT_EXIT(
      {
        setenv("XDG_RUNTIME_DIR", (server.dir + "/run").c_str(), 1);
        setenv("HOME", (server.dir + "/home").c_str(), 1);
        unsetenv("PULSE_SERVER");
        PulseOutput output;
        output.Open();
      },
      testing::ExitedWithCode(1), "^TTS output open: Timeout\n$");
  const auto waited = Clock::now() - start;
  EXPECT_GT(server.Signal(SIGCONT), 0);
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  std::printf("the open ended the process after %.0f ms\n", Milliseconds(waited));
}

}  // namespace
