/*
 * Records what a sink plays through its monitor source and judges the recording against the clip.
 * StartRecording runs a reader thread that appends samples and their timing to the Recording under
 * the recorder's mutex; StopRecordings waits for trailing silence, joins the threads and only then
 * moves the recordings out without the lock. Judge passes the samples to Compare for exact copies
 * or to CompareConverted for resampled ones, and turns the heard span into times through
 * ArrivalOf. Recording has to be under way before playback starts, or the clip's beginning is
 * missing.
 */
#include "monitor_recording.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "resident.h"

namespace player_test {

using std::chrono::milliseconds;

// The thread works on this object's members, so it has to end before they are destroyed. It sees
// stop only between reads, so join lasts until the current read returns. This also ends the thread
// that StartRecording leaves running when it gives up at its deadline.
Recorder::~Recorder() {
  stop = true;
  if (thread.joinable()) thread.join();
}

bool StartRecording(Recorder& recorder, const std::string& source, const std::string& server) {
  const pa_sample_spec format = ClipSampleFormat();
  // Small fragments, so that stopping soon after "completed" loses nothing
  // still queued at the server.
  pa_buffer_attr attr{};
  attr.maxlength = UINT32_MAX;
  // One fragment is as long as one read of the loop below.
  attr.fragsize = resident::kChunkBytes;
  int error = 0;
  recorder.stream.reset(pa_simple_new(server.empty() ? nullptr : server.c_str(), "player tests",
                                      PA_STREAM_RECORD, source.c_str(), "monitor", &format, nullptr,
                                      &attr, &error));
  if (!recorder.stream) return false;
  recorder.thread = std::thread([&recorder] {
    int16_t chunk[resident::kChunkSamples];
    int error = 0;
    while (!recorder.stop && pa_simple_read(recorder.stream.get(), chunk, sizeof chunk, &error) >= 0) {
      Delivery delivery;
      // Taken before the latency query and the lock, so that waiting for the mutex does not date
      // the read later.
      delivery.at = Clock::now();
      // Without the latency the read alone dates the frames: later than
      // they arrived, never earlier.
      const pa_usec_t latency = pa_simple_get_latency(recorder.stream.get(), &error);
      // The call reports failure as -1 in an unsigned type; left in, it would be subtracted in
      // ArrivalOf as an enormous delay.
      delivery.latencyUsec = latency == static_cast<pa_usec_t>(-1) ? 0 : latency;
      // Samples and their delivery are added under one lock, so no one sees a chunk without its
      // timing. The blocking read stays outside it, which leaves the mutex free for the polling
      // threads.
      std::lock_guard<std::mutex> lock(recorder.mutex);
      auto& samples = recorder.recording.samples;
      samples.insert(samples.end(), std::begin(chunk), std::end(chunk));
      // An exclusive end counted from the start of the recording: 960 stereo samples give 480, so
      // the newest frame is 479.
      delivery.endFrame = samples.size() / resident::kChannels;
      recorder.recording.deliveries.push_back(delivery);
    }
  });
  // PipeWire links a new stream a moment after it appears; until then the
  // recording has not begun and would miss what the sink plays.
  const auto deadline = Clock::now() + kHangGuard;
  for (;;) {
    {
      // The inner block releases the lock before the sleep; held longer, it would keep the reader
      // from appending the very chunk awaited here.
      std::lock_guard<std::mutex> lock(recorder.mutex);
      if (!recorder.recording.samples.empty()) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

namespace {

// True once the recording has sound followed by at least 200 ms of silence:
// the monitor has caught up with the end of what the sink played.
bool HeardToTheEnd(Recorder* recorder) {
  // Counted in samples, not frames: at 48000 stereo frames a second, for instance, it is 19200.
  constexpr size_t kTail = resident::kFrameRate / 5 * resident::kChannels;
  std::lock_guard<std::mutex> lock(recorder->mutex);
  const auto& samples = recorder->recording.samples;
  // Leaves at least one sample before the tail and keeps the iterator below from pointing before
  // the beginning.
  if (samples.size() <= kTail) return false;
  const auto tail = samples.end() - static_cast<ptrdiff_t>(kTail);
  return std::any_of(samples.begin(), tail, [](int16_t v) { return v != 0; }) &&
         std::all_of(tail, samples.end(), [](int16_t v) { return v == 0; });
}

bool SameFrame(const std::vector<int16_t>& a, size_t frameA, const std::vector<int16_t>& b,
               size_t frameB) {
  return a[frameA * 2] == b[frameB * 2] && a[frameA * 2 + 1] == b[frameB * 2 + 1];
}

}  // namespace

std::vector<Recording> StopRecordings(const std::vector<Recorder*>& audible,
                                      const std::vector<Recorder*>& silent) {
  // One deadline for all recorders together. An audible recorder that never hears sound therefore
  // uses up the whole guard, and its recording is returned all the same.
  const auto deadline = Clock::now() + kHangGuard;
  do {
    // Sleeping comes before the first check, so even with no audible recorders the silent ones go
    // on for another 50 ms.
    std::this_thread::sleep_for(milliseconds(50));
  } while (!std::all_of(audible.begin(), audible.end(), HeardToTheEnd) && Clock::now() < deadline);
  std::vector<Recording> recordings;
  for (const auto* group : {&audible, &silent}) {
    for (Recorder* recorder : *group) {
      recorder->stop = true;
      // Joining needs a thread that StartRecording has started. After it nothing else writes the
      // recording, so the move needs no lock.
      recorder->thread.join();
      recordings.push_back(std::move(recorder->recording));
    }
  }
  return recordings;
}

Recording StopRecording(Recorder& recorder) { return std::move(StopRecordings({&recorder})[0]); }

std::optional<Clock::time_point> ArrivalOf(const Recording& recording, size_t frame) {
  // endFrame grows with each delivery, so the first one beyond the frame is the read that
  // contained it.
  const auto delivery =
      std::find_if(recording.deliveries.begin(), recording.deliveries.end(),
                   [frame](const Delivery& d) { return d.endFrame > frame; });
  if (delivery == recording.deliveries.end()) return std::nullopt;
  // Counts back from the newest frame of that read. With endFrame 960, frame 480 and 48000 frames
  // a second, 479 frames came later: 9979 microseconds, plus the latency.
  const uint64_t laterUsec =
      (delivery->endFrame - 1 - frame) * 1000000 / resident::kFrameRate + delivery->latencyUsec;
  return delivery->at - std::chrono::microseconds(laterUsec);
}

// A ramp on the left, a steeper falling one on the right: not silence, and
// the first frame is not zero so the clip can be found in a recording.
std::vector<int16_t> RampClip(size_t frames) {
  std::vector<int16_t> clip;
  for (size_t f = 0; f < frames; ++f) {
    // The values wrap at 16 bits: the left one passes 32767 at frame 4681. Left and right are
    // never zero in the same frame, so a silent frame inside the clip can only come from the
    // playback.
    clip.push_back(static_cast<int16_t>(f * 7 + 1));
    clip.push_back(static_cast<int16_t>(-static_cast<int64_t>(f) * 13 - 5));
  }
  return clip;
}

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame) {
  return samples[frame * 2] == 0 && samples[frame * 2 + 1] == 0;
}

size_t FirstSoundFrame(const std::vector<int16_t>& recording) {
  size_t frame = 0;
  while (frame * 2 < recording.size() && SilentFrame(recording, frame)) ++frame;
  return frame;
}

size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start) {
  size_t frame = 0;
  while (frame * 2 < expected.size() && (start + frame) * 2 < recording.size() &&
         SameFrame(recording, start + frame, expected, frame)) {
    ++frame;
  }
  return frame;
}

// The expected frames, sample for sample and in order, then only silence.
Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording) {
  const size_t start = FirstSoundFrame(recording);
  const size_t frames = expected.size() / 2;
  // Also catches a silent recording, where start is its length. Past this check, the accesses up
  // to start + frames stay within the recording.
  if ((start + frames) * 2 > recording.size()) {
    std::printf("the recording holds fewer frames than expected\n");
    return Heard::kWrongly;
  }
  if (!SameFrame(recording, start, expected, 0)) {
    // A later frame heard first: the beginning was skipped.
    for (size_t frame = 1; frame < frames; ++frame) {
      if (SameFrame(recording, start, expected, frame)) return Heard::kDropout;
    }
    std::printf("the first sound heard is no expected frame\n");
    return Heard::kWrongly;
  }
  const size_t departure = Departure(expected, recording, start);
  if (departure < frames) {
    const bool dropout = SilentFrame(recording, start + departure);
    std::printf("recording departs at expected frame %zu%s\n", departure,
                dropout ? ", silent: the sink ran dry" : "");
    return dropout ? Heard::kDropout : Heard::kWrongly;
  }
  for (size_t frame = start + frames; frame * 2 < recording.size(); ++frame) {
    if (!SilentFrame(recording, frame)) {
      std::printf("sound at recorded frame %zu, after the expected frames\n", frame);
      return Heard::kWrongly;
    }
  }
  return Heard::kExactly;
}

std::vector<int16_t> ToneClip(size_t frames) {
  std::vector<int16_t> clip;
  for (size_t f = 0; f < frames; ++f) {
    const double phase = 2 * M_PI * 440 * static_cast<double>(f) / resident::kFrameRate;
    // Frame 0 is 0 and 8000. As the squares of sine and cosine add up to one, the louder channel
    // stays near 5657 or above.
    clip.push_back(static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase))));
    clip.push_back(static_cast<int16_t>(std::lround(kToneAmplitude * std::cos(phase))));
  }
  return clip;
}

namespace {

int FrameLevel(const std::vector<int16_t>& samples, size_t frame) {
  // The samples are widened to int first, so -32768 gives 32768 without overflow.
  return std::max(std::abs(samples[frame * 2]), std::abs(samples[frame * 2 + 1]));
}

// The root mean square of the left channel over frames [first, last].
double LeftRms(const std::vector<int16_t>& samples, size_t first, size_t last) {
  double sum = 0;
  for (size_t frame = first; frame <= last; ++frame) sum += std::pow(samples[frame * 2], 2);
  return std::sqrt(sum / static_cast<double>(last - first + 1));
}

}  // namespace

std::optional<std::pair<size_t, size_t>> SoundSpan(const std::vector<int16_t>& recording, int level) {
  const size_t frames = recording.size() / 2;
  size_t first = 0;
  while (first < frames && FrameLevel(recording, first) <= level) ++first;
  if (first == frames) return std::nullopt;
  // The search down needs no lower bound, since it stops at first at the latest. An empty
  // recording has already returned above, before frames - 1 could wrap.
  size_t last = frames - 1;
  while (FrameLevel(recording, last) <= level) --last;
  return std::make_pair(first, last);
}

Heard CompareConverted(const std::vector<int16_t>& clip, const std::vector<int16_t>& recording) {
  const auto span = SoundSpan(recording, kConvertedSoundLevel);
  if (!span) {
    std::printf("nothing heard\n");
    return Heard::kWrongly;
  }
  const auto [first, last] = *span;
  for (size_t frame = first; frame <= last; ++frame) {
    if (FrameLevel(recording, frame) <= kConvertedSoundLevel) {
      std::printf("silent at recorded frame %zu, inside the clip\n", frame);
      return Heard::kDropout;
    }
  }
  const double length = static_cast<double>(last - first + 1);
  const double clipLength = static_cast<double>(clip.size() / 2);
  // The level away from the edges, where a resampler rings.
  constexpr size_t kEdge = resident::kChunkFrames;
  // A span too short to trim at both ends gets level 0, which then fails the comparison of levels.
  const double rms = last > first + 2 * kEdge ? LeftRms(recording, first + kEdge, last - kEdge) : 0;
  const double clipRms = LeftRms(clip, 0, clip.size() / 2 - 1);
  // A clip of 48000 frames passes with 46560 to 49440 heard; a level of 5657 may be off by about
  // 283.
  if (std::abs(length - clipLength) > clipLength * 0.03 || std::abs(rms - clipRms) > clipRms * 0.05) {
    std::printf("heard %.0f frames at level %.0f for %.0f at %.0f\n", length, rms, clipLength, clipRms);
    return Heard::kWrongly;
  }
  return Heard::kExactly;
}



Hearing Judge(const std::vector<int16_t>& clip, const Recording& recording, bool exact) {
  Hearing hearing;
  hearing.heard = exact ? Compare(clip, recording.samples) : CompareConverted(clip, recording.samples);
  if (hearing.heard != Heard::kExactly) return hearing;
  // A verdict of kExactly implies a frame above this level, so the span has a value here.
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
  // The dropout is looked for first, so one kDropout among several kWrongly still means another
  // round. An empty list counts as kExactly.
  if (any(Heard::kDropout)) return Heard::kDropout;
  if (any(Heard::kWrongly)) return Heard::kWrongly;
  return Heard::kExactly;
}

}  // namespace player_test
