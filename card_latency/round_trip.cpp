/*
 * Measures a loopback round trip by keeping two PCM streams in lockstep and comparing predicted
 * with observed burst positions. Measure reads one period and then writes one, appending
 * everything captured to a single buffer, so a frame's index there is its position on the capture
 * timeline. Just before each burst is written, the drivers' delays give its expected index; the
 * search for real onsets starts only once recording has ended. Summarize then reduces the
 * differences to medians, and StatedUsec turns those from frames into microseconds.
 */
#include "round_trip.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace card_latency {

int64_t FindOnset(const std::vector<int16_t>& samples, unsigned channels, int64_t from, int threshold) {
  const auto frames = static_cast<int64_t>(samples.size() / channels);
  for (int64_t f = std::max<int64_t>(from, 0); f < frames; ++f) {
    if (std::abs(static_cast<int>(samples[static_cast<size_t>(f) * channels])) >= threshold) return f;
  }
  return -1;
}

int Threshold(const std::vector<int16_t>& samples, unsigned channels, int64_t before) {
  int loudest = 0;
  const auto frames = std::min<int64_t>(before, static_cast<int64_t>(samples.size() / channels));
  for (int64_t f = 0; f < frames; ++f) {
    loudest = std::max(loudest, std::abs(static_cast<int>(samples[static_cast<size_t>(f) * channels])));
  }
  // A loudest noise sample of 100 gives 800, raised to 1024; 500 gives 4000; 3000 gives 24000,
  // capped at 16384, the level at which the bursts are played.
  return std::max(1024, std::min(8 * loudest, 16384));
}

std::optional<Figures> Summarize(const std::vector<Burst>& bursts) {
  std::vector<int64_t> beyond;
  std::vector<int64_t> reported;
  for (const Burst& burst : bursts) {
    if (burst.found < 0) continue;
    // Signed on purpose: a burst found ahead of its prediction gives a negative value.
    beyond.push_back(burst.found - burst.expected);
    reported.push_back(burst.reportedBeyondBuffer);
  }
  if (beyond.empty()) return std::nullopt;
  std::sort(beyond.begin(), beyond.end());
  std::sort(reported.begin(), reported.end());
  // With an even count this takes the upper middle value, index 5 of 10. The two lists are sorted
  // separately, so their medians may come from different bursts.
  return Figures{beyond.size(), beyond.front(), beyond[beyond.size() / 2], beyond.back(),
                 reported[reported.size() / 2]};
}

int64_t StatedUsec(const Figures& figures, unsigned rate, bool bufferOnly) {
  // At 48000 Hz a median of 96 frames gives 2000 us; with 48 more reported beyond the buffer,
  // bufferOnly gives 3000.
  const int64_t frames = figures.median + (bufferOnly ? figures.reportedBeyondBuffer : 0);
  return std::max<int64_t>(0, frames * 1000000 / rate);
}

namespace {

struct PcmClose {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmClose>;

// The constants below count periods, so their durations shrink as the rate rises: at 96 kHz a
// period lasts 5 ms.
constexpr snd_pcm_uframes_t kPeriod = 480;  // 10 ms at 48 kHz
constexpr int kPeriodsApart = 50;           // a burst every 500 ms
constexpr int kBefore = 5;                  // periods before its expected frame a burst is looked for
constexpr int kLeadIn = 50;                 // periods before the first: the input's noise

bool Fail(std::string* error, const std::string& what, int err) {
  *error = what + ": " + snd_strerror(err);
  return false;
}

// Blocking, interleaved S16, the same buffer both ways: 200 ms, deep enough
// that a busy machine (an emulated one) does not run it dry; the delays are
// read, so its depth does not enter the figures.
bool Open(Pcm& pcm, const Options& options, snd_pcm_stream_t stream, std::string* error) {
  const char* way = stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
  snd_pcm_t* raw = nullptr;
  if (int err = snd_pcm_open(&raw, options.device.c_str(), stream, 0); err < 0) {
    return Fail(error, options.device + " " + way, err);
  }
  // Owned from here on, so a failure to set the parameters still closes the handle.
  pcm.reset(raw);
  if (int err = snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                   options.channels, options.rate, 0, 200000);
      err < 0) {
    return Fail(error, options.device + " " + way + " at " + std::to_string(options.rate) + " Hz, " +
                           std::to_string(options.channels) + " channels",
                err);
  }
  return true;
}

// One period each way; a blocking call may return part of it.
bool Transfer(snd_pcm_t* pcm, int16_t* frames, unsigned channels, bool capture, std::string* error) {
  for (snd_pcm_uframes_t done = 0; done < kPeriod;) {
    int16_t* at = frames + done * channels;
    const snd_pcm_sframes_t n =
        capture ? snd_pcm_readi(pcm, at, kPeriod - done) : snd_pcm_writei(pcm, at, kPeriod - done);
    // Overruns and underruns end the measurement too: resuming after lost frames would break the
    // link between buffer index and time.
    if (n < 0) return Fail(error, capture ? "capture read" : "playback write", static_cast<int>(n));
    done += static_cast<snd_pcm_uframes_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Burst>> Measure(const Options& options, std::string* error) {
  Pcm playback;
  Pcm capture;
  if (!Open(playback, options, SND_PCM_STREAM_PLAYBACK, error) ||
      !Open(capture, options, SND_PCM_STREAM_CAPTURE, error)) {
    return std::nullopt;
  }
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t driver_period = 0;
  if (int err = snd_pcm_get_params(playback.get(), &buffer, &driver_period); err < 0) {
    Fail(error, "playback buffer", err);
    return std::nullopt;
  }
  std::vector<int16_t> silence(kPeriod * options.channels, 0);
  std::vector<int16_t> burst(kPeriod * options.channels, 0x4000);
  std::vector<int16_t> heard;
  std::vector<int16_t> chunk(kPeriod * options.channels);
  std::vector<Burst> bursts;
  // The playback buffer full of silence before the capture starts, so that
  // each period read is answered by one written.
  for (snd_pcm_uframes_t written = 0; written + kPeriod <= buffer; written += kPeriod) {
    if (!Transfer(playback.get(), silence.data(), options.channels, false, error)) return std::nullopt;
  }
  if (int err = snd_pcm_start(capture.get()); err < 0) {
    Fail(error, "capture start", err);
    return std::nullopt;
  }
  // Ten bursts take 50 + 500 + 50 = 600 periods; the last 50 leave the final burst time to return.
  const int periods = kLeadIn + options.bursts * kPeriodsApart + kPeriodsApart;
  for (int p = 0; p < periods; ++p) {
    if (!Transfer(capture.get(), chunk.data(), options.channels, true, error)) return std::nullopt;
    heard.insert(heard.end(), chunk.begin(), chunk.end());
    // Without the count check, the trailing periods would start one burst too many.
    const bool marked =
        p >= kLeadIn && (p - kLeadIn) % kPeriodsApart == 0 && static_cast<int>(bursts.size()) < options.bursts;
    if (marked) {
      snd_pcm_sframes_t out = 0;
      snd_pcm_sframes_t in = 0;
      snd_pcm_sframes_t room = 0;
      // Must precede the write below, so that the playback delay covers only what is queued ahead
      // of the burst.
      int err = snd_pcm_delay(playback.get(), &out);
      if (err >= 0) err = snd_pcm_delay(capture.get(), &in);
      if (err >= 0 && (room = snd_pcm_avail(playback.get())) < 0) err = static_cast<int>(room);
      if (err < 0) {
        Fail(error, "delay", err);
        return std::nullopt;
      }
      const auto read = static_cast<int64_t>(heard.size() / options.channels);
      const auto fill = static_cast<int64_t>(buffer) - static_cast<int64_t>(room);
      // As time passes, the capture delay grows while the playback delay shrinks, so their sum
      // holds steady: 24480 read + 0 + 9120 and 24480 + 100 + 9020 both predict frame 33600.
      bursts.push_back({read + in + out, -1, out - fill});
    }
    if (!Transfer(playback.get(), marked ? burst.data() : silence.data(), options.channels, false, error)) {
      return std::nullopt;
    }
  }
  snd_pcm_drop(playback.get());
  snd_pcm_drop(capture.get());
  const int threshold = Threshold(heard, options.channels, static_cast<int64_t>(kLeadIn * kPeriod));
  // Each burst is looked for from a little before its expected frame until
  // shortly before the next could come.
  const auto period = static_cast<int64_t>(kPeriod);
  for (Burst& b : bursts) {
    const int64_t onset = FindOnset(heard, options.channels, b.expected - kBefore * period, threshold);
    // The window runs from 2400 frames before the expected frame to 21600 after it, where the
    // window of a next burst 24000 frames later begins, so evenly spaced bursts cannot claim the
    // same onset.
    if (onset >= 0 && onset < b.expected + (kPeriodsApart - kBefore) * period) b.found = onset;
  }
  return bursts;
}

}  // namespace card_latency
