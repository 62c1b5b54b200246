#include "pulse_output.h"

#include <pulse/error.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "resident.h"

namespace {

constexpr char kApplicationName[] = "Talvenor TTS";
constexpr char kSinkName[] = "talvenor_announcement";
constexpr char kStreamDescription[] = "Resident announcements";
constexpr char kProtocolId[] = "talvenor-resident-pcm-v1";

}  // namespace

bool PulseOutput::Open() {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = resident::kFrameRate;
  spec.channels = resident::kChannels;

  // A short queue keeps an announcement close behind the PLAY command; no
  // pre-buffering because silence is written continuously.
  pa_buffer_attr attr{};
  attr.maxlength = 7680;
  attr.tlength = 3840;
  attr.prebuf = 0;
  attr.minreq = 1920;
  attr.fragsize = UINT32_MAX;

  int error = 0;
  stream.reset(pa_simple_new(nullptr, kApplicationName, PA_STREAM_PLAYBACK, kSinkName,
                             kStreamDescription, &spec, nullptr, &attr, &error));
  if (!stream) {
    std::fprintf(stderr, "TTS output open: %s\n", pa_strerror(error));
    return false;
  }
  return true;
}

bool PulseOutput::Write(const void* data, size_t bytes, int* error) {
  *error = 0;
  return pa_simple_write(stream.get(), data, bytes, error) >= 0;
}

uint64_t PulseOutput::Latency(int* error) {
  *error = 0;
  return pa_simple_get_latency(stream.get(), error);
}

const char* PulseOutput::ErrorText(int error) const { return pa_strerror(error); }

int PlayerMain(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "--resident-protocol") == 0) {
    std::printf("%s\n", kProtocolId);
    return 0;
  }
  if (std::strcmp(argv[1], "--resident") != 0) return 2;

  // An event written after the controlling process stopped reading must not
  // end the player.
  signal(SIGPIPE, SIG_IGN);
  PulseOutput output;
  if (!output.Open()) return 1;
  return resident::Run(output);
}
