// The guest's clock beside this machine's, over the virtio serial port that
// scripts/sound-vm.sh --serial gives (vm_guest clock answers there), and
// what the guest's bursts file says (vm_guest bursts).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace guest_clock {

// One exchange over the serial port: sent and answered on this machine's
// clock, the guest's clock in between.
struct ClockSample {
  int64_t sent;
  int64_t answered;
  int64_t guest;
};

// Pings the guest's clock every 20 ms until stop, adding each exchange to
// samples under lock.
void Ping(const std::string& socket_path, const std::atomic<bool>& stop, std::mutex& lock,
          std::vector<ClockSample>& samples);

// The guest's clock against this machine's: guest minus host, a straight
// line through the closest exchanges of the first and the last 3 s (a third
// of the exchanges' span, when shorter), and how far off it can be.
struct ClockMap {
  int64_t at = 0;       // host time of the first point
  double offset = 0;    // ns, at `at`
  double drift = 0;     // ns per ns
  double uncertainty = 0;

  int64_t ToHost(int64_t guest) const {
    const double host = static_cast<double>(guest) - offset;
    return static_cast<int64_t>(host - drift * (host - static_cast<double>(at)));
  }
};

// Nothing with fewer than 20 exchanges.
std::optional<ClockMap> MapClocks(const std::vector<ClockSample>& samples);

// What the guest's bursts file says of each burst: when it was written, on
// the guest's clock, and the frames the driver said were ahead of it.
std::vector<std::pair<int64_t, long>> ReadBursts(const std::string& path);

}  // namespace guest_clock
