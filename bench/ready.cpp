// 12: how soon a new player says "ready", from its start, against one round
// trip to the server by `pactl info` (its whole run, from start to exit),
// in turns on the same server; and the player --before names beside it.
#include <string>
#include <vector>

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

namespace {

// Seconds from starting program to its "ready"; nothing when it did not
// say it.
std::optional<double> StartToReady(const std::string& program) {
  const double start = Now();
  auto player = StartPlayerAt(program, {});
  if (!player) return std::nullopt;
  const double ready = [&] {
    const std::lock_guard<std::mutex> lock(player->log.mutex);
    return player->log.events.front().time;
  }();
  StopPlayer(std::move(player));
  return ready - start;
}

std::optional<double> PactlInfo() {
  const double start = Now();
  const support::Finished finished = support::RunToEnd({"pactl", "info"}, support::InheritedEnvironment());
  if (finished.status != 0) return std::nullopt;
  return Now() - start;
}

}  // namespace

void BenchReady(const Settings& settings, Report& report) {
  std::vector<std::pair<std::string, std::string>> players{{"player", settings.player}};
  if (!settings.before.empty()) players.emplace_back("player before", settings.before);
  std::vector<std::vector<double>> ready(players.size());
  std::vector<double> pactl;
  const int starts = settings.shortMode ? 3 : 10;
  // In turns, so that a busy spell on the machine falls on all alike.
  for (int start = 0; start < starts; ++start) {
    if (const auto took = PactlInfo()) pactl.push_back(*took);
    for (size_t p = 0; p < players.size(); ++p) {
      if (const auto took = StartToReady(players[p].second)) ready[p].push_back(*took);
    }
  }
  for (size_t p = 0; p < players.size(); ++p) {
    report.rows.push_back({Named(settings, "12. Start to \"ready\", " + players[p].first),
                           Runs{ready[p].size(), pactl.size()}, Ms(Median(ready[p])), Ms(Percentile95(ready[p])),
                           "`pactl info`, start to exit", Ms(Median(pactl)), Ms(Percentile95(pactl)),
                           Ratio(Median(ready[p]), Median(pactl)), "a small multiple of the baseline"});
  }
}

}  // namespace bench
