// What talvenor-card-latency makes of a capture: where a burst starts, the
// level that counts as one, and the figures the bursts give.

#include "round_trip.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using card_latency::Burst;

// Stereo frames of silence with a burst of level on the left from onset.
std::vector<int16_t> Capture(int64_t frames, int64_t onset, int16_t level, int16_t noise = 0) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * 2, 0);
  for (int64_t f = 0; f < frames; ++f) {
    // Samples are interleaved, so f * 2 is the left one and the right stays 0. Outside the 480
    // burst frames the noise alternates in sign, which makes its peak exactly `noise`. An onset at
    // or past `frames` leaves a capture with no burst at all.
    samples[static_cast<size_t>(f) * 2] = f >= onset && f < onset + 480 ? level : (f % 2 ? noise : -noise);
  }
  return samples;
}

TEST(RoundTrip, FindsTheBurstsOnset) {
  struct Case {
    const char* what;
    int64_t onset;
    int16_t level;
    int64_t from;
    int threshold;
    int64_t expected;
  };
  // An expected -1 means nothing was found. The burst at 500 is over by frame 980, before the
  // search begins at 1000.
  const Case cases[] = {
      {"a burst after the search starts", 3000, 0x4000, 1000, 1024, 3000},
      {"a negative burst (an inverting input)", 3000, -0x4000, 1000, 1024, 3000},
      {"a burst before the search starts is not it", 500, 0x4000, 1000, 1024, -1},
      {"too quiet to count", 3000, 900, 0, 1024, -1},
      {"a search from before the first frame", 10, 0x4000, -100, 1024, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(card_latency::FindOnset(Capture(6000, c.onset, c.level), 2, c.from, c.threshold), c.expected) << c.what;
  }
}

TEST(RoundTrip, ThresholdStandsAboveTheInputsNoise) {
  // Onset 9000 lies past the 4800 frames, so these captures hold only noise. The expected values
  // fit eight times the noise peak, kept within 1024 and 16384: 300 gives 2400, while 8000 would
  // give 64000 and is capped.
  EXPECT_EQ(card_latency::Threshold(Capture(4800, 9000, 0x4000), 2, 2400), 1024) << "silence";
  EXPECT_EQ(card_latency::Threshold(Capture(4800, 9000, 0x4000, 300), 2, 2400), 2400) << "noise of 300";
  EXPECT_EQ(card_latency::Threshold(Capture(4800, 9000, 0x4000, 8000), 2, 2400), 16384) << "loud noise";
  // The burst itself, after `before`, is not noise.
  EXPECT_EQ(card_latency::Threshold(Capture(4800, 3000, 0x4000), 2, 2400), 1024);
}

TEST(RoundTrip, SummarizesWhatLiesBeyondTheReportedDelays) {
  const std::vector<Burst> bursts = {
      {1000, 1100, 0}, {2000, 2104, 0}, {3000, -1, 0}, {4000, 4096, 0}, {5000, 5102, 0}};
  const auto figures = card_latency::Summarize(bursts);
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->found, 4u);
  EXPECT_EQ(figures->lowest, 96);
  // The differences sort to 96, 100, 102, 104 once the lost burst (-1) is left out; with an even
  // count the upper middle one is taken.
  EXPECT_EQ(figures->median, 102);
  EXPECT_EQ(figures->highest, 104);
  EXPECT_FALSE(card_latency::Summarize({{1000, -1, 0}})) << "no burst came back";
}

TEST(RoundTrip, FigureToStateForEachServer) {
  struct Case {
    const char* what;
    int64_t median;
    int64_t reported;
    bool bufferOnly;
    int64_t usec;
  };
  // At 48000 Hz, 288 frames last 6000 microseconds; with bufferOnly the 96 reported frames are
  // added, and 384 last 8000.
  const Case cases[] = {
      {"the whole round trip", 288, 0, false, 6000},
      {"PulseAudio counts the driver's own delay already", 288, 96, false, 6000},
      {"PipeWire counts only the buffer", 288, 96, true, 8000},
      {"drivers that report more than there is state nothing", -50, 0, false, 0},
  };
  for (const Case& c : cases) {
    card_latency::Figures figures;
    figures.median = c.median;
    figures.reportedBeyondBuffer = c.reported;
    EXPECT_EQ(card_latency::StatedUsec(figures, 48000, c.bufferOnly), c.usec) << c.what;
  }
}

}  // namespace
