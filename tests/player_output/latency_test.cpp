// PulseOutput's latency query with the library's answer replaced: no server
// here reports a stream latency above the 2 s the player accepts (PulseAudio
// refuses such a tunnel latency, and PipeWire's loopback delay does not show
// in its streams' latency), so this executable defines the one library call
// the query makes, and the linker takes it in place of the library's.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <memory>

#include "pulse_output.h"
#include "resident.h"

namespace {

// The answer the next query gets: a latency, and the code the library sets.
struct Answer {
  pa_usec_t latency = 0;
  int error = 0;  // 0: the library leaves the error variable as it is
};
Answer answer;

}  // namespace

pa_usec_t pa_simple_get_latency(pa_simple*, int* error) {
  if (answer.error != 0) *error = answer.error;
  return answer.latency;
}

namespace {

// A latency the player cannot accept comes with the text of a timeout, the
// one a write that waits too long ends with, unless the library said why.
TEST(PulseOutputLatency, TooLateIsATimeoutUnlessTheLibraryNamesTheFailure) {
  const struct {
    Answer answer;
    const char* text;
  } cases[] = {
      {{resident::kMaxLatencyUsec, 0}, "OK"},
      {{resident::kMaxLatencyUsec + 1, 0}, "Timeout"},
      {{UINT64_MAX, 0}, "Timeout"},
      {{UINT64_MAX, PA_ERR_CONNECTIONTERMINATED}, "Connection terminated"},
  };
  PulseOutput output;  // no stream: the query never reaches the library
  output.guard = std::make_unique<StallGuard>();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.answer.latency << " error " << c.answer.error);
    answer = c.answer;
    int error = -1;
    EXPECT_EQ(output.Latency(&error), c.answer.latency);
    EXPECT_STREQ(output.ErrorText(error), c.text);
  }
}

}  // namespace
