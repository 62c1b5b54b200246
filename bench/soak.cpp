// 8: a long life in a short time: announcements back to back with random
// lengths, some stopped at a random point and some with a LOAD arriving
// while they play. Every clip must complete, every such LOAD must be
// refused, and what the player holds must not grow.
#include <random>

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

using support::CounterClip;

namespace {

// What a process holds at one moment.
struct Holding {
  // The defaults mean that nothing was measured. BenchSoak tests for them, so that a player that
  // never started does not pass as unchanged.
  uint64_t resident = 0;
  long descriptors = -1;
  long threads = -1;
};

// The kernel lists one entry per open descriptor in fd and one per thread in task, so counting
// entries gives both numbers.
Holding Hold(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {support::StatusBytes(pid, "VmRSS"), CountEntries(proc + "/fd"), CountEntries(proc + "/task")};
}

// Tallies of one run. A run that breaks off keeps what it had counted so far, and completed then
// falls short of the number wanted.
struct Soak {
  int completed = 0;
  int stopped = 0;
  int busySent = 0;
  int busyAnswered = 0;
  int invalid = 0;
  double seconds = 0;
  Holding start;
  Holding half;  // after half the announcements: growth from here on is a leak
  Holding end;
  uint64_t serverStart = 0;
  uint64_t serverEnd = 0;
};

// Added to a clip's id to name the LOAD sent while it plays: clip 7 gets 1000007. The two ranges
// stay apart as long as a run has fewer than a million announcements.
constexpr uint32_t kBusyIds = 1000000;

// Plays the announcements one at a time, each loaded, started and completed before the next. A
// failed write or a missing "loaded" or "completed" ends the loop, but the final measurements are
// still taken.
Soak RunSoak(const Settings& settings, std::mt19937& random) {
  Soak soak;
  auto player = StartPlayer(settings);
  if (!player) return soak;
  // Longest clip 200 ms; each announcement plays a prefix of it.
  const std::vector<int16_t> longest = CounterClip(kRate / 5);
  std::uniform_int_distribution<size_t> frames(1, longest.size() / 2);
  // Despite the name each draw is a number of stereo frames: the payload gets two samples per
  // draw, so at most 131072 samples or 262144 bytes.
  std::uniform_int_distribution<size_t> busyBytes(1, 65536);
  std::bernoulli_distribution chance(0.25);
  std::uniform_real_distribution<double> unit(0, 1);

  // The same pause comes before the final reading, so both compare a player with no clip in
  // progress.
  SleepSeconds(0.5);
  soak.start = Hold(player->child.pid);
  soak.serverStart = ServerResidentBytes(settings);
  const double t0 = Now();
  for (int i = 1; i <= settings.soakAnnouncements; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    const size_t length = frames(random);
    // Length counts frames, hence twice as many samples.
    const std::vector<int16_t> clip(longest.begin(), longest.begin() + length * 2);
    if (!SendLoad(*player, id, clip) || WaitEvent(player->log, "loaded", id, 5) < 0) break;
    if (!SendCommand(*player, resident::kPlay, id)) break;
    const double seconds = static_cast<double>(length) / kRate;
    // Refused for certain only while the clip still plays: from 50 ms on.
    if (seconds >= 0.05 && chance(random)) {
      const std::vector<int16_t> payload(busyBytes(random) * 2);
      if (!SendLoad(*player, kBusyIds + id, payload)) break;
      ++soak.busySent;
      // A missing answer does not end the run; it leaves busyAnswered below busySent, which fails
      // the check in BenchSoak.
      if (WaitEvent(player->log, "busy", kBusyIds + id, 5) >= 0) ++soak.busyAnswered;
    }
    if (chance(random)) {
      // The delay is a random share of the clip's length, counted from here and not from the PLAY,
      // so after a slow "busy" exchange the STOP may come when the clip is already over.
      SleepSeconds(unit(random) * seconds);
      if (!SendCommand(*player, resident::kStop, id)) break;
      ++soak.stopped;
    }
    // Stopped clips are awaited too, so completed includes them.
    if (WaitEvent(player->log, "completed", id, 5) < 0) break;
    ++soak.completed;
    // Integer division: of 101 announcements the 50th is the half-way point. With a single one the
    // half is 0, which i never equals, and the reading keeps its defaults.
    if (i == settings.soakAnnouncements / 2) soak.half = Hold(player->child.pid);
  }
  soak.seconds = Now() - t0;
  SleepSeconds(0.5);
  soak.end = Hold(player->child.pid);
  soak.serverEnd = ServerResidentBytes(settings);
  // Must come before StopPlayer, which takes the player and its log away.
  soak.invalid = CountEvents(player->log, "invalid");
  StopPlayer(std::move(player));
  return soak;
}

std::string Holds(const Holding& holding) {
  return std::to_string(holding.descriptors) + " descriptors, " +
         std::to_string(holding.threads) + " threads";
}

}  // namespace

void BenchSoak(const Settings& settings, std::mt19937& random, Report& report) {
  const Soak soak = RunSoak(settings, random);
  const int wanted = settings.soakAnnouncements;
  // Every clip completed, every LOAD sent during playback was answered "busy", and no "invalid"
  // event came. Only the first row's verdict uses this.
  const bool whole = soak.completed == wanted && soak.busyAnswered == soak.busySent &&
                     soak.invalid == 0;
  const double start = static_cast<double>(soak.start.resident);
  const double end = static_cast<double>(soak.end.resident);
  // Allows 1 MiB of growth: a start of 10 MiB passes up to and including 11 MiB. A reading of 0 at
  // the end fails.
  const bool flat = soak.end.resident > 0 && soak.end.resident <= soak.start.resident + (1u << 20);
  const std::string title = "8. Soak, " + std::to_string(wanted) + " announcements";
  report.rows.push_back({Named(settings, title + ": player RSS at the end"),
                         Runs{static_cast<size_t>(soak.completed), 0, false}, MiB(soak.end.resident), "",
                         "player RSS at the start", MiB(soak.start.resident), "",
                         Ratio(end, start),
                         "every clip completed, ≤ start + 1 MiB: " + Met(whole && flat)});
  // Two unmeasured readings would be equal at -1, so the thread count must also be positive.
  const bool same = soak.end.descriptors == soak.start.descriptors &&
                    soak.end.threads == soak.start.threads && soak.start.threads > 0;
  report.rows.push_back({Named(settings, title + ": player descriptors and threads at the end"),
                         Runs{static_cast<size_t>(soak.completed), 0, false}, Holds(soak.end), "", "at the start",
                         Holds(soak.start), "", "n/a", "unchanged: " + Met(same)});
  report.rows.push_back({Named(settings, title + ": server RSS at the end"),
                         Runs{static_cast<size_t>(soak.completed), 0, false}, MiB(soak.serverEnd), "",
                         "server RSS at the start", MiB(soak.serverStart), "",
                         Ratio(static_cast<double>(soak.serverEnd),
                               static_cast<double>(soak.serverStart)),
                         "reported"});
  report.notes.push_back(
      Named(settings, "Item 8") + ": " + std::to_string(soak.completed) + " of " +
      std::to_string(wanted) + " clips (1 frame to 200 ms) completed in " +
      Fixed(soak.seconds, 0) + " s; " + std::to_string(soak.stopped) + " STOPs sent at a random point; " +
      std::to_string(soak.busyAnswered) + " of " + std::to_string(soak.busySent) +
      " LOADs sent during playback answered \"busy\"; " + std::to_string(soak.invalid) +
      " \"invalid\"; player RSS at the start, half-way and the end: " + MiB(soak.start.resident) +
      ", " + MiB(soak.half.resident) + ", " + MiB(soak.end.resident) + ".");
}

}  // namespace bench
