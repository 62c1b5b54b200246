// Clips the tests, the fuzzer and the benchmark play, and what the player
// should make of them, worked out apart from the player's own code.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace support {

// Interleaved stereo: the samples of frame f are [2f] and [2f + 1].

// No sample is zero and neighbouring frames differ, so a clip can be found
// in a recording from its first frame, and a skip or repeat shows.
std::vector<int16_t> RampClip(size_t frames);

// Every sample a non-zero multiple of 239, where fading in double precision
// and in integers disagree.
std::vector<int16_t> MultiplesOf239Clip(size_t frames);

// Frame k carries k itself: left = low 16 bits, right = 0x4000 + high bits.
// No frame is silent, and every gap, repeat or skip shows in a recording.
std::vector<int16_t> CounterClip(size_t frames);

// A 440 Hz tone, sine on the left and cosine on the right: every frame has
// a channel above 0.7 of its amplitude, so a silent frame inside it is a
// dropout however the samples were converted.
constexpr int kToneAmplitude = 8000;
std::vector<int16_t> ToneClip(size_t frames);

// The larger magnitude of the frame's two samples.
int FrameLevel(const std::vector<int16_t>& samples, size_t frame);

// Where a converted (resampled) copy of the tone counts as sound: well
// below the tone's least frame level, well above a resampler's ringing
// before and after it.
constexpr int kConvertedSoundLevel = kToneAmplitude / 20;

// The first and last frames of samples above level; nothing when none is.
std::optional<std::pair<size_t, size_t>> SoundSpan(const std::vector<int16_t>& samples, int level);

// Returns the frames from `first` faded out as a STOP fades the chunk that
// follows it: frame j of the fade at (239 - j) / 239 of its level, in
// double precision and cut towards zero, silence from frame 240 on. count
// frames are returned; count may pass the clip's end, which gives silence.
std::vector<int16_t> ReferenceFade(const std::vector<int16_t>& clip, size_t first, size_t count);

// Returns count frames of clip from frame first, followed by silence up to
// one chunk of the player's.
std::vector<int16_t> ChunkOf(const std::vector<int16_t>& clip, size_t first, size_t count);
// The same frames faded (ReferenceFade), followed by silence up to a chunk.
std::vector<int16_t> FadedChunkOf(const std::vector<int16_t>& clip, size_t first, size_t count);
// One chunk of silence.
std::vector<int16_t> SilentChunk();

// Returns the clip as the sink should play it when a STOP's fade starts at
// clip frame fadeStart: unchanged before it, then the fade.
std::vector<int16_t> FadedClip(const std::vector<int16_t>& clip, size_t fadeStart);

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame);
bool Silent(const int16_t* samples, size_t count);

// Passes when both hold the same samples; otherwise names the first frame
// that differs.
testing::AssertionResult SameSamples(const std::vector<int16_t>& actual,
                                     const std::vector<int16_t>& expected);

}  // namespace support
