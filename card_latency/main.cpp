// talvenor-card-latency: measures what of a sound card's latency its
// drivers do not report, through a loopback cable from its output jack to
// its input jack, and prints the figure to state for the card latency rule.
//   talvenor-card-latency [--rate HZ] [--channels N] [--bursts N] hw:CARD[,DEV]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "round_trip.h"

namespace {

int Usage() {
  std::fputs("usage: talvenor-card-latency [--rate HZ] [--channels N] [--bursts N] hw:CARD[,DEV]\n", stderr);
  return 2;
}

// A whole number from min to max, or 0.
unsigned Number(const char* text, unsigned min, unsigned max) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  return *text != '\0' && *end == '\0' && value >= min && value <= max ? static_cast<unsigned>(value) : 0;
}

double Ms(int64_t frames, unsigned rate) { return static_cast<double>(frames) * 1000.0 / rate; }

}  // namespace

int main(int argc, char** argv) {
  card_latency::Options options;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string option = argv[i];
    unsigned value = 0;
    if (option == "--rate" && (value = Number(argv[i + 1], 8000, 384000)) != 0) {
      options.rate = value;
    } else if (option == "--channels" && (value = Number(argv[i + 1], 1, 64)) != 0) {
      options.channels = value;
    } else if (option == "--bursts" && (value = Number(argv[i + 1], 1, 100)) != 0) {
      options.bursts = static_cast<int>(value);
    } else {
      return Usage();
    }
  }
  if (i + 1 != argc || std::strncmp(argv[i], "hw:", 3) != 0) return Usage();
  options.device = argv[i];

  std::string error;
  const auto bursts = card_latency::Measure(options, &error);
  if (!bursts) {
    std::fprintf(stderr, "talvenor-card-latency: %s\n", error.c_str());
    return 1;
  }
  const auto figures = card_latency::Summarize(*bursts);
  if (!figures) {
    std::fprintf(stderr,
                 "talvenor-card-latency: none of %zu bursts came back on %s: is its output cabled to its input,\n"
                 "and is the input's capture switched on and turned up (alsamixer -c CARD)?\n",
                 bursts->size(), options.device.c_str());
    return 1;
  }
  const unsigned rate = options.rate;
  std::printf("%s: %zu of %zu bursts came back\n", options.device.c_str(), figures->found, bursts->size());
  std::printf("round trip beyond the drivers' delays: %.2f ms (lowest %.2f, highest %.2f)\n",
              Ms(figures->median, rate), Ms(figures->lowest, rate), Ms(figures->highest, rate));
  std::printf("the output's share: at most all of it; half, were input and output alike: %.2f ms\n",
              Ms(figures->median, rate) / 2);
  std::printf("the output driver's delay beyond its buffer: %.2f ms\n", Ms(figures->reportedBeyondBuffer, rate));
  // All of it: "completed" never early, however the round trip divides.
  const int64_t pulse = card_latency::StatedUsec(*figures, rate, false);
  const int64_t pipewire = card_latency::StatedUsec(*figures, rate, true);
  std::printf("PulseAudio: pactl set-port-latency-offset CARD PORT %lld\n", static_cast<long long>(pulse));
  std::printf("PipeWire: latency.internal.ns = %lld\n", static_cast<long long>(pipewire) * 1000);
  if (figures->found < bursts->size()) {
    std::fprintf(stderr, "talvenor-card-latency: %zu bursts did not come back\n", bursts->size() - figures->found);
    return 1;
  }
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
