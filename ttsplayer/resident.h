// The resident announcement player: shared state, the command reader and the
// playback loop. The loop is generic over its output so that tests can drive
// it with a scripted one; the program uses PulseOutput.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace resident {

constexpr uint32_t kFrameRate = 48000;
constexpr size_t kChannels = 2;
constexpr size_t kBytesPerFrame = 4;
constexpr size_t kChunkFrames = 480;  // 10 ms
constexpr size_t kChunkSamples = kChunkFrames * kChannels;
constexpr size_t kChunkBytes = kChunkFrames * kBytesPerFrame;
constexpr uint64_t kChunkUsec = 10000;
constexpr size_t kFadeFrames = 240;  // 5 ms
constexpr uint64_t kMaxLatencyUsec = 2000000;
constexpr uint32_t kMaxLoadBytes = 67108864;  // 64 MiB
constexpr size_t kHeaderBytes = 16;

enum CommandType : uint32_t { kLoad = 1, kPlay = 2, kStop = 3, kQuit = 4 };

// A decoded command header; on the wire every field is little-endian and the
// magic is the four bytes "TALA".
struct CommandHeader {
  char magic[4];
  uint32_t type;
  uint32_t id;
  uint32_t length;
};

// Allocates as std::allocator does, but leaves each new element as the
// memory held it instead of zeroing it: a LOAD's payload overwrites every
// sample of its clip, and zeroing up to 64 MiB first is one more pass over
// all of it.
template <typename T>
struct UninitializedAllocator {
  using value_type = T;

  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  // Default-initialises; construction with a value is the standard one.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  bool operator==(const UninitializedAllocator&) const = default;
};

// A clip: interleaved stereo samples.
using Samples = std::vector<int16_t, UninitializedAllocator<int16_t>>;

// Shared by the reader thread and the playback loop.
struct State {
  std::mutex mutex;
  // Set once by the reader when the command stream ends, breaks the rules or
  // asks to quit; never cleared. Read by the loop without the lock.
  std::atomic<bool> exitRequested{false};
  // Guarded by mutex: the loaded clip.
  Samples clip;
  // Guarded by mutex: id the clip was loaded under; 0 after a playback ends.
  uint32_t loadedId = 0;
  // Guarded by mutex: id being played, 0 while idle.
  uint32_t playingId = 0;
  // Guarded by mutex: next clip frame the loop renders.
  uint64_t cursor = 0;
  // Guarded by mutex: a STOP asked the playing clip to fade out.
  bool fadeOut = false;
};

// Where the player reads commands and writes events. The program uses its
// standard streams; tests substitute pipes.
struct Streams {
  int input = 0;
  FILE* events = stdout;
};

// Writes one event line and flushes it. Write failures are ignored: the
// reader of the events may have gone away.
void WriteEvent(FILE* events, const char* event, uint32_t id, uint64_t frames);

// Decodes a 16-byte little-endian header.
CommandHeader DecodeHeader(const unsigned char* bytes);

// Body of the reader thread: parses commands from streams.input and applies
// them to the state until the stream ends, breaks the rules or asks to quit;
// then sets state->exitRequested and returns.
void Commands(std::shared_ptr<State> state, Streams streams);

// What one iteration rendered: the clip id (0 when idle) and whether that
// clip is finished.
struct Rendered {
  uint32_t id = 0;
  bool finished = false;
};

// Renders the next chunk of the playing clip into chunk (kChunkSamples
// samples, zeroed by the caller) and advances the cursor. Takes the lock.
Rendered RenderChunk(State& state, int16_t* chunk);

// Ends a playback: forgets both ids and frees the clip. Takes the lock, but
// frees outside it.
void ClearClip(State& state);

// Number of silent chunks that cover a latency of latencyUsec plus one chunk:
// once that many follow a clip's end, a reading of latencyUsec says the end
// has been out for a chunk.
uint64_t DrainChunks(uint64_t latencyUsec);

// Write the loop's one-line diagnostics to standard error, with the output's
// error text; their own write failures are ignored.
void ReportWriteFailure(const char* text);
void ReportLatencyFailure(const char* text);

// Tells an output that a clip started (before its first chunk is written)
// or that it completed (after its "completed"), when the output wants to
// know: one with a member void Playing(bool). Others are left alone.
template <typename Output>
void NotePlaying(Output& output, bool playing) {
  if constexpr (requires { output.Playing(playing); }) output.Playing(playing);
}

// The silence after a finished clip, until the output's latency says the
// clip's end has been out for a chunk. A reading is the sound library's
// estimate between the server's timing updates and can run low for a
// moment, so the latency is asked again each time the silence has covered
// the previous answer, and only a reading that the silence already covers
// ends the drain. Every reading is at most kMaxLatencyUsec, so the drain
// never passes that plus a chunk. Returns false, after the loop's
// diagnostic, when the output failed.
template <typename Output>
bool Drain(Output& output) {
  const int16_t silence[kChunkSamples] = {};
  uint64_t silentChunks = 0;
  for (;;) {
    int error = 0;
    const uint64_t latency = output.Latency(&error);
    if (latency > kMaxLatencyUsec) {
      ReportLatencyFailure(output.ErrorText(error));
      return false;
    }
    const uint64_t covering = DrainChunks(latency);
    if (silentChunks >= covering) return true;
    for (; silentChunks < covering; ++silentChunks) {
      error = 0;
      if (!output.Write(silence, kChunkBytes, &error)) {
        ReportWriteFailure(output.ErrorText(error));
        return false;
      }
    }
  }
}

// The playback loop. Output must provide:
//   bool Write(const void* data, size_t bytes, int* error)  false on failure
//   uint64_t Latency(int* error)  microseconds; above kMaxLatencyUsec on failure
//   const char* ErrorText(int error)
// and may provide void Playing(bool) (see NotePlaying).
// Returns the exit status: 0 once the reader asked to end, 1 when the output
// failed (after a one-line diagnostic on standard error).
template <typename Output>
int Run(Output& output, Streams streams = Streams{}) {
  auto state = std::make_shared<State>();
  std::thread(Commands, state, streams).detach();
  WriteEvent(streams.events, "ready", 0, 0);

  int16_t chunk[kChunkSamples];
  bool playing = false;
  for (;;) {
    if (state->exitRequested.load()) return 0;
    std::fill(std::begin(chunk), std::end(chunk), int16_t{0});
    const Rendered rendered = RenderChunk(*state, chunk);
    if (rendered.id != 0 && !playing) {
      playing = true;
      NotePlaying(output, true);
    }
    int error = 0;
    if (!output.Write(chunk, kChunkBytes, &error)) {
      ReportWriteFailure(output.ErrorText(error));
      return 1;
    }
    if (!rendered.finished) continue;
    if (!Drain(output)) return 1;
    ClearClip(*state);
    WriteEvent(streams.events, "completed", rendered.id, 0);
    playing = false;
    NotePlaying(output, false);
  }
}

}  // namespace resident
