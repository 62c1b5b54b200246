// What every player benchmark shares: the run's settings, the table it
// fills, the sound server it runs on and the baseline client a user would
// run instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "clips.h"
#include "monitor_recorder.h"
#include "resident.h"

namespace bench {

constexpr char kSink[] = "talvenor_announcement";
constexpr uint32_t kRate = resident::kFrameRate;
constexpr size_t kFrameBytes = resident::kBytesPerFrame;

struct Settings {
  std::string player;       // the ttsplayer binary
  std::string self;         // this program, for its helper modes
  std::string work;         // scratch directory
  std::string setup;        // name of the server setup, shown in every row
  std::string monitor;      // source whose recording is what was heard
  std::vector<std::string> cards;  // DIR/cards/NAME of each virtual card heard, if any
  std::string station;      // directory of a rooms station (sound-server.sh), if any
  std::string before;       // the player before its drain was mended, if given
  // Candidate players (drain rules) to time beside it: name and program.
  std::vector<std::pair<std::string, std::string>> variants;
  std::string probe;        // the latency probe preloaded into players at the cards
  std::string clipsFile;    // where each clip timed at the cards is appended
  bool converted = false;   // the setup converts samples on their way there
  std::vector<pid_t> serverPids;  // every process of the sound server(s)
  bool shortMode = false;
  std::string only;  // benchmark numbers to run, e.g. "1,6"; empty runs all
  int announcements = 30;
  double idleSeconds = 10;
  uint32_t loadBytes = 64u << 20;
  int loadRuns = 5;
  double toneSeconds = 60;
  int soakAnnouncements = 2000;
};

// How many runs of each side gave a measurement. A row whose player side
// has none is a failed benchmark: the program then exits with status 1.
struct Runs {
  size_t ours = 0;
  size_t base = 0;
  bool hasBase = true;  // false: the row has no baseline run of its own
};

// One line of the Markdown table; the columns are fixed.
struct Row {
  std::string name;
  Runs runs;
  std::string median;
  std::string p95;
  std::string baseline;
  std::string baseMedian;
  std::string baseP95;
  std::string ratio;
  std::string goal;
};

struct Report {
  std::vector<Row> rows;
  std::vector<std::string> notes;
};

// Prints the rows as lines of the table, then the notes. Returns the exit
// status: 1 when there is no row, or a row has no successful run of the
// player (said on standard error), else 0.
int PrintReport(const Report& report);

// Returns the row name with the setup it ran on, e.g. "1. PLAY [PipeWire]".
std::string Named(const Settings& settings, const std::string& name);

std::string Ms(double seconds);
std::string Percent(double fraction);
std::string MiB(uint64_t bytes);
std::string Met(bool met);

// Returns ours/base as "1.23×"; "n/a" when base is not positive.
std::string Ratio(double ours, double base);

// Returns the pacat command line that plays a raw clip file on the
// announcement sink, with extra options before the file.
std::vector<std::string> Pacat(const std::vector<std::string>& extra, const std::string& file);

// Plays a raw clip file on the announcement sink with a fresh
// `pacat --latency-msec=20`, the announcements' baseline, to its end.
// Returns false when pacat failed.
bool PlayWithPacat(const std::string& file);

// Writes a clip to settings.work/name; returns the path.
std::string WriteClipFile(const Settings& settings, const char* name,
                          const std::vector<int16_t>& clip);

// Pipes for a child's input and output; its standard error is the
// benchmark's own, so what a child complains of shows in the run's log.
support::Pipes ErrorsInherited();

// Starts recording the setup's monitor 1 ms at a time, so that an arrival
// is timed to within 1 ms; nullptr when the monitor cannot be reached.
std::unique_ptr<support::Recorder> StartRecorder(const Settings& settings);

// Returns the run time of every process of the sound server added up, in
// seconds; -1 when one of them cannot be read.
double ServerRunSeconds(const Settings& settings);

// Returns the resident memory of every process of the sound server added up.
uint64_t ServerResidentBytes(const Settings& settings);

// Returns the steady clock's time point of a Now() reading.
support::Clock::time_point AtSeconds(double seconds);

}  // namespace bench
