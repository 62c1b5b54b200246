/*
 * Captures a PulseAudio record stream on a background thread and then works out from the samples
 * how a clip sounded. StartRecorder opens the stream and starts RecordLoop, which appends samples
 * and arrival times under the recorder's mutex until StopRecorder joins it. A caller notes a frame
 * mark, plays a CounterClip, lets WaitHeard block until the clip is in, and has Listen decode it
 * from that mark. Samples and read times grow in step, one time per kReadFrames frames, and the
 * timing code depends on that.
 */
#include "recorder.h"

#include <pulse/error.h>

#include <chrono>
#include <cstdio>

#include "bench_util.h"

namespace bench {

namespace {

void RecordLoop(Recorder* recorder) {
  int16_t buffer[kReadFrames * 2];
  // The flag is looked at only between reads, so a stop takes effect once the read in progress
  // returns.
  while (!recorder->stop.load()) {
    int error = 0;
    if (pa_simple_read(recorder->stream.get(), buffer, sizeof buffer, &error) < 0) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->failed = true;
      recorder->arrived.notify_all();
      return;
    }
    // Stamped before taking the lock, so that a long scan by Listen or WaitHeard cannot make the
    // arrival look later than it was.
    const double time = Now();
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->samples.insert(recorder->samples.end(), buffer, buffer + kReadFrames * 2);
    recorder->readTimes.push_back(time);
    recorder->arrived.notify_all();
  }
}

bool Silent(const std::vector<int16_t>& samples, size_t frame) {
  return samples[frame * 2] == 0 && samples[frame * 2 + 1] == 0;
}

// Undoes CounterClip's packing. Frame 40000 is stored on the left as -25536, and the unsigned cast
// turns it back into 40000; without it the value would come out negative.
int64_t CounterValue(const std::vector<int16_t>& samples, size_t frame) {
  const auto low = static_cast<uint16_t>(samples[frame * 2]);
  const int high = samples[frame * 2 + 1] - 0x4000;
  return (static_cast<int64_t>(high) << 16) | low;
}

// Reads less than this apart arrived together, from one block the server
// delivered at once.
constexpr double kSameBlock = 0.0003;

// Returns when a recorded frame was played, from the arrival of the block
// that held it: the block's last frame arrived with the block, and the
// frames before it were played one frame time apart. Without this, a frame
// early in a block (a server delivering, say, 5 ms at a time) would be
// timed as late as the block's end. Takes the caller's lock.
double FrameTime(const Recorder& recorder, size_t frame) {
  const std::vector<double>& times = recorder.readTimes;
  // Starts at the read that holds the frame and moves on to the last read of the same block. Frame
  // 100 lies in read 2; if reads 3 and 4 came with it, read ends as 4 and framesAfter is 5 * 48 -
  // 1 - 100 = 139, so the frame is timed 139 frame times before that arrival.
  size_t read = frame / kReadFrames;
  while (read + 1 < times.size() && times[read + 1] - times[read] < kSameBlock) ++read;
  const size_t framesAfter = (read + 1) * kReadFrames - 1 - frame;
  return times[read] - static_cast<double>(framesAfter) / kRate;
}

// Returns the last frame with sound from first on that kQuietFrames of
// silence, or the end of the recording, follow.
size_t LastSoundBeforeQuiet(const std::vector<int16_t>& samples, size_t first) {
  const size_t total = samples.size() / 2;
  size_t last = first;
  // The limit moves with last: each frame with sound extends the search by another kQuietFrames,
  // so shorter silences are stepped over.
  for (size_t frame = first; frame < total && frame <= last + kQuietFrames; ++frame) {
    if (!Silent(samples, frame)) last = frame;
  }
  return last;
}

}  // namespace

std::unique_ptr<Recorder> StartRecorder(const Settings& settings) {
  const pa_sample_spec format = ClipSampleFormat();
  pa_buffer_attr attr{};
  // UINT32_MAX leaves a field to the server's default. Only fragsize is set, asking for fragments
  // of one read; the server may still deliver more at once.
  attr.maxlength = UINT32_MAX;
  attr.tlength = UINT32_MAX;
  attr.prebuf = UINT32_MAX;
  attr.minreq = UINT32_MAX;
  attr.fragsize = kReadFrames * kFrameBytes;
  int error = 0;
  auto recorder = std::make_unique<Recorder>();
  const char* server = settings.monitorServer.empty() ? nullptr : settings.monitorServer.c_str();
  recorder->stream.reset(pa_simple_new(server, "Talvenor bench", PA_STREAM_RECORD,
                                       settings.monitor.c_str(), "Monitor capture", &format,
                                       nullptr, &attr, &error));
  if (!recorder->stream) {
    std::fprintf(stderr, "bench: monitor capture: %s\n", pa_strerror(error));
    return nullptr;
  }
  // The thread keeps a raw pointer to the recorder, so StopRecorder must run before the recorder
  // is destroyed; destroying a joinable std::thread ends the program.
  recorder->thread = std::thread(RecordLoop, recorder.get());
  return recorder;
}

void StopRecorder(Recorder& recorder) {
  recorder.stop.store(true);
  recorder.thread.join();
}

size_t RecordedFrames(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return recorder.samples.size() / 2;
}

double CaptureLatency(Recorder& recorder) {
  int error = 0;
  const pa_usec_t usec = pa_simple_get_latency(recorder.stream.get(), &error);
  // The library reports a failed query as -1 cast to its unsigned type, so it must be caught
  // before the conversion from microseconds.
  return usec == static_cast<pa_usec_t>(-1) ? 0 : static_cast<double>(usec) * 1e-6;
}

std::vector<int16_t> CounterClip(size_t frames) {
  std::vector<int16_t> clip(frames * 2);
  for (size_t k = 0; k < frames; ++k) {
    clip[k * 2] = static_cast<int16_t>(static_cast<uint16_t>(k & 0xffff));
    // Frame 65536 becomes left 0, right 0x4001. The right channel stays positive, and so never
    // silent, for k below 2^30.
    clip[k * 2 + 1] = static_cast<int16_t>(0x4000 + (k >> 16));
  }
  return clip;
}

// Holds the lock for the whole scan, as FrameTime needs, so RecordLoop cannot append meanwhile.
Heard Listen(Recorder& recorder, size_t mark, int64_t frames, bool converted) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const std::vector<int16_t>& samples = recorder.samples;
  const size_t total = samples.size() / 2;
  Heard heard;
  size_t frame = mark;
  while (frame < total && Silent(samples, frame)) ++frame;
  if (frame >= total) return heard;
  heard.found = true;
  heard.first = frame;
  heard.last = frame;
  if (converted) {
    heard.last = LastSoundBeforeQuiet(samples, frame);
    heard.start = FrameTime(recorder, heard.first);
    heard.end = FrameTime(recorder, heard.last);
    return heard;
  }
  // The counter value the next sounding frame should carry. For a clip of 5 heard as 0, 1,
  // silence, 4, the result is one gap, one jump and two lost frames.
  int64_t expected = 0;
  bool inGap = false;
  for (; frame < total && expected < frames; ++frame) {
    if (Silent(samples, frame)) {
      if (!inGap) ++heard.gaps;
      inGap = true;
      continue;
    }
    inGap = false;
    const int64_t value = CounterValue(samples, frame);
    if (value != expected) ++heard.jumps;
    if (value > expected) heard.lostFrames += value - expected;
    // Follows what was heard, so one skip or repeat counts as one jump and not as one for every
    // frame after it. A repeat moves expected back and adds no lost frames.
    expected = value + 1;
    heard.last = frame;
  }
  // Silence after the last frame heard is the end of what was heard, not a
  // gap inside the clip.
  if (inGap) --heard.gaps;
  heard.cutShort = expected < frames;
  if (heard.cutShort) heard.lostFrames += frames - expected;
  heard.start = FrameTime(recorder, heard.first);
  heard.end = FrameTime(recorder, heard.last);
  return heard;
}

void WaitHeard(Recorder& recorder, size_t mark, int64_t frames, bool converted, double latest) {
  std::unique_lock<std::mutex> lock(recorder.mutex);
  // Kept across wake-ups: a counter clip's frames are each examined once, while for a converted
  // clip it stays at the first sound.
  size_t scanned = mark;
  for (;;) {
    const size_t total = recorder.samples.size() / 2;
    if (converted) {
      while (scanned < total && Silent(recorder.samples, scanned)) ++scanned;
      if (scanned < total &&
          LastSoundBeforeQuiet(recorder.samples, scanned) + kQuietFrames < total) {
        return;
      }
    }
    for (; !converted && scanned < total; ++scanned) {
      if (!Silent(recorder.samples, scanned) &&
          CounterValue(recorder.samples, scanned) == frames - 1) {
        return;
      }
    }
    // Checked after the scan, so whatever had arrived by then has been searched before giving up.
    if (recorder.failed || (!recorder.readTimes.empty() && recorder.readTimes.back() > latest)) {
      return;
    }
    // Releases the lock while waiting, which lets RecordLoop append.
    recorder.arrived.wait_for(lock, std::chrono::milliseconds(20));
  }
}

Delivery MeasureDelivery(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const std::vector<double>& times = recorder.readTimes;
  std::vector<double> blocks;
  std::vector<double> periods;
  size_t first = 0;
  // Runs one past the last read to close the final block, which has no successor and so adds no
  // period. Reads at 0, 0.1, 0.2 and 5 ms give a block of 144 frames and a period of 5 ms.
  for (size_t i = 1; i <= times.size(); ++i) {
    if (i < times.size() && times[i] - times[i - 1] < kSameBlock) continue;
    if (i < times.size()) periods.push_back(times[i] - times[first]);
    blocks.push_back(static_cast<double>((i - first) * kReadFrames));
    first = i;
  }
  Delivery delivery;
  if (periods.size() < 10) return delivery;
  delivery.frames = Median(blocks);
  delivery.period = Median(periods);
  return delivery;
}

std::string Describe(const Heard& heard) {
  // The leading number is the sum of gaps, jumps and a cut-short end; lost frames are not part of
  // it.
  if (!heard.found) return "not heard";
  return std::to_string(heard.Faults()) + " (" + std::to_string(heard.gaps) + " gaps, " +
         std::to_string(heard.jumps) + " jumps" + (heard.cutShort ? ", cut short" : "") + ")";
}

}  // namespace bench
