/*
 * Collects timed exchanges with the guest over a Unix socket and fits a straight line through them
 * that turns guest times into host times. Ping runs on its own thread and appends to a vector
 * shared with the caller under the caller's mutex. MapClocks then works on the gathered samples,
 * which must be in time order because it takes the span from the first and last. ReadBursts parses
 * the guest's times that the resulting map converts.
 */
#include "guest_clock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

namespace guest_clock {

namespace {

constexpr int64_t kSecond = 1000000000;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Ping(const std::string& socket_path, const std::atomic<bool>& stop, std::mutex& lock,
          std::vector<ClockSample>& samples) {
  int fd = -1;
  // The tests start this thread before the guest, so the socket may not exist yet; each failed try
  // closes its descriptor and retries after 50 ms.
  while (!stop && fd < 0) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  unsigned char seq = 0;
  while (!stop) {
    ++seq;
    const int64_t sent = Now();
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
    // process; pinging then stops for good.
    if (send(fd, &seq, 1, MSG_NOSIGNAL) != 1) break;
    const int64_t deadline = sent + 100 * 1000000;
    unsigned char reply[9];
    size_t have = 0;
    while (have < sizeof reply) {
      pollfd p{fd, POLLIN, 0};
      const int64_t left = deadline - Now();
      // Rounding up keeps a remainder under 1 ms from becoming a zero timeout and a busy loop.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left / 1000000) + 1) <= 0) break;
      const ssize_t n = read(fd, reply + have, sizeof reply - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    const int64_t answered = Now();
    if (have == sizeof reply && reply[0] == seq) {
      uint64_t guest = 0;
      // The guest's time follows the echoed sequence byte, lowest byte first: 0x10 0x27 and six
      // zeros give 10000.
      for (int i = 0; i < 8; ++i) guest |= static_cast<uint64_t>(reply[1 + i]) << (8 * i);
      std::lock_guard<std::mutex> hold(lock);
      samples.push_back({sent, answered, static_cast<int64_t>(guest)});
    } else if (have != 0) {
      // A late answer of an earlier ping: drop what is left of it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      char flush[64];
      while (recv(fd, flush, sizeof flush, MSG_DONTWAIT) > 0) {}
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd >= 0) close(fd);
}

std::optional<ClockMap> MapClocks(const std::vector<ClockSample>& samples) {
  if (samples.size() < 20) return std::nullopt;
  const auto best = [&](int64_t from, int64_t to) {
    const ClockSample* chosen = nullptr;
    for (const ClockSample& s : samples) {
      const int64_t mid = (s.sent + s.answered) / 2;
      if (mid < from || mid > to) continue;
      // The guest's reading lies somewhere between sent and answered, so the shortest round trip
      // bounds the midpoint's error most tightly.
      if (!chosen || s.answered - s.sent < chosen->answered - chosen->sent) chosen = &s;
    }
    return chosen;
  };
  const int64_t first = samples.front().sent;
  const int64_t last = samples.back().answered;
  const int64_t window = std::min<int64_t>(3 * kSecond, (last - first) / 3);
  const ClockSample* start = best(first, first + window);
  const ClockSample* end = best(last - window, last);
  if (!start || !end || start == end) return std::nullopt;
  const auto mid = [](const ClockSample& s) { return static_cast<double>(s.sent + s.answered) / 2; };
  const auto off = [&](const ClockSample& s) { return static_cast<double>(s.guest) - mid(s); };
  ClockMap map;
  map.at = static_cast<int64_t>(mid(*start));
  map.offset = off(*start);
  // An offset that grows by 600000 ns over 60 s gives 0.00001, or 10 ppm.
  map.drift = (off(*end) - off(*start)) / (mid(*end) - mid(*start));
  map.uncertainty = static_cast<double>(std::max(start->answered - start->sent, end->answered - end->sent)) / 2;
  // An exchange the line misses by more than its own round trip allows
  // widens the uncertainty by that much.
  double beyond = 0;
  for (const ClockSample& s : samples) {
    const double line = map.offset + map.drift * (mid(s) - static_cast<double>(map.at));
    // Missing the line by 500 µs with a 400 µs round trip adds 300 µs; starting from 0, this never
    // narrows the uncertainty.
    beyond = std::max(beyond, std::abs(off(s) - line) - static_cast<double>(s.answered - s.sent) / 2);
  }
  map.uncertainty += beyond;
  return map;
}

std::vector<std::pair<int64_t, long>> ReadBursts(const std::string& path) {
  // Reading stops at the first pair that does not parse, and a file that cannot be opened gives an
  // empty list.
  std::vector<std::pair<int64_t, long>> said;
  std::ifstream in(path);
  int64_t written = 0;
  long delay = 0;
  while (in >> written >> delay) said.emplace_back(written, delay);
  return said;
}

}  // namespace guest_clock
