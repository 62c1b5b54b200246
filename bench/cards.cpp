// 9: clip after clip at the sound cards, as a station plays announcements:
// the resident player (and, where given, the player as it was before its
// drain was mended, and candidate drain rules) and a fresh pacat per clip
// take turns on the same server, a block of clips each, and the virtual
// cards (tests/virtual_card) date every frame they let out. For each: how
// soon a PLAY leaves the first card, and how "completed" (pacat's exit)
// stands against the moment the clip's last frame left the slowest card;
// for the players, how often they asked for the latency per clip and what
// a query cost.
#include <algorithm>
#include <fstream>
#include <random>

#include "card_recording.h"
#include "clips.h"
#include "resident.h"

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

namespace {

// Between one clip's end and the next PLAY: a clip is told apart from the
// next by it, so a "completed" up to this early is timed as such.
constexpr double kPause = 0.3;
// "completed" more than this before the last frame left is early: the
// cards date frames to well under it.
constexpr double kEarly = 0.002;

// Each contender plays this many clips in a row, through one resident
// player started for them, before the next takes its turn: one player on
// the server at a time, as on a station, while the turns spread whatever
// the server or the machine goes through over all of them alike.
constexpr int kBlock = 10;

// A player or pacat, and the clips of the series it played.
struct Contender {
  std::string name;
  std::string program;  // empty for pacat
  std::string queryLog;
  std::vector<size_t> clips;
  bool failed = false;
};

// The latency queries one player made while its clip i played.
struct Queries {
  std::vector<double> perClip;
  std::vector<double> seconds;  // each query's duration
};

Queries ReadQueries(const std::string& log, const std::vector<double>& sent, const std::vector<double>& done,
                    const std::vector<size_t>& clips) {
  Queries queries;
  std::vector<std::pair<double, double>> lines;  // began, took
  std::ifstream file(log);
  for (long long began = 0, took = 0, answer = 0, error = 0; file >> began >> took >> answer >> error;) {
    lines.emplace_back(static_cast<double>(began) * 1e-9, static_cast<double>(took) * 1e-9);
  }
  for (const size_t i : clips) {
    double count = 0;
    for (const auto& [began, took] : lines) {
      if (began < sent[i] || began > done[i]) continue;
      ++count;
      queries.seconds.push_back(took);
    }
    queries.perClip.push_back(count);
  }
  return queries;
}

std::string Micro(double seconds) { return Fixed(seconds * 1e6, 1) + " µs"; }

}  // namespace

void BenchAtTheCards(const Settings& settings, std::mt19937& random, Report& report) {
  const std::vector<int16_t> tone = support::ToneClip(12023);  // a quarter second, ending inside a chunk
  const std::string file = WriteClipFile(settings, "tone.raw", tone);
  std::vector<Contender> contenders;
  contenders.push_back({"player", settings.player, "", {}, false});
  if (!settings.before.empty()) contenders.push_back({"before the mend", settings.before, "", {}, false});
  for (const auto& [name, program] : settings.variants) contenders.push_back({name, program, "", {}, false});
  contenders.push_back({"pacat", "", "", {}, false});
  for (size_t c = 0; c < contenders.size(); ++c) {
    contenders[c].queryLog = settings.work + "/queries-" + std::to_string(c) + ".log";
  }
  // The first block comes as soon as the server offers the announcement
  // sink.
  std::vector<double> sent;
  std::vector<double> done;
  uint32_t id = 0;
  for (int block = 0; block * kBlock < settings.announcements; ++block) {
    for (Contender& contender : contenders) {
      if (contender.failed) continue;
      std::unique_ptr<Player> player;
      if (!contender.program.empty()) {
        player = StartPlayerAt(contender.program, {"LD_PRELOAD=" + settings.probe,
                                                   "TALVENOR_LATENCY_LOG=" + contender.queryLog});
        if (!player) {
          contender.failed = true;
          continue;
        }
      }
      for (int clip = 0; clip < kBlock && block * kBlock + clip < settings.announcements; ++clip) {
        if (player) {
          const auto played = LoadAndPlay(*player, ++id, tone, random);
          if (!played) {
            contender.failed = true;
            break;
          }
          sent.push_back(played->sent);
          done.push_back(played->done);
        } else {
          const double at = Now();
          if (!PlayWithPacat(file)) continue;
          sent.push_back(at);
          done.push_back(Now());
        }
        contender.clips.push_back(sent.size() - 1);
        SleepSeconds(kPause);
      }
      if (player) StopPlayer(std::move(player));
    }
  }
  for (const Contender& contender : contenders) {
    if (!contender.failed) continue;
    report.rows.push_back({Named(settings, "9. " + contender.name), Runs{0, 0, false}, "", "",
                           "", "", "", "", "did not start, or stopped answering"});
  }
  if (sent.empty()) {
    report.rows.push_back({Named(settings, "9. Clips at the cards"), Runs{0, 0, false}, "", "", "", "", "", "",
                           "nothing played"});
    return;
  }
  std::vector<support::Clock::time_point> sentAt;
  for (const double at : sent) sentAt.push_back(AtSeconds(at));
  const auto heard = support::HearSeries(settings.cards, sentAt, tone, !settings.converted, AtSeconds(done.back() + 0.5));
  if (!heard) {
    report.rows.push_back({Named(settings, "9. Clips at the cards"), Runs{0, 0, false}, "", "", "", "", "", "",
                           "a card could not be read"});
    return;
  }

  // Per contender: PLAY to the first card, "completed" against the slowest
  // card, the skew between the cards; clips not let out whole apart.
  struct Timed {
    std::vector<double> start;
    std::vector<double> end;
    std::vector<double> skew;
    int broken = 0;
  };
  std::vector<Timed> timed(contenders.size());
  std::ofstream clipsFile(settings.clipsFile, std::ios::app);
  for (size_t c = 0; c < contenders.size(); ++c) {
    for (size_t n = 0; n < contenders[c].clips.size(); ++n) {
      const size_t i = contenders[c].clips[n];
      const support::SeriesClip& out = (*heard)[i];
      if (out.heard != support::Heard::kExactly) {
        ++timed[c].broken;
        continue;
      }
      const double start = support::SteadySeconds(out.firstOut) - sent[i];
      const double end = done[i] - support::SteadySeconds(out.lastOut);
      timed[c].start.push_back(start);
      timed[c].end.push_back(end);
      timed[c].skew.push_back(std::chrono::duration<double>(std::max(out.skewFirst, out.skewLast)).count());
      if (clipsFile) {
        clipsFile << settings.setup << '\t' << contenders[c].name << '\t' << n + 1 << '\t' << Fixed(end * 1000, 2)
                  << '\t' << Fixed(start * 1000, 2) << '\n';
      }
    }
  }

  const Timed& base = timed.back();
  const Timed& ours = timed.front();
  report.rows.push_back({Named(settings, "9. PLAY → first sample out of the first card"),
                         Runs{ours.start.size(), base.start.size()}, Ms(Median(ours.start)),
                         Ms(Percentile95(ours.start)), "fresh `pacat --latency-msec=20` per clip",
                         Ms(Median(base.start)), Ms(Percentile95(base.start)),
                         Ratio(Median(ours.start), Median(base.start)), "—"});
  for (size_t c = 0; c + 1 < contenders.size(); ++c) {
    const std::vector<double>& end = timed[c].end;
    const auto early = std::count_if(end.begin(), end.end(), [](double e) { return e < -kEarly; });
    const std::string name = c == 0 ? "" : " (" + contenders[c].name + ")";
    report.rows.push_back({Named(settings, "9. \"completed\" − last sample out of the slowest card" + name),
                           Runs{end.size(), base.end.size()}, Ms(Median(end)), Ms(Percentile95(end)),
                           "`pacat` exit − last sample out", Ms(Median(base.end)), Ms(Percentile95(base.end)),
                           Ratio(Median(end), Median(base.end)),
                           "never > 2 ms early: early in " + std::to_string(early) + " of " +
                               std::to_string(end.size()) + " (lowest " + Ms(Minimum(end)) + "): " +
                               Met(!end.empty() && early == 0)});
  }
  if (settings.cards.size() > 1) {
    const double largest = ours.skew.empty() ? 0 : *std::max_element(ours.skew.begin(), ours.skew.end());
    report.rows.push_back({Named(settings, "9. Skew between the cards, first or last sample"),
                           Runs{ours.skew.size(), 0, false}, Ms(Median(ours.skew)), Ms(Percentile95(ours.skew)),
                           "—", "", "", "", "≤ 5 ms (max " + Ms(largest) + "): " + Met(largest <= 0.005)});
  }
  std::string queries;
  std::string broken;
  for (size_t c = 0; c < contenders.size(); ++c) {
    if (timed[c].broken > 0) {
      broken += (broken.empty() ? "" : ", ") + contenders[c].name + " " + std::to_string(timed[c].broken);
    }
    if (contenders[c].program.empty()) continue;
    const Queries asked = ReadQueries(contenders[c].queryLog, sent, done, contenders[c].clips);
    queries += (queries.empty() ? "" : "; ") + contenders[c].name + " " + Fixed(Median(asked.perClip), 0) +
               " (p95 " + Fixed(Percentile95(asked.perClip), 0) + "), each " + Micro(Median(asked.seconds)) +
               " (p95 " + Micro(Percentile95(asked.seconds)) + ")";
  }
  report.notes.push_back(Named(settings, "Item 9") + ": latency queries per clip, median: " + queries + ".");
  if (!broken.empty()) {
    report.notes.push_back(Named(settings, "Item 9") + ": clips not let out whole at every card (a stream ran " +
                           "dry, or a clip ran into the next), not timed: " + broken + ".");
  }
}

}  // namespace bench
