// 9: how soon a PLAY leaves a virtual sound card, and how "completed"
// stands against the moment the clip's last frame left it, for the
// resident player and a fresh pacat per clip. The card (tests/virtual_card)
// times every frame it lets out, so nothing here is estimated.
#include <random>

#include "clips.h"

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

// Adds the times of the clip the card let out since sent; done is when the
// clip was reported finished.
void Tally(AtTheCard& result, const Settings& settings, double sent, double done,
           const std::vector<int16_t>& clip) {
  const CardClip heard = ClipAtCard(settings.card, sent, done, clip, settings.converted);
  switch (heard.seen) {
    case CardClip::Seen::kMissing:
      ++result.missing;
      return;
    case CardClip::Seen::kBroken:
      ++result.broken;
      return;
    case CardClip::Seen::kWhole:
      result.start.push_back(heard.first - sent);
      result.end.push_back(done - heard.last);
      return;
  }
}

AtTheCard PlayerAtTheCard(const Settings& settings, const std::vector<int16_t>& clip, std::mt19937& random) {
  AtTheCard result;
  auto player = StartPlayer(settings);
  if (!player) return result;
  SleepSeconds(0.3);
  for (int i = 1; i <= settings.announcements; ++i) {
    const auto played = LoadAndPlay(*player, static_cast<uint32_t>(i), clip, random);
    if (!played) break;
    Tally(result, settings, played->sent, played->done, clip);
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
