#include "harness.h"

#include <algorithm>
#include <chrono>
#include <fstream>

#include "bench_util.h"
#include "card_recording.h"

namespace bench {

std::string Named(const Settings& settings, const std::string& name) {
  return settings.setup.empty() ? name : name + " [" + settings.setup + "]";
}

std::string Ms(double seconds) { return Fixed(seconds * 1000, 1) + " ms"; }

std::string Percent(double fraction) { return Fixed(fraction * 100, 2) + " %"; }

std::string MiB(uint64_t bytes) {
  return Fixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB";
}

std::string Met(bool met) { return met ? "met" : "missed"; }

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
  constexpr size_t kMillisecond = kRate / 1000;
  auto recorder = std::make_unique<support::Recorder>();
  if (!support::StartRecording(*recorder, settings.monitor, settings.monitorServer, kMillisecond)) return nullptr;
  return recorder;
}

double ServerRunSeconds(const Settings& settings) {
  double total = 0;
  for (pid_t pid : settings.serverPids) {
    const double seconds = RunSeconds(pid);
    if (seconds < 0) return -1;
    total += seconds;
  }
  return total;
}

uint64_t ServerResidentBytes(const Settings& settings) {
  uint64_t total = 0;
  for (pid_t pid : settings.serverPids) total += support::StatusBytes(pid, "VmRSS");
  return total;
}

namespace {

// Whether samples, from the first to the last frame of span, are the clip
// whole. A stream that ran dry leaves a gap, which moves the clip's end
// later than the player could know.
bool Whole(const std::vector<int16_t>& samples, std::pair<size_t, size_t> span,
           const std::vector<int16_t>& clip, bool converted) {
  const size_t frames = clip.size() / 2;
  const size_t length = span.second - span.first + 1;
  if (!converted) {
    return length == frames &&
           std::equal(clip.begin(), clip.end(), samples.begin() + static_cast<ptrdiff_t>(span.first * 2));
  }
  if (length < frames * 97 / 100 || length > frames * 103 / 100) return false;
  for (size_t frame = span.first; frame <= span.second; ++frame) {
    if (support::FrameLevel(samples, frame) <= support::kConvertedSoundLevel) return false;
  }
  return true;
}

support::Clock::time_point AtSeconds(double seconds) {
  return support::Clock::time_point(
      std::chrono::duration_cast<support::Clock::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

CardClip ClipAtCard(const std::string& base, double sent, double done, const std::vector<int16_t>& clip,
                    bool converted) {
  CardClip result;
  // Long enough after the end for a clip that ends late, or a card of
  // 100 ms behind a converting setup, to have let it out.
  const auto card = support::ReadCardAfter(base, AtSeconds(done + 0.3));
  if (!card) return result;
  const size_t from = support::FirstFrameAfter(*card, AtSeconds(sent));
  const std::vector<int16_t> samples = support::FramesFrom(*card, from);
  const auto span = support::SoundSpan(samples, converted ? support::kConvertedSoundLevel : 0);
  if (!span) return result;
  if (!Whole(samples, *span, clip, converted)) {
    result.seen = CardClip::Seen::kBroken;
    return result;
  }
  const auto first = support::LeftCardAt(*card, from + span->first);
  const auto last = support::LeftCardAt(*card, from + span->second);
  if (!first || !last) return result;
  result = {CardClip::Seen::kWhole, support::SteadySeconds(*first), support::SteadySeconds(*last)};
  return result;
}

}  // namespace bench
