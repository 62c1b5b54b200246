/*
 * Builds interleaved stereo test signals from the frame index, derives the faded or padded samples
 * to expect from them, and compares or measures sample vectors. Both fade helpers go through
 * ReferenceFade, so the fade arithmetic sits in one place, and padding relies on vectors starting
 * out as zeros. No state is kept between calls; frame indices passed in must lie within the
 * vector.
 */
#include "clips.h"

#include <algorithm>
#include <cmath>

#include "resident.h"

namespace support {

namespace {

constexpr size_t kFadeLength = 240;  // 5 ms at 48 kHz

}  // namespace

std::vector<int16_t> RampClip(size_t frames) {
  std::vector<int16_t> clip(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    // Magnitudes stay within 1 to 30000, which fits int16_t. Neither multiplier shares a factor
    // with 30000, so each channel repeats only after 30000 frames; frame 1 holds 7920 and -14730.
    clip[i * 2] = static_cast<int16_t>(1 + (i * 7919) % 30000);
    clip[i * 2 + 1] = static_cast<int16_t>(-1 - static_cast<int>((i * 104729) % 30000));
  }
  return clip;
}

std::vector<int16_t> MultiplesOf239Clip(size_t frames) {
  std::vector<int16_t> clip(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    // 137 is the largest multiplier that fits: 239 * 137 is 32743, while 138 would pass 32767.
    clip[i * 2] = static_cast<int16_t>(239 * static_cast<int>(1 + i % 137));
    clip[i * 2 + 1] = static_cast<int16_t>(-239 * static_cast<int>(1 + (i * 5) % 137));
  }
  return clip;
}

std::vector<int16_t> CounterClip(size_t frames) {
  std::vector<int16_t> clip(frames * 2);
  for (size_t k = 0; k < frames; ++k) {
    // Frame 40000 is stored as -25536, so a reader must go back through uint16_t; frame 65541 is
    // stored as 5 and 0x4001.
    clip[k * 2] = static_cast<int16_t>(static_cast<uint16_t>(k & 0xffff));
    clip[k * 2 + 1] = static_cast<int16_t>(0x4000 + (k >> 16));
  }
  return clip;
}

std::vector<int16_t> ReferenceFade(const std::vector<int16_t>& clip, size_t first, size_t count) {
  std::vector<int16_t> faded(count * 2);
  const size_t frames = clip.size() / 2;
  for (size_t j = 0; j < count && j < kFadeLength && first + j < frames; ++j) {
    const double factor = (static_cast<double>(kFadeLength - 1) - static_cast<double>(j)) /
                          static_cast<double>(kFadeLength - 1);
    for (size_t c = 0; c < 2; ++c) {
      // Truncation moves both signs towards zero: at j = 100 the factor is 139 / 239, so 1000
      // becomes 581 and -1000 becomes -581.
      faded[j * 2 + c] = static_cast<int16_t>(std::trunc(clip[(first + j) * 2 + c] * factor));
    }
  }
  return faded;
}

std::vector<int16_t> ChunkOf(const std::vector<int16_t>& clip, size_t first, size_t count) {
  std::vector<int16_t> chunk(resident::kChunkSamples);
  // Unlike ReferenceFade, this needs all count frames to exist in the clip and to fit in one
  // chunk.
  std::copy_n(clip.begin() + static_cast<ptrdiff_t>(first * 2), count * 2, chunk.begin());
  return chunk;
}

std::vector<int16_t> FadedChunkOf(const std::vector<int16_t>& clip, size_t first, size_t count) {
  std::vector<int16_t> chunk = ReferenceFade(clip, first, count);
  chunk.resize(resident::kChunkSamples);
  return chunk;
}

std::vector<int16_t> SilentChunk() { return std::vector<int16_t>(resident::kChunkSamples); }

std::vector<int16_t> FadedClip(const std::vector<int16_t>& clip, size_t fadeStart) {
  std::vector<int16_t> played(clip.begin(), clip.begin() + static_cast<ptrdiff_t>(fadeStart * 2));
  // The fade adds 240 frames even where the clip ends sooner: 1000 frames faded from 900 give
  // 1140.
  const std::vector<int16_t> fade = ReferenceFade(clip, fadeStart, kFadeLength);
  played.insert(played.end(), fade.begin(), fade.end());
  return played;
}

bool SilentFrame(const std::vector<int16_t>& samples, size_t frame) {
  return samples[frame * 2] == 0 && samples[frame * 2 + 1] == 0;
}

bool Silent(const int16_t* samples, size_t count) {
  return std::all_of(samples, samples + count, [](int16_t s) { return s == 0; });
}

testing::AssertionResult SameSamples(const std::vector<int16_t>& actual,
                                     const std::vector<int16_t>& expected) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << actual.size() << " samples where " << expected.size() << " were expected";
  }
  // Equal sizes are established first because this form of mismatch takes no end for expected.
  const auto [got, want] = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (got == actual.end()) return testing::AssertionSuccess();
  const size_t at = static_cast<size_t>(got - actual.begin());
  return testing::AssertionFailure() << "frame " << at / 2 << " channel " << at % 2 << ": " << *got
                                     << " where " << *want << " was expected";
}

std::vector<int16_t> ToneClip(size_t frames) {
  std::vector<int16_t> clip;
  for (size_t f = 0; f < frames; ++f) {
    const double phase = 2 * M_PI * 440 * static_cast<double>(f) / resident::kFrameRate;
    clip.push_back(static_cast<int16_t>(std::lround(kToneAmplitude * std::sin(phase))));
    clip.push_back(static_cast<int16_t>(std::lround(kToneAmplitude * std::cos(phase))));
  }
  return clip;
}

int FrameLevel(const std::vector<int16_t>& samples, size_t frame) {
  return std::max(std::abs(samples[frame * 2]), std::abs(samples[frame * 2 + 1]));
}

std::optional<std::pair<size_t, size_t>> SoundSpan(const std::vector<int16_t>& samples, int level) {
  const size_t frames = samples.size() / 2;
  size_t first = 0;
  while (first < frames && FrameLevel(samples, first) <= level) ++first;
  // An empty recording also returns here, before frames - 1 could wrap; past this point the
  // backward scan stops at first at the latest.
  if (first == frames) return std::nullopt;
  size_t last = frames - 1;
  while (FrameLevel(samples, last) <= level) --last;
  return std::make_pair(first, last);
}

}  // namespace support
