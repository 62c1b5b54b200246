// The command stream as the reader sees it: the commands that end the player,
// the event lines, and the refusals.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "resident.h"
#include "clips.h"
#include "process.h"
#include "protocol.h"
#include "scripted_output.h"

namespace support {
namespace {

using resident::kLoad;
using resident::kMaxLoadBytes;
using resident::kPlay;
using resident::kQuit;
using resident::kStop;

// Each test feeds a Session a command stream, runs the player to its end, then compares the event
// lines and the recorded output chunks. Commands are tied to output writes: those given for write
// n show in chunk n + 1, so a PLAY sent at write 0 is first heard in chunks[1]. Event order and
// write counts together fix when a command took effect. kReady is the line expected first in every
// full event list.
const std::string kReady = EventText("ready", 0, 0);

TEST(Protocol, MalformedCommandOrEndOfInputEndsThePlayerQuietly) {
  // A LOAD after the offending bytes shows that the reader stopped there.
  const std::string probe = LoadCommand(9, RampClip(1));
  // A valid LOAD in front of some of the bad input: its "loaded" event shows that commands before
  // the bad one still take effect.
  const std::string loaded = LoadCommand(1, RampClip(2));
  const struct {
    const char* name;
    // Where filler follows a header it is as long as the declared length, so a reader that merely
    // skipped the bad command would land on the probe and report "loaded" for id 9.
    std::string script;
    // Expected events without the "ready" line, which is counted separately below.
    std::vector<std::string> events;
  } cases[] = {
      {"empty input", "", {}},
      {"wrong magic", CommandBytes(kLoad, 1, 4, "TALB") + std::string(4, '\1') + probe, {}},
      {"magic in reverse", CommandBytes(kLoad, 1, 4, "ALAT") + std::string(4, '\1') + probe, {}},
      {"type 0", CommandBytes(0, 1) + probe, {}},
      {"type 5", CommandBytes(5, 1) + probe, {}},
      {"type written big-endian", CommandBytes(0x01000000, 1, 4, "TALA") + std::string(4, '\1') + probe, {}},
      {"PLAY with a length", loaded + CommandBytes(kPlay, 1, 4) + std::string(4, '\0') + probe,
       {EventText("loaded", 1, 2)}},
      {"STOP with a length", CommandBytes(kStop, 1, 1) + std::string(1, '\0') + probe, {}},
      {"QUIT with a length", CommandBytes(kQuit, 0, 4) + std::string(4, '\0') + probe, {}},
      {"QUIT", loaded + CommandBytes(kQuit, 0) + PlayCommand(1) + probe, {EventText("loaded", 1, 2)}},
      {"LOAD of 0 bytes", CommandBytes(kLoad, 1, 0) + probe, {}},
      {"LOAD of 2 bytes", CommandBytes(kLoad, 1, 2) + std::string(2, '\1') + probe, {}},
      {"LOAD of 6 bytes", CommandBytes(kLoad, 1, 6) + std::string(6, '\1') + probe, {}},
      {"LOAD of 64 MiB + 4", CommandBytes(kLoad, 1, kMaxLoadBytes + 4) + probe, {}},
      {"header cut short", loaded + probe.substr(0, 15), {EventText("loaded", 1, 2)}},
      {"payload cut short", loaded + CommandBytes(kLoad, 9, 8) + std::string(4, '\1'), {EventText("loaded", 1, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.script);
    EXPECT_EQ(s.Run(), 0);
    EXPECT_EQ(s.ReaderEvents(), c.events);
    EXPECT_EQ(s.Events().size(), c.events.size() + 1) << "one ready";
    // FirstSoundFrom gives the chunk count when it finds no sound, so equality means silence
    // throughout.
    EXPECT_EQ(s.FirstSoundFrom(0), s.output.chunks.size()) << "nothing played";
    EXPECT_EQ(s.errors, "");
  }
}

TEST(Protocol, EventLinesAreExact) {
  Session s;
  // 4294967294 is 2^32 - 2: printed as a signed 32-bit number it would come out as -2.
  s.At(0, LoadCommand(7, RampClip(24000)) + LoadCommand(4294967294u, RampClip(1)) + PlayCommand(3));
  s.EndAt(1);

  EXPECT_EQ(s.Run(), 0);
  // Compared as raw bytes instead of through EventText, so a mistake shared with that helper
  // cannot hide a change of field order, spacing or line ending.
  EXPECT_EQ(s.log.bytes,
            "{\"event\":\"ready\",\"id\":0,\"frames\":0}\n"
            "{\"event\":\"loaded\",\"id\":7,\"frames\":24000}\n"
            "{\"event\":\"loaded\",\"id\":4294967294,\"frames\":1}\n"
            "{\"event\":\"invalid\",\"id\":3,\"frames\":0}\n"
            "{\"event\":\"invalid\",\"id\":4294967295,\"frames\":0}\n");
}

TEST(Protocol, LoadWhilePlayingIsBusyAndLeavesTheClip) {
  const std::vector<int16_t> clip = RampClip(1500);
  Session s;
  s.At(0, LoadCommand(1, clip) + PlayCommand(1));
  // Sent while clip 1 plays. The refused LOAD stores nothing, so the PLAY of id 2 is invalid too.
  s.At(1, LoadCommand(2, RampClip(700)) + PlayCommand(2));
  s.At(6, PlayCommand(1) + PlayCommand(2));  // after "completed": the clip is gone
  s.EndAt(7);

  EXPECT_EQ(s.Run(), 0);
  // Fatal, because the chunks are indexed below.
  ASSERT_GT(s.output.chunks.size(), 7u);
  for (size_t k = 0; k < 4; ++k) {
    const size_t first = k * 480;
    // 1500 frames make three full chunks and a rest: for k = 3, first is 1440 and min(480, 60)
    // leaves 60 frames.
    EXPECT_TRUE(SameSamples(s.output.chunks[1 + k], ChunkOf(clip, first, std::min<size_t>(480, 1500 - first))))
        << "chunk " << k;
  }
  // Write 0 is idle, writes 1 to 4 carry the clip and write 5 is the drain, which makes six.
  EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), 6u);
  // No sound from chunk 5 on: neither PLAY sent at write 6 started anything.
  EXPECT_EQ(s.FirstSoundFrom(5), s.output.chunks.size());
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            kReady, EventText("loaded", 1, 1500), EventText("busy", 2, 0),
                            EventText("invalid", 2, 0), EventText("completed", 1, 0),
                            EventText("invalid", 1, 0), EventText("invalid", 2, 0)}));
}

TEST(Protocol, LoadAndPlayDuringTheDrainAreRefused) {
  Session s;
  s.output.latencies = {{20000, 0}};  // drain chunks are writes 2, 3 and 4
  s.At(0, LoadCommand(1, RampClip(1)) + PlayCommand(1));
  // The clip's only frame went out in chunk 1, yet until "completed" the player still counts as
  // playing: LOAD is busy, and PLAY is invalid even for the clip being drained.
  s.At(2, LoadCommand(3, RampClip(10)) + PlayCommand(1));
  s.At(5, PlayCommand(3));
  s.EndAt(6);

  EXPECT_EQ(s.Run(), 0);
  // One idle write, one with the clip and three of drain.
  EXPECT_EQ(s.WritesBefore(EventText("completed", 1, 0)), 5u);
  EXPECT_EQ(s.FirstSoundFrom(2), s.output.chunks.size());
  EXPECT_EQ(s.Events(),
            (std::vector<std::string>{kReady, EventText("loaded", 1, 1), EventText("busy", 3, 0),
                                      EventText("invalid", 1, 0), EventText("completed", 1, 0),
                                      EventText("invalid", 3, 0)}));
}

TEST(Protocol, PlayIsRefusedUnlessItsClipIsLoadedAndNothingPlays) {
  const std::vector<int16_t> clip = RampClip(600);
  Session s;
  // Of the four PLAYs only the third is accepted, and acceptance itself prints no event. The first
  // comes before its LOAD, the second names an id not loaded, and the last finds the clip already
  // playing.
  s.At(0, PlayCommand(1) + LoadCommand(1, clip) + PlayCommand(2) + PlayCommand(1) +
              PlayCommand(1));
  s.EndAt(4);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 4u);
  EXPECT_TRUE(SameSamples(s.output.chunks[1], ChunkOf(clip, 0, 480)));
  // The clip continues at frame 480, so the repeated PLAY did not restart it.
  EXPECT_TRUE(SameSamples(s.output.chunks[2], ChunkOf(clip, 480, 120)));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{
                            kReady, EventText("invalid", 1, 0), EventText("loaded", 1, 600),
                            EventText("invalid", 2, 0), EventText("invalid", 1, 0),
                            EventText("completed", 1, 0)}));
}

TEST(Protocol, LoadReplacesAClipThatWasNotPlayed) {
  const std::vector<int16_t> second = RampClip(300);
  std::vector<int16_t> first = second;
  // Negated samples make the two clips differ, so the chunk that is heard tells which one was
  // kept.
  for (int16_t& sample : first) sample = static_cast<int16_t>(-sample);
  Session s;
  s.At(0, LoadCommand(1, first) + LoadCommand(2, second) + PlayCommand(1) + PlayCommand(2));
  s.EndAt(3);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 3u);
  EXPECT_TRUE(SameSamples(s.output.chunks[1], ChunkOf(second, 0, 300)));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 1, 300),
                                                  EventText("loaded", 2, 300), EventText("invalid", 1, 0),
                                                  EventText("completed", 2, 0)}));
}

TEST(Protocol, IdZeroIsTheIdleId) {
  const std::vector<int16_t> clip = RampClip(100);
  Session s;
  // Loaded under 0 the clip cannot be played: PLAY 0 only resets the cursor
  // and the fade flag. STOP 0 while idle sets the fade flag, which the next
  // accepted PLAY clears again.
  s.At(0, LoadCommand(0, RampClip(50)) + PlayCommand(0));
  // This LOAD is answered "loaded" and not "busy", which shows that PLAY 0 did not put the player
  // into its playing state.
  s.At(3, StopCommand(0) + LoadCommand(4, clip) + PlayCommand(4));
  s.At(6, PlayCommand(0));  // after "completed": nothing loaded under 0 either
  s.EndAt(7);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 7u);
  EXPECT_EQ(s.FirstSoundFrom(0), 4u);
  // Full-level samples: a fade flag left over from STOP 0 would have faded this chunk.
  EXPECT_TRUE(SameSamples(s.output.chunks[4], ChunkOf(clip, 0, 100)));
  EXPECT_EQ(s.WritesBefore(EventText("completed", 4, 0)), 6u);
  EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 0, 50),
                                                  EventText("loaded", 4, 100),
                                                  EventText("completed", 4, 0),
                                                  EventText("invalid", 0, 0)}));
}

TEST(Protocol, LoadOfTheLargestSizeIsAccepted) {
  // A frame is 4 bytes, two 16-bit samples, so 64 MiB is 16777216 frames.
  const std::vector<int16_t> clip = RampClip(kMaxLoadBytes / 4);
  Session s;
  // The payload is far larger than the pipe, so sending it can finish only while the reader is
  // taking bytes out at the other end.
  s.output.actions[0].push_back([&] {
    s.Send(CommandBytes(kLoad, 7, kMaxLoadBytes));
    s.Send(clip.data(), kMaxLoadBytes);
    s.Send(PlayCommand(7));
    s.Barrier();
  });
  // Without the STOP the clip would run for 34953 chunks of 480 frames. Sent at write 1, it leaves
  // chunk 1 at full level and fades chunk 2.
  s.At(1, StopCommand(7));
  s.EndAt(4);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 4u);
  EXPECT_TRUE(SameSamples(s.output.chunks[1], ChunkOf(clip, 0, 480)));
  EXPECT_TRUE(SameSamples(s.output.chunks[2], FadedChunkOf(clip, 480, 480)));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 7, 16777216),
                                                  EventText("completed", 7, 0)}));
}

// The clip's memory is filled by the payload as it arrives, not zeroed
// first: while the first few MiB of a 64 MiB LOAD have come, the player
// holds about that much more, where zeroing would have touched all 64 MiB.
TEST(Protocol, LoadTakesMemoryAsItsPayloadArrives) {
  const std::vector<int16_t> clip = RampClip(kMaxLoadBytes / 4);
  // Declared before the Session, whose stored action refers to it and to clip.
  uint64_t grown = 0;
  Session s;
  const int pipeBytes = fcntl(s.feed, F_GETPIPE_SZ);
  ASSERT_GT(pipeBytes, 0);
  // Once sent, all but what the pipe holds has been read, so the clip's
  // memory is allocated by then.
  const size_t arrived = 2 * static_cast<size_t>(pipeBytes);
  s.output.actions[0].push_back([&] {
    // Measured after the test's own clip was built, so those 64 MiB are not counted as growth.
    const uint64_t before = StatusBytes(getpid(), "VmRSS");
    s.Send(CommandBytes(kLoad, 7, kMaxLoadBytes));
    s.Send(clip.data(), arrived);
    grown = StatusBytes(getpid(), "VmRSS") - before;
    // The pointer steps in 2-byte samples while arrived counts bytes, hence the half: 131072 bytes
    // sent means going on at sample 65536.
    s.Send(clip.data() + arrived / 2, kMaxLoadBytes - arrived);
    s.Send(PlayCommand(7));
    s.Barrier();
  });
  s.EndAt(2);

  EXPECT_EQ(s.Run(), 0);
  ASSERT_GT(s.output.chunks.size(), 1u);
  EXPECT_TRUE(SameSamples(s.output.chunks[1], ChunkOf(clip, 0, 480)));
  // Input ends while the clip is still playing, so there is no "completed".
  EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 7, 16777216)}));
  // The bound is 16 MiB, a quarter of the clip.
  EXPECT_LT(grown, uint64_t{kMaxLoadBytes} / 4) << "grew by " << grown / 1024 << " KiB";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kReservesAddressSpace = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports sanitizers through __has_feature. The test is nested because a preprocessor
// without it could not parse the call, even behind a defined() check.
constexpr bool kReservesAddressSpace = true;
#else
constexpr bool kReservesAddressSpace = false;
#endif
#else
constexpr bool kReservesAddressSpace = false;
#endif

// Lets the process grow by headroom bytes of address space and no more.
void LimitAddressSpace(rlim_t headroom) {
  rlim_t pages = 0;
  // The first field of statm is the process's total address space, in pages.
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
  // The hard limit is lowered too, which an unprivileged process cannot undo, so this belongs in a
  // child process.
  const rlimit value{limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &value), 0);
}

// Runs in a child process, whose address space is then too small for a
// second 64 MiB clip. Returns the exit status: 0 when every check passed.
int RefuseUnallocatableLoad() {
  const std::vector<int16_t> clip = RampClip(100);
  {
    Session s;
    s.output.actions[0].push_back([&] {
      // Set at write 0, when what the player allocated before its first write is already counted
      // as in use. 48 MiB leaves room for the small clip but not for 64 MiB.
      LimitAddressSpace(48 << 20);
      s.Send(LoadCommand(5, clip));
      s.Send(CommandBytes(kLoad, 6, kMaxLoadBytes));
      static const char zeros[65536] = {};
      // 1024 blocks of 65536 bytes are exactly 64 MiB. The reader has to consume the refused
      // payload in full, or it would take zeros for the next header.
      for (size_t sent = 0; sent < kMaxLoadBytes; sent += sizeof zeros) s.Send(zeros, sizeof zeros);
      // Clip 5 must still be playable: the LOAD that failed did not replace it.
      s.Send(PlayCommand(5));
      s.Barrier();
    });
    s.EndAt(3);

    EXPECT_EQ(s.Run(), 0);
    // EXPECT, since a fatal assertion cannot be used in a function that returns a value. The check
    // below therefore guards its own index.
    EXPECT_GT(s.output.chunks.size(), 3u);
    if (s.output.chunks.size() > 1) {
      EXPECT_TRUE(SameSamples(s.output.chunks[1], ChunkOf(clip, 0, 100)));
    }
    EXPECT_EQ(s.Events(), (std::vector<std::string>{kReady, EventText("loaded", 5, 100),
                                                    EventText("busy", 6, 0),
                                                    EventText("completed", 5, 0)}));
  }
  // Failures recorded in the child do not reach the parent's test result, so the exit status
  // carries them.
  return testing::Test::HasFailure() ? 1 : 0;
}

TEST(Protocol, UnallocatableLoadIsDiscardedAsBusy) {
  if (kReservesAddressSpace) GTEST_SKIP() << "sanitizers reserve more address space than a limit allows";
  // Text still buffered at the fork would be printed by both processes.
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int result = RefuseUnallocatableLoad();
    std::fflush(stdout);
    // Keeps the child from returning into the test runner and going on with the remaining tests.
    // _exit does not flush stdio, hence the flush before it.
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

}  // namespace
}  // namespace support
