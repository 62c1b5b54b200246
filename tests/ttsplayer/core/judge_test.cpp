// How the recording tests judge what a sink or card let out of a clip: a
// sink that ran dry or skipped ahead is a dropout, which they allow now and
// then; wrong frames are a fault, which they never allow.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "clips.h"
#include "monitor_recorder.h"

namespace {

using support::Heard;

struct JudgeCase {
  const char* name;
  // Frames [from, to) of the clip are replaced in the recording: removed
  // (skip), silenced, or changed.
  enum { kSkip, kSilence, kChange } what;
  size_t from;
  size_t to;
  Heard heard;
};

void PrintTo(const JudgeCase& c, std::ostream* out) { *out << c.name; }

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, CallsAGapOrASkipADropoutAndWrongFramesWrong) {
  const JudgeCase& c = GetParam();
  const std::vector<int16_t> clip = support::ToneClip(4800);
  std::vector<int16_t> recording(960, 0);  // silence before the clip
  for (size_t frame = 0; frame < clip.size() / 2; ++frame) {
    int16_t left = clip[2 * frame];
    int16_t right = clip[2 * frame + 1];
    if (frame >= c.from && frame < c.to) {
      if (c.what == JudgeCase::kSkip) continue;
      if (c.what == JudgeCase::kSilence) left = right = 0;
      if (c.what == JudgeCase::kChange) left = right = static_cast<int16_t>(left / 2 + 1);
    }
    recording.push_back(left);
    recording.push_back(right);
  }
  recording.resize(recording.size() + 960, 0);
  EXPECT_EQ(support::Compare(clip, recording), c.heard);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    testing::Values(JudgeCase{"whole", JudgeCase::kChange, 0, 0, Heard::kExactly},
                    JudgeCase{"silent_gap", JudgeCase::kSilence, 1000, 1480, Heard::kDropout},
                    JudgeCase{"skipped_ahead", JudgeCase::kSkip, 1000, 1480, Heard::kDropout},
                    JudgeCase{"changed_frames", JudgeCase::kChange, 1000, 1480, Heard::kWrongly},
                    JudgeCase{"changed_near_the_end", JudgeCase::kChange, 4780, 4790, Heard::kWrongly}),
    [](const testing::TestParamInfo<JudgeCase>& info) { return std::string(info.param.name); });

}  // namespace
