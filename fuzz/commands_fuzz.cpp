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

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resident.h"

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
  while (size - at >= 16) {
    const uint8_t* h = data + at;
    if (std::memcmp(h, "TALA", 4) != 0) break;
    const uint32_t type = Get32(h + 4);
    const uint32_t length = Get32(h + 12);
    at += 16;
    if (type == 2 || type == 3) {
      if (length != 0) break;
      continue;
    }
    if (type != 1 || length == 0 || length > 67108864 || length % 4 != 0 || size - at < length) break;
    Load load{Get32(h + 8), std::vector<int16_t>(length / 2)};
    std::memcpy(load.samples.data(), data + at, length);
    loads.push_back(std::move(load));
    at += length;
  }
  return loads;
}

bool IsSilent(const int16_t* chunk) {
  for (size_t i = 0; i < resident::kChunkSamples; ++i) {
    if (chunk[i] != 0) return false;
  }
  return true;
}

// Whether chunk is what the loop renders from samples starting at frame
// start, faded or not.
bool RendersFrom(const int16_t* chunk, const std::vector<int16_t>& samples, size_t start, bool fade) {
  const size_t frames = samples.size() / 2;
  for (size_t j = 0; j < resident::kChunkFrames; ++j) {
    const double gain = !fade ? 1.0 : j < 240 ? (239.0 - static_cast<double>(j)) / 239.0 : 0.0;
    for (size_t c = 0; c < 2; ++c) {
      const int16_t want =
          start + j < frames ? static_cast<int16_t>(static_cast<double>(samples[(start + j) * 2 + c]) * gain) : 0;
      if (chunk[j * 2 + c] != want) return false;
    }
  }
  return true;
}

bool FromSomeLoad(const int16_t* chunk, const std::vector<Load>& loads) {
  for (const Load& load : loads) {
    for (size_t start = 0; start < load.samples.size() / 2; start += resident::kChunkFrames) {
      if (RendersFrom(chunk, load.samples, start, false) || RendersFrom(chunk, load.samples, start, true)) {
        return true;
      }
    }
  }
  return false;
}

struct RecordingOutput {
  std::vector<int16_t> clipAudio;  // every chunk that was not silent
  uint64_t latencyQueries = 0;

  bool Write(const void* data, size_t bytes, int* error) {
    *error = 0;
    const auto* chunk = static_cast<const int16_t*>(data);
    if (!IsSilent(chunk)) {
      clipAudio.insert(clipAudio.end(), chunk, chunk + bytes / sizeof(int16_t));
    } else {
      // Idle writes would otherwise spin and starve the reader; a real
      // output paces them.
      std::this_thread::yield();
    }
    return true;
  }

  // 0, 5 and 20 ms in turn: one, two and three drain chunks.
  uint64_t Latency(int* error) {
    *error = 0;
    const uint64_t steps[] = {0, 5000, 20000};
    return steps[latencyQueries++ % 3];
  }

  const char* ErrorText(int) const { return "scripted"; }
};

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
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char event[16];
    unsigned id = 0;
    unsigned long long frames = 0;
    if (std::sscanf(line.c_str(), "{\"event\":\"%15[a-z]\",\"id\":%u,\"frames\":%llu}", event, &id, &frames) != 3) {
      std::abort();
    }
    const std::string name = event;
    if (name != "loaded" && name != "busy") continue;
    if (answered >= loads.size()) std::abort();  // an answer to a LOAD that never came whole
    const Load& load = loads[answered++];
    const uint64_t want = name == "loaded" ? load.samples.size() / 2 : 0;
    if (id != load.id || frames != want) std::abort();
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

  RecordingOutput output;
  resident::Run(output, resident::Streams{inputFile, events});
  // The reader has set its flag; it must be gone before its streams are
  // reused or closed.
  while (ThreadCount() > threadsBefore) std::this_thread::yield();
  std::fclose(events);

  const std::vector<Load> loads = CompleteLoads(data, size);
  CheckEvents(std::string(eventText, eventSize), loads);
  std::free(eventText);
  for (size_t at = 0; at < output.clipAudio.size(); at += resident::kChunkSamples) {
    if (!FromSomeLoad(output.clipAudio.data() + at, loads)) std::abort();
  }
  return 0;
}
