// The player at a real kernel driver: a guest (scripts/sound-vm.sh) with the
// emulated HDA card, its sound server scheduling by timer, the card's output
// the host's speakers. QEMU writes what the card plays into a FIFO here,
// and the guest's clock is set beside this machine's over a serial port, so
// that "completed" can be set beside the moment the clip's last sample left
// QEMU. The emulated card holds sound its driver never reports; the test
// measures how much in each run (bursts written to hw: beside the driver's
// snd_pcm_delay) and states that as the port's latency offset, as the
// README's card latency rule asks. With it no clip may complete early; the
// series without it is printed. Before each series talvenor-check must find
// nothing in the way, and name the rule only where nothing is stated.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "card_recording.h"
#include "clips.h"
#include "guest_clock.h"
#include "process.h"

namespace {

using namespace support;
using namespace guest_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int64_t kRate = 48000;
constexpr size_t kWavHeader = 44;
constexpr int64_t kSecond = 1000000000;

int64_t Ns(Clock::time_point t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }
double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// What arrived from QEMU's FIFO: every byte, and after each read how many
// had arrived and when.
struct Arrivals {
  std::string bytes;
  std::vector<std::pair<size_t, int64_t>> reads;
};

// Reads the FIFO until stop is set and nothing more comes.
void Receive(int fd, const std::atomic<bool>& stop, std::mutex& lock, Arrivals& arrivals) {
  char buffer[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (stop) return;
      continue;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    const int64_t at = Ns(Clock::now());
    if (n <= 0) return;
    std::lock_guard<std::mutex> hold(lock);
    arrivals.bytes.append(buffer, static_cast<size_t>(n));
    arrivals.reads.emplace_back(arrivals.bytes.size(), at);
  }
}

// When each frame left QEMU. Its audio timer writes every frame at or after
// start + frame / 48 kHz, start being when its output last started, and
// stdio passes them on in 4096-byte blocks, each as QEMU writes its last
// byte: so a block's arrival minus its last frame's due time is that
// frame's lag, the least lag nearby is start, and the greatest lag nearby
// bounds when any frame between left. Lines as a virtual card's times,
// frame and when it left at the latest.
struct Departures {
  std::vector<std::pair<size_t, int64_t>> lines;
  std::vector<std::pair<size_t, int64_t>> restarts;  // where QEMU's output had stopped
  int64_t resolution = 0;                            // the greatest lag counted
};

Departures Depart(const Arrivals& arrivals) {
  constexpr int64_t kAround = 100 * 1000000;
  std::vector<std::pair<size_t, int64_t>> lag;  // frame, arrival minus due time
  for (const auto& [bytes, at] : arrivals.reads) {
    if (bytes < kWavHeader + 4) continue;
    const size_t frame = (bytes - kWavHeader) / 4;
    lag.emplace_back(frame, at - static_cast<int64_t>(frame) * kSecond / kRate);
  }
  Departures out;
  std::vector<int64_t> start(lag.size());
  for (size_t k = 0; k < lag.size(); ++k) {
    // Forward only: a restart makes every later lag larger.
    int64_t least = lag[k].second;
    for (size_t j = k; j < lag.size() && lag[j].second < lag[k].second + 10 * kAround; ++j) {
      if (static_cast<int64_t>(lag[j].first - lag[k].first) * kSecond / kRate > kAround) break;
      least = std::min(least, lag[j].second);
    }
    start[k] = least;
    if (k > 0 && start[k] > start[k - 1] + 2 * 1000000) out.restarts.emplace_back(lag[k - 1].first, lag[k].second);
  }
  for (size_t k = 0; k < lag.size(); ++k) {
    int64_t most = 0;
    for (size_t j = 0; j < lag.size(); ++j) {
      const int64_t apart = static_cast<int64_t>(lag[j].first) - static_cast<int64_t>(lag[k].first);
      if (std::abs(apart) * kSecond / kRate > kAround / 2 || start[j] != start[k]) continue;
      most = std::max(most, lag[j].second - start[j]);
    }
    out.resolution = std::max(out.resolution, most);
    out.lines.emplace_back(lag[k].first, start[k] + static_cast<int64_t>(lag[k].first) * kSecond / kRate + most);
  }
  return out;
}

// When frame left, at the latest, from the line at or before it.
int64_t LeftAt(const Departures& departures, size_t frame) {
  auto line = std::upper_bound(departures.lines.begin(), departures.lines.end(), frame,
                               [](size_t f, const auto& l) { return f < l.first; });
  if (line != departures.lines.begin()) --line;
  return line->second + (static_cast<int64_t>(frame) - static_cast<int64_t>(line->first)) * kSecond / kRate;
}

// The card's frames from `from` to `to` in the files a virtual card writes
// (card_recording.h), so that the series judge reads them as it reads one.
void WriteCard(const std::string& base, const Arrivals& arrivals, const Departures& departures, size_t from,
               size_t to) {
  std::ofstream raw(base + ".raw", std::ios::binary);
  raw.write(arrivals.bytes.data() + kWavHeader + from * 4, static_cast<std::streamsize>((to - from) * 4));
  std::ofstream times(base + ".times");
  times << 0 << " " << LeftAt(departures, from) << "\n";
  for (const auto& [frame, at] : departures.lines) {
    if (frame > from && frame < to) times << frame - from << " " << at << "\n";
  }
  std::ofstream dry(base + ".dry");
  for (const auto& [frame, at] : departures.restarts) {
    if (frame >= from && frame < to) dry << frame - from << " " << at << "\n";
  }
}

size_t FrameAt(const Departures& departures, int64_t at) {
  for (const auto& [frame, left] : departures.lines) {
    if (left >= at) return frame;
  }
  return departures.lines.empty() ? 0 : departures.lines.back().first;
}

// The guest's series file as this machine's times; "completed" as early as
// the clocks' uncertainty allows.
Series ReadSeries(const std::string& path, const ClockMap& map) {
  Series series;
  std::ifstream in(path);
  int64_t played = 0;
  int64_t completed = 0;
  const auto host = [](int64_t ns) { return Clock::time_point(nanoseconds(ns)); };
  while (in >> played >> completed) {
    series.played.push_back(host(map.ToHost(played)));
    series.completed.push_back(host(map.ToHost(completed) - static_cast<int64_t>(std::ceil(map.uncertainty))));
  }
  return series;
}

// The first frame of each burst: silence, then sound.
std::vector<size_t> BurstStarts(const Arrivals& arrivals) {
  std::vector<size_t> starts;
  const size_t frames = (arrivals.bytes.size() - std::min(arrivals.bytes.size(), kWavHeader)) / 4;
  bool silent = true;
  for (size_t f = 0; f < frames; ++f) {
    int16_t left = 0;
    std::memcpy(&left, arrivals.bytes.data() + kWavHeader + f * 4, 2);
    if (silent && left != 0) starts.push_back(f);
    silent = left == 0;
  }
  return starts;
}

// The card's delay that its driver does not report, in ns: the most by
// which a burst left QEMU after the driver's delay said it would, the
// clocks' uncertainty and the departures' resolution counted in.
std::optional<int64_t> Unreported(const Arrivals& arrivals, const std::vector<std::pair<int64_t, long>>& said,
                                  const std::vector<ClockSample>& samples) {
  const std::optional<ClockMap> map = MapClocks(samples);
  const std::vector<size_t> starts = BurstStarts(arrivals);
  if (!map || said.empty() || starts.size() < said.size()) {
    ADD_FAILURE() << "the bursts cannot be timed: " << said.size() << " written, " << starts.size()
                  << " found, " << samples.size() << " clock exchanges";
    return std::nullopt;
  }
  const Departures departures = Depart(arrivals);
  int64_t most = 0;
  std::printf("the bursts left QEMU after the driver's delay said, ms:");
  for (size_t i = 0; i < said.size(); ++i) {
    const int64_t due = map->ToHost(said[i].first + said[i].second * kSecond / kRate);
    const int64_t late = LeftAt(departures, starts[i]) - due + static_cast<int64_t>(map->uncertainty);
    std::printf(" %.2f", Ms(late));
    most = std::max(most, late);
  }
  std::printf("\n");
  return most;
}

class RealCard : public testing::TestWithParam<const char*> {};

TEST_P(RealCard, CompletedAfterTheClipLeftTheHdaCardOnceItsDelayIsStated) {
  namespace fs = std::filesystem;
  const fs::path work = fs::path(WORK_DIR) / GetParam();
  const fs::path share = work / "share";
  fs::remove_all(work);
  fs::create_directories(share);
  for (const char* file : {TTSPLAYER, VM_GUEST, GUEST_SERIES, JOB_SCRIPT, ROOT_STEPS, SINGLE_OUTPUT_PA,
                           SINGLE_OUTPUT_PIPEWIRE, CARD_LATENCY_RULE_04, CARD_LATENCY_RULE_05, TALVENOR_CHECK,
                           STATION_LIBRARY}) {
    fs::copy_file(file, share / fs::path(file).filename());
  }
  std::ofstream(share / "job") << "exec bash player_at_card.sh " << GetParam() << "\n";
  const std::string fifo = (work / "speakers.wav").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write: no end of file before QEMU opens it, nor after.
  const int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  Arrivals arrivals;
  std::mutex lock;
  std::thread receiver([&] { Receive(fd, stop, lock, arrivals); });
  std::vector<ClockSample> samples;
  const std::string port = (work / "port").string();
  std::thread pinger([&] { Ping(port, stop, lock, samples); });

  Child vm;
  const bool started = Spawn(vm,
                             {SOUND_VM, "run", "--cards", "hda", "--cpus", "1", "--audio", "wav:" + fifo, "--serial", port,
                              "--limit", "400", share.string()},
                             InheritedEnvironment(), NoPipes());
  // The guest waits for the figure to state once its bursts have played.
  const auto deadline = Clock::now() + std::chrono::seconds(300);
  while (started && Clock::now() < deadline && !fs::exists(share / "bursts.done")) {
    std::this_thread::sleep_for(milliseconds(100));
    if (waitpid(vm.pid, nullptr, WNOHANG) != 0) break;
  }
  std::optional<int64_t> unreported;
  if (fs::exists(share / "bursts.done")) {
    // Let QEMU's last blocks of the bursts through.
    std::this_thread::sleep_for(milliseconds(300));
    Arrivals sofar;
    std::vector<ClockSample> exchanged;
    {
      std::lock_guard<std::mutex> hold(lock);
      sofar = arrivals;
      exchanged = samples;
    }
    unreported = Unreported(sofar, ReadBursts((share / "bursts").string()), exchanged);
  }
  // The guest states it in microseconds; none when it could not be measured.
  std::ofstream(share / "offset") << (unreported ? (*unreported + 999) / 1000 : -1) << "\n";
  const Finished ended = Wait(vm, std::chrono::seconds(420));
  stop = true;
  pinger.join();
  receiver.join();
  close(fd);
  ASSERT_TRUE(started);
  ASSERT_EQ(ended.status, 0) << "the guest's job failed: " << ReadWholeFile((share / "job.out").string())
                             << ReadWholeFile((share / "job.err").string());
  ASSERT_TRUE(unreported);
  const std::optional<ClockMap> map = MapClocks(samples);
  ASSERT_TRUE(map) << "too few clock exchanges: " << samples.size();
  const Departures departures = Depart(arrivals);
  std::printf("clocks: %zu exchanges, the guest's %.1f ppm off this machine's, uncertainty %.3f ms; "
              "departures from QEMU resolved to %.3f ms; the card's unreported delay %.2f ms, stated\n",
              samples.size(), map->drift * 1e6, map->uncertainty / 1e6, Ms(departures.resolution),
              Ms(*unreported));
  // talvenor-check at the real card: nothing stands in the way either way,
  // and only without the delay stated does it name the card latency rule.
  for (const auto& [name, warned] : {std::pair{"stated", false}, std::pair{"unstated", true}}) {
    const std::string check = ReadWholeFile((share / (std::string("check.") + name)).string());
    std::printf("talvenor-check, the delay %s:\n%s", name, check.c_str());
    EXPECT_EQ(ReadWholeFile((share / (std::string("check.") + name + ".status")).string()), "0\n") << name;
    EXPECT_EQ(check.find("\nFAIL "), std::string::npos) << name;
    EXPECT_EQ(check.find("\nwarn  latency-offset: ") != std::string::npos, warned) << name;
  }
  const Series stated = ReadSeries((share / "stated.series").string(), *map);
  const Series unstated = ReadSeries((share / "unstated.series").string(), *map);
  ASSERT_GE(stated.played.size(), 20u);
  ASSERT_GE(unstated.played.size(), 20u);
  // Each series' frames from its first PLAY until half the unreported delay
  // after its player had ended: what the server wrote as the stream went
  // leaves QEMU the whole delay later at the soonest, and is not the clips'
  // (PulseAudio 16.1 let 2 ms of the last clip out again then, 45 ms after
  // the player ended); a clip whose end came later than that is cut short.
  const auto frames = [&](const Series& series, const char* name) {
    std::ifstream in(share / (std::string(name) + ".series.ended"));
    int64_t ended = 0;
    in >> ended;
    return std::make_pair(FrameAt(departures, Ns(series.played.front())),
                          FrameAt(departures, map->ToHost(ended) + *unreported / 2));
  };
  const auto [stated_from, stated_to] = frames(stated, "stated");
  const auto [unstated_from, unstated_to] = frames(unstated, "unstated");
  WriteCard((work / "stated").string(), arrivals, departures, stated_from, stated_to);
  WriteCard((work / "unstated").string(), arrivals, departures, unstated_from, unstated_to);
  const auto clip = ToneClip(kSeriesClipFrames);
  if (std::string(GetParam()) == "pipewire") {
    std::printf("pipewire-pulse's latency answers to the player (count, microseconds), with the delay stated:\n%s"
                "and without:\n%s",
                ReadWholeFile((share / "answers.stated").string()).c_str(),
                ReadWholeFile((share / "answers.unstated").string()).c_str());
  }
  std::printf("with the delay stated:\n");
  ExpectSeriesHeardAtTheCards({(work / "stated").string()}, stated, clip, true, Clock::now());
  // Without it: how early, the measure of what the rule is for.
  const auto heard = HearSeries({(work / "unstated").string()}, unstated.played, clip, true, Clock::now());
  ASSERT_TRUE(heard);
  std::vector<double> margins;
  for (size_t i = 0; i < heard->size(); ++i) {
    if ((*heard)[i].heard == Heard::kExactly) margins.push_back(Milliseconds(unstated.completed[i] - (*heard)[i].lastOut));
  }
  std::sort(margins.begin(), margins.end());
  ASSERT_FALSE(margins.empty());
  const auto early = std::count_if(margins.begin(), margins.end(), [](double m) { return m < -2; });
  std::printf("without it: %ld of %zu clips more than 2 ms early; \"completed\" after the last sample left QEMU: "
              "lowest %+.1f ms, median %+.1f, highest %+.1f\n",
              static_cast<long>(early), margins.size(), margins.front(), margins[margins.size() / 2],
              margins.back());
}

INSTANTIATE_TEST_SUITE_P(Servers, RealCard, testing::Values("pulseaudio", "pipewire"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
