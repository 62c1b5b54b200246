// Recording a sink's monitor while the player plays, and judging the
// recording against what the sink should have played: sample for sample,
// and when each sample reached the sink.
#pragma once

#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "player_process.h"
#include "pulse_output.h"

namespace player_test {

// One read of the recording: when it returned, the recording's length in
// frames after it, and the recording stream's latency then (what the source
// had captured but the recorder not yet read).
struct Delivery {
  Clock::time_point at;
  size_t endFrame = 0;
  uint64_t latencyUsec = 0;
};

struct Recording {
  std::vector<int16_t> samples;
  std::vector<Delivery> deliveries;
};

// Records a source (a sink's monitor) on a thread until stopped.
struct Recorder {
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  // Guarded by mutex: what the source has given so far.
  Recording recording;
  std::thread thread;

  ~Recorder();
};

// Connects to server (the default server of this process when empty) and
// starts recording source. Returns false when the recording stream cannot
// be created or delivers nothing.
bool StartRecording(Recorder& recorder, const std::string& source = "talvenor_announcement.monitor",
                    const std::string& server = "");

// Lets the source catch up with what the sink played, which on a busy
// machine can take a while after "completed", then stops. Returns the
// whole recording.
Recording StopRecording(Recorder& recorder);

// Stops recorders that run side by side once each of audible has caught up
// with the end of what its sink played; those of silent, whose sinks should
// play nothing, have been recording as long by then. Returns the recordings
// of audible, then those of silent, each in the order given.
std::vector<Recording> StopRecordings(const std::vector<Recorder*>& audible,
                                      const std::vector<Recorder*>& silent = {});

// Returns when recorded frame reached the source: the read that delivered
// it, less the frames captured after it by then. Nothing when the recording
// does not reach that frame.
std::optional<Clock::time_point> ArrivalOf(const Recording& recording, size_t frame);

// A ramp on the left, a steeper falling one on the right: not silence, and
// the first frame is not zero so the clip can be found in a recording.
std::vector<int16_t> RampClip(size_t frames);

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame);

// Returns the first frame of the recording with sound; its length in frames
// when it is silent throughout.
size_t FirstSoundFrame(const std::vector<int16_t>& recording);

// Returns the number of expected frames that the recording, from frame
// start on, repeats exactly before it departs from them.
size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start);

// What the monitor heard, compared with what the sink should have played.
enum class Heard {
  kExactly,
  // Sound was expected where the recording is silent. The player's queue is
  // only 20 ms long, so a starved machine lets the sink run dry and skip
  // audio; the test plays again rather than calling that a fault.
  kDropout,
  kWrongly,
};

// Returns whether the recording holds the expected frames, sample for
// sample and in order from its first frame with sound, then only silence.
Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording);

// A 440 Hz tone, sine on the left and cosine on the right: every frame has
// a channel above 0.7 of its amplitude, so a silent frame inside it is a
// dropout however the samples were converted.
constexpr int kToneAmplitude = 8000;
std::vector<int16_t> ToneClip(size_t frames);

// Where a converted copy of the tone counts as sound: well below the tone's
// least frame level, well above a resampler's ringing before and after it.
constexpr int kConvertedSoundLevel = kToneAmplitude / 20;

// The first and last recorded frames above level; nothing when none is.
std::optional<std::pair<size_t, size_t>> SoundSpan(const std::vector<int16_t>& recording, int level);

// A converted (resampled) copy of the tone: without a silent gap, at its
// level, and as long as the clip within the 3% that a forwarding's rate
// adjustment may stretch it by.
Heard CompareConverted(const std::vector<int16_t>& clip, const std::vector<int16_t>& recording);

// When the clip's first and last frames reached an output.
struct Arrival {
  Clock::time_point first;
  Clock::time_point last;
};

// One output's recording of a clip, judged exactly or, where the setup
// converts, as a whole tone; with when the clip got there once heard whole.
struct Hearing {
  Heard heard = Heard::kWrongly;
  std::optional<Arrival> arrival;
};

Hearing Judge(const std::vector<int16_t>& clip, const Recording& recording, bool exact);

// One playback as all its outputs heard it. A dropout upstream can leave
// one output silent and another skipping frames in the same moment, so a
// playback with a dropout anywhere is one to play again; otherwise any
// output that heard it wrongly makes it wrong.
Heard HeardEverywhere(const std::vector<Hearing>& hearings);

// Runs attempt (which records one playback and judges it) until a playback
// is heard without a dropout, at most kRounds times. Under a sanitizer on a
// busy two-core machine about every other playback had a dropout.
template <typename Attempt>
void ExpectHeardExactly(Attempt attempt) {
  constexpr int kRounds = 10;
  Heard heard = Heard::kDropout;
  for (int round = 1; round <= kRounds && heard == Heard::kDropout; ++round) {
    attempt(heard);
    if (testing::Test::HasFatalFailure()) return;
    if (heard == Heard::kDropout) std::printf("round %d of %d had a dropout\n", round, kRounds);
  }
  EXPECT_EQ(heard, Heard::kExactly);
}

}  // namespace player_test
