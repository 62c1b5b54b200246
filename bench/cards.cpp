// 9: clip after clip at the sound cards, as a station plays announcements:
// the resident player (and, where given, the player as it was at an earlier
// commit, and candidate variants) and a fresh pacat per clip
// take turns on the same server, a block of clips each, and the virtual
// cards (tests/virtual_card) date every frame they let out. For each: how
// soon a PLAY leaves the first card, and how "completed" (pacat's exit)
// stands against the moment the clip's last frame left the slowest card;
// for the players, how often they asked for the latency per clip and what
// a query cost.
// 11: each player in turns with itself, its server stalled for a moment now
// and then in one of its turns, as a busy or paused machine holds a server
// up: how "completed" stands after a stall against without.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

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

// Item 11 stalls the server for as long as the tests' series do, every
// kStallEvery seconds of the stalled player's turns, wherever a clip then
// is, as a busy machine would: during a clip (which then has a dropout and
// is not timed), in a drain or in a pause.
constexpr double kStallEvery = 1.5;

// Stalls the server every kStallEvery seconds until it is destroyed; does
// nothing for a contender that is not stalled.
struct Staller {
  std::mutex mutex;
  std::condition_variable stop;
  bool stopping = false;  // guarded by mutex
  bool failed = false;    // guarded by mutex: a stall could not be made
  std::thread thread;

  Staller(const Settings& settings, bool stalls) {
    if (!stalls) return;
    thread = std::thread([this, &settings] {
      std::unique_lock<std::mutex> lock(mutex);
      while (!stop.wait_for(lock, std::chrono::duration<double>(kStallEvery), [this] { return stopping; })) {
        if (!support::Stall(settings.serverPids, support::kSeriesStall)) failed = true;
      }
    });
  }
  ~Staller() {
    if (!thread.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    stop.notify_one();
    thread.join();
  }
};

// A player or pacat, and the clips of the series it played.
struct Contender {
  std::string name;
  std::string program;  // empty for pacat
  std::string queryLog;
  std::vector<size_t> clips;
  bool failed = false;
  bool stalls = false;  // the server is stalled during its turns
};

// The latency queries one player made while its clip i played.
struct Queries {
  std::vector<double> perClip;
  std::vector<double> seconds;  // each query's duration
  std::vector<double> answers;  // each answer, in seconds
};

Queries ReadQueries(const std::string& log, const std::vector<double>& sent, const std::vector<double>& done,
                    const std::vector<size_t>& clips) {
  Queries queries;
  struct Line {
    double began;
    double took;
    double answer;  // negative for a failed query
  };
  std::vector<Line> lines;
  std::ifstream file(log);
  for (long long began = 0, took = 0, error = 0; file >> began >> took;) {
    unsigned long long answer = 0;
    if (!(file >> answer >> error)) break;
    const bool answered = error == 0 && answer <= resident::kMaxLatencyUsec;
    lines.push_back({static_cast<double>(began) * 1e-9, static_cast<double>(took) * 1e-9,
                     answered ? static_cast<double>(answer) * 1e-6 : -1});
  }
  for (const size_t i : clips) {
    double count = 0;
    for (const Line& line : lines) {
      if (line.began < sent[i] || line.began > done[i]) continue;
      ++count;
      queries.seconds.push_back(line.took);
      if (line.answer >= 0) queries.answers.push_back(line.answer);
    }
    queries.perClip.push_back(count);
  }
  return queries;
}

std::string Micro(double seconds) { return Fixed(seconds * 1e6, 1) + " µs"; }

// The clips the contenders played in turns, a block each (kBlock clips
// through one player started for it), from as soon as the server offers
// the announcement sink: when each PLAY went and each "completed" (pacat's
// exit) came.
struct Turns {
  std::vector<double> sent;
  std::vector<double> done;
};

Turns PlayInTurns(const Settings& settings, std::mt19937& random, const std::vector<int16_t>& tone,
                  std::vector<Contender>& contenders) {
  const std::string file = WriteClipFile(settings, "tone.raw", tone);
  for (size_t c = 0; c < contenders.size(); ++c) {
    contenders[c].queryLog = settings.work + "/queries-" + std::to_string(c) + ".log";
  }
  Turns turns;
  uint32_t id = 0;
  for (int block = 0; block * kBlock < settings.announcements; ++block) {
    for (Contender& contender : contenders) {
      if (contender.failed) continue;
      std::unique_ptr<Player> player;
      if (!contender.program.empty()) {
        const std::vector<std::string> environment{"LD_PRELOAD=" + settings.probe,
                                                   "TALVENOR_LATENCY_LOG=" + contender.queryLog};
        player = StartPlayerAt(contender.program, environment);
        if (!player) {
          contender.failed = true;
          continue;
        }
      }
      Staller staller(settings, contender.stalls);
      for (int clip = 0; clip < kBlock && block * kBlock + clip < settings.announcements; ++clip) {
        if (player) {
          const auto played = LoadAndPlay(*player, ++id, tone, random);
          if (!played) {
            contender.failed = true;
            break;
          }
          turns.sent.push_back(played->sent);
          turns.done.push_back(played->done);
        } else {
          const double at = Now();
          if (!PlayWithPacat(file)) continue;
          turns.sent.push_back(at);
          turns.done.push_back(Now());
        }
        contender.clips.push_back(turns.sent.size() - 1);
        SleepSeconds(kPause);
      }
      if (player) StopPlayer(std::move(player));
      const std::lock_guard<std::mutex> lock(staller.mutex);
      if (staller.failed) contender.failed = true;
    }
  }
  return turns;
}

// Per contender: PLAY to the first card, "completed" against the slowest
// card, the skew between the cards; clips not let out whole apart.
struct Timed {
  std::vector<double> start;
  std::vector<double> end;
  std::vector<double> skew;
  int broken = 0;
};

// Times every contender's clips at the cards, and appends each timed clip
// to settings.clipsFile; nothing when a card could not be read.
std::optional<std::vector<Timed>> TimeAtTheCards(const Settings& settings, const std::vector<int16_t>& tone,
                                                 const std::vector<Contender>& contenders, const Turns& turns) {
  std::vector<support::Clock::time_point> sentAt;
  for (const double at : turns.sent) sentAt.push_back(AtSeconds(at));
  const auto heard =
      support::HearSeries(settings.cards, sentAt, tone, !settings.converted, AtSeconds(turns.done.back() + 0.5));
  if (!heard) return std::nullopt;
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
      const double start = support::SteadySeconds(out.firstOut) - turns.sent[i];
      const double end = turns.done[i] - support::SteadySeconds(out.lastOut);
      timed[c].start.push_back(start);
      timed[c].end.push_back(end);
      timed[c].skew.push_back(std::chrono::duration<double>(std::max(out.skewFirst, out.skewLast)).count());
      if (clipsFile) {
        clipsFile << settings.setup << '\t' << contenders[c].name << '\t' << n + 1 << '\t' << Fixed(end * 1000, 2)
                  << '\t' << Fixed(start * 1000, 2) << '\n';
      }
    }
  }
  return timed;
}

// The goal of a row of "completed" against the slowest card.
std::string NeverEarly(const std::vector<double>& end) {
  const auto early = std::count_if(end.begin(), end.end(), [](double e) { return e < -kEarly; });
  return "never > 2 ms early: early in " + std::to_string(early) + " of " + std::to_string(end.size()) +
         " (lowest " + Ms(Minimum(end)) + "): " + Met(!end.empty() && early == 0);
}

// Rows for what could not be measured; true when there were none.
bool Measurable(const Settings& settings, const char* item, const std::vector<Contender>& contenders,
                const Turns& turns, Report& report) {
  for (const Contender& contender : contenders) {
    if (!contender.failed) continue;
    report.rows.push_back({Named(settings, std::string(item) + ". " + contender.name), Runs{0, 0, false}, "", "",
                           "", "", "", "", "did not start, or stopped answering"});
  }
  if (!turns.sent.empty()) return true;
  report.rows.push_back({Named(settings, std::string(item) + ". Clips at the cards"), Runs{0, 0, false}, "", "",
                         "", "", "", "", "nothing played"});
  return false;
}

void CardsUnreadable(const Settings& settings, const char* item, Report& report) {
  report.rows.push_back({Named(settings, std::string(item) + ". Clips at the cards"), Runs{0, 0, false}, "", "",
                         "", "", "", "", "a card could not be read"});
}

}  // namespace

void BenchAtTheCards(const Settings& settings, std::mt19937& random, Report& report) {
  const std::vector<int16_t> tone = support::ToneClip(12023);  // a quarter second, ending inside a chunk
  std::vector<Contender> contenders;
  contenders.push_back({"player", settings.player, "", {}, false, false});
  if (!settings.before.empty()) contenders.push_back({"before", settings.before, "", {}, false, false});
  for (const auto& [name, program] : settings.variants) contenders.push_back({name, program, "", {}, false, false});
  contenders.push_back({"pacat", "", "", {}, false, false});
  const Turns turns = PlayInTurns(settings, random, tone, contenders);
  if (!Measurable(settings, "9", contenders, turns, report)) return;
  const std::optional<std::vector<Timed>> measured = TimeAtTheCards(settings, tone, contenders, turns);
  if (!measured) {
    CardsUnreadable(settings, "9", report);
    return;
  }
  const std::vector<Timed>& timed = *measured;
  const std::vector<double>& sent = turns.sent;
  const std::vector<double>& done = turns.done;

  const Timed& base = timed.back();
  const Timed& ours = timed.front();
  report.rows.push_back({Named(settings, "9. PLAY → first sample out of the first card"),
                         Runs{ours.start.size(), base.start.size()}, Ms(Median(ours.start)),
                         Ms(Percentile95(ours.start)), "fresh `pacat --latency-msec=20` per clip",
                         Ms(Median(base.start)), Ms(Percentile95(base.start)),
                         Ratio(Median(ours.start), Median(base.start)), "—"});
  for (size_t c = 0; c + 1 < contenders.size(); ++c) {
    const std::vector<double>& end = timed[c].end;
    const std::string name = c == 0 ? "" : " (" + contenders[c].name + ")";
    report.rows.push_back({Named(settings, "9. \"completed\" − last sample out of the slowest card" + name),
                           Runs{end.size(), base.end.size()}, Ms(Median(end)), Ms(Percentile95(end)),
                           "`pacat` exit − last sample out", Ms(Median(base.end)), Ms(Percentile95(base.end)),
                           Ratio(Median(end), Median(base.end)), NeverEarly(end)});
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
    // A PLAY's first chunk goes into the stream at the next write and is
    // heard the stream's latency later: that latency is the floor.
    const std::string name = c == 0 ? "" : " (" + contenders[c].name + ")";
    report.rows.push_back({Named(settings, "9. PLAY → first sample out of the first card, against its floor" + name),
                           Runs{timed[c].start.size(), asked.answers.size()}, Ms(Median(timed[c].start)),
                           Ms(Percentile95(timed[c].start)), "the latency the player was told after each clip",
                           Ms(Median(asked.answers)), Ms(Percentile95(asked.answers)),
                           Ratio(Median(timed[c].start), Median(asked.answers)), "reported"});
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

void BenchAfterStalls(const Settings& settings, std::mt19937& random, Report& report) {
  const std::vector<int16_t> tone = support::ToneClip(12023);
  // Each player in turns with itself, its server stalled in one of them.
  std::vector<Contender> contenders{{"player, server stalled", settings.player, "", {}, false, true},
                                    {"player", settings.player, "", {}, false, false}};
  if (!settings.before.empty()) {
    contenders.push_back({"before, server stalled", settings.before, "", {}, false, true});
    contenders.push_back({"before", settings.before, "", {}, false, false});
  }
  const Turns turns = PlayInTurns(settings, random, tone, contenders);
  if (!Measurable(settings, "11", contenders, turns, report)) return;
  const std::optional<std::vector<Timed>> timed = TimeAtTheCards(settings, tone, contenders, turns);
  if (!timed) {
    CardsUnreadable(settings, "11", report);
    return;
  }
  const std::string stall = "the server stalled " + std::to_string(support::kSeriesStall.count()) + " ms every " +
                            Fixed(kStallEvery, 1) + " s";
  for (size_t c = 0; c + 1 < contenders.size(); c += 2) {
    const std::vector<double>& stalled = (*timed)[c].end;
    const std::vector<double>& steady = (*timed)[c + 1].end;
    const std::string name = c == 0 ? "" : " (" + contenders[c + 1].name + ")";
    report.rows.push_back({Named(settings, "11. \"completed\" − last sample out of the slowest card, " + stall +
                                               name),
                           Runs{stalled.size(), steady.size()}, Ms(Median(stalled)), Ms(Percentile95(stalled)),
                           "the same player, no stall", Ms(Median(steady)), Ms(Percentile95(steady)),
                           Ratio(Median(stalled), Median(steady)),
                           NeverEarly(stalled) + "; no stall: " + NeverEarly(steady)});
  }
  std::string broken;
  for (size_t c = 0; c < contenders.size(); ++c) {
    if ((*timed)[c].broken == 0) continue;
    broken += (broken.empty() ? "" : ", ") + contenders[c].name + " " + std::to_string((*timed)[c].broken);
  }
  if (!broken.empty()) {
    report.notes.push_back(Named(settings, "Item 11") + ": clips not let out whole at every card (a stall " +
                           "during a clip, a dropout), not timed: " + broken + ".");
  }
}

}  // namespace bench
