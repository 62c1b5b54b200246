// The guest's side of the player test at a real card (player_at_card_test):
//   vm_guest clock PORT          answers each byte read from the serial port
//                                PORT with that byte and its CLOCK_MONOTONIC
//                                reading, 8 bytes little-endian, until the
//                                port closes
//   vm_guest bursts DEVICE FILE  plays silence on the ALSA device DEVICE and
//                                every 200 ms a burst of 10 ms, ten times;
//                                FILE gets a line "NS DELAY" per burst: when,
//                                on CLOCK_MONOTONIC, the burst was written,
//                                and the frames the driver said were ahead
//                                of it then (snd_pcm_delay)
// The host times when each burst left the emulated card: what the driver
// did not report is the difference.

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int Clock(const char* port) {
  const int fd = open(port, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    std::perror(port);
    return 1;
  }
  unsigned char ping = 0;
  while (read(fd, &ping, 1) == 1) {
    unsigned char reply[9] = {ping};
    const auto ns = static_cast<uint64_t>(MonotonicNs());
    for (int i = 0; i < 8; ++i) reply[1 + i] = static_cast<unsigned char>(ns >> (8 * i));
    if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
  }
  close(fd);
  return 0;
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

constexpr unsigned kRate = 48000;
constexpr snd_pcm_uframes_t kPeriod = 480;  // 10 ms
constexpr int kBursts = 10;
constexpr int kPeriodsApart = 20;

int Bursts(const char* device, const char* file) {
  snd_pcm_t* raw = nullptr;
  if (int err = snd_pcm_open(&raw, device, SND_PCM_STREAM_PLAYBACK, 0); err < 0) {
    std::fprintf(stderr, "%s: %s\n", device, snd_strerror(err));
    return 1;
  }
  std::unique_ptr<snd_pcm_t, PcmCloser> pcm(raw);
  // Four periods: the driver's buffer, about as deep as a sound server keeps it.
  if (int err = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 0,
                                   40000);
      err < 0) {
    std::fprintf(stderr, "%s: %s\n", device, snd_strerror(err));
    return 1;
  }
  const std::vector<int16_t> silence(kPeriod * 2, 0);
  const std::vector<int16_t> burst(kPeriod * 2, 0x4000);
  FILE* out = std::fopen(file, "w");
  if (out == nullptr) {
    std::perror(file);
    return 1;
  }
  int status = 0;
  for (int period = 0; period < (kBursts + 1) * kPeriodsApart && status == 0; ++period) {
    // 200 ms of silence after the last burst takes it through QEMU's stdio.
    const bool marked = period % kPeriodsApart == kPeriodsApart - 1 && period < kBursts * kPeriodsApart;
    if (marked) {
      snd_pcm_sframes_t delay = 0;
      const int64_t before = MonotonicNs();
      const int err = snd_pcm_delay(pcm.get(), &delay);
      const int64_t after = MonotonicNs();
      if (err < 0) {
        std::fprintf(stderr, "snd_pcm_delay: %s\n", snd_strerror(err));
        status = 1;
        break;
      }
      std::fprintf(out, "%lld %ld\n", static_cast<long long>((before + after) / 2), static_cast<long>(delay));
    }
    const snd_pcm_sframes_t written = snd_pcm_writei(pcm.get(), marked ? burst.data() : silence.data(), kPeriod);
    if (written != static_cast<snd_pcm_sframes_t>(kPeriod)) {
      std::fprintf(stderr, "snd_pcm_writei: %s\n", written < 0 ? snd_strerror(static_cast<int>(written)) : "short");
      status = 1;
    }
  }
  if (status == 0) snd_pcm_drain(pcm.get());
  if (std::fclose(out) != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "clock") == 0) return Clock(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "bursts") == 0) return Bursts(argv[2], argv[3]);
  std::fputs("usage: vm_guest clock PORT | vm_guest bursts DEVICE FILE\n", stderr);
  return 2;
}
