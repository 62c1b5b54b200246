// A card's round trip through a loopback cable, from its output jack to its
// input jack: bursts played on the card's playback PCM and found in what its
// capture PCM records, beside the delays both drivers report. What lies
// beyond those delays is the part of the card's latency that no driver
// counts, both ways. The output's share is at most all of it; half, only
// where input and output are alike (at QEMU's emulated card looped back
// through its PulseAudio backend the output took more than two thirds).
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace card_latency {

// Where a burst was played and where it came back, in frames.
struct Burst {
  // The capture frame the burst would be at if nothing lay beyond the two
  // drivers' delays: the frames read so far, plus the capture's delay, plus
  // the playback's delay ahead of the burst.
  int64_t expected = 0;
  int64_t found = -1;  // the capture frame where it was found; -1: not found
  // What the playback driver reported beyond its ring buffer's fill (a USB
  // card's frames in flight, a codec's FIFO): PulseAudio counts it, PipeWire
  // counts only the buffer.
  int64_t reportedBeyondBuffer = 0;
};

// The first frame at or after `from` whose first channel's magnitude
// reaches threshold; -1 when none does. samples are interleaved with
// channels per frame.
int64_t FindOnset(const std::vector<int16_t>& samples, unsigned channels, int64_t from, int threshold);

// The level a burst must reach to count: eight times the loudest of what
// the input heard before any burst (its noise), and at least 1024.
int Threshold(const std::vector<int16_t>& samples, unsigned channels, int64_t before);

// What the bursts say, in frames.
struct Figures {
  size_t found = 0;
  int64_t lowest = 0;  // beyond the reported delays, the round trip
  int64_t median = 0;
  int64_t highest = 0;
  int64_t reportedBeyondBuffer = 0;  // the median of the bursts'
};

// Nothing when no burst was found.
std::optional<Figures> Summarize(const std::vector<Burst>& bursts);

// The figure to state in microseconds: the median round trip beyond the
// reported delays, which the output's share cannot exceed, so that
// "completed" is never early however the trip divides; for a server that
// counts the driver's reported delay (PulseAudio) or only its buffer
// (PipeWire, which gets what the driver reports beyond it added). Never
// below 0.
int64_t StatedUsec(const Figures& figures, unsigned rate, bool bufferOnly);

struct Options {
  std::string device;  // hw:CARD[,DEV]
  unsigned rate = 48000;
  unsigned channels = 2;
  int bursts = 10;
};

// Plays the bursts on device and records them, both directions open
// together; on failure, nothing and *error says what failed.
std::optional<std::vector<Burst>> Measure(const Options& options, std::string* error);

}  // namespace card_latency
