// What was heard: a recording of the setup's monitor in 1 ms reads, each
// stamped on arrival, and the counter signal that shows in a recording
// every frame that went missing, repeated or was replaced by silence.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "harness.h"
#include "pulse_output.h"

namespace bench {

// The monitor is read 1 ms at a time, so an arrival is timed to within 1 ms.
constexpr size_t kReadFrames = 48;

struct Recorder {
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int16_t> samples;   // guarded by mutex: interleaved stereo
  std::vector<double> readTimes;  // guarded by mutex: arrival of each read
  bool failed = false;            // guarded by mutex: a read failed
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Connects to the setup's monitor and starts recording; nullptr, after a
// line on standard error, when the monitor cannot be reached.
std::unique_ptr<Recorder> StartRecorder(const Settings& settings);

void StopRecorder(Recorder& recorder);

// Returns the number of frames recorded so far.
size_t RecordedFrames(Recorder& recorder);

// Returns the record stream's own latency in seconds as the library reports
// it; 0 when the query fails.
double CaptureLatency(Recorder& recorder);

// Frame k carries k itself: left = low 16 bits, right = 0x4000 + high bits.
// No frame is silent, and every gap, repeat or skip shows in the recording.
std::vector<int16_t> CounterClip(size_t frames);

// A counter clip as the recording holds it, from the first sound after a
// mark to the clip's last frame (or the last of its frames that was heard).
struct Heard {
  bool found = false;
  size_t first = 0;      // recorded frame of the first sound
  size_t last = 0;       // recorded frame of the last frame of the clip heard
  double start = 0;      // when the first sound was played, from its arrival
  double end = 0;        // when the last frame heard was played
  int gaps = 0;          // runs of silence inside the clip
  int jumps = 0;         // a frame other than the next one: a repeat or a skip
  int64_t lostFrames = 0;  // clip frames never heard (skipped over or cut off)
  bool cutShort = false;   // the clip's last frame was never heard
  int Faults() const { return gaps + jumps + (cutShort ? 1 : 0); }
};

// Reads the recording from frame mark on for a counter clip of the given
// length. Silence before the first sound and after the clip is not counted.
// Where the setup converts samples (converted), the counter cannot be read
// back: the clip is then the sound from its first frame to the last before
// kQuietFrames of silence, and its faults are not counted.
Heard Listen(Recorder& recorder, size_t mark, int64_t frames, bool converted);

// How long a silence ends a converted clip: far longer than any gap of a
// stream that ran dry.
constexpr size_t kQuietFrames = kRate / 10;

// Waits until the recording holds the clip's last frame (converted: its
// sound and the silence after it) or reads that arrived later than latest,
// whichever comes first; stops early when the recording fails.
void WaitHeard(Recorder& recorder, size_t mark, int64_t frames, bool converted, double latest);

// How the monitor delivers what it records: sound arrives in blocks (the
// server's processing period), several 1 ms reads at once.
struct Delivery {
  double frames = 0;  // median block, in frames
  double period = 0;  // median time from one block to the next, in seconds
};

// Returns the delivery seen over the whole recording so far; zeros when too
// little was recorded.
Delivery MeasureDelivery(Recorder& recorder);

// Returns a short account of what was heard, e.g. "0" or "2 (1 gap, 1 jump)".
std::string Describe(const Heard& heard);

}  // namespace bench
