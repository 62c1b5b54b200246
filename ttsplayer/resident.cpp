#include "resident.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cinttypes>
#include <cstring>
#include <new>

namespace resident {

static_assert(std::endian::native == std::endian::little,
              "clip payloads are copied as little-endian samples");

namespace {

// Reads exactly size bytes; false on end of input or a read error.
bool ReadFull(int fd, void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t n = read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Consumes size bytes without keeping them; false if the input ends first.
bool SkipFull(int fd, size_t size) {
  unsigned char scratch[65536];
  while (size > 0) {
    const size_t step = std::min(size, sizeof scratch);
    if (!ReadFull(fd, scratch, step)) return false;
    size -= step;
  }
  return true;
}

uint32_t LittleEndian32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

// A fresh page costs a fault on first touch, and faults are slow on virtual
// machines: a 64 MiB clip is 16,384 of them. Asking for huge pages where the
// kernel offers them cuts that by 512 and makes a large LOAD run at pipe speed.
void AdviseHugePages(void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// A fade's first frame keeps the clip's level and its last is silent, so the
// level falls in one step fewer than the fade has frames.
constexpr double kFadeSteps = static_cast<double>(kFadeFrames - 1);

bool ValidLoadLength(uint32_t length) {
  return length != 0 && length <= kMaxLoadBytes && length % kBytesPerFrame == 0;
}

void Play(State& state, uint32_t id, FILE* events) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.playingId != 0 || state.loadedId != id || state.clip.empty()) {
    WriteEvent(events, "invalid", id, 0);
    return;
  }
  state.playingId = id;
  state.cursor = 0;
  state.fadeOut = false;
}

void Stop(State& state, uint32_t id) {
  std::lock_guard<std::mutex> lock(state.mutex);
  if (id == state.playingId) state.fadeOut = true;
}

// Reads a LOAD payload and offers it to the state. False when the input ended
// inside the payload.
bool Load(State& state, uint32_t id, uint32_t length, Streams streams) {
  Samples samples;
  bool allocated = true;
  try {
    // Left unfilled: the read below is the first to touch it.
    samples.resize(length / 2);
    AdviseHugePages(samples.data(), length);
  } catch (const std::bad_alloc&) {
    allocated = false;
  }
  if (!allocated) {
    // Without room for the clip the payload is dropped and the LOAD refused
    // like one that arrives during playback; the held clip stays as it was.
    if (!SkipFull(streams.input, length)) return false;
    std::lock_guard<std::mutex> lock(state.mutex);
    WriteEvent(streams.events, "busy", id, 0);
    return true;
  }
  if (!ReadFull(streams.input, samples.data(), length)) return false;

  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.playingId != 0) {
    WriteEvent(streams.events, "busy", id, 0);
    return true;
  }
  state.clip.swap(samples);
  state.loadedId = id;
  WriteEvent(streams.events, "loaded", id, length / kBytesPerFrame);
  lock.unlock();
  // samples now holds the previous clip; it is freed here, outside the lock.
  return true;
}

}  // namespace

void WriteEvent(FILE* events, const char* event, uint32_t id, uint64_t frames) {
  std::fprintf(events, "{\"event\":\"%s\",\"id\":%" PRIu32 ",\"frames\":%" PRIu64 "}\n",
               event, id, frames);
  std::fflush(events);
}

CommandHeader DecodeHeader(const unsigned char* bytes) {
  CommandHeader header;
  std::memcpy(header.magic, bytes, 4);
  header.type = LittleEndian32(bytes + 4);
  header.id = LittleEndian32(bytes + 8);
  header.length = LittleEndian32(bytes + 12);
  return header;
}

void Commands(std::shared_ptr<State> state, Streams streams) {
  for (;;) {
    unsigned char bytes[kHeaderBytes];
    if (!ReadFull(streams.input, bytes, sizeof bytes)) break;
    const CommandHeader header = DecodeHeader(bytes);
    if (std::memcmp(header.magic, "TALA", 4) != 0) break;
    if (header.type == kLoad) {
      if (!ValidLoadLength(header.length)) break;
      if (!Load(*state, header.id, header.length, streams)) break;
      continue;
    }
    if (header.type < kPlay || header.type > kQuit) break;
    if (header.length != 0 || header.type == kQuit) break;
    if (header.type == kPlay) {
      Play(*state, header.id, streams.events);
    } else {
      Stop(*state, header.id);
    }
  }
  state->exitRequested.exchange(true);
}

Rendered RenderChunk(State& state, int16_t* chunk) {
  std::lock_guard<std::mutex> lock(state.mutex);
  Rendered rendered;
  rendered.id = state.playingId;
  if (rendered.id == 0) return rendered;

  const uint64_t frames = state.clip.size() / kChannels;
  const bool fade = state.fadeOut;
  for (size_t j = 0; j < kChunkFrames && state.cursor < frames; ++j) {
    double factor = 1.0;
    if (fade) factor = j < kFadeFrames ? static_cast<double>(kFadeFrames - 1 - j) / kFadeSteps : 0.0;
    const int16_t* in = &state.clip[state.cursor * kChannels];
    // Truncation toward zero, as the conversion from double does.
    chunk[j * kChannels] = static_cast<int16_t>(in[0] * factor);
    chunk[j * kChannels + 1] = static_cast<int16_t>(in[1] * factor);
    ++state.cursor;
  }
  rendered.finished = fade || state.cursor >= frames;
  return rendered;
}

void ClearClip(State& state) {
  Samples finished;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.loadedId = 0;
    state.playingId = 0;
    finished.swap(state.clip);
  }
  // The clip's memory is freed here, outside the lock, rather than kept
  // until a later LOAD replaces it: an idle player may wait days.
}

uint64_t DrainChunks(uint64_t latencyUsec) {
  return (latencyUsec + kChunkUsec + kChunkUsec - 1) / kChunkUsec;
}

void ReportWriteFailure(const char* text) {
  std::fprintf(stderr, "TTS output write: %s\n", text);
}

void ReportLatencyFailure(const char* text) {
  std::fprintf(stderr, "TTS output latency unavailable: %s\n", text);
}

}  // namespace resident
