// In the guest: a series of clips through one resident player on the sound
// server of its environment, as a station plays them (player_at_card_test
// starts it through player_at_card.sh). TALVENOR_PLAYER names the player;
// TALVENOR_SERIES gets a line "PLAY_NS COMPLETED_NS" per clip, on
// CLOCK_MONOTONIC, for the host to set beside what left the card, and
// TALVENOR_SERIES.ended when the player had ended.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "card_recording.h"
#include "clips.h"
#include "process.h"
#include "protocol.h"

namespace {

using namespace support;

constexpr int kClips = 24;

TEST(GuestSeries, ClipsThroughOnePlayer) {
  const char* player_path = std::getenv("TALVENOR_PLAYER");
  const char* series_path = std::getenv("TALVENOR_SERIES");
  ASSERT_TRUE(player_path && series_path) << "TALVENOR_PLAYER and TALVENOR_SERIES must be set";
  Child player;
  ASSERT_TRUE(Spawn(player, {player_path, "--resident"}, InheritedEnvironment()));
  ASSERT_EQ(NextLine(player), EventText("ready", 0)) << "the player said: " << Finish(player).errors;
  Series series;
  PlaySeries(player, ToneClip(kSeriesClipFrames), kClips, kSeriesPause, series);
  std::ofstream out(series_path);
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  for (size_t i = 0; i < series.played.size(); ++i) out << ns(series.played[i]) << " " << ns(series.completed[i]) << "\n";
  out.close();
  EXPECT_TRUE(out) << "cannot write " << series_path;
  EXPECT_EQ(Finish(player).status, 0);
  const std::string ended_path = std::string(series_path) + ".ended";
  std::ofstream ended(ended_path);
  ended << ns(Clock::now()) << "\n";
  ended.close();
  EXPECT_TRUE(ended) << "cannot write " << ended_path;
}

}  // namespace
