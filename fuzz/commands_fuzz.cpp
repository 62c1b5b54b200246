// Arbitrary bytes as the player's standard input, with a scripted output in
// place of the sound server. Besides the sanitizers' own checks it asserts
// what can be seen from outside: every LOAD that the reader took whole is
// answered exactly once, in order, with "loaded" and its frame count or with
// "busy"; nothing else is answered "loaded"; and every chunk of clip audio is
// a rendering of one of the loaded payloads, so no partly filled clip is ever
// played.

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clips.h"
#include "protocol.h"
#include "resident.h"
#include "scripted_output.h"

namespace {

struct Load {
  uint32_t id;
  std::vector<int16_t> samples;
};

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The LOADs the reader must take whole: every well-formed LOAD with its full
// payload, up to the first command that ends the stream.
std::vector<Load> CompleteLoads(const uint8_t* data, size_t size) {
  std::vector<Load> loads;
  size_t at = 0;
  while (size - at >= resident::kHeaderBytes) {
    const uint8_t* h = data + at;
    if (std::memcmp(h, support::kMagic, 4) != 0) break;
    const uint32_t type = Get32(h + 4);
    const uint32_t length = Get32(h + 12);
    at += resident::kHeaderBytes;
    if (type == resident::kPlay || type == resident::kStop) {
      if (length != 0) break;
      continue;
    }
    if (type != resident::kLoad || length == 0 || length > resident::kMaxLoadBytes ||
        length % resident::kBytesPerFrame != 0 || size - at < length) {
      break;
    }
    Load load{Get32(h + 8), std::vector<int16_t>(length / 2)};
    std::memcpy(load.samples.data(), data + at, length);
    loads.push_back(std::move(load));
    at += length;
  }
  return loads;
}

// Whether chunk is what the loop renders from samples starting at frame
// start: the frames as they are, or faded out by a STOP.
bool RendersFrom(const int16_t* chunk, const std::vector<int16_t>& samples, size_t start) {
  const size_t frames = std::min(resident::kChunkFrames, samples.size() / 2 - start);
  const std::vector<int16_t> plain = support::ChunkOf(samples, start, frames);
  const std::vector<int16_t> faded = support::FadedChunkOf(samples, start, frames);
  return std::equal(plain.begin(), plain.end(), chunk) || std::equal(faded.begin(), faded.end(), chunk);
}

bool FromSomeLoad(const std::vector<int16_t>& chunk, const std::vector<Load>& loads) {
  for (const Load& load : loads) {
    for (size_t start = 0; start < load.samples.size() / 2; start += resident::kChunkFrames) {
      if (RendersFrom(chunk.data(), load.samples, start)) return true;
    }
  }
  return false;
}

size_t ThreadCount() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

void CheckEvents(const std::string& text, const std::vector<Load>& loads) {
  size_t answered = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) std::abort();  // a line cut short
    const std::optional<support::EventLine> event = support::ParseEvent(text.substr(at, end - at));
    at = end + 1;
    if (!event) std::abort();
    if (event->event != "loaded" && event->event != "busy") continue;
    if (answered >= loads.size()) std::abort();  // an answer to a LOAD that never came whole
    const Load& load = loads[answered++];
    const uint64_t want = event->event == "loaded" ? load.samples.size() / 2 : 0;
    if (event->id != load.id || event->frames != want) std::abort();
  }
}

}  // namespace

// The player reads the input from an in-memory file: it ends where the input
// ends, and no writer thread has to keep a pipe fed.
int inputFile = -1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  inputFile = memfd_create("commands", 0);
  return inputFile >= 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t threadsBefore = ThreadCount();
  if (ftruncate(inputFile, 0) != 0 || pwrite(inputFile, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(inputFile, 0, SEEK_SET) != 0) {
    std::abort();
  }
  char* eventText = nullptr;
  size_t eventSize = 0;
  FILE* events = open_memstream(&eventText, &eventSize);

  // Only the chunks with sound are kept: they are what must come from a
  // LOAD. Latencies of 0, 5 and 20 ms in turn give one, two and three drain
  // chunks.
  support::ScriptedOutput output;
  output.keepSilence = false;
  output.pacing = support::Pacing::kYield;
  output.latencies = {{0, 0}, {5000, 0}, {20000, 0}};
  output.cycleLatencies = true;
  resident::Run(output, resident::Streams{inputFile, events});
  // The reader has set its flag; it must be gone before its streams are
  // reused or closed.
  while (ThreadCount() > threadsBefore) std::this_thread::yield();
  std::fclose(events);

  const std::vector<Load> loads = CompleteLoads(data, size);
  CheckEvents(std::string(eventText, eventSize), loads);
  std::free(eventText);
  for (const std::vector<int16_t>& chunk : output.chunks) {
    if (!FromSomeLoad(chunk, loads)) std::abort();
  }
  return 0;
}
