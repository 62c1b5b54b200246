// 6: a long counter signal played while every core spins at normal
// priority; every gap, repeat or skip shows in the recording. The players
// --variant adds play it too, with and without real-time scheduling.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

using support::CounterClip;

namespace {

// Keeps every core busy with spinning processes at normal priority.
std::vector<pid_t> StartSpinners() {
  std::vector<pid_t> spinners;
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < std::max(cores, 1L); ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      volatile uint64_t counter = 0;
      for (;;) counter = counter + 1;
    }
    if (pid > 0) spinners.push_back(pid);
  }
  return spinners;
}

void StopSpinners(const std::vector<pid_t>& spinners) {
  for (pid_t pid : spinners) kill(pid, SIGKILL);
  for (pid_t pid : spinners) waitpid(pid, nullptr, 0);
}

// Plays the counter clip while every core spins and returns what the
// monitor heard; *cpu, when given, receives the player's run time while it
// played. The faults are read back from the counter, so this runs only
// where the setup passes samples unchanged.
support::CounterHearing PlayUnderLoad(const Settings& settings, const std::vector<int16_t>& clip,
                    const std::vector<std::string>& wrapper, double* cpu) {
  const auto frames = static_cast<int64_t>(clip.size() / 2);
  const double timeout = settings.toneSeconds + 10;
  support::CounterHearing heard;
  if (auto recorder = StartRecorder(settings)) {
    if (auto player = StartPlayer(settings, wrapper)) {
      if (SendLoad(*player, 1, clip) && WaitEvent(player->log, "loaded", 1, 30) >= 0) {
        const std::vector<pid_t> spinners = StartSpinners();
        SleepSeconds(0.5);
        const size_t mark = support::RecordedFrames(*recorder);
        const double cpu0 = RunSeconds(player->child.pid);
        SendCommand(*player, resident::kPlay, 1);
        const double done = WaitEvent(player->log, "completed", 1, timeout);
        if (cpu != nullptr) *cpu = RunSeconds(player->child.pid) - cpu0;
        StopSpinners(spinners);
        support::WaitHeard(*recorder, mark, frames, false, std::max(done, Now()) + 1);
        heard = support::Listen(*recorder, mark, frames, false);
      }
      StopPlayer(std::move(player));
    }
    support::EndRecording(*recorder);
  }
  return heard;
}

}  // namespace

void BenchUnderLoad(const Settings& settings, Report& report) {
  const auto frames = static_cast<int64_t>(settings.toneSeconds * kRate);
  const std::vector<int16_t> clip = CounterClip(static_cast<size_t>(frames));
  const std::string file = WriteClipFile(settings, "counter.raw", clip);

  double oursCpu = -1;
  const support::CounterHearing ours = PlayUnderLoad(settings, clip, {}, &oursCpu);
  // The player asks for real-time scheduling; the same run without the
  // privilege for it shows what scheduling alone buys.
  const support::CounterHearing normal = PlayUnderLoad(
      settings, clip, {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"}, nullptr);

  support::CounterHearing base;
  if (auto recorder = StartRecorder(settings)) {
    const std::vector<pid_t> spinners = StartSpinners();
    SleepSeconds(0.5);
    const size_t mark = support::RecordedFrames(*recorder);
    support::RunToEnd(Pacat({"--latency=3840", "--process-time=1920"}, file), support::InheritedEnvironment(),
                      std::chrono::seconds(static_cast<int>(settings.toneSeconds) + 30),
                      support::NoPipes());
    StopSpinners(spinners);
    support::WaitHeard(*recorder, mark, frames, false, Now() + 1);
    base = support::Listen(*recorder, mark, frames, false);
    support::EndRecording(*recorder);
  }
  // Each variant as the player above, beside it.
  struct Variant {
    std::string name;
    support::CounterHearing realtime;
    support::CounterHearing normal;
  };
  std::vector<Variant> variants;
  for (const auto& [name, program] : settings.variants) {
    Settings other = settings;
    other.player = program;
    variants.push_back({name, PlayUnderLoad(other, clip, {}, nullptr),
                        PlayUnderLoad(other, clip, {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"},
                                      nullptr)});
  }

  const bool met = ours.found && ours.Faults() == 0;
  const std::string seconds = Fixed(settings.toneSeconds, 0) + " s";
  report.rows.push_back({Named(settings, "6. Discontinuities, " + seconds +
                                             " counter signal, every core spinning"),
                         Runs{ours.found ? 1u : 0u, base.found ? 1u : 0u}, support::Describe(ours), "", "`pacat`, same tlength/minreq, same load",
                         support::Describe(base), "", "n/a", "0: " + Met(met)});
  report.rows.push_back(
      {Named(settings, "6. Same, player denied real-time scheduling (no CAP_SYS_NICE)"),
       Runs{normal.found ? 1u : 0u, 0, false},
       support::Describe(normal), "", "the player as shipped, above", support::Describe(ours), "", "n/a",
       "shows what scheduling buys"});
  for (const Variant& variant : variants) {
    report.rows.push_back({Named(settings, "6. Same, player " + variant.name),
                           Runs{variant.realtime.found ? 1u : 0u, 0, false}, support::Describe(variant.realtime), "",
                           "the player as shipped, above",
                           support::Describe(ours), "", "n/a", "reported"});
    report.rows.push_back({Named(settings, "6. Same, player " + variant.name + " denied real-time scheduling"),
                           Runs{variant.normal.found ? 1u : 0u, 0, false}, support::Describe(variant.normal), "",
                           "the player as shipped, denied it, above", support::Describe(normal), "", "n/a",
                           "reported"});
  }
  if (oursCpu >= 0) {
    report.notes.push_back(Named(settings, "Item 6") + ": the player ran " +
                           Fixed(oursCpu * 1000, 0) + " ms on a CPU while it played under load.");
  }
}

}  // namespace bench
