// An ALSA external PCM of type "virtual_card": a playback sound card without
// hardware. Its converter consumes frames at 48 kHz on CLOCK_MONOTONIC (or
// off by a clock error in ppm, as a crystal is), from a ring buffer of the
// size the application asks for within the card's limits; each frame leaves
// the card a fixed latency after it was consumed, and that latency is part
// of the delay the card reports. The poll descriptor is a timerfd that is
// readable when avail reaches avail_min, so that a sound server sleeps as it
// does on a card's interrupt instead of spinning.
//
// Every frame that leaves the card is appended to FILE.raw (s16le stereo),
// and FILE.times gets a line "FRAME MONOTONIC_NS" for the first frame of
// every run and every 480th frame of FILE.raw (10 ms): FRAME is the index of
// a frame in FILE.raw, MONOTONIC_NS when it left the card. The files are
// appended to, so that a PCM opened again (a server resuming a suspended
// sink) continues them; whoever sets the card up empties them. FILE.dry gets
// a line "FRAME MONOTONIC_NS" where the card ran dry: the first frame of
// each stretch that the application had not written by the time it was due,
// and where an underrun stopped the card.
//
//   pcm_type.virtual_card { lib "/path/to/libasound_module_pcm_virtual_card.so" }
//   pcm.NAME {
//       type virtual_card
//       file "/dir/cards/NAME"  # FILE above (required)
//       latency_ms 30           # from consumed to leaving the card (default 0)
//       drift_ppm 100           # the clock's error, + runs fast (default 0)
//       period_min 32           # period size limits in frames
//       period_max 65536        #   (defaults 32 and 65536)
//       periods_max 1024        # most periods per buffer (default 1024)
//       buffer_max 96000        # largest buffer in frames (default 96000, 2 s)
//   }
//
// A frame the application had not written by the time it was due leaves
// the card as silence: the card ran dry. With a stop threshold below the
// boundary the card stops on an underrun as ALSA's drivers do (the PCM
// reports -EPIPE).
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned int kRate = 48000;
constexpr unsigned int kChannels = 2;
constexpr size_t kFrameBytes = kChannels * sizeof(int16_t);
// A line in FILE.times at least every this many frames of FILE.raw.
constexpr uint64_t kTimesEvery = kRate / 100;

struct CardConfig {
  std::string file;
  long latencyMs = 0;
  double driftPpm = 0;
  long periodMin = 32;
  long periodMax = 65536;
  long periodsMax = 1024;
  long bufferMax = 96000;
};

struct FdClose {
  void operator()(const int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
using UniqueFd = std::unique_ptr<int, FdClose>;

UniqueFd Own(int fd) { return fd < 0 ? UniqueFd() : UniqueFd(new int(fd)); }

struct VirtualCard {
  snd_pcm_ioplug_t io{};
  CardConfig config;
  UniqueFd timer;
  UniqueFd raw;
  UniqueFd times;
  UniqueFd dry;
  uint64_t rawFrames = 0;  // frames in FILE.raw
  // What the application wrote, by position modulo the buffer size.
  std::vector<int16_t> ring;
  snd_pcm_uframes_t availMin = 1;
  snd_pcm_uframes_t stopThreshold = 0;
  snd_pcm_uframes_t boundary = 0;
  bool running = false;
  bool xrun = false;
  bool ranDry = false;      // the last frame let out was one not written in time
  int64_t startNs = 0;      // when the converter started this run
  uint64_t consumed = 0;    // frames consumed since prepare
  double framesPerNs = 0;   // the converter's rate
  int64_t latencyNs = 0;
  std::string pending;      // bytes for FILE.raw of this advance
  std::string pendingTimes;
  std::string pendingDry;
};

int64_t Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// When frame index (since prepare) is consumed in this run.
int64_t ConsumedAt(const VirtualCard& card, uint64_t index) {
  return card.startNs + std::llround(static_cast<double>(index) / card.framesPerNs);
}

uint64_t FramesBy(const VirtualCard& card, int64_t now) {
  if (now <= card.startNs) return 0;
  return static_cast<uint64_t>(std::floor(static_cast<double>(now - card.startNs) * card.framesPerNs));
}

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses the record, not the server
    done += static_cast<size_t>(n);
  }
}

// Appends "FRAME MONOTONIC_NS" to lines: the frame of FILE.raw about to be
// written, which is index k of this run, and when it leaves the card.
void TimeLine(const VirtualCard& card, std::string& lines, uint64_t k) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%" PRIu64 " %" PRId64 "\n", card.rawFrames,
                              ConsumedAt(card, k) + card.latencyNs);
  lines.append(line, static_cast<size_t>(n));
}

// Lets the converter consume what it has by now: each frame to FILE.raw.
void Advance(VirtualCard& card, int64_t now) {
  if (!card.running || card.xrun) return;
  uint64_t target = FramesBy(card, now);
  const uint64_t appl = card.io.appl_ptr;
  const uint64_t bufferSize = card.io.buffer_size;
  if (card.stopThreshold < card.boundary) {
    // Stopped where avail reaches the threshold.
    const int64_t stopAt = static_cast<int64_t>(appl + card.stopThreshold) - static_cast<int64_t>(bufferSize);
    if (static_cast<int64_t>(target) >= stopAt) {
      target = std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(stopAt, 0)), card.consumed);
      card.xrun = true;
    }
  }
  card.pending.clear();
  card.pendingTimes.clear();
  card.pendingDry.clear();
  for (uint64_t k = card.consumed; k < target; ++k) {
    int16_t frame[kChannels] = {0, 0};
    const bool written = k < appl;
    if (written) std::memcpy(frame, &card.ring[(k % bufferSize) * kChannels], kFrameBytes);
    if (k == 0 || card.rawFrames % kTimesEvery == 0) TimeLine(card, card.pendingTimes, k);
    if (!written && !card.ranDry) TimeLine(card, card.pendingDry, k);
    card.ranDry = !written;
    card.pending.append(reinterpret_cast<const char*>(frame), kFrameBytes);
    ++card.rawFrames;
  }
  card.consumed = std::max(card.consumed, target);
  if (card.xrun) TimeLine(card, card.pendingDry, card.consumed);
  WriteAll(*card.raw, card.pending);
  WriteAll(*card.times, card.pendingTimes);
  WriteAll(*card.dry, card.pendingDry);
}

snd_pcm_uframes_t Avail(const VirtualCard& card) {
  const uint64_t appl = card.io.appl_ptr;
  const uint64_t filled = appl > card.consumed ? appl - card.consumed : 0;
  return card.io.buffer_size > filled ? card.io.buffer_size - filled : 0;
}

// Makes the poll descriptor readable from when avail reaches avail_min,
// taking appl (which may be ahead of the PCM's own while it is written).
void Arm(VirtualCard& card, uint64_t appl) {
  itimerspec when{};
  const uint64_t filled = appl > card.consumed ? appl - card.consumed : 0;
  const uint64_t avail = card.io.buffer_size > filled ? card.io.buffer_size - filled : 0;
  int64_t at = 0;
  if (card.xrun || avail >= card.availMin) {
    at = 1;  // long past: readable now
  } else if (card.running) {
    at = ConsumedAt(card, card.consumed + (card.availMin - avail));
  }
  when.it_value.tv_sec = at / 1000000000;
  when.it_value.tv_nsec = at % 1000000000;
  timerfd_settime(*card.timer, TFD_TIMER_ABSTIME, &when, nullptr);
}

VirtualCard& CardOf(snd_pcm_ioplug_t* io) { return *static_cast<VirtualCard*>(io->private_data); }

int CardHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  VirtualCard& card = CardOf(io);
  card.ring.assign(io->buffer_size * kChannels, 0);
  return 0;
}

int CardSwParams(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  VirtualCard& card = CardOf(io);
  snd_pcm_sw_params_get_avail_min(params, &card.availMin);
  snd_pcm_sw_params_get_stop_threshold(params, &card.stopThreshold);
  snd_pcm_sw_params_get_boundary(params, &card.boundary);
  if (card.availMin == 0) card.availMin = 1;
  Arm(card, io->appl_ptr);
  return 0;
}

int CardPrepare(snd_pcm_ioplug_t* io) {
  VirtualCard& card = CardOf(io);
  card.running = false;
  card.xrun = false;
  card.ranDry = false;
  card.consumed = 0;
  Arm(card, 0);
  return 0;
}

int CardStart(snd_pcm_ioplug_t* io) {
  VirtualCard& card = CardOf(io);
  card.running = true;
  card.xrun = false;
  card.startNs = Now();
  Arm(card, io->appl_ptr);
  return 0;
}

int CardStop(snd_pcm_ioplug_t* io) {
  VirtualCard& card = CardOf(io);
  Advance(card, Now());
  card.running = false;
  Arm(card, io->appl_ptr);
  return 0;
}

snd_pcm_sframes_t CardPointer(snd_pcm_ioplug_t* io) {
  VirtualCard& card = CardOf(io);
  Advance(card, Now());
  if (card.xrun) return -EPIPE;
  return static_cast<snd_pcm_sframes_t>(card.boundary > 0 ? card.consumed % card.boundary : card.consumed);
}

snd_pcm_sframes_t CardTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                               snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  VirtualCard& card = CardOf(io);
  // What the converter took before these frames arrive keeps its old data.
  Advance(card, Now());
  const uint64_t appl = io->appl_ptr;
  for (snd_pcm_uframes_t i = 0; i < size; ++i) {
    int16_t* slot = &card.ring[((appl + i) % io->buffer_size) * kChannels];
    for (unsigned int c = 0; c < kChannels; ++c) {
      const snd_pcm_channel_area_t& area = areas[c];
      const auto* base = static_cast<const char*>(area.addr) + area.first / 8;
      std::memcpy(&slot[c], base + (offset + i) * (area.step / 8), sizeof(int16_t));
    }
  }
  Arm(card, appl + size);
  return static_cast<snd_pcm_sframes_t>(size);
}

int CardDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
  VirtualCard& card = CardOf(io);
  Advance(card, Now());
  const auto filled = static_cast<snd_pcm_sframes_t>(io->appl_ptr - card.consumed);
  *delay = filled + static_cast<snd_pcm_sframes_t>(card.config.latencyMs * kRate / 1000);
  return 0;
}

int CardPollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents) {
  VirtualCard& card = CardOf(io);
  uint64_t expirations = 0;
  [[maybe_unused]] ssize_t n = ::read(*card.timer, &expirations, sizeof expirations);
  Advance(card, Now());
  *revents = 0;
  if (card.xrun) {
    *revents = POLLOUT | POLLERR;
  } else if (Avail(card) >= card.availMin) {
    *revents = POLLOUT;
  }
  Arm(card, io->appl_ptr);
  return 0;
}

int CardClose(snd_pcm_ioplug_t* io) {
  std::unique_ptr<VirtualCard> card(&CardOf(io));
  Advance(*card, Now());
  return 0;
}

snd_pcm_ioplug_callback_t MakeCallbacks() {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = CardStart;
  callbacks.stop = CardStop;
  callbacks.pointer = CardPointer;
  callbacks.transfer = CardTransfer;
  callbacks.close = CardClose;
  callbacks.hw_params = CardHwParams;
  callbacks.sw_params = CardSwParams;
  callbacks.prepare = CardPrepare;
  callbacks.poll_revents = CardPollRevents;
  callbacks.delay = CardDelay;
  return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = MakeCallbacks();

int ReadEntry(const char* id, snd_config_t* node, CardConfig* config) {
  if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 || std::strcmp(id, "hint") == 0) {
    return 0;
  }
  if (std::strcmp(id, "file") == 0) {
    const char* text = nullptr;
    int err = snd_config_get_string(node, &text);
    if (err == 0) config->file = text;
    return err;
  }
  if (std::strcmp(id, "drift_ppm") == 0) return snd_config_get_ireal(node, &config->driftPpm);
  struct {
    const char* key;
    long* value;
  } const integers[] = {{"latency_ms", &config->latencyMs},   {"period_min", &config->periodMin},
                        {"period_max", &config->periodMax},   {"periods_max", &config->periodsMax},
                        {"buffer_max", &config->bufferMax}};
  for (const auto& entry : integers) {
    if (std::strcmp(id, entry.key) != 0) continue;
    int err = snd_config_get_integer(node, entry.value);
    return err < 0 ? err : (*entry.value < 0 ? -EINVAL : 0);
  }
  return -EINVAL;
}

int ReadConfig(snd_config_t* conf, CardConfig* config) {
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) < 0) continue;
    int err = ReadEntry(id, node, config);
    if (err < 0) {
      SNDERR("virtual_card: invalid value for %s", id);
      return err;
    }
  }
  if (config->file.empty() || config->periodMin < 1 || config->periodMax < config->periodMin ||
      config->periodsMax < 2 || config->bufferMax < 2 * config->periodMin) {
    SNDERR("virtual_card: needs a file and period and buffer limits that fit");
    return -EINVAL;
  }
  return 0;
}

int Constrain(snd_pcm_ioplug_t* io, const CardConfig& config) {
  const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
  const auto bytes = [](long frames) { return static_cast<unsigned int>(frames * kFrameBytes); };
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access);
  if (err >= 0) err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, kChannels, kChannels);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kRate, kRate);
  if (err >= 0) {
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, bytes(config.periodMin),
                                          bytes(config.periodMax));
  }
  if (err >= 0) {
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2,
                                          static_cast<unsigned int>(config.periodsMax));
  }
  if (err >= 0) {
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, bytes(2 * config.periodMin),
                                          bytes(config.bufferMax));
  }
  return err;
}

int OpenCard(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream, int mode) {
  if (stream != SND_PCM_STREAM_PLAYBACK) return -ENOENT;
  auto card = std::make_unique<VirtualCard>();
  int err = ReadConfig(conf, &card->config);
  if (err < 0) return err;
  card->timer = Own(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  card->raw = Own(::open((card->config.file + ".raw").c_str(), flags, 0644));
  card->times = Own(::open((card->config.file + ".times").c_str(), flags, 0644));
  card->dry = Own(::open((card->config.file + ".dry").c_str(), flags, 0644));
  if (!card->timer || !card->raw || !card->times || !card->dry) return -errno;
  struct stat rawStat {};
  if (fstat(*card->raw, &rawStat) < 0) return -errno;
  card->rawFrames = static_cast<uint64_t>(rawStat.st_size) / kFrameBytes;
  card->framesPerNs = kRate * (1 + card->config.driftPpm * 1e-6) / 1e9;
  card->latencyNs = card->config.latencyMs * 1000000;
  card->io.version = SND_PCM_IOPLUG_VERSION;
  card->io.name = "Virtual sound card";
  card->io.poll_fd = *card->timer;
  card->io.poll_events = POLLIN;
  card->io.mmap_rw = 0;
  card->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  card->io.callback = &kCallbacks;
  card->io.private_data = card.get();
  err = snd_pcm_ioplug_create(&card->io, name, stream, mode);
  if (err < 0) return err;
  // From here on the close callback owns the record.
  VirtualCard* owned = card.release();
  err = Constrain(&owned->io, owned->config);
  if (err < 0) {
    snd_pcm_ioplug_delete(&owned->io);
    return err;
  }
  *pcmp = owned->io.pcm;
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(virtual_card) {
  (void)root;
  return OpenCard(pcmp, name, conf, stream, mode);
}

SND_PCM_PLUGIN_SYMBOL(virtual_card)
}
