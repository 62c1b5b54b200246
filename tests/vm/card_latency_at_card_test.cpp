// talvenor-card-latency at a real driver through a loopback cable: the
// guest's HDA card (scripts/sound-vm.sh --audio loop:SINK) plays on a null
// sink of a private PulseAudio here and records from that sink's monitor.
// Cabled, every burst must come back and two runs agree; with the input's
// capture off, none comes back and the command says so. Beside it the
// output alone: bursts written to hw: beside the driver's delay, timed as
// they reach the sink's monitor here, the guest's clock set beside this
// machine's over a serial port. The figure the command gives to state must
// cover it; how far half the round trip would is printed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest_clock.h"
#include "monitor_recorder.h"
#include "private_server.h"
#include "process.h"

namespace {

using namespace support;
using namespace guest_clock;

constexpr int64_t kRate = 48000;
constexpr int64_t kSecond = 1000000000;

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The number written between `before` and `after` where `before` first
// stands in text.
std::optional<double> Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return std::nullopt;
  const char* start = text.c_str() + at + before.size();
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start || text.compare(static_cast<size_t>(end - text.c_str()), after.size(), after) != 0) {
    return std::nullopt;
  }
  return value;
}

// When each of the first `count` bursts (silence, then sound) reached the
// monitor, on this machine's clock: from the read that brought its first
// frame, less what followed it in that read and what the source held then.
std::vector<int64_t> Onsets(const Recording& recording, size_t count) {
  std::vector<int64_t> onsets;
  const size_t frames = recording.samples.size() / 2;
  bool silent = true;
  for (size_t f = 0; f < frames && onsets.size() < count; ++f) {
    const bool sound = recording.samples[2 * f] != 0;
    if (silent && sound) {
      const auto read = std::find_if(recording.reads.begin(), recording.reads.end(),
                                     [&](const Read& r) { return r.endFrame > f; });
      if (read == recording.reads.end()) break;
      const auto held = static_cast<int64_t>(read->latencyUsec) * 1000;
      onsets.push_back(Ns(read->at) - static_cast<int64_t>(read->endFrame - f) * kSecond / kRate - held);
    }
    silent = !sound;
  }
  return onsets;
}

TEST(CardLatency, RoundTripThroughALoopbackCableAtTheHdaCard) {
  namespace fs = std::filesystem;
  const fs::path work = fs::path(WORK_DIR);
  const fs::path share = work / "share";
  fs::remove_all(work);
  fs::create_directories(share);
  for (const char* file : {CARD_LATENCY, VM_GUEST, JOB_SCRIPT, ROOT_STEPS}) {
    fs::copy_file(file, share / fs::path(file).filename());
  }
  std::ofstream(share / "job") << "exec bash card_latency_at_card.sh\n";

  PrivateServer server(SOUND_SERVER, work.string());
  ASSERT_TRUE(server.Start({"--server", "pulseaudio", "--outputs", "speakers"}));
  Recorder recorder;
  ASSERT_TRUE(StartRecording(recorder, "speakers.monitor", server.Address(), 48));
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<ClockSample> samples;
  const std::string port = (work / "port").string();
  std::thread pinger([&] { Ping(port, stop, lock, samples); });
  Child vm;
  const bool started = Spawn(vm,
                             {SOUND_VM, "run", "--cards", "hda", "--cpus", "1", "--audio", "loop:speakers",
                              "--serial", port, "--limit", "300", share.string()},
                             server.Environment(), NoPipes());
  const Finished ended = Wait(vm, std::chrono::seconds(320));
  stop = true;
  pinger.join();
  const Recording heard = StopRecording(recorder);
  ASSERT_TRUE(started);
  ASSERT_EQ(ended.status, 0) << "the guest's job failed: " << ReadWholeFile((share / "job.out").string())
                             << ReadWholeFile((share / "job.err").string());

  std::vector<double> trips;
  for (const char* run : {"cabled.1", "cabled.2"}) {
    const std::string out = ReadWholeFile((share / run).string());
    std::printf("%s", out.c_str());
    EXPECT_NE(out.find("hw:Intel,0: 10 of 10 bursts came back\n"), std::string::npos) << run;
    const auto stated = Between(out, "\nPulseAudio: pactl set-port-latency-offset CARD PORT ", "\n");
    ASSERT_TRUE(stated) << run;
    EXPECT_TRUE(Between(out, "\nPipeWire: latency.internal.ns = ", "\n")) << run;
    const auto trip = Between(out, "\nround trip beyond the drivers' delays: ", " ms (lowest ");
    const auto lowest = Between(out, " ms (lowest ", ", highest ");
    const auto highest = Between(out, ", highest ", ")\n");
    ASSERT_TRUE(trip && lowest && highest) << run;
    EXPECT_LE(*highest - *lowest, 5.0) << run << ": the bursts' round trips disagree";
    trips.push_back(*trip);
    EXPECT_NEAR(*stated / 1000, *trip, 0.05) << run << ": the figure to state is not the round trip";
  }
  EXPECT_NEAR(trips[0], trips[1], 2.0) << "the two runs disagree";
  const std::string uncabled = ReadWholeFile((share / "uncabled").string());
  std::printf("with the capture off: %s", uncabled.c_str());
  EXPECT_EQ(ReadWholeFile((share / "uncabled.status").string()), "1\n");
  EXPECT_NE(uncabled.find("talvenor-card-latency: none of 10 bursts came back on hw:Intel,0"), std::string::npos);

  // The output alone, to where the cable starts.
  const std::optional<ClockMap> map = MapClocks(samples);
  ASSERT_TRUE(map) << "too few clock exchanges: " << samples.size();
  const auto said = ReadBursts((share / "bursts").string());
  const std::vector<int64_t> onsets = Onsets(heard, said.size());
  ASSERT_EQ(onsets.size(), said.size()) << "not every burst reached the sink";
  std::vector<double> alone;
  std::printf("the bursts reached the sink here after the driver's delay said, ms:");
  for (size_t i = 0; i < said.size(); ++i) {
    const int64_t due = map->ToHost(said[i].first + said[i].second * kSecond / kRate);
    alone.push_back(static_cast<double>(onsets[i] - due) / 1e6);
    std::printf(" %.2f", alone.back());
  }
  std::sort(alone.begin(), alone.end());
  const double median = alone[alone.size() / 2];
  const double trip = std::min(trips[0], trips[1]);
  std::printf("\nclocks: %zu exchanges, uncertainty %.3f ms; the output alone %.2f to %.2f ms (median %.2f), of a "
              "round trip of %.2f and %.2f ms: half of it would leave out up to %.2f ms\n",
              samples.size(), map->uncertainty / 1e6, alone.front(), alone.back(), median, trips[0], trips[1],
              alone.back() - trip / 2);
  EXPECT_GT(alone.front(), 0.0) << "a burst reached the sink before it was due";
  EXPECT_LE(alone.back(), trip) << "the figure to state leaves part of the output out";
}

}  // namespace
