// What every player benchmark shares: the run's settings, the table it
// fills, the sound server it runs on and the baseline client a user would
// run instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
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
  std::string monitorServer;  // server holding the monitor; empty: the default
  std::string monitor;      // source whose recording is what was heard
  std::string card;         // DIR/cards/NAME of the virtual card heard, if any
  std::string station;      // directory of a rooms station (sound-server.sh), if any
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

// A clip as one virtual sound card let it out, its first and last frames
// timed on the benchmark's clock (Now()).
struct CardClip {
  enum class Seen { kWhole, kBroken, kMissing } seen = Seen::kMissing;
  double first = 0;
  double last = 0;
};

// Finds the clip that the card at base (DIR/cards/NAME) let out since sent,
// once it has let out what it plays up to shortly after done. Whole means
// bit for bit or, where the setup converts, sound without a silent frame
// and as long as the clip within 3%; a clip let out with a gap (a stream
// that ran dry) or changed is kBroken, one not let out kMissing.
CardClip ClipAtCard(const std::string& base, double sent, double done, const std::vector<int16_t>& clip,
                    bool converted);

}  // namespace bench
