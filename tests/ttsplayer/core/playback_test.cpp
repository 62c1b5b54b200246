// The playback loop's chunks, fade, drain and output failures, sample by
// sample. Write 0 is always idle silence: the commands go in while it blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "resident.h"
#include "clips.h"
#include "protocol.h"
#include "scripted_output.h"

namespace support {
namespace {

using resident::kChunkFrames;

// Expected event lists start with this event, including those of runs that end with status 1, so a
// player that fails mid-clip must still have announced itself first.
const std::string kReady = EventText("ready", 0, 0);

// Rounds up, so a partly filled last chunk counts as a whole write: 480 frames give 1, 481 give 2,
// and 1000 give 1479 / 480 = 3.
size_t ChunksFor(size_t frames) { return (frames + kChunkFrames - 1) / kChunkFrames; }

// The lengths sit on both sides of a chunk boundary. With 481 frames the clip takes writes 1 and
// 2, the drain takes write 3, and "completed" must come before write 4.
TEST(Playback, ClipChunksCarryItsFramesInOrder) {
  for (const size_t frames : {1, 479, 480, 481, 960, 1000}) {
    SCOPED_TRACE(testing::Message() << frames << " frames");
    const std::vector<int16_t> clip = RampClip(frames);
    const size_t clipChunks = ChunksFor(frames);
    Session s;
    s.At(0, LoadCommand(1, clip) + PlayCommand(1));
    s.EndAt(clipChunks + 2);  // the first idle write after the one drain chunk

    EXPECT_EQ(s.Run(), 0);
    ASSERT_GT(s.output.chunks.size(), clipChunks + 2);
    EXPECT_TRUE(SameSamples(s.output.chunks[0], SilentChunk()));
    for (size_t k = 0; k < clipChunks; ++k) {
      const size_t first = k * kChunkFrames;
      // The last chunk may hold fewer clip frames than it has room for: at 1000 frames, k = 2
      // starts at frame 960 and takes min(480, 40) = 40.
      EXPECT_TRUE(SameSamples(s.output.chunks[1 + k],
                              ChunkOf(clip, first, std::min(kChunkFrames, frames - first))))
          << "chunk " << k;
    }
    // Each entry is the number of writes begun when the latency was asked. The first query follows
    // write 0 and the clip's chunks, the second follows the one drain chunk.
    EXPECT_EQ(s.output.latencyQueries, (std::vector<size_t>{clipChunks + 1, clipChunks + 2}));
    EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), clipChunks + 2);
    // A result equal to the number of chunks means no sound was found from the first drain chunk
    // to the end of the run.
    EXPECT_EQ(s.FirstSoundFrom(clipChunks + 1), s.output.chunks.size());
    EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, frames),
                                                    EventText("completed", 1, 0)}));
    EXPECT_EQ(s.errors, "");
  }
}

// A chunk lasts 10 ms, so the drain is the latency rounded up to whole chunks, plus one: 10000 us
// gives 1 + 1 = 2, while 10001 us gives 2 + 1 = 3. The largest accepted latency, 2000000 us, gives
// 201.
TEST(Playback, DrainCoversTheLatencyPlusOneChunk) {
  const struct {
    uint64_t latency;
    size_t chunks;
  } cases[] = {{0, 1}, {5000, 2}, {10000, 2}, {10001, 3}, {2000000, 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << c.latency);
    Session s;
    s.output.latencies = {{c.latency, 0}};
    s.output.cycleLatencies = true;
    s.At(0, LoadCommand(1, RampClip(1)) + PlayCommand(1));
    s.EndAt(2 + c.chunks);

    EXPECT_EQ(s.Run(), 0);
    // Asked once at the clip's end and once more when the silence covers
    // the answer, which agrees.
    EXPECT_EQ(s.output.latencyQueries, (std::vector<size_t>{2, 2 + c.chunks}));
    EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), 2 + c.chunks);
    EXPECT_EQ(s.FirstSoundFrom(2), s.output.chunks.size());
    EXPECT_EQ(s.errors, "");
  }
}

// The latency asked again once the silence covers the last answer: a later
// answer that is higher extends the drain, a lower one does not shorten it,
// and one above 2 s ends the player as the first one would.
TEST(Playback, DrainEndsOnlyOnAnAnswerTheSilenceCovers) {
  // The silence needed is counted from the clip's end, not from the latest query. In "low, then
  // right", 10000 us asks for 2 chunks, so the second query comes after 4 writes. The answer of
  // 50000 us then asks for 6 in total, so only 4 more are written and the third query comes after
  // 8.
  const struct {
    const char* name;
    std::vector<LatencyAnswer> answers;
    size_t chunks;                  // of silence written
    std::vector<size_t> queries;    // writes begun at each query
    int status;
  } cases[] = {
      {"steady", {{30000, 0}, {30000, 0}}, 4, {2, 6}, 0},
      {"low, then right", {{10000, 0}, {50000, 0}, {50000, 0}}, 6, {2, 4, 8}, 0},
      {"right, then low", {{50000, 0}, {10000, 0}}, 6, {2, 8}, 0},
      {"rising to the limit", {{0, 0}, {990000, 0}, {2000000, 0}, {2000000, 0}}, 201, {2, 3, 102, 203}, 0},
      {"above 2 s in the middle", {{30000, 0}, {2000001, 0}, {30000, 0}}, 4, {2, 6}, 1},
      {"failing in the middle", {{30000, 0}, {UINT64_MAX, 2}}, 4, {2, 6}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    s.output.latencies = c.answers;
    s.At(0, LoadCommand(1, RampClip(1)) + PlayCommand(1));
    s.EndAt(2 + c.chunks);

    EXPECT_EQ(s.Run(), c.status);
    EXPECT_EQ(s.output.latencyQueries, c.queries);
    EXPECT_EQ(s.FirstSoundFrom(2), s.output.chunks.size());
    if (c.status == 0) {
      EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), 2 + c.chunks);
      EXPECT_EQ(s.errors, "");
    } else {
      // The chunk count shows that nothing is written after the refused answer: the idle chunk,
      // the clip's chunk and the 4 drain chunks asked for by the first answer are all there is.
      EXPECT_EQ(s.output.chunks.size(), 2 + c.chunks);
      // In both failing cases the second answer ends the run, so its error supplies the text, even
      // when that is 0 because the query succeeded with too high a value.
      EXPECT_EQ(s.errors, std::string("TTS output latency unavailable: ") +
                              ScriptedErrorText(c.answers[1].error) + "\n");
      EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, 1)}));
    }
  }
}

// 2000001 us is the first value over the limit, and UINT64_MAX with an error is a query that
// failed. Both take the same exit with status 1, and no end of input is scripted because the
// player must leave by itself.
TEST(Playback, LatencyAboveTwoSecondsEndsThePlayer) {
  const LatencyAnswer cases[] = {{2000001, 0}, {UINT64_MAX, 2}};
  for (const LatencyAnswer& answer : cases) {
    SCOPED_TRACE(testing::Message() << "latency " << answer.usec << " error " << answer.error);
    Session s;
    s.output.latencies = {answer};
    s.At(0, LoadCommand(1, RampClip(1)) + PlayCommand(1));

    EXPECT_EQ(s.Run(), 1);
    EXPECT_EQ(s.errors, std::string("TTS output latency unavailable: ") +
                            ScriptedErrorText(answer.error) + "\n");
    EXPECT_EQ(s.output.chunks.size(), 2u) << "no drain after a failed query";
    EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, 1)}));
  }
}

// A failed write ends the run wherever it falls. Even the failure of the last drain chunk, write
// 3, must suppress "completed", since the clip's end was not fully covered by silence.
TEST(Playback, WriteFailureEndsThePlayer) {
  const struct {
    const char* where;
    size_t write;
    int error;
  } cases[] = {{"idle chunk", 0, 1}, {"clip chunk", 1, 2}, {"drain chunk", 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Session s;
    s.output.latencies = {{5000, 0}};  // two drain chunks: writes 2 and 3
    s.output.failures = {{c.write, c.error}};
    s.At(0, LoadCommand(1, RampClip(1)) + PlayCommand(1));

    EXPECT_EQ(s.Run(), 1);
    EXPECT_EQ(s.errors, std::string("TTS output write: ") + ScriptedErrorText(c.error) + "\n");
    // The failing write is recorded too, hence the + 1: a failure at write 3 leaves chunks 0 to 3
    // and nothing after them.
    EXPECT_EQ(s.output.chunks.size(), c.write + 1);
    // "loaded" is expected even when write 0 fails, because the commands are taken in while that
    // write blocks.
    EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, 1)}));
  }
}

// STOP arrives while write 1 blocks, so that chunk stays untouched and the fade starts at frame
// 480 in write 2. The remaining frames of the clip are dropped, and the usual drain and
// "completed" follow.
TEST(Playback, StopFadesTheNextChunkInDoublePrecision) {
  const std::vector<int16_t> clip = MultiplesOf239Clip(2000);
  Session s;
  s.At(0, LoadCommand(1, clip) + PlayCommand(1));
  s.At(1, StopCommand(1));
  s.EndAt(4);  // 2 is the faded chunk, 3 the drain

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 4u);
  EXPECT_TRUE(SameSamples(s.output.chunks[1], ChunkOf(clip, 0, 480)));
  const std::vector<int16_t> faded = FadedChunkOf(clip, 480, 480);
  EXPECT_TRUE(SameSamples(s.output.chunks[2], faded));
  EXPECT_EQ(s.output.latencyQueries, (std::vector<size_t>{3, 4}));
  EXPECT_EQ(s.FirstSoundFrom(3), s.output.chunks.size());
  EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, 2000),
                                                  EventText("completed", 1, 0)}));

  // The expectations themselves tell double precision from integer arithmetic.
  std::vector<int16_t> integer(faded.size());
  for (size_t j = 0; j < 240; ++j) {
    for (size_t c = 0; c < 2; ++c) {
      // The gain falls from 239/239 at frame 0 to 0/239 at frame 239. The cast keeps the
      // arithmetic signed: with an unsigned j, negative samples would be converted to huge values
      // before the division.
      integer[j * 2 + c] = static_cast<int16_t>(clip[(480 + j) * 2 + c] * (239 - static_cast<int>(j)) / 239);
    }
  }
  EXPECT_NE(faded, integer);
  // Samples are interleaved in stereo, so index 960 is the first sample of frame 480, and index
  // 239 * 2 below is the first sample of the 240th frame.
  EXPECT_EQ(faded[0], clip[960]) << "the first faded frame keeps its level";
  EXPECT_EQ(faded[239 * 2], 0) << "the 240th is silent";
}

// Write 1 takes 480 of the 600 frames, leaving 120 for the fade in write 2. Write 3 is the drain,
// so "completed" comes after 4 writes.
TEST(Playback, StopWithFewerThan240FramesLeftFadesWhatRemains) {
  const std::vector<int16_t> clip = MultiplesOf239Clip(600);
  Session s;
  s.At(0, LoadCommand(1, clip) + PlayCommand(1));
  s.At(1, StopCommand(1));
  s.EndAt(4);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 4u);
  EXPECT_TRUE(SameSamples(s.output.chunks[2], FadedChunkOf(clip, 480, 120)));
  EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), 4u);
}

// Neither an id that was not loaded nor id 0 may touch the clip that is playing: its 1000 frames
// still fill writes 1 to 3 unfaded, and one drain chunk follows.
TEST(Playback, StopForAnotherIdIsIgnored) {
  const std::vector<int16_t> clip = RampClip(1000);
  Session s;
  s.At(0, LoadCommand(1, clip) + PlayCommand(1));
  s.At(1, StopCommand(2) + StopCommand(0));
  s.EndAt(5);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 5u);
  EXPECT_TRUE(SameSamples(s.output.chunks[2], ChunkOf(clip, 480, 480)));
  EXPECT_TRUE(SameSamples(s.output.chunks[3], ChunkOf(clip, 960, 40)));
  EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), 5u);
}

TEST(Playback, EndOfInputWhileChunksRemainStopsWithoutCompleted) {
  // Long enough that the reader sees the end of input, paced at a chunk per
  // 10 ms, well before the clip could run out.
  const std::vector<int16_t> clip = RampClip(3000 * kChunkFrames);
  Session s;
  s.At(0, LoadCommand(1, clip) + PlayCommand(1));
  s.EndAt(1);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GE(s.output.chunks.size(), 2u);
  // The idle chunk plus the whole clip would make 3001 writes, so fewer proves that playback was
  // cut short. It also keeps the loop below within the clip.
  ASSERT_LT(s.output.chunks.size(), 3001u);
  for (size_t k = 1; k < s.output.chunks.size(); ++k) {
    EXPECT_TRUE(SameSamples(s.output.chunks[k], ChunkOf(clip, (k - 1) * kChunkFrames, kChunkFrames)))
        << "chunk " << k;
  }
  // No query means that no drain was begun: unlike STOP, the end of input leaves the clip at a
  // chunk boundary, with neither a fade nor "completed".
  EXPECT_TRUE(s.output.latencyQueries.empty());
  EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, clip.size() / 2)}));
}

// Once no clip chunk remains to be written, the end of input no longer cuts playback short. In
// "drain", 20000 us asks for 3 chunks, writes 2 to 4. Input ends during write 3, yet write 4 still
// goes out and "completed" follows after 5 writes.
TEST(Playback, EndOfInputDuringTheLastChunkOrTheDrainStillCompletes) {
  const struct {
    const char* when;
    size_t frames;
    bool stop;        // STOP while write 1 blocks, so write 2 is faded and last
    uint64_t latency;
    size_t endAt;
    size_t completedAt;
  } cases[] = {
      {"last clip chunk", 480, false, 5000, 1, 4},
      {"faded chunk", 2000, true, 0, 2, 4},
      {"drain", 1, false, 20000, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    Session s;
    s.output.latencies = {{c.latency, 0}};
    s.At(0, LoadCommand(1, RampClip(c.frames)) + PlayCommand(1));
    if (c.stop) s.At(1, StopCommand(1));
    s.EndAt(c.endAt);

    EXPECT_EQ(s.Run(), 0);
    EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), c.completedAt);
    EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, c.frames),
                                                    EventText("completed", 1, 0)}));
  }
}

}  // namespace
}  // namespace support
