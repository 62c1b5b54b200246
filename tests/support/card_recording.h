// What a virtual sound card (tests/virtual_card) let out, read from the
// files it writes: every frame that left it, and when.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor_recorder.h"
#include "private_server.h"
#include "process.h"
#include "protocol.h"

namespace support {

struct CardRecording {
  std::vector<int16_t> samples;  // 48 kHz s16le stereo, from NAME.raw
  // From NAME.times: a frame of samples and when it left the card.
  std::vector<std::pair<uint64_t, Clock::time_point>> times;
  // From NAME.dry: when the card ran dry (a server late to write it).
  std::vector<Clock::time_point> ranDry;
};

// Reads base.raw, base.times and base.dry (base is DIR/cards/NAME of a
// server the sound-server script started with --card-latency). Nothing when
// the first two cannot be read.
std::optional<CardRecording> ReadCard(const std::string& base);

// Waits until the card has let out what it plays up to moment, or has
// stopped before then, and reads it as ReadCard does. Nothing when it
// cannot be read or keeps running without getting there within kHangGuard.
std::optional<CardRecording> ReadCardAfter(const std::string& base, Clock::time_point moment);

// Returns when frame left the card, from the last line at or before it;
// nothing when the card has not let it out.
std::optional<Clock::time_point> LeftCardAt(const CardRecording& card, size_t frame);

// Returns the first frame that left the card at or after moment, to within
// the 10 ms between lines of the times; the card's length when none did.
size_t FirstFrameAfter(const CardRecording& card, Clock::time_point moment);

// Returns the card's samples from frame on.
std::vector<int16_t> FramesFrom(const CardRecording& card, size_t frame);

// What the card at base let out of a playback of clip whose PLAY went at
// played, read once it has let out what it plays up to until: the frames
// since played, judged as a monitor's recording is (bit for bit, or where
// the setup converts as a whole tone), with when the clip's first and last
// frames left the card.
Hearing HearCard(const std::string& base, const std::vector<int16_t>& clip, bool exact, Clock::time_point played,
                 Clock::time_point until);

// One playback of a series as every card let it out.
struct SeriesClip {
  Heard heard = Heard::kWrongly;  // over all the cards, as HeardEverywhere
  // Set when heard whole everywhere: the first card's first frame, the
  // slowest card's last frame (when the clip had left every card), and how
  // far apart the cards let out the first and the last frame.
  Clock::time_point firstOut;
  Clock::time_point lastOut;
  Clock::duration skewFirst{};
  Clock::duration skewLast{};
  // When a card last ran dry before the next PLAY, if one ever did.
  std::optional<Clock::time_point> ranDry;
};

// What the cards at bases let out of clip played again and again, PLAY i
// at sent[i], each after the one before had completed: playback i is what
// left a card from sent[i] up to sent[i + 1], judged as HearCard judges
// one. A playback whose end left a card only after the next PLAY therefore
// counts as not heard whole, so callers leave a pause between "completed"
// and the next PLAY longer than any earliness they want to time. One that a
// card let out wrongly while it ran dry counts as a dropout. Reads each
// card once, when it has let out what it plays up to until; nothing when a
// card cannot be read.
std::optional<std::vector<SeriesClip>> HearSeries(const std::vector<std::string>& bases,
                                                  const std::vector<Clock::time_point>& sent,
                                                  const std::vector<int16_t>& clip, bool exact,
                                                  Clock::time_point until);

// A station plays clip after clip through one resident player: a series
// this long, each PLAY this long after the "completed" before it (see
// HearSeries), lets a fault in one clip of twenty show more than once.
constexpr int kSeriesClips = 60;
constexpr auto kSeriesPause = std::chrono::milliseconds(100);
// A series' clip: a tenth of a second, ending inside a chunk.
constexpr size_t kSeriesClipFrames = 10 * resident::kChunkFrames + 11;
// A busy or paused machine holds its sound server up now and then: a series
// stops the player's server for this long at the start of the pause after
// every kSeriesStallEvery-th clip, and the clips after it are held to the
// same bounds. Longer than the whole buffer PipeWire keeps at the virtual
// cards, shorter than PulseAudio's.
constexpr int kSeriesStallEvery = 15;
constexpr auto kSeriesStall = std::chrono::milliseconds(30);

// Plays clip kSeriesClips times through the player on server, as PlaySeries
// does with kSeriesPause, the server stalled as said above.
void PlayStalledSeries(Child& player, const PrivateServer& server, const std::vector<int16_t>& clip,
                       Series& series);

// Checks a series played through the player (PlaySeries) at the cards at
// bases, read once they have let out what they play up to until: every clip
// leaves every card whole (bit for bit where exact) and the cards in step
// (within inStep), and "completed" never comes more than 2 ms before the
// clip's last frame left the slowest card. The cards date every frame to
// well under that, and it is the player's promise, after a dropout or a
// stall as anywhere else. A clip with a dropout (a stream or a card that
// ran dry) cannot be timed: dropoutsInTen in ten are allowed, one by
// default, as PulseAudio's interrupt-driven virtual cards ran dry in up to
// 3 clips of 60 on a quiet 2-core machine; a slow network starves streams
// more often. Holes the player leaves are held to less on the null
// sinks' monitors (at most one in twenty clips,
// TwentyClipsThroughOnePlayerAtMostOneDropout). For 3 s after a dropout or
// a card that ran dry the cards are not held in step: the setup brings them
// back. Prints the margins and the skew.
void ExpectSeriesHeardAtTheCards(const std::vector<std::string>& bases, const Series& series,
                                 const std::vector<int16_t>& clip, bool exact, Clock::time_point until,
                                 Clock::duration inStep = std::chrono::milliseconds(5), int dropoutsInTen = 1);

}  // namespace support
