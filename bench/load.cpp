// 4: how long a large LOAD takes until "loaded", against the same bytes
// through a pipe into a reader that keeps nothing.
#include <unistd.h>

#include <algorithm>

#include "benchmarks.h"
#include "protocol.h"
#include "timed_player.h"

namespace bench {

using support::CounterClip;

// Each round counts exactly the given number of bytes and then answers once, so the writer can
// time a whole transfer. End of input ends the program with 0, even in the middle of a round.
int ReaderMain(uint64_t bytes) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    uint64_t left = bytes;
    while (left > 0) {
      // The cap at what is left keeps a read from taking bytes of the next round, which would put
      // every later "done" out of step.
      const ssize_t n = read(0, buffer.data(), std::min<uint64_t>(left, buffer.size()));
      if (n <= 0) return 0;
      left -= static_cast<uint64_t>(n);
    }
    if (write(1, "done\n", 5) != 5) return 1;
  }
}

void BenchLoad(const Settings& settings, Report& report) {
  const uint32_t bytes = settings.loadBytes;
  const std::vector<int16_t> payload = CounterClip(bytes / kFrameBytes);
  std::vector<double> ours;
  if (auto player = StartPlayer(settings)) {
    for (int r = 0; r < settings.loadRuns; ++r) {
      // Every run gets its own id, 100, 101 and so on, so a "loaded" is matched to the LOAD it
      // answers.
      const uint32_t id = 100 + static_cast<uint32_t>(r);
      const double t0 = Now();
      if (!SendLoad(*player, id, payload)) break;
      const double t1 = WaitEvent(player->log, "loaded", id, 60);
      if (t1 < 0) break;
      ours.push_back(t1 - t0);
    }
    StopPlayer(std::move(player));
  }
  std::vector<double> base;
  support::Child reader;
  // One round of the reader must cover header and payload together, because both are written for
  // each run below.
  if (support::Spawn(reader, {settings.self, "--read-bytes", std::to_string(bytes + resident::kHeaderBytes)},
                     support::InheritedEnvironment(), ErrorsInherited())) {
    const std::string header = support::CommandBytes(resident::kLoad, 1, bytes);
    for (int r = 0; r < settings.loadRuns; ++r) {
      const double t0 = Now();
      if (!support::WriteAll(reader.input, header.data(), header.size()) ||
          !support::WriteAll(reader.input, payload.data(), bytes)) {
        break;
      }
      char done[5];
      size_t got = 0;
      // A pipe may hand over fewer than five bytes at a time, so the answer is collected until it
      // is complete.
      while (got < sizeof done) {
        const ssize_t n = read(reader.output, done + got, sizeof done - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got < sizeof done) break;
      base.push_back(Now() - t0);
    }
    support::Finish(reader, std::chrono::seconds(60));
  }
  const double median = Median(ours);
  const double baseMedian = Median(base);
  const bool met = !ours.empty() && median <= 2 * baseMedian;
  report.rows.push_back(
      {Named(settings, "4. LOAD " + std::to_string(bytes >> 20) + " MiB → \"loaded\""),
       Runs{ours.size(), base.size()}, Ms(median),
       Ms(Percentile95(ours)), "same bytes through a pipe into a reader", Ms(baseMedian),
       Ms(Percentile95(base)), Ratio(median, baseMedian), "≤ 2× pipe: " + Met(met)});
}

}  // namespace bench
