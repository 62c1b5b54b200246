// 3: what the idle player costs, from the scheduler's own run time of each
// thread, against a pacat stream; the same player kept real-time, or denied
// it, against a bare simple-API loop with the player's stream; the players
// --before and --variant add; and what the server spends on it.
#include <pulse/simple.h>
#include <signal.h>

#include <algorithm>
#include <map>

#include "benchmarks.h"
#include "timed_player.h"
#include "monitor_recorder.h"
#include "pulse_output.h"

namespace bench {

int SimpleSilenceMain() {
  const pa_sample_spec format = ClipSampleFormat();
  const pa_buffer_attr attr = AnnouncementBufferAttr();
  int error = 0;
  std::unique_ptr<pa_simple, support::SimpleStreamFree> stream(pa_simple_new(
      nullptr, "Talvenor bench", PA_STREAM_PLAYBACK, kSink, "Silence", &format, nullptr, &attr, &error));
  if (!stream) return 1;
  const int16_t silence[480 * 2] = {};
  while (pa_simple_write(stream.get(), silence, sizeof silence, &error) >= 0) {
  }
  return 1;
}

namespace {

// Idle cost of one client, added up over its measuring windows.
struct Subject {
  std::string label;
  std::vector<std::string> wrapper;  // for the player: a command it runs under
  std::vector<std::string> argv;     // for other clients: their command line
  std::string program = {};          // another player than settings.player
  std::vector<double> shares = {};        // per window: fraction of one core
  std::vector<double> serverShares = {};  // per window: the server's fraction
  double seconds = 0;                // measured, all windows
  // Per thread, keyed by role: run time, switches and migrations.
  std::map<std::string, ThreadUsage> threads = {};
};

// The role of a thread in the report: the process's first thread, the sound
// library's thread (the simple API's, or a threaded main loop's), or another
// one.
std::string Role(pid_t pid, const ThreadUsage& thread) {
  if (thread.tid == pid) return "main";
  if (thread.name == "threaded-ml") return "library";
  return "other";
}

void AddWindow(Subject& subject, pid_t pid, const std::vector<ThreadUsage>& before,
               const std::vector<ThreadUsage>& after, double elapsed) {
  uint64_t ns = 0;
  for (const ThreadUsage& end : after) {
    const auto start = std::find_if(before.begin(), before.end(),
                                    [&](const ThreadUsage& t) { return t.tid == end.tid; });
    if (start == before.end()) continue;
    ThreadUsage& sum = subject.threads[Role(pid, end)];
    sum.runNs += end.runNs - start->runNs;
    sum.switches += end.switches - start->switches;
    sum.migrations += end.migrations - start->migrations;
    ns += end.runNs - start->runNs;
  }
  subject.shares.push_back(static_cast<double>(ns) * 1e-9 / elapsed);
  subject.seconds += elapsed;
}

// Measures one window of an idle client that is already running.
void MeasureWindow(Subject& subject, pid_t pid, const Settings& settings) {
  SleepSeconds(1);  // past the stream's start-up
  const std::vector<ThreadUsage> before = ThreadUsages(pid);
  const double server0 = ServerRunSeconds(settings);
  const double t0 = Now();
  SleepSeconds(settings.idleSeconds);
  const std::vector<ThreadUsage> after = ThreadUsages(pid);
  const double server1 = ServerRunSeconds(settings);
  const double elapsed = Now() - t0;
  if (before.empty() || after.empty()) return;
  AddWindow(subject, pid, before, after, elapsed);
  if (server0 >= 0 && server1 >= 0) subject.serverShares.push_back((server1 - server0) / elapsed);
}

void RunWindow(Subject& subject, const Settings& settings) {
  if (subject.argv.empty()) {
    if (auto player = subject.program.empty() ? StartPlayer(settings, subject.wrapper)
                                              : StartPlayerAt(subject.program, {})) {
      MeasureWindow(subject, player->child.pid, settings);
      StopPlayer(std::move(player));
    }
    return;
  }
  support::Child child;
  if (!support::Spawn(child, subject.argv, support::InheritedEnvironment(),
                      support::NoPipes())) {
    return;
  }
  MeasureWindow(subject, child.pid, settings);
  kill(child.pid, SIGTERM);
  support::Wait(child);
}

std::string PerSecond(uint64_t count, double seconds) {
  return Fixed(seconds > 0 ? static_cast<double>(count) / seconds : 0, 0);
}

// "main 0.61 % (101 switches/s, 2 migrations/s); library ..."
std::string Breakdown(const Subject& subject) {
  std::string text;
  for (const auto& [role, usage] : subject.threads) {
    if (!text.empty()) text += "; ";
    text += role + " " + Percent(static_cast<double>(usage.runNs) * 1e-9 / subject.seconds) +
            " (" + PerSecond(usage.switches, subject.seconds) + " switches/s, " +
            PerSecond(usage.migrations, subject.seconds) + " migrations/s)";
  }
  return text;
}

}  // namespace

void BenchIdle(const Settings& settings, Report& report) {
  Subject shipped{"player as shipped", {}, {}};
  // The player leaves its scheduling alone until a clip has played, so
  // under chrt it idles real-time, as it did when it always asked for it.
  Subject realtime{"player real-time while idle", {"chrt", "--rr", "1"}, {}};
  Subject denied{"player denied real-time",
                 {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"}, {}};
  Subject simple{"bare simple-API loop", {}, {settings.self, "--simple-silence"}};
  Subject pacat{"pacat", {}, Pacat({"--latency=3840", "--process-time=1920"}, "/dev/zero")};
  std::vector<Subject*> subjects{&shipped, &realtime, &denied, &simple, &pacat};
  // The other players, each against pacat.
  std::vector<Subject> others;
  if (!settings.before.empty()) others.push_back({"player before", {}, {}, settings.before});
  for (const auto& [name, program] : settings.variants) others.push_back({"player, " + name, {}, {}, program});
  for (Subject& other : others) subjects.push_back(&other);
  // Rounds in turn, so that a busy spell on the machine falls on all alike.
  const int rounds = settings.shortMode ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    for (Subject* subject : subjects) RunWindow(*subject, settings);
  }

  const auto runs = [](const Subject& ours, const Subject& base) {
    return Runs{ours.shares.size(), base.shares.size()};
  };
  const std::string window = std::to_string(rounds) + " × " + Fixed(settings.idleSeconds, 0) + " s";
  const double ours = Median(shipped.shares);
  const double base = Median(pacat.shares);
  const bool met = !shipped.shares.empty() && ours <= 0.01 && ours <= base;
  report.rows.push_back({Named(settings, "3. Idle CPU, player process (" + window + ")"),
                         runs(shipped, pacat), Percent(ours), "",
                         "`pacat` streaming /dev/zero, same tlength/minreq", Percent(base), "",
                         Ratio(ours, base), "≤ 1 % and no more than the baseline: " + Met(met)});
  for (const Subject& other : others) {
    report.rows.push_back({Named(settings, "3. Idle CPU, " + other.label), runs(other, pacat),
                           Percent(Median(other.shares)), "", "`pacat`, above", Percent(base), "",
                           Ratio(Median(other.shares), base), "reported"});
  }
  report.rows.push_back({Named(settings, "3. Idle CPU, player real-time while idle (`chrt --rr 1`)"),
                         runs(realtime, shipped), Percent(Median(realtime.shares)), "",
                         "the player as shipped, above", Percent(ours), "",
                         Ratio(Median(realtime.shares), ours), "what real-time costs idle"});
  report.rows.push_back(
      {Named(settings, "3. Idle CPU, player denied real-time scheduling"), runs(denied, simple),
       Percent(Median(denied.shares)), "", "bare simple-API loop, the player's stream",
       Percent(Median(simple.shares)), "", Ratio(Median(denied.shares), Median(simple.shares)),
       "the simple API's floor"});
  report.rows.push_back({Named(settings, "3. Idle CPU, sound server (same windows)"),
                         runs(shipped, pacat), Percent(Median(shipped.serverShares)), "",
                         "server while `pacat` streams", Percent(Median(pacat.serverShares)), "",
                         Ratio(Median(shipped.serverShares), Median(pacat.serverShares)),
                         "reported"});
  for (const Subject* subject : subjects) {
    report.notes.push_back(Named(settings, "Item 3") + ", " + subject->label + ", per thread: " +
                           Breakdown(*subject) + ".");
  }
}

}  // namespace bench
