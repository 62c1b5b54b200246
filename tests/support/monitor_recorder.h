// Recording a source (a sink's monitor) while the player plays, and reading
// the recording back in two ways: fragment by fragment against the frames
// the sink should have played (the bit-exact tests), and as a counter
// signal whose every gap, repeat or skip shows (the benchmark).
#pragma once

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clips.h"
#include "process.h"

namespace support {

struct SimpleStreamFree {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

// One read of the recording: when it returned, the recording's length in
// frames after it, and the recording stream's latency then (what the source
// had captured but the recorder not yet read).
struct Read {
  Clock::time_point at;
  size_t endFrame = 0;
  uint64_t latencyUsec = 0;
};

struct Recording {
  std::vector<int16_t> samples;  // interleaved stereo
  std::vector<Read> reads;
};

// Records a source on a thread until stopped.
struct Recorder {
  std::unique_ptr<pa_simple, SimpleStreamFree> stream;
  size_t readFrames = 0;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable arrived;
  // Guarded by mutex: what the source has given so far.
  Recording recording;
  // Guarded by mutex: a read failed and the recording ended.
  bool failed = false;
  std::thread thread;

  ~Recorder();
};

// The recording is read a chunk of the player's (10 ms) at a time unless
// asked otherwise; the benchmark reads 1 ms at a time to time arrivals.
constexpr size_t kChunkReadFrames = 480;

// Connects to server (the default server of this process when empty) and
// starts recording source. Returns false, after a line on standard error,
// when the recording stream cannot be created or delivers nothing.
bool StartRecording(Recorder& recorder, const std::string& source = "talvenor_announcement.monitor",
                    const std::string& server = "", size_t readFrames = kChunkReadFrames);

// Ends the recording thread at once; the recording stays in the recorder.
void EndRecording(Recorder& recorder);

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

// Returns the number of frames recorded so far.
size_t RecordedFrames(Recorder& recorder);

// Returns when recorded frame reached the source: the read that delivered
// it, less the frames captured after it by then. Nothing when the recording
// does not reach that frame.
std::optional<Clock::time_point> ArrivalOf(const Recording& recording, size_t frame);

// --- Fragment by fragment: the bit-exact tests.

// Returns the first frame of the recording with sound; its length in frames
// when it is silent throughout.
size_t FirstSoundFrame(const std::vector<int16_t>& recording);

// Returns the number of expected frames, from frame from on, that the
// recording, from frame start on, repeats exactly before it departs from them.
size_t Departure(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording,
                 size_t start, size_t from = 0);

// What the monitor heard, compared with what the sink should have played.
enum class Heard {
  kExactly,
  // Sound was expected where the recording is silent, or the beginning was
  // skipped: the sink ran dry.
  kDropout,
  kWrongly,
};

// Returns whether the recording holds the expected frames, sample for
// sample and in order from its first frame with sound, then only silence.
Heard Compare(const std::vector<int16_t>& expected, const std::vector<int16_t>& recording);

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

// Plays and judges once (attempt records one playback and judges it), and
// once more only when that playback had a dropout. A correct player's
// playback has one far less often than one in a hundred in the test setting
// (README, "Dropouts"), so two in a row is a fault of the player.
template <typename Attempt>
void ExpectHeardExactly(Attempt attempt) {
  constexpr int kRounds = 2;
  Heard heard = Heard::kDropout;
  for (int round = 1; round <= kRounds && heard == Heard::kDropout; ++round) {
    attempt(heard);
    if (testing::Test::HasFatalFailure()) return;
    if (heard == Heard::kDropout) std::printf("round %d of %d had a dropout\n", round, kRounds);
  }
  EXPECT_EQ(heard, Heard::kExactly);
}

// --- As a counter signal (CounterClip): the benchmark.

// A counter clip as the recording holds it, from the first sound after a
// mark to the clip's last frame (or the last of its frames that was heard).
// Times are steady-clock seconds.
struct CounterHearing {
  bool found = false;
  size_t first = 0;        // recorded frame of the first sound
  size_t last = 0;         // recorded frame of the last frame of the clip heard
  double start = 0;        // when the first sound was played, from its arrival
  double end = 0;          // when the last frame heard was played
  int gaps = 0;            // runs of silence inside the clip
  int jumps = 0;           // a frame other than the next one: a repeat or a skip
  int64_t lostFrames = 0;  // clip frames never heard (skipped over or cut off)
  bool cutShort = false;   // the clip's last frame was never heard
  int Faults() const { return gaps + jumps + (cutShort ? 1 : 0); }
};

// How long a silence ends a converted clip: far longer than any gap of a
// stream that ran dry.
constexpr size_t kQuietFrames = 4800;

// Reads the recording from frame mark on for a counter clip of the given
// length. Silence before the first sound and after the clip is not counted.
// Where the setup converts samples (converted), the counter cannot be read
// back: the clip is then the sound from its first frame to the last before
// kQuietFrames of silence, and its faults are not counted.
CounterHearing Listen(Recorder& recorder, size_t mark, int64_t frames, bool converted);

// Waits until the recording holds the clip's last frame (converted: its
// sound and the silence after it) or reads that arrived later than latest
// (steady-clock seconds), whichever comes first; stops early when the
// recording fails.
void WaitHeard(Recorder& recorder, size_t mark, int64_t frames, bool converted, double latest);

// How the monitor delivers what it records: sound arrives in blocks (the
// server's processing period), several reads at once.
struct Blocks {
  double frames = 0;  // median block, in frames
  double period = 0;  // median time from one block to the next, in seconds
};

// Returns the blocks seen over the whole recording so far; zeros when too
// little was recorded.
Blocks MeasureBlocks(Recorder& recorder);

// Returns the record stream's own latency at its latest read, in seconds.
double CaptureLatency(Recorder& recorder);

// Returns a short account of what was heard, e.g. "0" or "2 (1 gap, 1 jump)".
std::string Describe(const CounterHearing& heard);

// Returns a steady-clock time in seconds.
double SteadySeconds(Clock::time_point at);

}  // namespace support
