// 5: what the player holds: at its peak, with one clip playing and a second
// LOAD refused, and once clips have completed, when it should be back to
// what it held before its first clip.
#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

using support::CounterClip;

namespace {

// The peak: a clip playing while a LOAD of the same size arrives ("busy").
void PeakMemory(const Settings& settings, const std::vector<int16_t>& clip, Report& report) {
  const uint64_t bytes = clip.size() * sizeof(int16_t);
  uint64_t idle = 0;
  uint64_t peak = 0;
  bool busy = false;
  if (auto player = StartPlayer(settings)) {
    idle = support::StatusBytes(player->child.pid, "VmHWM");
    if (SendLoad(*player, 1, clip) && WaitEvent(player->log, "loaded", 1, 60) >= 0 &&
        SendCommand(*player, resident::kPlay, 1) && SendLoad(*player, 2, clip)) {
      busy = WaitEvent(player->log, "busy", 2, 60) >= 0;
      peak = support::StatusBytes(player->child.pid, "VmHWM");
      SendCommand(*player, resident::kStop, 1);
      WaitEvent(player->log, "completed", 1, 5);
    }
    StopPlayer(std::move(player));
  }
  const uint64_t limit = 2 * bytes + (10u << 20);
  const bool met = busy && peak <= limit;
  const std::string size = std::to_string(bytes >> 20) + " MiB";
  report.rows.push_back({Named(settings, "5. Peak RSS, " + size + " clip playing + " + size +
                                             " LOAD (\"busy\")"),
                         Runs{peak > 0 ? 1u : 0u, 0, false}, MiB(peak), "", "two clips + 10 MiB (idle player: " + MiB(idle) + ")",
                         MiB(limit), "",
                         Ratio(static_cast<double>(peak), static_cast<double>(limit)),
                         "≤ two clips + 10 MiB: " + Met(met)});
}

// Loads a clip, plays it, stops it and returns the resident memory once it
// completed and the player idles again; 0 when a step failed.
uint64_t IdleAfterClip(Player& player, uint32_t id, const std::vector<int16_t>& clip,
                       uint64_t* loaded) {
  if (!SendLoad(player, id, clip) || WaitEvent(player.log, "loaded", id, 60) < 0) return 0;
  *loaded = support::StatusBytes(player.child.pid, "VmRSS");
  if (!SendCommand(player, resident::kPlay, id) || !SendCommand(player, resident::kStop, id) ||
      WaitEvent(player.log, "completed", id, 5) < 0) {
    return 0;
  }
  // "completed" is written after the clip was freed; a moment more lets the
  // loop go back to writing silence.
  SleepSeconds(0.2);
  return support::StatusBytes(player.child.pid, "VmRSS");
}

// Memory back: idle before any clip, then idle after a large clip and after
// a smaller one, since the allocator may move its thresholds after the first.
void MemoryBack(const Settings& settings, const std::vector<int16_t>& large, Report& report) {
  const std::vector<int16_t> small(large.begin(), large.begin() + large.size() / 4);
  uint64_t before = 0;
  uint64_t loadedLarge = 0;
  uint64_t loadedSmall = 0;
  uint64_t afterLarge = 0;
  uint64_t afterSmall = 0;
  if (auto player = StartPlayer(settings)) {
    SleepSeconds(0.2);
    before = support::StatusBytes(player->child.pid, "VmRSS");
    afterLarge = IdleAfterClip(*player, 1, large, &loadedLarge);
    if (afterLarge > 0) afterSmall = IdleAfterClip(*player, 2, small, &loadedSmall);
    StopPlayer(std::move(player));
  }
  const uint64_t slack = 1u << 20;
  const auto row = [&](const std::vector<int16_t>& clip, uint64_t loaded, uint64_t after,
                       const char* which) {
    const std::string size = std::to_string((clip.size() * sizeof(int16_t)) >> 20) + " MiB";
    const bool met = after > 0 && after <= before + slack;
    report.rows.push_back({Named(settings, "5. RSS idle after a " + size + " clip completed (" +
                                               which + " clip; " + MiB(loaded) + " while loaded)"),
                           Runs{after > 0 ? 1u : 0u, 0, false}, MiB(after), "", "idle before the first clip", MiB(before), "",
                           Ratio(static_cast<double>(after), static_cast<double>(before)),
                           "≤ idle before + 1 MiB: " + Met(met)});
  };
  row(large, loadedLarge, afterLarge, "first");
  row(small, loadedSmall, afterSmall, "second, smaller");
}

}  // namespace

void BenchMemory(const Settings& settings, Report& report) {
  const std::vector<int16_t> clip = CounterClip(settings.loadBytes / kFrameBytes);
  PeakMemory(settings, clip, report);
  MemoryBack(settings, clip, report);
}

}  // namespace bench
