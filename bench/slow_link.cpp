// 13: the player across a slow network, on this machine: two network
// namespaces joined by a link that holds every frame 5 ms each way, give or
// take 2 ms (scripts/slow-link.sh, the slow-link tests' link). Over
// TCP, the player on one side plays on the one output of a server on the
// other, a virtual card of 30 ms, and each of its timing requests is a
// round trip across the link; through the rooms' tunnels, the station and
// the player are on one side and three rooms, each a virtual card of 30 ms,
// on the other. Then the same on loopback. The player and the player of an
// earlier commit (--before; before the output's rewrite, the simple API,
// whose latency is an estimate of the client library's own) take turns, a
// block of clips each, and two probes preloaded into both log their latency
// queries (bench/latency_probe.c; the player's are its timing requests) and
// the underflows the server reports on their streams
// (bench/underflow_probe.c). Rows: "completed" against the moment
// the clip's last frame left the slowest card, across the link against on
// loopback; the clips with a dropout at the cards and the streams'
// underflows while a clip plays or drains, the player against the one
// before; the timing requests' round trip.
//
//   slow_link_bench --player PATH [--before PATH] --probe PATH
//                   --underflow-probe PATH --work DIR [--announcements N]
//                   [--short] [--variant NAME=PATH]...
// Prints Markdown table rows as player_bench does, then notes. --short plays
// a few clips over TCP only; variants are not timed here. Needs root.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "card_recording.h"
#include "clips.h"
#include "harness.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "resident.h"
#include "slow_link.h"

namespace bench {

namespace {

constexpr int kCardLatencyMs = 30;
constexpr int kRooms = 3;
// Each contender plays this many clips through one player started for
// them before the other takes its turn, so that both meet the link alike.
constexpr int kBlock = 10;
// Between a "completed" and the next LOAD; the LOAD's answer and a wait
// that puts the PLAY at a random point of a chunk come on top.
constexpr double kPause = 0.1;
// "completed" more than this before the last frame left is early.
constexpr double kEarly = 0.002;

struct Contender {
  std::string name;
  std::string program;
  std::string log;            // the probes' logs are LOG.latency and LOG.underflows
  std::vector<size_t> clips;  // the path's clips it played
  double seconds = 0;         // how long its players ran
  bool failed = false;
};

// When each PLAY of a path went and each "completed" came, in order.
struct Turns {
  std::vector<double> sent;
  std::vector<double> done;
};

// How the players reach the server: a command in front of the player's,
// and what their environment changes.
struct Reach {
  std::vector<std::string> wrapper;
  std::map<std::string, std::optional<std::string>> environment;
};

// The two probes, preloaded together.
struct Probes {
  std::string latency;
  std::string underflows;
};

// Plays count clips through one player started for them. False when it did
// not start, stopped answering or ended with a failure.
bool PlayBlock(const Probes& probes, const Reach& reach, const std::vector<int16_t>& tone, int count,
               uint32_t& id, std::mt19937& random, Contender& contender, Turns& turns) {
  std::vector<std::string> argv = reach.wrapper;
  argv.insert(argv.end(), {contender.program, "--resident"});
  std::map<std::string, std::optional<std::string>> environment = reach.environment;
  environment["LD_PRELOAD"] = probes.latency + " " + probes.underflows;
  environment["TALVENOR_LATENCY_LOG"] = contender.log + ".latency";
  environment["TALVENOR_UNDERFLOW_LOG"] = contender.log + ".underflows";
  const double began = Now();
  support::Child player;
  if (!support::Spawn(player, argv, support::EnvironmentWith(environment), ErrorsInherited()) ||
      support::NextLine(player) != support::EventText("ready", 0)) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    ++id;
    if (!support::Send(player, resident::kLoad, id, tone) ||
        support::NextLine(player) != support::EventText("loaded", id, tone.size() / 2)) {
      return false;
    }
    SleepSeconds(std::uniform_real_distribution<double>(0.05, 0.07)(random));
    if (!support::Send(player, resident::kPlay, id)) return false;
    const double sent = Now();
    if (support::NextLine(player) != support::EventText("completed", id)) return false;
    turns.sent.push_back(sent);
    turns.done.push_back(Now());
    contender.clips.push_back(turns.sent.size() - 1);
    SleepSeconds(kPause);
  }
  const bool ended = support::Finish(player).status == 0;
  contender.seconds += Now() - began;
  return ended;
}

// What the probes logged of one contender's players.
struct Probed {
  std::vector<double> underflows;  // when each came
  std::vector<double> asked;       // when each latency query began
  std::vector<double> queries;     // how long each took
};

Probed ReadProbes(const std::string& log) {
  Probed probed;
  std::ifstream underflows(log + ".underflows");
  for (long long at = 0; underflows >> at;) probed.underflows.push_back(static_cast<double>(at) * 1e-9);
  std::ifstream queries(log + ".latency");
  for (long long began = 0, took = 0, latency = 0, error = 0; queries >> began >> took >> latency >> error;) {
    probed.asked.push_back(static_cast<double>(began) * 1e-9);
    probed.queries.push_back(static_cast<double>(took) * 1e-9);
  }
  return probed;
}

// One contender on one path, as the cards and the probe saw it.
struct Measured {
  std::vector<double> end;  // "completed" − the last frame out of the slowest card
  int clips = 0;
  int dropouts = 0;
  int broken = 0;           // not let out whole for another reason
  // Underflows while a clip played (from its PLAY up to the player's first
  // latency query after it, which begins its drain), while it drained (up
  // to its "completed"), and between clips, with how long those were.
  int underflowsPlaying = 0;
  int underflowsDraining = 0;
  int underflowsBetween = 0;
  double secondsPlaying = 0;
  double secondsDraining = 0;
  double secondsBetween = 0;
  std::vector<double> queries;
  bool failed = false;
};

// One path: how it is reached, with or without the link.
struct Path {
  bool rooms = false;
  bool acrossLink = false;
};

// Starts the servers of the path (the link first where it has one), plays
// announcements clips of each contender in turns, and reads the cards.
// Nothing when the path could not be set up or its cards read.
std::optional<std::vector<Measured>> MeasurePath(const Path& path, const Probes& probes,
                                                 const std::string& work, int announcements,
                                                 std::vector<Contender> contenders, std::mt19937& random,
                                                 std::vector<std::string>& notes) {
  std::optional<support::SlowLink> link;
  if (path.acrossLink) {
    link.emplace(SLOW_LINK_SCRIPT, work);
    if (!link->Start()) return std::nullopt;
  }
  support::PrivateServer server(SOUND_SERVER_SCRIPT, work);
  std::vector<std::string> options{"--server", "pulseaudio", "--card-latency", std::to_string(kCardLatencyMs)};
  if (path.rooms) {
    options.insert(options.end(), {"--setup", "rooms", "--rooms", std::to_string(kRooms)});
    if (link) options.insert(options.end(), {"--netns", link->near, "--room-netns", link->far, link->farAddress});
  } else {
    options.insert(options.end(), {"--setup", "single", "--tcp", "auto"});
    if (link) options.insert(options.end(), {"--netns", link->far, "--tcp-address", link->farAddress});
  }
  if (!server.Start(options)) return std::nullopt;
  Reach reach;
  std::vector<std::string> cards;
  if (path.rooms) {
    reach.environment = {{"XDG_RUNTIME_DIR", server.RuntimeDir()}, {"HOME", server.dir + "/home"},
                         {"PULSE_SERVER", std::nullopt}, {"PULSE_COOKIE", std::nullopt}};
    for (int room = 1; room <= kRooms; ++room) cards.push_back(server.dir + "/cards/room_" + std::to_string(room));
  } else {
    reach.environment = {{"PULSE_SERVER", server.TcpAddress(link ? link->farAddress : "127.0.0.1")},
                         {"PULSE_COOKIE", server.CookieFile()}};
    if (link) reach.wrapper = support::InNamespace(link->near, {});
    cards.push_back(server.dir + "/cards/speakers");
  }
  const std::vector<int16_t> tone = support::ToneClip(12023);  // a quarter second, ending inside a chunk
  const std::string tag = std::string(path.rooms ? "rooms" : "tcp") + (path.acrossLink ? "-link" : "-loopback");
  for (size_t c = 0; c < contenders.size(); ++c) {
    contenders[c].log = work + "/" + tag + "-" + std::to_string(c) + ".log";
  }
  Turns turns;
  uint32_t id = 0;
  for (int block = 0; block * kBlock < announcements; ++block) {
    for (Contender& contender : contenders) {
      if (contender.failed) continue;
      const int count = std::min(kBlock, announcements - block * kBlock);
      if (!PlayBlock(probes, reach, tone, count, id, random, contender, turns)) contender.failed = true;
    }
  }
  if (turns.sent.empty()) return std::nullopt;
  std::vector<support::Clock::time_point> sentAt;
  for (const double at : turns.sent) sentAt.push_back(AtSeconds(at));
  const auto heard = support::HearSeries(cards, sentAt, tone, !path.rooms,
                                         AtSeconds(turns.done.back() + 0.5 + kCardLatencyMs * 1e-3));
  if (!heard) return std::nullopt;
  std::vector<Measured> measured(contenders.size());
  for (size_t c = 0; c < contenders.size(); ++c) {
    Measured& m = measured[c];
    m.failed = contenders[c].failed;
    m.clips = static_cast<int>(contenders[c].clips.size());
    const Probed probed = ReadProbes(contenders[c].log);
    const auto underflowsIn = [&probed](double from, double to) {
      return static_cast<int>(std::count_if(probed.underflows.begin(), probed.underflows.end(),
                                            [=](double at) { return at >= from && at < to; }));
    };
    for (const size_t i : contenders[c].clips) {
      const double sent = turns.sent[i];
      const double done = turns.done[i];
      const auto query = std::lower_bound(probed.asked.begin(), probed.asked.end(), sent);
      const double drain = query != probed.asked.end() && *query < done ? *query : done;
      m.underflowsPlaying += underflowsIn(sent, drain);
      m.underflowsDraining += underflowsIn(drain, done);
      m.secondsPlaying += drain - sent;
      m.secondsDraining += done - drain;
      const support::SeriesClip& out = (*heard)[i];
      if (out.heard == support::Heard::kDropout) ++m.dropouts;
      if (out.heard == support::Heard::kWrongly) ++m.broken;
      if (out.heard == support::Heard::kExactly) m.end.push_back(done - support::SteadySeconds(out.lastOut));
    }
    m.underflowsBetween = static_cast<int>(probed.underflows.size()) - m.underflowsPlaying - m.underflowsDraining;
    m.secondsBetween = contenders[c].seconds - m.secondsPlaying - m.secondsDraining;
    m.queries = probed.queries;
    if (m.failed) notes.push_back("Item 13 (" + tag + "): " + contenders[c].name + " did not start, or stopped answering.");
  }
  return measured;
}

std::string NeverEarly(const std::vector<double>& end) {
  const auto early = std::count_if(end.begin(), end.end(), [](double e) { return e < -kEarly; });
  return "early in " + std::to_string(early) + " of " + std::to_string(end.size()) + " (lowest " +
         Ms(Minimum(end)) + ")";
}

bool NoneEarly(const std::vector<double>& end) { return !end.empty() && Minimum(end) >= -kEarly; }

std::string Of(int count, int clips) { return std::to_string(count) + " of " + std::to_string(clips); }

std::string PerMinute(int count, double seconds) {
  return seconds > 0 ? Fixed(count * 60 / seconds, 1) + "/min (" + std::to_string(count) + ")" : "—";
}

double Longest(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The rows of one kind of path, across the link (link) against on loopback
// (loopback); contender 0 is the player, 1 the one before if given.
void AddRows(const std::string& kind, const std::vector<Measured>& link, const std::vector<Measured>& loopback,
             const std::vector<Contender>& contenders, Report& report) {
  const std::string at = " [" + kind + ", link " + std::to_string(support::kLinkDelayMs) + " ± " +
                         std::to_string(support::kLinkJitterMs) + " ms each way]";
  for (size_t c = 0; c < contenders.size(); ++c) {
    const std::string who = c == 0 ? "" : " (" + contenders[c].name + ")";
    report.rows.push_back({"13. \"completed\" − last sample out of the slowest card, across the link" + who + at,
                           Runs{link[c].end.size(), loopback[c].end.size()}, Ms(Median(link[c].end)),
                           Ms(Percentile95(link[c].end)), "the same player on loopback", Ms(Median(loopback[c].end)),
                           Ms(Percentile95(loopback[c].end)), Ratio(Median(link[c].end), Median(loopback[c].end)),
                           "never > 2 ms early: " + NeverEarly(link[c].end) + "; on loopback " +
                               NeverEarly(loopback[c].end) + ": " +
                               Met(NoneEarly(link[c].end) && NoneEarly(loopback[c].end))});
  }
  const Measured& ours = link[0];
  const bool before = contenders.size() > 1;
  const Measured none;
  const Measured& base = before ? link[1] : none;
  const std::string baseName = before ? contenders[1].name + " on the same link" : "—";
  const auto also = [&](const std::string& figure) { return before ? ", " + contenders[1].name + " " + figure : ""; };
  report.rows.push_back({"13. Clips with a dropout at the cards, across the link" + at,
                         Runs{static_cast<size_t>(ours.clips), static_cast<size_t>(base.clips), before},
                         Of(ours.dropouts, ours.clips), "", baseName, before ? Of(base.dropouts, base.clips) : "", "",
                         before ? Ratio(ours.dropouts, base.dropouts) : "",
                         "on loopback " + Of(loopback[0].dropouts, loopback[0].clips) +
                             also(before ? Of(loopback[1].dropouts, loopback[1].clips) : "")});
  // Per second, as the players' drains and clips last differently long.
  report.rows.push_back({"13. Stream underflows while a clip drains (its latency queries), across the link" + at,
                         Runs{static_cast<size_t>(ours.clips), static_cast<size_t>(base.clips), before},
                         PerMinute(ours.underflowsDraining, ours.secondsDraining), "", baseName,
                         before ? PerMinute(base.underflowsDraining, base.secondsDraining) : "", "",
                         before ? Ratio(ours.underflowsDraining / ours.secondsDraining,
                                        base.underflowsDraining / base.secondsDraining)
                                : "",
                         "while a clip plays " + PerMinute(ours.underflowsPlaying, ours.secondsPlaying) +
                             also(PerMinute(base.underflowsPlaying, base.secondsPlaying)) + "; between clips " +
                             PerMinute(ours.underflowsBetween, ours.secondsBetween) +
                             also(PerMinute(base.underflowsBetween, base.secondsBetween)) + "; on loopback " +
                             PerMinute(loopback[0].underflowsPlaying + loopback[0].underflowsDraining +
                                           loopback[0].underflowsBetween,
                                       loopback[0].secondsPlaying + loopback[0].secondsDraining +
                                           loopback[0].secondsBetween) +
                             " in all"});
  report.rows.push_back({"13. The player's latency query (a timing request), across the link" + at,
                         Runs{ours.queries.size(), loopback[0].queries.size()}, Ms(Median(ours.queries)),
                         Ms(Percentile95(ours.queries)), "the same on loopback", Ms(Median(loopback[0].queries)),
                         Ms(Percentile95(loopback[0].queries)),
                         Ratio(Median(ours.queries), Median(loopback[0].queries)),
                         "longest " + Ms(Longest(ours.queries)) +
                             also("(the simple API's estimate) " + Ms(Median(base.queries)) + " median, longest " +
                                  Ms(Longest(base.queries)))});
  for (size_t c = 0; c < contenders.size(); ++c) {
    if (link[c].broken + loopback[c].broken == 0) continue;
    report.notes.push_back("Item 13 (" + kind + "): " + contenders[c].name + "'s clips not let out whole for a " +
                           "reason other than a dropout, not timed: " + std::to_string(link[c].broken) +
                           " across the link, " + std::to_string(loopback[c].broken) + " on loopback.");
  }
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  std::string player;
  std::string before;
  bench::Probes probes;
  std::string work;
  int announcements = 30;
  bool shortMode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--player" && value) player = argv[++i];
    if (arg == "--before" && value) before = argv[++i];
    if (arg == "--probe" && value) probes.latency = argv[++i];
    if (arg == "--underflow-probe" && value) probes.underflows = argv[++i];
    if (arg == "--work" && value) work = argv[++i];
    if (arg == "--announcements" && value) announcements = std::atoi(argv[++i]);
    if (arg == "--variant" && value) ++i;
    if (arg == "--short") shortMode = true;
  }
  if (player.empty() || probes.latency.empty() || probes.underflows.empty() || work.empty() || announcements < 1) {
    std::fprintf(stderr,
                 "usage: slow_link_bench --player PATH [--before PATH] --probe PATH --underflow-probe PATH "
                 "--work DIR [--announcements N] [--short] [--variant NAME=PATH]...\n");
    return 2;
  }
  if (shortMode) announcements = 5;
  bench::Report report;
  if (const std::string no = support::NoLinkHere(); !no.empty()) {
    report.rows.push_back({"13. The player across a slow link", bench::Runs{0, 0, false}, "", "", "", "", "", "",
                           no});
    return bench::PrintReport(report);
  }
  std::vector<bench::Contender> contenders(before.empty() ? 1 : 2);
  contenders[0].name = "player";
  contenders[0].program = player;
  if (!before.empty()) {
    contenders[1].name = "before";
    contenders[1].program = before;
  }
  std::mt19937 random(12345);
  report.notes.push_back("Item 13: load average " + bench::LoadAverage() + " at the start.");
  // A short run only shows that the item still runs: over TCP, which the
  // rooms' slow start (talvenor-offer-sink waits out its limit there) would
  // lengthen by half a minute.
  for (const bool rooms : {false, true}) {
    if (rooms && shortMode) continue;
    const std::string kind = rooms ? "PulseAudio station, " + std::to_string(bench::kRooms) + " rooms"
                                   : "PulseAudio one output over TCP";
    const auto link = bench::MeasurePath({rooms, true}, probes, work, announcements, contenders, random, report.notes);
    const auto loopback =
        bench::MeasurePath({rooms, false}, probes, work, announcements, contenders, random, report.notes);
    if (!link || !loopback) {
      report.rows.push_back({"13. The player across a slow link [" + kind + "]", bench::Runs{0, 0, false}, "", "",
                             "", "", "", "", "the link or the servers did not start, or a card could not be read"});
      continue;
    }
    bench::AddRows(kind + ", cards " + std::to_string(bench::kCardLatencyMs) + " ms", *link, *loopback, contenders,
                   report);
  }
  report.notes.push_back("Item 13: load average " + bench::LoadAverage() + " at the end.");
  return bench::PrintReport(report);
}
