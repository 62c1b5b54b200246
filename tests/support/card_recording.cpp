/*
 * Turns the files a card writes into verdicts and times for the clips played through it.
 * ReadCardAfter polls ReadCard until the recording reaches far enough, FirstFrameAfter turns PLAY
 * times into frame ranges, and Hear compares a range with the clip and dates its ends through
 * LeftCardAt. HearSeries does this for each card and merges the results per clip, which
 * ExpectSeriesHeardAtTheCards then holds to bounds. No state is shared: recordings are passed
 * along as values. Samples are interleaved stereo, so frame f starts at index 2f.
 */
#include "card_recording.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "resident.h"

namespace support {

std::optional<CardRecording> ReadCard(const std::string& base) {
  std::ifstream raw(base + ".raw", std::ios::binary);
  std::ifstream times(base + ".times");
  if (!raw || !times) return std::nullopt;
  CardRecording card;
  // Only whole frames: the card may be writing the next ones right now.
  raw.seekg(0, std::ios::end);
  // Dividing before multiplying drops a partial frame: 10 bytes give 2 frames, so 4 samples.
  card.samples.resize(static_cast<size_t>(raw.tellg()) / 4 * 2);
  raw.seekg(0);
  raw.read(reinterpret_cast<char*>(card.samples.data()), static_cast<std::streamsize>(card.samples.size() * 2));
  if (!raw) return std::nullopt;
  uint64_t frame = 0;
  int64_t ns = 0;
  while (times >> frame >> ns) {
    // The times are read after the samples were measured and may already name newer frames.
    // Stopping here keeps every line's frame inside samples.
    if (frame * 2 >= card.samples.size()) break;
    card.times.emplace_back(frame, Clock::time_point(std::chrono::nanoseconds(ns)));
  }
  // A missing .dry file is no error: the first extraction fails and ranDry stays empty.
  std::ifstream dry(base + ".dry");
  while (dry >> frame >> ns) {
    // Unlike above, a frame equal to the length is kept: a card can run dry right after the last
    // frame it let out.
    if (frame * 2 > card.samples.size()) break;
    card.ranDry.emplace_back(std::chrono::nanoseconds(ns));
  }
  return card;
}

std::optional<CardRecording> ReadCardAfter(const std::string& base, Clock::time_point moment) {
  // The card writes what it consumed whenever the server looks at it, at
  // least once a period while it runs; one that stopped writes no more.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  std::this_thread::sleep_until(moment);
  // Counted from after the sleep, so a moment far ahead does not use up the guard.
  const auto deadline = Clock::now() + kHangGuard;
  size_t before = 0;
  for (;;) {
    std::optional<CardRecording> card = ReadCard(base);
    if (!card) return std::nullopt;
    if (!card->times.empty() && card->times.back().second >= moment) return card;
    // No growth since the last poll means the card has stopped, and what it has is returned even
    // if it ends before moment. As before starts at 0, the first pass takes this way only for an
    // empty recording.
    if (card->samples.size() == before) return card;
    if (Clock::now() > deadline) return std::nullopt;
    before = card->samples.size();
    std::this_thread::sleep_for(kPoll);
  }
}

std::optional<Clock::time_point> LeftCardAt(const CardRecording& card, size_t frame) {
  if (frame * 2 >= card.samples.size()) return std::nullopt;
  // Finds the first line past frame, so the one before it is the last at or before frame. This
  // binary search needs the lines in ascending frame order.
  const auto after = std::upper_bound(card.times.begin(), card.times.end(), frame,
                                      [](size_t f, const auto& line) { return f < line.first; });
  // A frame ahead of the first line has nothing to be dated from.
  if (after == card.times.begin()) return std::nullopt;
  const auto& [lineFrame, at] = *std::prev(after);
  // Multiplying first keeps the fraction of a millisecond. At 48 kHz, frame 720 after a line at
  // frame 480 is 240 frames, or 5 ms, later.
  return at + std::chrono::nanoseconds((frame - lineFrame) * 1000000000 / resident::kFrameRate);
}

size_t FirstFrameAfter(const CardRecording& card, Clock::time_point moment) {
  // Only frames named by a line can be returned. With lines at frames 0 and 480, a moment 3 ms
  // after the first gives 480, not 144.
  const auto line = std::find_if(card.times.begin(), card.times.end(),
                                 [moment](const auto& l) { return l.second >= moment; });
  return line == card.times.end() ? card.samples.size() / 2 : line->first;
}

std::vector<int16_t> FramesFrom(const CardRecording& card, size_t frame) {
  // A frame past the end is clamped, which gives an empty result.
  const size_t from = std::min(frame * 2, card.samples.size());
  return {card.samples.begin() + static_cast<ptrdiff_t>(from), card.samples.end()};
}

namespace {

// The frames of card from frame from up to frame to, judged against clip.
Hearing Hear(const CardRecording& card, size_t from, size_t to, const std::vector<int16_t>& clip, bool exact) {
  // Needs from <= to, and to no greater than the card's length in frames.
  Hearing hearing;
  const std::vector<int16_t> samples(card.samples.begin() + static_cast<ptrdiff_t>(from * 2),
                                     card.samples.begin() + static_cast<ptrdiff_t>(to * 2));
  hearing.heard = exact ? Compare(clip, samples) : CompareConverted(clip, samples);
  if (hearing.heard != Heard::kExactly) return hearing;
  // The level matches the one the comparison used, so after kExactly there is sound above it and
  // span holds a value.
  const auto span = SoundSpan(samples, exact ? 0 : kConvertedSoundLevel);
  // The span counts from the start of the cut-out range, so from is added to get back to the
  // card's own frames.
  const auto first = LeftCardAt(card, from + span->first);
  const auto last = LeftCardAt(card, from + span->second);
  // When either end cannot be dated, arrival stays empty although the verdict remains kExactly;
  // HearSeries checks for that.
  if (first && last) hearing.arrival = Arrival{*first, *last};
  return hearing;
}

}  // namespace

Hearing HearCard(const std::string& base, const std::vector<int16_t>& clip, bool exact, Clock::time_point played,
                 Clock::time_point until) {
  const std::optional<CardRecording> card = ReadCardAfter(base, until);
  if (!card) {
    std::fprintf(stderr, "%s let out nothing up to the end of the playback\n", base.c_str());
    return {};
  }
  // The range runs to the end of the recording, not to until, so sound after the clip spoils the
  // verdict.
  return Hear(*card, FirstFrameAfter(*card, played), card->samples.size() / 2, clip, exact);
}

std::optional<std::vector<SeriesClip>> HearSeries(const std::vector<std::string>& bases,
                                                  const std::vector<Clock::time_point>& sent,
                                                  const std::vector<int16_t>& clip, bool exact,
                                                  Clock::time_point until) {
  std::vector<std::vector<Hearing>> byClip(sent.size());
  std::vector<std::optional<Clock::time_point>> ranDry(sent.size());
  for (const std::string& base : bases) {
    const std::optional<CardRecording> card = ReadCardAfter(base, until);
    if (!card) return std::nullopt;
    for (size_t i = 0; i < sent.size(); ++i) {
      const size_t from = FirstFrameAfter(*card, sent[i]);
      const size_t to = i + 1 < sent.size() ? FirstFrameAfter(*card, sent[i + 1]) : card->samples.size() / 2;
      // Should sent not be ascending, to could fall below from; the maximum then makes the range
      // empty.
      Hearing hearing = Hear(*card, from, std::max(from, to), clip, exact);
      const Clock::time_point next = i + 1 < sent.size() ? sent[i + 1] : until;
      for (const Clock::time_point dry : card->ranDry) {
        // Keeps the latest time over all cards, including times before this clip's PLAY, so that
        // the caller can tell how recent it was.
        if (dry < next && (!ranDry[i] || dry > *ranDry[i])) ranDry[i] = dry;
        // A server that wrote the card too late may then skip ahead rather
        // than leave silence: the clip cannot be judged.
        if (dry >= sent[i] && dry < next && hearing.heard == Heard::kWrongly) {
          std::fprintf(stderr, "%s ran dry during clip %zu\n", base.c_str(), i + 1);
          hearing.heard = Heard::kDropout;
        }
      }
      byClip[i].push_back(hearing);
    }
  }
  std::vector<SeriesClip> series;
  for (size_t i = 0; i < byClip.size(); ++i) {
    const std::vector<Hearing>& hearings = byClip[i];
    SeriesClip& heard = series.emplace_back();
    // Set before the verdict is looked at, so it is there for clips that are not timed as well.
    heard.ranDry = ranDry[i];
    heard.heard = HeardEverywhere(hearings);
    if (heard.heard != Heard::kExactly) continue;
    // The comparisons below dereference every arrival, so a clip that one card could not date is
    // not timed at all.
    if (std::any_of(hearings.begin(), hearings.end(), [](const Hearing& h) { return !h.arrival; })) {
      heard.heard = Heard::kWrongly;
      continue;
    }
    const auto byFirst = [](const Hearing& a, const Hearing& b) { return a.arrival->first < b.arrival->first; };
    const auto byLast = [](const Hearing& a, const Hearing& b) { return a.arrival->last < b.arrival->last; };
    const auto [firstEarliest, firstLatest] = std::minmax_element(hearings.begin(), hearings.end(), byFirst);
    const auto [lastEarliest, lastLatest] = std::minmax_element(hearings.begin(), hearings.end(), byLast);
    // With first frames at 100 and 102 ms and last frames at 200 and 205 ms, firstOut is 100,
    // lastOut 205, skewFirst 2 and skewLast 5 ms.
    heard.firstOut = firstEarliest->arrival->first;
    heard.lastOut = lastLatest->arrival->last;
    heard.skewFirst = firstLatest->arrival->first - firstEarliest->arrival->first;
    heard.skewLast = lastLatest->arrival->last - lastEarliest->arrival->last;
  }
  return series;
}

void PlayStalledSeries(Child& player, const PrivateServer& server, const std::vector<int16_t>& clip,
                       Series& series) {
  PlaySeries(player, clip, kSeriesClips, kSeriesPause, series, [&server](int id) {
    if (id % kSeriesStallEvery != 0) return;
    // A failed expectation is recorded but does not end the series.
    EXPECT_TRUE(server.Stall(kSeriesStall)) << "the server was not stopped";
  });
}

void ExpectSeriesHeardAtTheCards(const std::vector<std::string>& bases, const Series& series,
                                 const std::vector<int16_t>& clip, bool exact, Clock::time_point until,
                                 Clock::duration inStep, int dropoutsInTen) {
  constexpr auto kEarlyTolerance = std::chrono::milliseconds(2);
  // A card that ran dry plays behind the others until the setup's rate
  // adjustments bring it back: 9 ms apart, in step again 2 s later. It may
  // run dry between clips, where no clip shows it. Such a clip's skew is
  // printed, not held to account; its "completed" is, as every clip's.
  constexpr auto kBackInStep = std::chrono::seconds(3);
  // The result has one entry per played time, so series.completed must hold as many for the
  // indexing below.
  const auto heard = HearSeries(bases, series.played, clip, exact, until);
  ASSERT_TRUE(heard) << "a card could not be read";
  int dropouts = 0;
  std::optional<Clock::time_point> lastDropout;
  std::vector<double> margins;
  double skew = 0;
  for (size_t i = 0; i < heard->size(); ++i) {
    const SeriesClip& out = (*heard)[i];
    if (out.heard == Heard::kDropout) {
      std::printf("clip %zu had a dropout\n", i + 1);
      ++dropouts;
      // The clip's PLAY stands for the time of the dropout, so the 3 s are counted from there.
      lastDropout = series.played[i];
      continue;
    }
    EXPECT_EQ(out.heard, Heard::kExactly) << "clip " << i + 1 << " was not let out whole";
    // EXPECT_EQ does not leave the loop, and a clip not heard whole has no times to check.
    if (out.heard != Heard::kExactly) continue;
    // Positive when "completed" came after the last frame left. At -1 ms the clip still passes, at
    // -3 ms it fails.
    const auto margin = series.completed[i] - out.lastOut;
    margins.push_back(Milliseconds(margin));
    EXPECT_GE(margin, -kEarlyTolerance) << "clip " << i + 1 << ": \"completed\" came " << -Milliseconds(margin)
                                        << " ms before its end left the slowest card";
    const double apart = std::max(Milliseconds(out.skewFirst), Milliseconds(out.skewLast));
    const char* after = nullptr;
    if (lastDropout && series.played[i] - *lastDropout < kBackInStep) {
      after = "a dropout";
    } else if (out.ranDry && series.played[i] - *out.ranDry < kBackInStep) {
      // A card that ran dry after this PLAY gives a negative difference, which is also below the
      // limit, so that clip is excused too.
      after = "a card ran dry";
    }
    if (after) {
      if (bases.size() > 1) std::printf("clip %zu: the cards %.2f ms apart after %s\n", i + 1, apart, after);
      // Skips only the skew checks; the margin has already been checked above.
      continue;
    }
    EXPECT_LE(out.skewFirst, inStep) << "clip " << i + 1 << ": the cards let out its first frame "
                                      << Milliseconds(out.skewFirst) << " ms apart";
    EXPECT_LE(out.skewLast, inStep) << "clip " << i + 1 << ": the cards let out its last frame "
                                     << Milliseconds(out.skewLast) << " ms apart";
    skew = std::max(skew, apart);
  }
  // Integer division rounds down: 60 clips at one in ten allow 6 dropouts, 9 clips none.
  EXPECT_LE(dropouts, static_cast<int>(heard->size()) * dropoutsInTen / 10);
  // front, back and the median below need at least one margin.
  if (margins.empty()) return;
  std::sort(margins.begin(), margins.end());
  std::printf("%zu clips timed, %d with a dropout; \"completed\" after the slowest card: %.1f to %.1f ms "
              "(median %.1f); largest skew between the cards %.2f ms (not after a dropout or a card that ran dry)\n",
              margins.size(), dropouts, margins.front(), margins.back(), margins[margins.size() / 2], skew);
}

}  // namespace support
