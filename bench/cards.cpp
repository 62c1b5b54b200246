// 9: how soon a PLAY leaves a virtual sound card, and how "completed"
// stands against the moment the clip's last frame left it, for the
// resident player and a fresh pacat per clip. The card (tests/virtual_card)
// times every frame it lets out, so nothing here is estimated.
#include <algorithm>
#include <random>

#include "card_recording.h"
#include "clips.h"
#include "resident.h"

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

namespace {

struct AtTheCard {
  std::vector<double> start;  // command to first frame out
  std::vector<double> end;    // completion to last frame out
  int broken = 0;             // clips let out with a gap or changed
  int missing = 0;            // clips the card did not let out
};

// Whether samples, from the first to the last frame of span, are the clip
// whole: bit for bit, or where the setup converts, sound without a silent
// frame and as long as the clip within 3%. A stream that ran dry leaves a
// gap, which moves the clip's end later than the player could know.
bool Whole(const std::vector<int16_t>& samples, std::pair<size_t, size_t> span,
           const std::vector<int16_t>& clip, bool converted) {
  const size_t frames = clip.size() / 2;
  const size_t length = span.second - span.first + 1;
  if (!converted) {
    return length == frames &&
           std::equal(clip.begin(), clip.end(), samples.begin() + static_cast<ptrdiff_t>(span.first * 2));
  }
  if (length < frames * 97 / 100 || length > frames * 103 / 100) return false;
  for (size_t frame = span.first; frame <= span.second; ++frame) {
    if (support::FrameLevel(samples, frame) <= support::kConvertedSoundLevel) return false;
  }
  return true;
}

// Finds the clip the card let out since sent and adds its times; done is
// when the clip was reported finished.
void Tally(AtTheCard& result, const Settings& settings, double sent, double done,
           const std::vector<int16_t>& clip) {
  // Long enough after the end for a clip that ends late, or a card of
  // 100 ms behind a converting setup, to have let it out.
  const auto moment = support::Clock::time_point(std::chrono::duration_cast<support::Clock::duration>(
      std::chrono::duration<double>(done + 0.3)));
  const auto card = support::ReadCardAfter(settings.card, moment);
  if (!card) {
    ++result.missing;
    return;
  }
  const auto sentAt = support::Clock::time_point(
      std::chrono::duration_cast<support::Clock::duration>(std::chrono::duration<double>(sent)));
  const size_t from = support::FirstFrameAfter(*card, sentAt);
  const std::vector<int16_t> samples = support::FramesFrom(*card, from);
  const auto span =
      support::SoundSpan(samples, settings.converted ? support::kConvertedSoundLevel : 0);
  if (!span) {
    ++result.missing;
    return;
  }
  if (!Whole(samples, *span, clip, settings.converted)) {
    ++result.broken;
    return;
  }
  const auto first = support::LeftCardAt(*card, from + span->first);
  const auto last = support::LeftCardAt(*card, from + span->second);
  if (!first || !last) {
    ++result.missing;
    return;
  }
  result.start.push_back(support::SteadySeconds(*first) - sent);
  result.end.push_back(done - support::SteadySeconds(*last));
}

AtTheCard PlayerAtTheCard(const Settings& settings, const std::vector<int16_t>& clip, std::mt19937& random) {
  AtTheCard result;
  auto player = StartPlayer(settings);
  if (!player) return result;
  std::uniform_real_distribution<double> dephase(0.05, 0.07);
  SleepSeconds(0.3);
  for (int i = 1; i <= settings.announcements; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    if (!SendLoad(*player, id, clip) || WaitEvent(player->log, "loaded", id, 5) < 0) break;
    // A random pause puts the PLAY at a random point of the 10 ms chunk.
    SleepSeconds(dephase(random));
    if (!SendCommand(*player, resident::kPlay, id)) break;
    const double sent = Now();
    const double done = WaitEvent(player->log, "completed", id, 5);
    if (done < 0) break;
    Tally(result, settings, sent, done, clip);
  }
  StopPlayer(std::move(player));
  return result;
}

AtTheCard PacatAtTheCard(const Settings& settings, const std::string& file,
                         const std::vector<int16_t>& clip, std::mt19937& random) {
  AtTheCard result;
  std::uniform_real_distribution<double> dephase(0.05, 0.07);
  for (int i = 0; i < settings.announcements; ++i) {
    SleepSeconds(dephase(random));
    const double sent = Now();
    if (!PlayWithPacat(file)) break;
    Tally(result, settings, sent, Now(), clip);
  }
  return result;
}

}  // namespace

void BenchAtTheCard(const Settings& settings, std::mt19937& random, Report& report) {
  const std::vector<int16_t> clip = support::ToneClip(kRate / 4);
  const std::string file = WriteClipFile(settings, "tone.raw", clip);
  const AtTheCard ours = PlayerAtTheCard(settings, clip, random);
  const AtTheCard base = PacatAtTheCard(settings, file, clip, random);

  const double start = Median(ours.start);
  report.rows.push_back({Named(settings, "9. PLAY → first sample out of the card"),
                         Runs{ours.start.size(), base.start.size()}, Ms(start), Ms(Percentile95(ours.start)),
                         "fresh `pacat --latency-msec=20` per clip", Ms(Median(base.start)),
                         Ms(Percentile95(base.start)), Ratio(start, Median(base.start)), "—"});
  const double end = Median(ours.end);
  const double lowest = Minimum(ours.end);
  report.rows.push_back({Named(settings, "9. \"completed\" − last sample out of the card"),
                         Runs{ours.end.size(), base.end.size()}, Ms(end), Ms(Percentile95(ours.end)),
                         "`pacat` exit − last sample out", Ms(Median(base.end)), Ms(Percentile95(base.end)),
                         Ratio(end, Median(base.end)),
                         "never < 0 (min " + Ms(lowest) + "): " + Met(!ours.end.empty() && lowest >= 0)});
  if (ours.missing + ours.broken + base.missing + base.broken > 0) {
    report.notes.push_back(Named(settings, "Item 9") + ": clips not counted: let out with a gap or changed, " +
                           "player " + std::to_string(ours.broken) + ", pacat " + std::to_string(base.broken) +
                           "; not let out, player " + std::to_string(ours.missing) + ", pacat " +
                           std::to_string(base.missing) + ".");
  }
}

}  // namespace bench
