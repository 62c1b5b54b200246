// 1, 2: how soon a PLAY is heard, and how "completed" stands against the
// last sample heard, for the resident player and a fresh pacat per clip.
#include <random>

#include "pulse_output.h"
#include "resident.h"

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

using support::CounterClip;

namespace {

struct Announcements {
  std::vector<double> start;    // command to first sample heard
  std::vector<double> end;      // completion to last sample heard
  std::vector<double> capture;  // capture latency subtracted
  int faulty = 0;               // clips with a gap, a skip or a missing end
  int gaps = 0;
  int jumps = 0;
  int64_t lostFrames = 0;
  int missing = 0;  // clips never heard
  support::Blocks delivery;  // how the monitor delivered sound meanwhile
};

void Tally(Announcements& result, support::Recorder& recorder, size_t mark, double sent, double done,
           int64_t frames, bool converted) {
  // The last frame may be heard after "completed"; a clip that lost it is
  // given a second.
  support::WaitHeard(recorder, mark, frames, converted, done + 1);
  const double capture = support::CaptureLatency(recorder);
  const support::CounterHearing heard = support::Listen(recorder, mark, frames, converted);
  if (!heard.found) {
    ++result.missing;
    return;
  }
  if (heard.Faults() > 0) {
    ++result.faulty;
    result.gaps += heard.gaps;
    result.jumps += heard.jumps;
    result.lostFrames += heard.lostFrames;
  }
  result.capture.push_back(capture);
  result.start.push_back(heard.start - capture - sent);
  result.end.push_back(done - (heard.end - capture));
}

Announcements PlayerAnnouncements(const Settings& settings, const std::vector<int16_t>& clip,
                                  std::mt19937& random) {
  Announcements result;
  auto recorder = StartRecorder(settings);
  if (!recorder) return result;
  auto player = StartPlayer(settings);
  if (!player) {
    support::EndRecording(*recorder);
    return result;
  }
  std::uniform_real_distribution<double> dephase(0.05, 0.07);
  SleepSeconds(0.3);
  const auto frames = static_cast<int64_t>(clip.size() / 2);
  for (int i = 1; i <= settings.announcements; ++i) {
    const uint32_t id = static_cast<uint32_t>(i);
    if (!SendLoad(*player, id, clip) || WaitEvent(player->log, "loaded", id, 5) < 0) break;
    // A random pause puts the PLAY at a random point of the 10 ms chunk.
    SleepSeconds(dephase(random));
    const size_t mark = support::RecordedFrames(*recorder);
    if (!SendCommand(*player, resident::kPlay, id)) break;
    const double sent = Now();
    const double done = WaitEvent(player->log, "completed", id, 5);
    if (done < 0) break;
    Tally(result, *recorder, mark, sent, done, frames, settings.converted);
  }
  StopPlayer(std::move(player));
  support::EndRecording(*recorder);
  result.delivery = MeasureBlocks(*recorder);
  return result;
}

Announcements PacatAnnouncements(const Settings& settings, const std::string& file,
                                 int64_t frames, std::mt19937& random) {
  Announcements result;
  auto recorder = StartRecorder(settings);
  if (!recorder) return result;
  std::uniform_real_distribution<double> dephase(0.05, 0.07);
  SleepSeconds(0.3);
  for (int i = 0; i < settings.announcements; ++i) {
    SleepSeconds(dephase(random));
    const size_t mark = support::RecordedFrames(*recorder);
    const double sent = Now();
    if (!PlayWithPacat(file)) break;
    const double done = Now();
    Tally(result, *recorder, mark, sent, done, frames, settings.converted);
  }
  support::EndRecording(*recorder);
  return result;
}

// Returns the latency the server reports for the player's own stream once
// it runs, in seconds, as the player asks for it before its drain; -1 when
// the stream cannot be opened or asked.
double StreamLatency() {
  PulseOutput output;
  if (!output.Open()) return -1;
  const int16_t silence[resident::kChunkSamples] = {};
  int error = 0;
  for (int i = 0; i < 50; ++i) {
    if (!output.Write(silence, sizeof silence, &error)) return -1;
  }
  const uint64_t latency = output.Latency(&error);
  return latency > resident::kMaxLatencyUsec ? -1 : static_cast<double>(latency) * 1e-6;
}

// Describes the clips that were not heard whole. A gap followed by a skip
// of the same length is a stream that ran dry: the server played silence
// where data was late and dropped that data when it came. A gap alone is a
// stream that paused and went on.
std::string Faults(const char* who, const Announcements& result) {
  return std::string(who) + " " + std::to_string(result.faulty) + " (" +
         std::to_string(result.gaps) + " gaps, " + std::to_string(result.jumps) + " skips, " +
         Ms(static_cast<double>(result.lostFrames) / kRate) + " of audio lost), " +
         std::to_string(result.missing) + " never heard";
}

}  // namespace

void BenchAnnouncements(const Settings& settings, std::mt19937& random, Report& report) {
  const std::vector<int16_t> clip = CounterClip(kRate / 4);
  const auto frames = static_cast<int64_t>(clip.size() / 2);
  const std::string file = WriteClipFile(settings, "announcement.raw", clip);
  const Announcements ours = PlayerAnnouncements(settings, clip, random);
  const Announcements base = PacatAnnouncements(settings, file, frames, random);

  const double start = Median(ours.start);
  const double startP95 = Percentile95(ours.start);
  const bool startMet = !ours.start.empty() && start <= 0.025 && startP95 <= 0.035;
  report.rows.push_back(
      {Named(settings, "1. PLAY → first sample at the monitor"),
       Runs{ours.start.size(), base.start.size()}, Ms(start),
       Ms(startP95), "fresh `pacat --latency-msec=20` per clip", Ms(Median(base.start)),
       Ms(Percentile95(base.start)), Ratio(start, Median(base.start)),
       "median ≤ 25 ms, p95 ≤ 35 ms: " + Met(startMet)});

  const double end = Median(ours.end);
  const double lowest = Minimum(ours.end);
  const bool endMet = !ours.end.empty() && lowest >= 0 && end <= 0.025;
  report.rows.push_back(
      {Named(settings, "2. \"completed\" − last sample at the monitor"),
       Runs{ours.end.size(), base.end.size()}, Ms(end),
       Ms(Percentile95(ours.end)), "`pacat` exit − last sample", Ms(Median(base.end)),
       Ms(Percentile95(base.end)), Ratio(end, Median(base.end)),
       "never < 0 (min " + Ms(lowest) + "), median ≤ 25 ms: " + Met(endMet)});

  report.notes.push_back(
      Named(settings, "Items 1–2") + ": a 250 ms counter clip; a sample's time is the arrival of the " +
      "block of sound that held it, less the frames after it in that block and the record " +
      "stream's own latency, median " + Ms(Median(ours.capture)) +
      " (player runs) and " + Ms(Median(base.capture)) + " (pacat runs); " +
      (settings.converted
           ? "the setup resamples, so the clip is its sound from first to last, and gaps "
             "inside it are not counted."
           : "the last sample is the clip's last frame heard, wherever a gap fell."));
  const double latency = StreamLatency();
  report.notes.push_back(
      Named(settings, "Items 1–2") + ": the monitor delivered sound in blocks of " +
      Fixed(ours.delivery.frames, 0) + " frames every " + Ms(ours.delivery.period) +
      " (median; 48 frames every 1 ms is the recording's own step); the server reports " +
      (latency < 0 ? std::string("no latency") : Ms(latency)) +
      " of latency for the player's stream, a drain of " +
      (latency < 0 ? std::string("?")
                   : std::to_string(resident::DrainChunks(static_cast<uint64_t>(latency * 1e6)))) +
      " chunks of 10 ms before \"completed\".");
  if (ours.faulty + ours.missing + base.faulty + base.missing > 0) {
    report.notes.push_back(Named(settings, "Items 1–2") + ": clips not heard whole: " +
                           Faults("player", ours) + "; " + Faults("pacat", base) + ".");
  }
}

}  // namespace bench
