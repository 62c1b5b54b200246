// The latency the player's drain rests on, from one timing answer of the
// server: what of the stream the server has not read, its sink's latency,
// and the time since the answer.
#include <gtest/gtest.h>

#include <chrono>

#include "pulse_output.h"

namespace {

using std::chrono::microseconds;

constexpr int64_t kBytesPerMs = 192;  // 48 kHz stereo s16le

TEST(LatencyAt, SinkLatencyPlusWhatIsUnreadLessTheTimeSinceTheAnswer) {
  const auto arrived = std::chrono::steady_clock::now();
  const struct {
    const char* what;
    pa_usec_t sinkUsec;
    int64_t readIndex;
    bool playing;
    uint64_t written;
    microseconds since;
    uint64_t latency;
  } cases[] = {
      {"10 ms unread on a 30 ms sink", 30000, 100 * kBytesPerMs, true, 110 * kBytesPerMs, microseconds(0), 40000},
      {"the answer 4 ms old", 30000, 100 * kBytesPerMs, true, 110 * kBytesPerMs, microseconds(4000), 36000},
      {"a stream not playing stands still", 30000, 100 * kBytesPerMs, false, 110 * kBytesPerMs,
       microseconds(4000), 40000},
      {"the server read 5 ms past what was written", 30000, 105 * kBytesPerMs, true, 100 * kBytesPerMs,
       microseconds(0), 25000},
      {"read far past: long since heard", 30000, 200 * kBytesPerMs, true, 100 * kBytesPerMs, microseconds(0), 0},
      {"an old answer: long since heard", 30000, 100 * kBytesPerMs, true, 110 * kBytesPerMs,
       microseconds(50000), 0},
      {"nothing written yet", 0, 0, true, 0, microseconds(0), 0},
      {"above the 2 s the player accepts", 1995000, 0, true, 10 * kBytesPerMs, microseconds(0), 2005000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TimingAnswer answer{c.sinkUsec, c.readIndex, c.playing, arrived};
    EXPECT_EQ(LatencyAt(answer, c.written, arrived + c.since), c.latency);
  }
}

}  // namespace
