// The player across a slow network: two network namespaces of this machine
// joined by a link that holds every frame 5 ms each way, give or take 2 ms
// (scripts/slow-link.sh, support::kLinkDelayMs). Over TCP, the player on one side plays on a
// PulseAudio server on the other, so that each of its timing requests is a
// round trip across the link; through the rooms' tunnels, the station is on
// one side and its rooms on the other. Either way every clip's "completed"
// must come no more than 2 ms before its last frame left the slowest card.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "card_recording.h"
#include "clips.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"
#include "slow_link.h"

namespace {

using namespace support;
using std::chrono::milliseconds;

// The servers make their virtual cards with this build's plugin.
[[maybe_unused]] const int kCardPlugin = setenv("TALVENOR_VIRTUAL_CARD", VIRTUAL_CARD_PLUGIN, 1);

constexpr int kCardLatencyMs = 30;
constexpr int kRooms = 3;
// The link starves the stream's 20 ms queue now and then, whatever the
// player does (bench/slow_link.cpp measures how often, beside the player of
// the simple API): a clip with a dropout cannot be timed, so half may have
// one, and twice twenty clips leave at least twenty timed, enough for a
// fault in one of twenty to show.
constexpr int kClips = 40;
constexpr int kDropoutsInTen = 5;

struct Server : PrivateServer {
  Server() : PrivateServer(SOUND_SERVER_SCRIPT, SCRATCH_DIR) {}
};

struct Link : SlowLink {
  Link() : SlowLink(SLOW_LINK_SCRIPT, SCRATCH_DIR) {}
};

// Plays the series through the player, which has just started, and holds
// every clip to the cards at bases.
void ExpectCompletedNeverEarly(Child& player, const std::vector<std::string>& bases, bool exact) {
  ASSERT_EQ(NextLine(player), EventText("ready", 0));
  const auto clip = ToneClip(kSeriesClipFrames);
  Series series;
  PlaySeries(player, clip, kClips, kSeriesPause, series);
  if (testing::Test::HasFatalFailure()) return;
  ExpectSeriesHeardAtTheCards(bases, series, clip, exact,
                              series.completed.back() + milliseconds(kCardLatencyMs + 300), milliseconds(5),
                              kDropoutsInTen);
}

// The player reaches its server, the shipped one-output setup at a virtual
// card, by TCP across the link.
TEST(SlowLink, OverTcpCompletedNeverEarly) {
  if (const std::string no = NoLinkHere(); !no.empty()) GTEST_SKIP() << no;
  Link link;
  ASSERT_TRUE(link.Start());
  Server server;
  ASSERT_TRUE(server.Start({"--netns", link.far, "--setup", "single", "--card-latency",
                            std::to_string(kCardLatencyMs), "--tcp", "auto", "--tcp-address", link.farAddress}));
  Child player;
  ASSERT_TRUE(Spawn(player, InNamespace(link.near, {TTSPLAYER, "--resident"}),
                    EnvironmentWith({{"PULSE_SERVER", server.TcpAddress(link.farAddress)},
                                     {"PULSE_COOKIE", server.CookieFile()}})));
  ExpectCompletedNeverEarly(player, {server.dir + "/cards/speakers"}, true);
}

// The player on a station whose rooms, each a server with a virtual card,
// are across the link: the shipped station's combined sink over tunnels.
TEST(SlowLink, ThroughTheRoomsTunnelsCompletedNeverEarly) {
  if (const std::string no = NoLinkHere(); !no.empty()) GTEST_SKIP() << no;
  Link link;
  ASSERT_TRUE(link.Start());
  Server station;
  ASSERT_TRUE(station.Start({"--netns", link.near, "--setup", "rooms", "--rooms", std::to_string(kRooms),
                             "--card-latency", std::to_string(kCardLatencyMs), "--room-netns", link.far,
                             link.farAddress}));
  Child player;
  ASSERT_TRUE(Spawn(player, {TTSPLAYER, "--resident"}, station.Environment()));
  std::vector<std::string> cards;
  for (int room = 1; room <= kRooms; ++room) cards.push_back(station.dir + "/cards/room_" + std::to_string(room));
  ExpectCompletedNeverEarly(player, cards, false);
}

}  // namespace
