/*
 * Turns measurements into the printed Markdown table and gives the benchmarks shared ways to play,
 * record and account for the server. Times stay in seconds and sizes in bytes until the formatters
 * make cell text. A clip written by WriteClipFile is raw samples, so the arguments built by Pacat
 * must describe its format.
 */
#include "harness.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "bench_util.h"
#include "card_recording.h"

namespace bench {

std::string Named(const Settings& settings, const std::string& name) {
  return settings.setup.empty() ? name : name + " [" + settings.setup + "]";
}

// The status is 1 when there are no rows or a row has zero runs of the player; a missed goal
// leaves it at 0. Such a row is still printed, and its message goes to stderr so that it stays out
// of the table.
int PrintReport(const Report& report) {
  int status = report.rows.empty() ? 1 : 0;
  for (const Row& row : report.rows) {
    std::string runs = std::to_string(row.runs.ours);
    if (row.runs.hasBase) runs += " + " + std::to_string(row.runs.base);
    if (row.runs.ours == 0) {
      std::fprintf(stderr, "%s: no successful run of the player: %s\n", program_invocation_short_name,
                   row.name.c_str());
      status = 1;
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.name.c_str(), runs.c_str(),
                row.median.c_str(), row.p95.c_str(), row.baseline.c_str(), row.baseMedian.c_str(),
                row.baseP95.c_str(), row.ratio.c_str(), row.goal.c_str());
  }
  for (const std::string& note : report.notes) std::printf("%s\n", note.c_str());
  return status;
}

std::string Ms(double seconds) { return Fixed(seconds * 1000, 1) + " ms"; }

std::string Percent(double fraction) { return Fixed(fraction * 100, 2) + " %"; }

std::string MiB(uint64_t bytes) {
  return Fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB";
}

std::string Met(bool met) { return met ? "met" : "missed"; }

// Median gives 0 for no values, so a baseline that never ran yields "n/a", as does a negative one.
// For example, 0.012 against 0.048 gives "0.25×".
std::string Ratio(double ours, double base) {
  return base > 0 ? Fixed(ours / base, 2) + "×" : "n/a";
}

std::vector<std::string> Pacat(const std::vector<std::string>& extra, const std::string& file) {
  std::vector<std::string> argv = {"pacat",           "--playback",   "--raw",
                                   "--format=s16le",  "--rate=48000", "--channels=2",
                                   std::string("--device=") + kSink};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  return argv;
}

// Blocks until pacat exits, so a caller's clock readings around it include process start and exit.
bool PlayWithPacat(const std::string& file) {
  const support::Pipes none = support::NoPipes();
  return support::RunToEnd(Pacat({"--latency-msec=20"}, file), support::InheritedEnvironment(),
                           support::kHangGuard, none)
             .status == 0;
}

std::string WriteClipFile(const Settings& settings, const char* name,
                          const std::vector<int16_t>& clip) {
  const std::string path = settings.work + "/" + name;
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(clip.data()),
             static_cast<std::streamsize>(clip.size() * sizeof(int16_t)));
  return path;
}

support::Pipes ErrorsInherited() {
  support::Pipes pipes;
  pipes.errors = false;
  return pipes;
}

std::unique_ptr<support::Recorder> StartRecorder(const Settings& settings) {
  // The recording step in frames: 48000 / 1000 = 48.
  constexpr size_t kMillisecond = kRate / 1000;
  auto recorder = std::make_unique<support::Recorder>();
  if (!support::StartRecording(*recorder, settings.monitor, "", kMillisecond)) return nullptr;
  return recorder;
}

double ServerRunSeconds(const Settings& settings) {
  double total = 0;
  for (pid_t pid : settings.serverPids) {
    const double seconds = RunSeconds(pid);
    // One unreadable process voids the sum, since a partial total would pass for a low one.
    if (seconds < 0) return -1;
    total += seconds;
  }
  return total;
}

uint64_t ServerResidentBytes(const Settings& settings) {
  uint64_t total = 0;
  // Resident pages shared by several server processes are counted once for each.
  for (pid_t pid : settings.serverPids) total += support::StatusBytes(pid, "VmRSS");
  return total;
}

// The value must count from the epoch of support::Clock; fractions below its tick are cut off.
support::Clock::time_point AtSeconds(double seconds) {
  return support::Clock::time_point(
      std::chrono::duration_cast<support::Clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace bench
