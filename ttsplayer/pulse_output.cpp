#include "pulse_output.h"

#include <pulse/error.h>
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "resident.h"

namespace {

constexpr char kApplicationName[] = "Talvenor TTS";
constexpr char kSinkName[] = "talvenor_announcement";
constexpr char kStreamDescription[] = "Resident announcements";
constexpr char kProtocolId[] = "talvenor-resident-pcm-v1";

// The stream's 20 ms queue leaves little slack: for every chunk the sound
// library's thread and the loop must each wake within 10 ms, which busy
// neighbours at normal priority can prevent. Real-time scheduling, where the
// system grants it, keeps them on time; the lowest real-time priority stays
// below the sound server's own threads. The library's thread and the reader
// start later and inherit it. Without the privilege the player runs at normal
// priority.
void RequestRealtime() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  sched_setscheduler(0, SCHED_RR, &param);
}

}  // namespace

pa_sample_spec ClipSampleFormat() {
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  format.rate = resident::kFrameRate;
  format.channels = resident::kChannels;
  return format;
}

pa_buffer_attr AnnouncementBufferAttr() {
  // A short queue keeps an announcement close behind the PLAY command; no
  // pre-buffering because silence is written continuously.
  pa_buffer_attr attr{};
  attr.maxlength = 7680;
  attr.tlength = 3840;
  attr.prebuf = 0;
  attr.minreq = resident::kChunkBytes;
  attr.fragsize = UINT32_MAX;
  return attr;
}

bool PulseOutput::Open() {
  const pa_sample_spec format = ClipSampleFormat();
  const pa_buffer_attr attr = AnnouncementBufferAttr();
  int error = 0;
  stream.reset(pa_simple_new(nullptr, kApplicationName, PA_STREAM_PLAYBACK, kSinkName,
                             kStreamDescription, &format, nullptr, &attr, &error));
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
  RequestRealtime();
  PulseOutput output;
  if (!output.Open()) return 1;
  return resident::Run(output);
}
