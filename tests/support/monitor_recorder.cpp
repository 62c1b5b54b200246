#include "monitor_recorder.h"

#include <pthread.h>
#include <pulse/error.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "clips.h"
#include "resident.h"

namespace support {

using std::chrono::milliseconds;

namespace {

constexpr uint32_t kRate = resident::kFrameRate;

void RecordLoop(Recorder* recorder) {
  // Real-time where granted, as the player's loop is while it plays: a
  // recorder that falls behind on a busy machine makes the server drop what
  // it recorded, which reads as a fault of the player.
  const sched_param priority{kRealTimePriority};
  pthread_setschedparam(pthread_self(), SCHED_RR, &priority);
  std::vector<int16_t> buffer(recorder->readFrames * resident::kChannels);
  const size_t bytes = buffer.size() * sizeof(int16_t);
  while (!recorder->stop) {
    int error = 0;
    if (pa_simple_read(recorder->stream.get(), buffer.data(), bytes, &error) < 0) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->failed = true;
      recorder->arrived.notify_all();
      return;
    }
    Read read;
    read.at = Clock::now();
    // Without the latency the read alone dates the frames: later than they
    // arrived, never earlier.
    const pa_usec_t latency = pa_simple_get_latency(recorder->stream.get(), &error);
    read.latencyUsec = latency == static_cast<pa_usec_t>(-1) ? 0 : latency;
    std::lock_guard<std::mutex> lock(recorder->mutex);
    auto& samples = recorder->recording.samples;
    samples.insert(samples.end(), buffer.begin(), buffer.end());
    read.endFrame = samples.size() / resident::kChannels;
    recorder->recording.reads.push_back(read);
    recorder->arrived.notify_all();
  }
}

// True once the recording has sound followed by at least 200 ms of silence:
// the monitor has caught up with the end of what the sink played.
bool HeardToTheEnd(Recorder* recorder) {
  constexpr size_t kTail = kRate / 5 * resident::kChannels;
  std::lock_guard<std::mutex> lock(recorder->mutex);
  const auto& samples = recorder->recording.samples;
  if (samples.size() <= kTail) return false;
  const auto tail = samples.end() - static_cast<ptrdiff_t>(kTail);
  return std::any_of(samples.begin(), tail, [](int16_t v) { return v != 0; }) &&
         std::all_of(tail, samples.end(), [](int16_t v) { return v == 0; });
}

bool SameFrame(const std::vector<int16_t>& a, size_t frameA, const std::vector<int16_t>& b,
               size_t frameB) {
  return a[frameA * 2] == b[frameB * 2] && a[frameA * 2 + 1] == b[frameB * 2 + 1];
}

int64_t CounterValue(const std::vector<int16_t>& samples, size_t frame) {
  const auto low = static_cast<uint16_t>(samples[frame * 2]);
  const int high = samples[frame * 2 + 1] - 0x4000;
  return (static_cast<int64_t>(high) << 16) | low;
}

// Reads less than this apart arrived together, from one block the server
// delivered at once.
constexpr double kSameBlock = 0.0003;

double ReadSeconds(const Recorder& recorder, size_t read) {
  return SteadySeconds(recorder.recording.reads[read].at);
}

// Returns when a recorded frame was played, from the arrival of the block
// that held it: the block's last frame arrived with the block, and the
// frames before it were played one frame time apart. Without this, a frame
// early in a block (a server delivering, say, 5 ms at a time) would be
// timed as late as the block's end. Takes the caller's lock.
double FrameTime(const Recorder& recorder, size_t frame) {
  const size_t reads = recorder.recording.reads.size();
  size_t read = frame / recorder.readFrames;
  while (read + 1 < reads && ReadSeconds(recorder, read + 1) - ReadSeconds(recorder, read) < kSameBlock) {
    ++read;
  }
  const size_t framesAfter = (read + 1) * recorder.readFrames - 1 - frame;
  return ReadSeconds(recorder, read) - static_cast<double>(framesAfter) / kRate;
}

// Returns the last frame with sound from first on that kQuietFrames of
// silence, or the end of the recording, follow.
size_t LastSoundBeforeQuiet(const std::vector<int16_t>& samples, size_t first) {
  const size_t total = samples.size() / 2;
  size_t last = first;
  for (size_t frame = first; frame < total && frame <= last + kQuietFrames; ++frame) {
    if (!SilentFrame(samples, frame)) last = frame;
  }
  return last;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

double SteadySeconds(Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

Recorder::~Recorder() { EndRecording(*this); }

bool StartRecording(Recorder& recorder, const std::string& source, const std::string& server,
                    size_t readFrames) {
  const pa_sample_spec format{PA_SAMPLE_S16LE, resident::kFrameRate, resident::kChannels};
  // Fragments of one read, so that stopping soon after "completed" loses
  // nothing still queued at the server.
  pa_buffer_attr attr{};
  attr.maxlength = UINT32_MAX;
  attr.tlength = UINT32_MAX;
  attr.prebuf = UINT32_MAX;
  attr.minreq = UINT32_MAX;
  attr.fragsize = static_cast<uint32_t>(readFrames * resident::kBytesPerFrame);
  int error = 0;
  recorder.readFrames = readFrames;
  recorder.stream.reset(pa_simple_new(server.empty() ? nullptr : server.c_str(), "Talvenor monitor recorder",
                                      PA_STREAM_RECORD, source.c_str(), "monitor", &format, nullptr, &attr,
                                      &error));
  if (!recorder.stream) {
    std::fprintf(stderr, "recording %s: %s\n", source.c_str(), pa_strerror(error));
    return false;
  }
  recorder.thread = std::thread(RecordLoop, &recorder);
  // PipeWire links a new stream a moment after it appears; until then the
  // recording has not begun and would miss what the sink plays.
  std::unique_lock<std::mutex> lock(recorder.mutex);
  const bool started = recorder.arrived.wait_for(lock, kHangGuard, [&recorder] {
    return !recorder.recording.samples.empty() || recorder.failed;
  });
  if (!started || recorder.failed) std::fprintf(stderr, "recording %s: nothing arrived\n", source.c_str());
  return started && !recorder.failed;
}

void EndRecording(Recorder& recorder) {
  recorder.stop = true;
  if (recorder.thread.joinable()) recorder.thread.join();
}

std::vector<Recording> StopRecordings(const std::vector<Recorder*>& audible,
                                      const std::vector<Recorder*>& silent) {
  const auto deadline = Clock::now() + kHangGuard;
  do {
    std::this_thread::sleep_for(milliseconds(50));
  } while (!std::all_of(audible.begin(), audible.end(), HeardToTheEnd) && Clock::now() < deadline);
  std::vector<Recording> recordings;
  for (const auto* group : {&audible, &silent}) {
    for (Recorder* recorder : *group) {
      EndRecording(*recorder);
      recordings.push_back(std::move(recorder->recording));
    }
  }
  return recordings;
}

Recording StopRecording(Recorder& recorder) { return std::move(StopRecordings({&recorder})[0]); }

size_t RecordedFrames(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return recorder.recording.samples.size() / 2;
}

std::optional<Clock::time_point> ArrivalOf(const Recording& recording, size_t frame) {
  const auto read = std::find_if(recording.reads.begin(), recording.reads.end(),
                                 [frame](const Read& r) { return r.endFrame > frame; });
  if (read == recording.reads.end()) return std::nullopt;
  const uint64_t laterUsec = (read->endFrame - 1 - frame) * 1000000 / kRate + read->latencyUsec;
  return read->at - std::chrono::microseconds(laterUsec);
}

size_t FirstSoundFrame(const std::vector<int16_t>& recording) {
  size_t frame = 0;
  while (frame * 2 < recording.size() && SilentFrame(recording, frame)) ++frame;
  return frame;
}

size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start, size_t from) {
  size_t frame = 0;
  while ((from + frame) * 2 < expected.size() && (start + frame) * 2 < recording.size() &&
         SameFrame(recording, start + frame, expected, from + frame)) {
    ++frame;
  }
  return frame;
}

Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording) {
  const size_t start = FirstSoundFrame(recording);
  const size_t frames = expected.size() / 2;
  if ((start + frames) * 2 > recording.size()) {
    std::fprintf(stderr, "the recording holds fewer frames than expected\n");
    return Heard::kWrongly;
  }
  if (!SameFrame(recording, start, expected, 0)) {
    // A later frame heard first: the beginning was skipped.
    for (size_t frame = 1; frame < frames; ++frame) {
      if (SameFrame(recording, start, expected, frame)) {
        std::fprintf(stderr, "the recording begins at expected frame %zu: the beginning was skipped\n", frame);
        return Heard::kDropout;
      }
    }
    std::fprintf(stderr, "the first sound heard is no expected frame\n");
    return Heard::kWrongly;
  }
  const size_t departure = Departure(expected, recording, start);
  if (departure < frames) {
    const bool silent = SilentFrame(recording, start + departure);
    // A server that fell behind may skip ahead: the recording goes on as
    // the clip does further on, for a millisecond at least.
    constexpr size_t kRun = 48;
    bool skipped = false;
    for (size_t later = departure + 1; !silent && !skipped && later + kRun <= frames; ++later) {
      skipped = Departure(expected, recording, start + departure, later) >= kRun;
    }
    std::fprintf(stderr, "recording departs at expected frame %zu%s\n", departure,
                 silent ? ", silent: the sink ran dry" : skipped ? ", skipping ahead: the sink fell behind" : "");
    return silent || skipped ? Heard::kDropout : Heard::kWrongly;
  }
  for (size_t frame = start + frames; frame * 2 < recording.size(); ++frame) {
    if (!SilentFrame(recording, frame)) {
      std::fprintf(stderr, "sound at recorded frame %zu, after the expected frames\n", frame);
      return Heard::kWrongly;
    }
  }
  return Heard::kExactly;
}

CounterHearing Listen(Recorder& recorder, size_t mark, int64_t frames, bool converted) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const std::vector<int16_t>& samples = recorder.recording.samples;
  const size_t total = samples.size() / 2;
  CounterHearing heard;
  size_t frame = mark;
  while (frame < total && SilentFrame(samples, frame)) ++frame;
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
  int64_t expected = 0;
  bool inGap = false;
  for (; frame < total && expected < frames; ++frame) {
    if (SilentFrame(samples, frame)) {
      if (!inGap) ++heard.gaps;
      inGap = true;
      continue;
    }
    inGap = false;
    const int64_t value = CounterValue(samples, frame);
    if (value != expected) ++heard.jumps;
    if (value > expected) heard.lostFrames += value - expected;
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
  const std::vector<int16_t>& samples = recorder.recording.samples;
  size_t scanned = mark;
  for (;;) {
    const size_t total = samples.size() / 2;
    if (converted) {
      while (scanned < total && SilentFrame(samples, scanned)) ++scanned;
      if (scanned < total && LastSoundBeforeQuiet(samples, scanned) + kQuietFrames < total) return;
    }
    for (; !converted && scanned < total; ++scanned) {
      if (!SilentFrame(samples, scanned) && CounterValue(samples, scanned) == frames - 1) return;
    }
    const auto& reads = recorder.recording.reads;
    if (recorder.failed || (!reads.empty() && SteadySeconds(reads.back().at) > latest)) return;
    recorder.arrived.wait_for(lock, milliseconds(20));
  }
}

Blocks MeasureBlocks(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const size_t reads = recorder.recording.reads.size();
  std::vector<double> blocks;
  std::vector<double> periods;
  size_t first = 0;
  for (size_t i = 1; i <= reads; ++i) {
    if (i < reads && ReadSeconds(recorder, i) - ReadSeconds(recorder, i - 1) < kSameBlock) continue;
    if (i < reads) periods.push_back(ReadSeconds(recorder, i) - ReadSeconds(recorder, first));
    blocks.push_back(static_cast<double>((i - first) * recorder.readFrames));
    first = i;
  }
  Blocks result;
  if (periods.size() < 10) return result;
  result.frames = Median(blocks);
  result.period = Median(periods);
  return result;
}

double CaptureLatency(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const auto& reads = recorder.recording.reads;
  return reads.empty() ? 0 : static_cast<double>(reads.back().latencyUsec) * 1e-6;
}

std::string Describe(const CounterHearing& heard) {
  if (!heard.found) return "not heard";
  return std::to_string(heard.Faults()) + " (" + std::to_string(heard.gaps) + " gaps, " +
         std::to_string(heard.jumps) + " jumps" + (heard.cutShort ? ", cut short" : "") + ")";
}

namespace {

// The root mean square of the left channel over frames [first, last].
double LeftRms(const std::vector<int16_t>& samples, size_t first, size_t last) {
  double sum = 0;
  for (size_t frame = first; frame <= last; ++frame) sum += std::pow(samples[frame * 2], 2);
  return std::sqrt(sum / static_cast<double>(last - first + 1));
}

}  // namespace

Heard CompareConverted(const std::vector<int16_t>& clip, const std::vector<int16_t>& recording) {
  const auto span = SoundSpan(recording, kConvertedSoundLevel);
  // A combined sink that fell far behind can skip a short clip whole.
  if (!span) {
    std::fprintf(stderr, "nothing heard\n");
    return Heard::kDropout;
  }
  const auto [first, last] = *span;
  // A resampler rings at the clip's edges, where a frame or two can fall
  // quiet; a sink that ran dry leaves a millisecond or more.
  constexpr size_t kDryFrames = resident::kFrameRate / 1000;
  size_t quiet = 0;
  for (size_t frame = first; frame <= last; ++frame) {
    quiet = FrameLevel(recording, frame) <= kConvertedSoundLevel ? quiet + 1 : 0;
    if (quiet == kDryFrames) {
      std::fprintf(stderr, "silent from recorded frame %zu, inside the clip\n", frame + 1 - kDryFrames);
      return Heard::kDropout;
    }
  }
  const double length = static_cast<double>(last - first + 1);
  const double clipLength = static_cast<double>(clip.size() / 2);
  // The level away from the edges, where a resampler rings.
  constexpr size_t kEdge = resident::kChunkFrames;
  const bool measurable = last > first + 2 * kEdge;
  const double rms = measurable ? LeftRms(recording, first + kEdge, last - kEdge) : 0;
  const double clipRms = LeftRms(clip, 0, clip.size() / 2 - 1);
  if (std::abs(length - clipLength) > clipLength * 0.03 || std::abs(rms - clipRms) > clipRms * 0.05) {
    std::fprintf(stderr, "heard %.0f frames at level %.0f for %.0f at %.0f\n", length, rms, clipLength, clipRms);
    // A server that fell behind skips what it should have played by then
    // (PulseAudio's combined sink, PipeWire 1.4 after a silent quantum): a
    // dropout, as silence would have been. What is left of it may be too
    // short to have a level away from its edges.
    const bool skipped = length < clipLength && (!measurable || std::abs(rms - clipRms) <= clipRms * 0.05);
    return skipped ? Heard::kDropout : Heard::kWrongly;
  }
  return Heard::kExactly;
}



Hearing Judge(const std::vector<int16_t>& clip, const Recording& recording, bool exact) {
  Hearing hearing;
  hearing.heard = exact ? Compare(clip, recording.samples) : CompareConverted(clip, recording.samples);
  if (hearing.heard != Heard::kExactly) return hearing;
  const auto span = SoundSpan(recording.samples, exact ? 0 : kConvertedSoundLevel);
  const auto first = ArrivalOf(recording, span->first);
  const auto last = ArrivalOf(recording, span->second);
  if (first && last) hearing.arrival = Arrival{*first, *last};
  return hearing;
}

Heard HeardEverywhere(const std::vector<Hearing>& hearings) {
  const auto any = [&hearings](Heard heard) {
    return std::any_of(hearings.begin(), hearings.end(),
                       [heard](const Hearing& h) { return h.heard == heard; });
  };
  if (any(Heard::kDropout)) return Heard::kDropout;
  if (any(Heard::kWrongly)) return Heard::kWrongly;
  return Heard::kExactly;
}

}  // namespace support
