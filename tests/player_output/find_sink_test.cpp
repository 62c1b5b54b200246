// PulseOutput::Open when the sink lookup's own main loop fails: the loop
// that the lookup runs is replaced in this executable (the linker takes the
// definition here for the output's calls; the library's threads keep their
// own), so that its next iteration fails before the context has an error.
// The server is a private one of the test's, whose environment CTest gives.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/mainloop.h>

#include "pulse_output.h"

namespace {

// Set by the test: the next iteration fails, as when the poll fails.
bool failNextIteration = false;

}  // namespace

int pa_mainloop_iterate(pa_mainloop* mainloop, int block, int* retval) {
  if (failNextIteration) {
    failNextIteration = false;
    return -1;
  }
  using Iterate = int (*)(pa_mainloop*, int, int*);
  static const auto library = reinterpret_cast<Iterate>(dlsym(RTLD_NEXT, "pa_mainloop_iterate"));
  return library(mainloop, block, retval);
}

namespace {

TEST(PulseOutputOpen, OpensWhenTheSinkIsFound) {
  PulseOutput output;
  EXPECT_TRUE(output.Open());
}

// A lookup that could not ask the server has not found the sink.
TEST(PulseOutputOpen, FailsWhenTheSinkLookupsLoopFails) {
  PulseOutput output;
  failNextIteration = true;
  testing::internal::CaptureStderr();
  const bool opened = output.Open();
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(failNextIteration) << "the lookup never iterated";
  EXPECT_FALSE(opened);
  EXPECT_EQ(errors, "TTS output open: Internal error\n");
}

}  // namespace
