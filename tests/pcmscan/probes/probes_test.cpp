// The probes against the real libasound, on the fixture PCMs named in the
// configuration that ALSA_CONFIG_PATH points at.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "probes.h"

namespace {

using pcmscan::OutputFormat;

constexpr snd_pcm_stream_t kPlayback = SND_PCM_STREAM_PLAYBACK;
constexpr snd_pcm_stream_t kCapture = SND_PCM_STREAM_CAPTURE;

// The order of the formats is kept, so comparing the result with a list of pairs also checks the
// order in which they were reported.
std::vector<std::pair<uint32_t, uint32_t>> Pairs(const std::vector<OutputFormat>& formats) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (const OutputFormat& format : formats) {
    pairs.emplace_back(format.channels, format.sampleRate);
  }
  return pairs;
}

// Expected answers for one fixture PCM. A direction that cannot be opened is written as 0 channels
// and an empty rate list, and a PCM that gives no playback formats has an empty formats list.
struct DeviceCase {
  const char* pcm;
  uint32_t playbackChannels;
  uint32_t captureChannels;
  std::vector<uint32_t> playbackRates;
  std::vector<uint32_t> captureRates;
  std::vector<std::pair<uint32_t, uint32_t>> formats;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. Without
// it, a failure would show the raw bytes of the struct instead of the PCM name.
void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.pcm; }

class Probes : public testing::TestWithParam<DeviceCase> {};

// Vector equality compares length and order as well as values, so rates reported in another order
// than the table fail here.
TEST_P(Probes, ReportWhatTheDeviceAccepts) {
  const DeviceCase& c = GetParam();
  EXPECT_EQ(pcmscan::max_channels(c.pcm, kPlayback), c.playbackChannels);
  EXPECT_EQ(pcmscan::max_channels(c.pcm, kCapture), c.captureChannels);
  EXPECT_EQ(pcmscan::supported_rates(c.pcm, kPlayback), c.playbackRates);
  EXPECT_EQ(pcmscan::supported_rates(c.pcm, kCapture), c.captureRates);
  EXPECT_EQ(Pairs(pcmscan::output_formats(c.pcm)), c.formats);
}

// Rates run from high to low, and formats go by channel count first, then by rate: fixture_2to8
// has 7 channel counts times 2 rates, giving 14 pairs. fixture_busy_playback still answers for
// capture, so a failed direction must not affect the other. fixture_offlist_rates reports 2
// channels but no rates, and so no formats either. The PCM name becomes the test name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, Probes,
    testing::Values(
        DeviceCase{"fixture_2to8", 8, 8, {48000, 44100}, {48000, 44100},
                   {{2, 48000}, {2, 44100}, {3, 48000}, {3, 44100}, {4, 48000}, {4, 44100},
                    {5, 48000}, {5, 44100}, {6, 48000}, {6, 44100}, {7, 48000}, {7, 44100},
                    {8, 48000}, {8, 44100}}},
        DeviceCase{"fixture_capture_only", 0, 4, {}, {48000, 16000}, {}},
        DeviceCase{"fixture_playback_only", 2, 0, {48000}, {}, {{2, 48000}}},
        DeviceCase{"fixture_busy", 0, 0, {}, {}, {}},
        DeviceCase{"fixture_busy_playback", 0, 1, {}, {48000, 16000, 8000}, {}},
        DeviceCase{"fixture_offlist_rates", 2, 2, {}, {}, {}}),
    [](const testing::TestParamInfo<DeviceCase>& info) { return std::string(info.param.pcm); });

TEST(ProbesWide, FormatsStopAtSixtyFourChannels) {
  const std::vector<uint32_t> all(pcmscan::kCandidateRates.begin(),
                                  pcmscan::kCandidateRates.end());
  EXPECT_EQ(pcmscan::max_channels("fixture_wide", kPlayback), 100u);
  EXPECT_EQ(pcmscan::max_channels("fixture_wide", kCapture), 100u);
  EXPECT_EQ(pcmscan::supported_rates("fixture_wide", kPlayback), all);
  EXPECT_EQ(pcmscan::supported_rates("fixture_wide", kCapture), all);
  const auto formats = Pairs(pcmscan::output_formats("fixture_wide"));
  // 64 channel counts times 11 rates make 704 formats, although the PCM itself reports 100
  // channels. The assertion stops the test before the loop if the size is off.
  ASSERT_EQ(formats.size(), 704u);
  // The position alone gives the expected pair: i = 10 is 1 channel at the last rate, i = 11 is 2
  // channels at the first, and i = 703 is 64 channels at the last. The 11 must stay equal to the
  // length of kCandidateRates.
  for (size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(formats[i], std::make_pair(static_cast<uint32_t>(i / 11 + 1), all[i % 11]))
        << i;
  }
}

// The plugin appends a line per open and per close to the file named by
// FIXTURE_PCM_LOG; each test gets its own file.
class OpenLog : public testing::Test {
 protected:
  // mkstemp writes the final name into its argument, hence the modifiable array. Only the name is
  // needed, so the descriptor is closed at once and the empty file is left for the plugin to
  // append to.
  void SetUp() override {
    char path[] = "/tmp/pcmscan-probe-log-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = path;
    setenv("FIXTURE_PCM_LOG", path_.c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from logging
  // to this path.
  void TearDown() override {
    unsetenv("FIXTURE_PCM_LOG");
    unlink(path_.c_str());
  }
  // Reads the file from its start on each call, so the result covers every open and close since
  // SetUp.
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string path_;
};

// A successful open must be followed by its close. Where the open line ends in a negative number,
// no close line is expected.
TEST_F(OpenLog, EachProbeOpensOnceNonBlockingAndClosesWhatItOpened) {
  struct Call {
    std::function<void()> probe;
    std::vector<std::string> log;
  };
  const Call calls[] = {
      {[] { pcmscan::max_channels("fixture_2to8", kCapture); },
       {"open fixture_2to8 capture nonblock 0", "close fixture_2to8"}},
      {[] { pcmscan::supported_rates("fixture_2to8", kPlayback); },
       {"open fixture_2to8 playback nonblock 0", "close fixture_2to8"}},
      {[] { pcmscan::output_formats("fixture_wide"); },
       {"open fixture_wide playback nonblock 0", "close fixture_wide"}},
      {[] { pcmscan::max_channels("fixture_busy", kPlayback); },
       {"open fixture_busy playback nonblock -16"}},
      {[] { pcmscan::supported_rates("fixture_busy_playback", kPlayback); },
       {"open fixture_busy_playback playback nonblock -16"}},
      {[] { pcmscan::output_formats("fixture_capture_only"); },
       {"open fixture_capture_only playback nonblock -2"}},
  };
  // The log is never cleared between probes, so the expectation grows with it: 2 lines after the
  // first call, 4 after the second, 7 after the fourth. Checking after each call ties an extra
  // open or a missing close to the probe that caused it.
  std::vector<std::string> expected;
  for (const Call& call : calls) {
    call.probe();
    expected.insert(expected.end(), call.log.begin(), call.log.end());
    EXPECT_EQ(Lines(), expected);
  }
}

// An unknown PCM gives the same empty answers as one that cannot be opened, with no separate error
// result.
TEST(ProbesUnknown, PcmThatDoesNotExistGivesNothing) {
  EXPECT_EQ(pcmscan::max_channels("fixture_absent", kPlayback), 0u);
  EXPECT_TRUE(pcmscan::supported_rates("fixture_absent", kCapture).empty());
  EXPECT_TRUE(pcmscan::output_formats("fixture_absent").empty());
}

}  // namespace
