// Measures the resident player against what a user would run instead, on the
// private sound server named by the environment, and prints Markdown table
// rows (lines starting with '|') followed by notes.
//
//   player_bench --player PATH --server-pid PID --work DIR [--short]
//   player_bench --read-bytes N   (baseline reader: reads N bytes at a time
//                                  from standard input, says "done" after each)
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "pulse_output.h"

namespace {

using bench::Fixed;
using bench::Now;

constexpr char kSink[] = "talvenor_announcement";
constexpr char kMonitor[] = "talvenor_announcement.monitor";
constexpr uint32_t kRate = 48000;
// Two channels of 16-bit samples.
constexpr size_t kFrameBytes = 4;
// The monitor is read 1 ms at a time, so an arrival is timed to within 1 ms.
constexpr size_t kReadFrames = 48;

struct Settings {
  std::string player;
  std::string work;
  pid_t serverPid = -1;
  bool shortMode = false;
  std::string only;  // benchmark numbers to run, e.g. "16"; empty runs all
  int announcements = 30;
  double idleSeconds = 20;
  uint32_t loadBytes = 64u << 20;
  int loadRuns = 5;
  double toneSeconds = 60;
};

struct Row {
  std::string name;
  std::string runs;
  std::string median;
  std::string p95;
  std::string baseline;
  std::string baseMedian;
  std::string baseP95;
  std::string ratio;
  std::string goal;
};

// The benchmarks append to these two lists in the order they run, and main prints them at the end,
// so the table and the notes stay apart. The reader and recorder threads do not touch them.
std::vector<Row> rows;
std::vector<std::string> notes;

std::string Ms(double seconds) { return Fixed(seconds * 1000, 1) + " ms"; }

std::string Ratio(double ours, double base) {
  // A baseline that could not be measured arrives here as 0 or -1 and gives "n/a" instead of a
  // meaningless quotient.
  return base > 0 ? Fixed(ours / base, 2) + "×" : "n/a";
}

// ---- Player events --------------------------------------------------------

struct Event {
  std::string name;
  uint32_t id = 0;
  double time = 0;
  // Set once a waiter has received the event, so a second wait for the same name and id needs a
  // second event.
  bool taken = false;
};

// Event lines of one player, each stamped when it was read.
struct EventLog {
  // Guards events and closed, which the reader thread writes while the benchmark's thread waits on
  // them.
  std::mutex mutex;
  std::condition_variable added;
  std::vector<Event> events;
  // Set when the player's output ends, so that a waiter gives up at once instead of sitting out
  // its timeout.
  bool closed = false;
};

// Body of the reader thread. It runs until the player's output ends or fails, so closing the
// player's input and letting it exit is what makes a join on this thread return.
void ReadEvents(EventLog* log, int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Stamped before parsing and before taking the lock, so neither delays the time. Lines that
    // came in one read share one stamp.
    const double time = Now();
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    // A read can end in the middle of a line; the unfinished tail stays in pending until the rest
    // arrives.
    while ((end = pending.find('\n')) != std::string::npos) {
      char name[32] = {};
      unsigned id = 0;
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The line must begin with exactly these two fields: {"event":"loaded","id":100} yields
      // "loaded" and 100, and whatever follows the id is ignored. Other lines are skipped. The
      // width 31 leaves room for the terminator in name.
      if (std::sscanf(line.c_str(), "{\"event\":\"%31[a-z]\",\"id\":%u", name, &id) != 2) continue;
      std::lock_guard<std::mutex> lock(log->mutex);
      log->events.push_back(Event{name, id, time, false});
      log->added.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(log->mutex);
  log->closed = true;
  log->added.notify_all();
}

// Returns the arrival time of the first unclaimed event with this name and
// id, claiming it; -1 when none came within the timeout.
double WaitEvent(EventLog& log, const char* name, uint32_t id, double timeout) {
  std::unique_lock<std::mutex> lock(log.mutex);
  const double deadline = Now() + timeout;
  for (;;) {
    // The list is searched before the deadline and the closed flag are looked at, so an event that
    // is already there is returned even if the player has since exited.
    for (Event& event : log.events) {
      if (!event.taken && event.id == id && event.name == name) {
        event.taken = true;
        return event.time;
      }
    }
    if (log.closed || Now() > deadline) return -1;
    // The short wait makes the deadline get checked although nothing arrives. Waking late does not
    // distort a measurement, because the result is the reader's stamp and not the time of waking.
    log.added.wait_for(lock, std::chrono::milliseconds(20));
  }
}

struct Player {
  // The reader thread holds the address of log, so a Player stays where it was allocated and its
  // thread must be joined before it is destroyed.
  bench::Child child;
  EventLog log;
  std::thread reader;
};

// Starts the player, behind an optional wrapper command such as chrt, and
// waits for "ready"; nullptr when it did not start.
std::unique_ptr<Player> StartPlayer(const Settings& settings,
                                    std::vector<std::string> wrapper = {}) {
  auto player = std::make_unique<Player>();
  // The player's command is appended to the wrapper: {"chrt", "--rr", "1"} becomes "chrt --rr 1
  // PLAYER --resident". Such wrappers exec their command, so the child's pid is then the player's
  // own, which the CPU and memory readings depend on.
  wrapper.push_back(settings.player);
  wrapper.push_back("--resident");
  player->child = bench::Spawn(wrapper, true, true);
  if (player->child.pid < 0) return nullptr;
  player->reader = std::thread(ReadEvents, &player->log, player->child.out);
  // "ready" is expected with id 0, and the reader must already be running to see it. On failure
  // the thread still has to be joined, since destroying a joinable thread ends the program.
  if (WaitEvent(player->log, "ready", 0, 10) < 0) {
    close(player->child.in);
    player->child.in = -1;
    player->reader.join();
    bench::Finish(player->child);
    return nullptr;
  }
  return player;
}

// Takes the player over and ends it by closing its input. The order matters: the join returns when
// the player's output ends, so joining before the close would wait on a player that still expects
// commands.
void StopPlayer(std::unique_ptr<Player> player) {
  close(player->child.in);
  player->child.in = -1;
  player->reader.join();
  bench::Finish(player->child);
}

// Sends a 16-byte header: four fixed bytes, then type, id and payload length. The types used here
// are 1 for LOAD, 2 for PLAY and 3 for STOP; PLAY of clip 7 is {2, 7, 0}.
bool SendCommand(int fd, uint32_t type, uint32_t id, uint32_t length) {
  unsigned char header[16] = {'T', 'A', 'L', 'A'};
  const uint32_t fields[3] = {type, id, length};
  std::memcpy(header + 4, fields, sizeof fields);  // the machine is little-endian
  return bench::WriteAll(fd, header, sizeof header);
}

bool SendLoad(Player& player, uint32_t id, const std::vector<int16_t>& clip) {
  // The header announces bytes, not frames, and exactly that many must follow, or the next header
  // would be read from the wrong place. A clip of 12000 frames is 12000 × 2 × 2 = 48000 bytes. The
  // length field has 32 bits, so a clip must stay below 4 GiB.
  const size_t bytes = clip.size() * sizeof(int16_t);
  return SendCommand(player.child.in, 1, id, static_cast<uint32_t>(bytes)) &&
         bench::WriteAll(player.child.in, clip.data(), bytes);
}

// ---- Monitor recording ----------------------------------------------------

// Records the sink's monitor in 1 ms reads, stamping each read on arrival.
struct Recorder {
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  // Guards samples, readTimes and failed; the recording thread adds to them while the benchmark's
  // thread searches them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<int16_t> samples;  // interleaved stereo
  // Entry i belongs to frames 48 × i to 48 × i + 47. Both lists grow under one lock, so a recorded
  // frame has its time.
  std::vector<double> readTimes;  // arrival of each kReadFrames frames
  // Atomic because the recording thread tests it without holding the mutex.
  std::atomic<bool> stop{false};
  // Set when a read fails; the thread has then ended and waiting for more samples is pointless.
  bool failed = false;
  std::thread thread;
};

void RecordLoop(Recorder* recorder) {
  int16_t buffer[kReadFrames * 2];
  // The flag is seen between two reads, so the thread stops after the read in progress has
  // finished.
  while (!recorder->stop.load()) {
    int error = 0;
    // Blocks until the whole buffer of 48 frames, 192 bytes, is filled; every stored read
    // therefore has the same length and a frame number can be turned into a read number by
    // division.
    if (pa_simple_read(recorder->stream.get(), buffer, sizeof buffer, &error) < 0) {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->failed = true;
      recorder->arrived.notify_all();
      return;
    }
    // Taken before the lock, so a search that holds the mutex does not make the arrival look
    // later.
    const double time = Now();
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->samples.insert(recorder->samples.end(), buffer, buffer + kReadFrames * 2);
    recorder->readTimes.push_back(time);
    recorder->arrived.notify_all();
  }
}

// Connects to the monitor and starts recording; nullptr on failure.
std::unique_ptr<Recorder> StartRecorder() {
  const pa_sample_spec format = ClipSampleFormat();
  pa_buffer_attr attr{};
  // The all-ones value leaves a field to the server. For a record stream fragsize is the one that
  // counts: 48 × 4 = 192 bytes asks for fragments of 1 ms, without which the samples could arrive
  // in larger lumps and the stamps would be coarser.
  attr.maxlength = UINT32_MAX;
  attr.tlength = UINT32_MAX;
  attr.prebuf = UINT32_MAX;
  attr.minreq = UINT32_MAX;
  attr.fragsize = kReadFrames * kFrameBytes;
  int error = 0;
  auto recorder = std::make_unique<Recorder>();
  recorder->stream.reset(pa_simple_new(nullptr, "Talvenor bench", PA_STREAM_RECORD, kMonitor,
                                       "Monitor capture", &format, nullptr, &attr, &error));
  if (!recorder->stream) {
    std::fprintf(stderr, "bench: monitor capture: %s\n", pa_strerror(error));
    return nullptr;
  }
  // The thread works on the recorder through a plain pointer, so whoever receives the recorder
  // must call StopRecorder before letting it go.
  recorder->thread = std::thread(RecordLoop, recorder.get());
  return recorder;
}

void StopRecorder(Recorder& recorder) {
  recorder.stop.store(true);
  recorder.thread.join();
}

// Callers keep this count as a mark just before they start a sound and later search from there,
// which leaves earlier sounds out.
size_t RecordedFrames(Recorder& recorder) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  return recorder.samples.size() / 2;
}

// Waits until a read arrived after time (at most 5 s more).
void WaitRecordedPast(Recorder& recorder, double time) {
  std::unique_lock<std::mutex> lock(recorder.mutex);
  // The limit counts from the given time, not from the call. A failed recorder ends the wait
  // early, and the caller then works with what was recorded.
  const double deadline = time + 5;
  while (!recorder.failed && (recorder.readTimes.empty() || recorder.readTimes.back() < time) &&
         Now() < deadline) {
    recorder.arrived.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// Returns the capture side's own latency in seconds, as the library reports
// it for the record stream.
double CaptureLatency(Recorder& recorder) {
  int error = 0;
  const pa_usec_t usec = pa_simple_get_latency(recorder.stream.get(), &error);
  // The library answers all ones when it cannot tell the latency; 0 then means that nothing is
  // subtracted from the arrival times.
  return usec == static_cast<pa_usec_t>(-1) ? 0 : static_cast<double>(usec) * 1e-6;
}

bool Silent(const std::vector<int16_t>& samples, size_t frame) {
  // Silence means exactly zero in both channels, so even the smallest sample value counts as
  // sound.
  return samples[frame * 2] == 0 && samples[frame * 2 + 1] == 0;
}

// A recorded sound: its first and last frame and their arrival times.
struct Sound {
  bool found = false;
  size_t first = 0;
  // Number of frames in the unbroken run, compared with the clip's length to tell whether it
  // arrived whole.
  size_t frames = 0;
  double start = 0;
  double end = 0;
};

// Finds the first run of non-silent frames at or after frame `from`.
Sound FindSound(Recorder& recorder, size_t from) {
  // Held for the whole search, since the recording thread may otherwise move the sample storage by
  // growing it. New reads wait meanwhile, but already carry their stamps.
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const size_t total = recorder.samples.size() / 2;
  Sound sound;
  size_t frame = from;
  while (frame < total && Silent(recorder.samples, frame)) ++frame;
  // Nothing but silence since the mark: found stays false and the times are not valid.
  if (frame == total) return sound;
  sound.found = true;
  sound.first = frame;
  while (frame < total && !Silent(recorder.samples, frame)) ++frame;
  // The run also ends where the recording ends, so a caller must wait past the end of the sound
  // first, as Tally does.
  sound.frames = frame - sound.first;
  // Frame 12345 lies in read 12345 / 48 = 257, so it takes the stamp readTimes[257].
  sound.start = recorder.readTimes[sound.first / kReadFrames];
  // frame is now one past the sound. If the sound ends with frame 95, (96 - 1) / 48 gives read 1,
  // while 96 / 48 would name read 2, which may not exist yet.
  sound.end = recorder.readTimes[(frame - 1) / kReadFrames];
  return sound;
}

// ---- Test signal ----------------------------------------------------------

// Frame k carries k itself: left = low 16 bits, right = 0x4000 + high bits.
// No frame is silent, and every gap, repeat or skip shows in the recording.
std::vector<int16_t> CounterClip(size_t frames) {
  std::vector<int16_t> clip(frames * 2);
  for (size_t k = 0; k < frames; ++k) {
    // Frame 65541 is 65536 + 5, so it carries 5 on the left and 0x4001 on the right. The right
    // sample stays positive up to 2^30 frames, far beyond the clips made here.
    clip[k * 2] = static_cast<int16_t>(static_cast<uint16_t>(k & 0xffff));
    clip[k * 2 + 1] = static_cast<int16_t>(0x4000 + (k >> 16));
  }
  return clip;
}

int64_t CounterValue(const std::vector<int16_t>& samples, size_t frame) {
  // Undoes CounterClip. The cast removes the sign the low bits took on: frame 40000 is stored as
  // -25536 and reads as 40000 again. With a right sample of 0x4001 and a left one of 5 the result
  // is 65536 + 5 = 65541.
  const auto low = static_cast<uint16_t>(samples[frame * 2]);
  const int high = samples[frame * 2 + 1] - 0x4000;
  return (static_cast<int64_t>(high) << 16) | low;
}

std::string WriteClipFile(const Settings& settings, const char* name,
                          const std::vector<int16_t>& clip) {
  const std::string path = settings.work + "/" + name;
  std::ofstream file(path, std::ios::binary);
  // The samples are written as they lie in memory, without a header, so the reader has to be told
  // the format; Pacat does that with its --raw, --format, --rate and --channels options.
  file.write(reinterpret_cast<const char*>(clip.data()),
             static_cast<std::streamsize>(clip.size() * sizeof(int16_t)));
  return path;
}

std::vector<std::string> Pacat(const std::vector<std::string>& extra, const std::string& file) {
  std::vector<std::string> argv = {"pacat",           "--playback",   "--raw",
                                   "--format=s16le",  "--rate=48000", "--channels=2",
                                   std::string("--device=") + kSink};
  // The extra options go before the file, which stays the last argument.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(file);
  return argv;
}

// ---- 1, 2: start of sound and "completed" ---------------------------------

struct Announcements {
  // The three lists get one entry for each clip that was heard, cut ones included, so they have
  // the same length.
  std::vector<double> start;     // command to first sample at the monitor
  std::vector<double> end;       // completion to last sample at the monitor
  std::vector<double> capture;   // capture latency subtracted
  int cut = 0;                   // clips that did not arrive whole
  int missing = 0;               // clips never heard
};

// Turns one played clip into a start delay, an end delay and a count of faults. mark is the
// recording's length before the clip began, and sent and done are readings of the same clock as
// the recorder's stamps.
void Tally(Announcements& result, Recorder& recorder, size_t mark, double sent, double done,
           size_t frames) {
  // The last samples can reach the recording after the player has reported completion; the extra
  // 100 ms keeps them from being counted as cut off.
  WaitRecordedPast(recorder, done + 0.1);
  const double capture = CaptureLatency(recorder);
  const Sound sound = FindSound(recorder, mark);
  if (!sound.found) {
    ++result.missing;
    return;
  }
  if (sound.frames != frames) ++result.cut;
  result.capture.push_back(capture);
  // The arrival is moved back by the capture latency. Arrival at 10.030 s with 2 ms of latency and
  // a command sent at 10.000 s gives 28 ms.
  result.start.push_back(sound.start - capture - sent);
  // Positive when completion was reported after the last sample was heard; a negative value means
  // it was reported too early.
  result.end.push_back(done - (sound.end - capture));
}

// One player and one recorder serve all clips, so the start of the process is not part of any
// time. A step that fails ends the loop, and the clips tallied so far are still returned.
Announcements PlayerAnnouncements(const Settings& settings, const std::vector<int16_t>& clip,
                                  std::mt19937& random) {
  Announcements result;
  auto recorder = StartRecorder();
  if (!recorder) return result;
  auto player = StartPlayer(settings);
  if (!player) {
    StopRecorder(*recorder);
    return result;
  }
  std::uniform_real_distribution<double> dephase(0.05, 0.07);
  bench::SleepSeconds(0.3);
  for (int i = 1; i <= settings.announcements; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    // The clip is loaded completely before the clock starts, so the measured delay is that of PLAY
    // alone.
    if (!SendLoad(*player, id, clip) || WaitEvent(player->log, "loaded", id, 5) < 0) break;
    // A random pause puts the PLAY at a random point of the 10 ms chunk.
    bench::SleepSeconds(dephase(random));
    // Must be taken before PLAY is sent, or the first samples could fall before the mark and the
    // start would appear too late.
    const size_t mark = RecordedFrames(*recorder);
    if (!SendCommand(player->child.in, 2, id, 0)) break;
    // Read after the write has returned, so the delay counts from when the command was in the
    // pipe.
    const double sent = Now();
    const double done = WaitEvent(player->log, "completed", id, 5);
    if (done < 0) break;
    Tally(result, *recorder, mark, sent, done, clip.size() / 2);
  }
  StopPlayer(std::move(player));
  StopRecorder(*recorder);
  return result;
}

Announcements PacatAnnouncements(const Settings& settings, const std::string& file,
                                 size_t frames, std::mt19937& random) {
  Announcements result;
  auto recorder = StartRecorder();
  if (!recorder) return result;
  std::uniform_real_distribution<double> dephase(0.05, 0.07);
  bench::SleepSeconds(0.3);
  for (int i = 0; i < settings.announcements; ++i) {
    bench::SleepSeconds(dephase(random));
    const size_t mark = RecordedFrames(*recorder);
    // Read before the process is started: here the start delay includes launching pacat and
    // connecting it to the server, as it would for a user who runs it for each clip.
    const double sent = Now();
    bench::Child child = bench::Spawn(Pacat({"--latency-msec=20"}, file), false, false);
    if (child.pid < 0 || bench::Finish(child) != 0) break;
    const double done = Now();
    Tally(result, *recorder, mark, sent, done, frames);
  }
  StopRecorder(*recorder);
  return result;
}

void BenchAnnouncements(const Settings& settings, std::mt19937& random) {
  // A quarter of 48000 is 12000 frames, or 250 ms. Both sides play the same samples, the player
  // from memory and pacat from the file.
  const std::vector<int16_t> clip = CounterClip(kRate / 4);
  const std::string file = WriteClipFile(settings, "announcement.raw", clip);
  const Announcements ours = PlayerAnnouncements(settings, clip, random);
  const Announcements base = PacatAnnouncements(settings, file, clip.size() / 2, random);

  const double start = bench::Median(ours.start);
  const double startP95 = bench::Percentile95(ours.start);
  // An empty result must not pass, so at least one clip has to have been heard for the goal to be
  // met.
  const bool startMet = !ours.start.empty() && start <= 0.025 && startP95 <= 0.035;
  rows.push_back({"1. PLAY → first sample at the monitor",
                  std::to_string(ours.start.size()) + " + " + std::to_string(base.start.size()),
                  Ms(start), Ms(startP95), "fresh `pacat --latency-msec=20` per clip",
                  Ms(bench::Median(base.start)), Ms(bench::Percentile95(base.start)),
                  Ratio(start, bench::Median(base.start)),
                  std::string("median ≤ 25 ms, p95 ≤ 35 ms: ") + (startMet ? "met" : "missed")});

  const double end = bench::Median(ours.end);
  const double lowest = bench::Minimum(ours.end);
  // The lower limit applies to the earliest completion of all runs, not to the median: a single
  // one reported before the sound ended misses the goal.
  const bool endMet = !ours.end.empty() && lowest >= 0 && end <= 0.025;
  rows.push_back({"2. \"completed\" − last sample at the monitor",
                  std::to_string(ours.end.size()) + " + " + std::to_string(base.end.size()),
                  Ms(end), Ms(bench::Percentile95(ours.end)), "`pacat` exit − last sample",
                  Ms(bench::Median(base.end)), Ms(bench::Percentile95(base.end)),
                  Ratio(end, bench::Median(base.end)),
                  "never < 0 (min " + Ms(lowest) + "), median ≤ 25 ms: " +
                      (endMet ? "met" : "missed")});

  notes.push_back("Items 1–2: a 250 ms counter clip; times are read arrivals (1 ms reads) minus "
                  "the record stream's own latency, median " +
                  Ms(bench::Median(ours.capture)) + " (player runs) and " +
                  Ms(bench::Median(base.capture)) + " (pacat runs).");
  if (ours.cut + ours.missing + base.cut + base.missing > 0) {
    notes.push_back("Items 1–2: clips not heard whole: player " + std::to_string(ours.cut) +
                    " cut, " + std::to_string(ours.missing) + " missing; pacat " +
                    std::to_string(base.cut) + " cut, " + std::to_string(base.missing) +
                    " missing.");
  }
}

// ---- 3: idle cost ---------------------------------------------------------

struct CpuShare {
  // -1 stands for a value that could not be measured, which keeps it apart from a true share of
  // zero.
  double process = -1;  // fraction of one core
  double server = -1;
};

// Divides the CPU time used during the window by the window's length: 0.12 s of CPU in 20 s is
// 0.006 of a core, shown as 0.60 %. Process and server are read back to back, so both shares
// describe the same window.
CpuShare MeasureIdle(pid_t pid, pid_t server, double seconds) {
  bench::SleepSeconds(1);  // past the stream's start-up
  const double p0 = bench::CpuSeconds(pid);
  const double s0 = bench::CpuSeconds(server);
  const double t0 = Now();
  bench::SleepSeconds(seconds);
  const double p1 = bench::CpuSeconds(pid);
  const double s1 = bench::CpuSeconds(server);
  // The real length is measured because a sleep may last longer than asked; dividing by the
  // nominal seconds would then overstate the share.
  const double elapsed = Now() - t0;
  CpuShare share;
  // The two shares are judged separately, so an unreadable server does not cost the process its
  // figure.
  if (p0 >= 0 && p1 >= 0) share.process = (p1 - p0) / elapsed;
  if (s0 >= 0 && s1 >= 0) share.server = (s1 - s0) / elapsed;
  return share;
}

std::string Percent(double fraction) { return Fixed(fraction * 100, 2) + " %"; }

// Streams silence through the simple API with the player's stream attributes
// and chunk size, and nothing else: what the API itself costs.
int SimpleSilenceMain() {
  const pa_sample_spec format = ClipSampleFormat();
  const pa_buffer_attr attr = AnnouncementBufferAttr();
  int error = 0;
  std::unique_ptr<pa_simple, PulseStreamFree> stream(pa_simple_new(
      nullptr, "Talvenor bench", PA_STREAM_PLAYBACK, kSink, "Silence", &format, nullptr, &attr, &error));
  if (!stream) return 1;
  const int16_t silence[480 * 2] = {};
  // A write blocks while the stream's buffer is full, and that alone paces the loop at 480 frames,
  // or 10 ms, per turn. The loop ends on a write error or when MeasureChild ends the process.
  while (pa_simple_write(stream.get(), silence, sizeof silence, &error) >= 0) {
  }
  return 1;
}

CpuShare MeasureChild(const std::vector<std::string>& argv, const Settings& settings) {
  CpuShare share;
  bench::Child child = bench::Spawn(argv, false, false);
  if (child.pid > 0) {
    share = MeasureIdle(child.pid, settings.serverPid, settings.idleSeconds);
    // The clients measured here stream without end, so they have to be told to stop before they
    // can be waited for.
    kill(child.pid, SIGTERM);
    bench::Finish(child);
  }
  return share;
}

void BenchIdle(const Settings& settings, const std::string& self) {
  CpuShare ours;
  if (auto player = StartPlayer(settings)) {
    ours = MeasureIdle(player->child.pid, settings.serverPid, settings.idleSeconds);
    StopPlayer(std::move(player));
  }
  // The options count bytes: 3840 / 4 = 960 frames is 20 ms of buffer and 1920 bytes is 10 ms per
  // request.
  const CpuShare base =
      MeasureChild(Pacat({"--latency=3840", "--process-time=1920"}, "/dev/zero"), settings);
  // Starts this program again in its silence mode, so the loop is measured as a process of its
  // own, without the benchmark's threads.
  const CpuShare simple = MeasureChild({self, "--simple-silence"}, settings);
  const bool met = ours.process >= 0 && ours.process <= 0.01 &&
                   ours.process <= 1.2 * std::max(base.process, 0.0);
  const std::string window = Fixed(settings.idleSeconds, 0) + " s";
  rows.push_back({"3. Idle CPU, player process (" + window + ")", "1 + 1", Percent(ours.process),
                  "", "`pacat` streaming /dev/zero, same tlength/minreq",
                  Percent(base.process), "", Ratio(ours.process, base.process),
                  std::string("≤ 1 % and ≤ 1.2× baseline: ") + (met ? "met" : "missed")});
  rows.push_back({"3. Idle CPU, sound server (same windows)", "1 + 1", Percent(ours.server), "",
                  "server while `pacat` streams", Percent(base.server), "",
                  Ratio(ours.server, base.server), "reported"});
  notes.push_back("Item 3: a bare simple-API loop writing 10 ms of silence with the player's "
                  "buffer attributes costs " + Percent(simple.process) + " (server " +
                  Percent(simple.server) + "): the API's own floor for this stream.");
}

// ---- 4: LOAD throughput ---------------------------------------------------

int ReaderMain(uint64_t bytes) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    uint64_t left = bytes;
    while (left > 0) {
      // Reading no more than is left keeps the rounds apart, so that each "done" stands for
      // exactly one header and payload.
      const ssize_t n = read(0, buffer.data(), std::min<uint64_t>(left, buffer.size()));
      // The input ends when the benchmark closes its side of the pipe, which is the regular way
      // out.
      if (n <= 0) return 0;
      left -= static_cast<uint64_t>(n);
    }
    if (write(1, "done\n", 5) != 5) return 1;
  }
}

void BenchLoad(const Settings& settings, const std::string& self) {
  const uint32_t bytes = settings.loadBytes;
  std::vector<int16_t> payload = CounterClip(bytes / kFrameBytes);
  std::vector<double> ours;
  if (auto player = StartPlayer(settings)) {
    for (int r = 0; r < settings.loadRuns; ++r) {
      const uint32_t id = 100 + static_cast<uint32_t>(r);
      // The clock starts before the first byte is written, and the result is the stamp of
      // "loaded", so the time covers both the transfer and the player's own handling.
      const double t0 = Now();
      if (!SendLoad(*player, id, payload)) break;
      const double t1 = WaitEvent(player->log, "loaded", id, 60);
      if (t1 < 0) break;
      ours.push_back(t1 - t0);
    }
    StopPlayer(std::move(player));
  }
  std::vector<double> base;
  bench::Child reader =
      bench::Spawn({self, "--read-bytes", std::to_string(bytes + 16)}, true, true);
  if (reader.pid > 0) {
    for (int r = 0; r < settings.loadRuns; ++r) {
      const double t0 = Now();
      // The reader does not look at the header; it is sent so that both sides move the same number
      // of bytes.
      if (!SendCommand(reader.in, 1, 1, bytes) ||
          !bench::WriteAll(reader.in, payload.data(), bytes)) {
        break;
      }
      char done[5];
      size_t got = 0;
      while (got < sizeof done) {
        const ssize_t n = read(reader.out, done + got, sizeof done - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      // An incomplete answer means the reader has ended, so this run is not counted.
      if (got < sizeof done) break;
      base.push_back(Now() - t0);
    }
    bench::Finish(reader);
  }
  const double median = bench::Median(ours);
  const double baseMedian = bench::Median(base);
  const bool met = !ours.empty() && median <= 2 * baseMedian;
  const std::string size = std::to_string(bytes >> 20) + " MiB";
  rows.push_back({"4. LOAD " + size + " → \"loaded\"",
                  std::to_string(ours.size()) + " + " + std::to_string(base.size()), Ms(median),
                  Ms(bench::Percentile95(ours)), "same bytes through a pipe into a reader",
                  Ms(baseMedian), Ms(bench::Percentile95(base)), Ratio(median, baseMedian),
                  std::string("≤ 2× pipe: ") + (met ? "met" : "missed")});
}

// ---- 5: memory ------------------------------------------------------------

std::string MiB(uint64_t bytes) { return Fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB"; }

void BenchMemory(const Settings& settings) {
  const uint32_t bytes = settings.loadBytes;
  const std::vector<int16_t> clip = CounterClip(bytes / kFrameBytes);
  uint64_t idle = 0;
  uint64_t peak = 0;
  bool busy = false;
  if (auto player = StartPlayer(settings)) {
    // VmHWM is the kernel's high-water mark of resident memory, taken here as the figure for a
    // player without a clip.
    idle = bench::StatusBytes(player->child.pid, "VmHWM");
    if (SendLoad(*player, 1, clip) && WaitEvent(player->log, "loaded", 1, 60) >= 0 &&
        SendCommand(player->child.in, 2, 1, 0) && SendLoad(*player, 2, clip)) {
      // Clip 1 is still playing, so the second LOAD should be answered with "busy" after its bytes
      // have been sent in full.
      busy = WaitEvent(player->log, "busy", 2, 60) >= 0;
      // Because the mark does not fall back when memory is released, a peak that passed while the
      // LOAD was arriving is still in this reading.
      peak = bench::StatusBytes(player->child.pid, "VmHWM");
      // Stops the clip rather than letting it finish: 64 MiB at 192000 bytes per second would play
      // for almost six minutes.
      SendCommand(player->child.in, 3, 1, 0);
      WaitEvent(player->log, "completed", 1, 5);
    }
    StopPlayer(std::move(player));
  }
  // For 64 MiB clips the limit is 2 × 64 + 10 = 138 MiB. The widening to 64 bits keeps the
  // doubling from overflowing for very large clips.
  const uint64_t limit = 2 * uint64_t{bytes} + (10u << 20);
  // Without the "busy" answer the situation to be measured did not arise, so a low peak alone does
  // not meet the goal.
  const bool met = busy && peak <= limit;
  rows.push_back({"5. Peak RSS, " + std::to_string(bytes >> 20) + " MiB clip playing + " +
                      std::to_string(bytes >> 20) + " MiB LOAD (\"busy\")",
                  "1", MiB(peak), "", "two clips + 10 MiB (idle player: " + MiB(idle) + ")",
                  MiB(limit), "", Ratio(static_cast<double>(peak), static_cast<double>(limit)),
                  std::string("≤ two clips + 10 MiB: ") + (met ? "met" : "missed")});
}

// ---- 6: no dropouts under load --------------------------------------------

struct Continuity {
  bool heard = false;
  int gaps = 0;     // silence inside the signal
  int jumps = 0;    // a frame other than the next one: a repeat or a skip
  bool cutShort = false;
  // Adds up separate faults: two gaps, one jump and a cut end make 4. It is also 0 when nothing
  // was heard, so heard has to be checked along with it.
  int Total() const { return gaps + jumps + (cutShort ? 1 : 0); }
};

// Walks the recording from the mark and compares each frame's counter with the one expected next.
// Silence before the first sound is skipped, and the walk stops once the last frame of the clip
// has been seen.
Continuity CheckCounter(Recorder& recorder, size_t mark, int64_t frames) {
  std::lock_guard<std::mutex> lock(recorder.mutex);
  const std::vector<int16_t>& samples = recorder.samples;
  const size_t total = samples.size() / 2;
  Continuity result;
  size_t frame = mark;
  while (frame < total && Silent(samples, frame)) ++frame;
  if (frame == total) return result;
  result.heard = true;
  int64_t expected = 0;
  bool inGap = false;
  for (; frame < total && expected < frames; ++frame) {
    if (Silent(samples, frame)) {
      // A stretch of silence counts once, however long it is. If frames were lost behind it, the
      // next counter value adds a jump; if silence was merely inserted, it stays a gap alone.
      if (!inGap) ++result.gaps;
      inGap = true;
      continue;
    }
    inGap = false;
    const int64_t value = CounterValue(samples, frame);
    if (value != expected) ++result.jumps;
    // Continues from what was heard, so one skip is one fault: when 150 follows 99, that is a
    // single jump and 151 is expected next. Going on from 100 would count every later frame as
    // wrong.
    expected = value + 1;
  }
  // Trailing silence after the last frame is the drain, not a gap.
  if (inGap && expected >= frames) --result.gaps;
  result.cutShort = expected < frames;
  return result;
}

// Keeps every core busy with spinning processes at normal priority.
std::vector<pid_t> StartSpinners() {
  std::vector<pid_t> spinners;
  // sysconf gives -1 when the number is unknown; the max below then still starts one spinner.
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < std::max(cores, 1L); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // volatile keeps the compiler from removing the loop. The child touches nothing else, which
      // matters because it is forked while other threads run and could inherit a lock that is
      // never released.
      volatile uint64_t counter = 0;
      for (;;) counter = counter + 1;
    }
    // A failed fork must not enter the list: its -1 would make kill in StopSpinners signal every
    // process the user may signal.
    if (pid > 0) spinners.push_back(pid);
  }
  return spinners;
}

void StopSpinners(const std::vector<pid_t>& spinners) {
  // All are killed before any is waited for, so the load ends at once; the second loop then
  // collects the dead children.
  for (pid_t pid : spinners) kill(pid, SIGKILL);
  for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
}

std::string Describe(const Continuity& c) {
  if (!c.heard) return "not heard";
  return std::to_string(c.Total()) + " (" + std::to_string(c.gaps) + " gaps, " +
         std::to_string(c.jumps) + " jumps" + (c.cutShort ? ", cut short" : "") + ")";
}

// Plays the counter clip while every core spins and checks what the monitor
// heard; *cpu, when given, receives the player's CPU seconds while it played.
Continuity PlayUnderLoad(const Settings& settings, const std::vector<int16_t>& clip,
                         const std::vector<std::string>& wrapper, double* cpu) {
  const int64_t frames = static_cast<int64_t>(clip.size() / 2);
  // The clip's own length plus 10 s, since "completed" cannot come before the clip has played.
  const double timeout = settings.toneSeconds + 10;
  Continuity heard;
  if (auto recorder = StartRecorder()) {
    if (auto player = StartPlayer(settings, wrapper)) {
      if (SendLoad(*player, 1, clip) && WaitEvent(player->log, "loaded", 1, 30) >= 0) {
        // Started after recorder, player and clip are ready, so the load falls on playback and not
        // on the preparation.
        const std::vector<pid_t> spinners = StartSpinners();
        bench::SleepSeconds(0.5);
        const size_t mark = RecordedFrames(*recorder);
        // Read just before PLAY, so the CPU time spent loading the clip is left out of the
        // difference.
        const double cpu0 = bench::CpuSeconds(player->child.pid);
        SendCommand(player->child.in, 2, 1, 0);
        const double done = WaitEvent(player->log, "completed", 1, timeout);
        if (cpu != nullptr) *cpu = bench::CpuSeconds(player->child.pid) - cpu0;
        StopSpinners(spinners);
        // done is -1 when completion never came; the max then falls back to the present, and
        // whatever was heard until now is still checked.
        WaitRecordedPast(*recorder, std::max(done, Now()) + 0.1);
        heard = CheckCounter(*recorder, mark, frames);
      }
      StopPlayer(std::move(player));
    }
    StopRecorder(*recorder);
  }
  return heard;
}

void BenchUnderLoad(const Settings& settings) {
  const int64_t frames = static_cast<int64_t>(settings.toneSeconds * kRate);
  const std::vector<int16_t> clip = CounterClip(static_cast<size_t>(frames));
  const std::string file = WriteClipFile(settings, "counter.raw", clip);

  double oursCpu = -1;
  const Continuity ours = PlayUnderLoad(settings, clip, {}, &oursCpu);
  // The player asks for real-time scheduling; the same run without the
  // privilege for it shows what scheduling alone buys.
  const Continuity normal = PlayUnderLoad(
      settings, clip, {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"}, nullptr);

  Continuity base;
  if (auto recorder = StartRecorder()) {
    // The same order as for the player: recorder, spinners, half a second for the load to settle,
    // then the mark.
    const std::vector<pid_t> spinners = StartSpinners();
    bench::SleepSeconds(0.5);
    const size_t mark = RecordedFrames(*recorder);
    bench::Child pacat =
        bench::Spawn(Pacat({"--latency=3840", "--process-time=1920"}, file), false, false);
    if (pacat.pid > 0) bench::Finish(pacat);
    StopSpinners(spinners);
    WaitRecordedPast(*recorder, Now() + 0.1);
    base = CheckCounter(*recorder, mark, frames);
    StopRecorder(*recorder);
  }
  // Both conditions are needed, because a clip that was not heard at all has a total of 0 faults.
  const bool met = ours.heard && ours.Total() == 0;
  rows.push_back({"6. Discontinuities, " + Fixed(settings.toneSeconds, 0) +
                      " s counter signal, every core spinning",
                  "1 + 1", Describe(ours), "", "`pacat`, same tlength/minreq, same load",
                  Describe(base), "", "n/a",
                  std::string("0: ") + (met ? "met" : "missed")});
  rows.push_back({"6. Same, player denied real-time scheduling (no CAP_SYS_NICE)", "1",
                  Describe(normal), "", "the player as shipped, above", Describe(ours), "",
                  "n/a", "shows what scheduling buys"});
  // Stays at -1 when the clip was never loaded or the player did not start, and then no note is
  // written.
  if (oursCpu >= 0) {
    notes.push_back("Item 6: the player used " + Fixed(oursCpu * 1000, 0) +
                    " ms of CPU while it played under load.");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Returns before the required settings are checked, because BenchLoad starts this mode with
    // the byte count alone.
    if (arg == "--read-bytes" && i + 1 < argc) return ReaderMain(std::strtoull(argv[i + 1], nullptr, 10));
    if (arg == "--player" && i + 1 < argc) settings.player = argv[++i];
    if (arg == "--work" && i + 1 < argc) settings.work = argv[++i];
    if (arg == "--server-pid" && i + 1 < argc) settings.serverPid = std::atoi(argv[++i]);
    if (arg == "--short") settings.shortMode = true;
    if (arg == "--only" && i + 1 < argc) settings.only = argv[++i];
    if (arg == "--simple-silence") return SimpleSilenceMain();
  }
  if (settings.player.empty() || settings.work.empty() || settings.serverPid <= 0) {
    std::fprintf(stderr,
                 "usage: player_bench --player PATH --server-pid PID --work DIR [--short] "
                 "[--only DIGITS]\n");
    return 2;
  }
  // Runs after all arguments are read, so --short may stand anywhere on the command line.
  if (settings.shortMode) {
    settings.announcements = 5;
    settings.idleSeconds = 5;
    settings.loadBytes = 8u << 20;
    settings.loadRuns = 3;
    settings.toneSeconds = 3;
  }
  // With the signal ignored, writing to a child that has gone fails with an error the benchmarks
  // can handle instead of ending this program.
  signal(SIGPIPE, SIG_IGN);
  char self[4096] = {};
  // The path is used to start this program again for the two helper modes. readlink adds no
  // terminator, so the buffer is zeroed and its last byte kept free.
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

  const auto selected = [&](char number) {
    // Looks for a single digit anywhere in the text, so "16" selects items 1 and 6, not an item
    // sixteen.
    return settings.only.empty() || settings.only.find(number) != std::string::npos;
  };
  std::mt19937 random(12345);
  // One set of runs yields both items, so either digit starts it.
  if (selected('1') || selected('2')) BenchAnnouncements(settings, random);
  if (selected('3')) BenchIdle(settings, self);
  if (selected('4')) BenchLoad(settings, self);
  if (selected('5')) BenchMemory(settings);
  if (selected('6')) BenchUnderLoad(settings);

  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row.name.c_str(),
                row.runs.c_str(), row.median.c_str(), row.p95.c_str(), row.baseline.c_str(),
                row.baseMedian.c_str(), row.baseP95.c_str(), row.ratio.c_str(), row.goal.c_str());
  }
  for (const std::string& note : notes) std::printf("%s\n", note.c_str());
  // The status is 0 whatever the rows say; a missed goal shows in the table alone.
  return 0;
}
