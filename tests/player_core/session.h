// Drives the real playback loop and command reader without a sound server: a
// scripted output records every chunk and answers latency queries from a
// script, commands go through a pipe, events land in an in-memory log.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace playertest {

// Id of the PLAY that Session::Barrier sends; never loaded, so always refused.
constexpr uint32_t kBarrierId = 0xFFFFFFFF;

// A 16-byte command header with the given magic (four bytes).
std::string Header(const char* magic, uint32_t type, uint32_t id, uint32_t length);
// A header with the right magic.
std::string Command(uint32_t type, uint32_t id, uint32_t length = 0);
// A LOAD with the samples as its payload.
std::string LoadCommand(uint32_t id, const std::vector<int16_t>& samples);
std::string PlayCommand(uint32_t id);
std::string StopCommand(uint32_t id);
// The event line as the player writes it, without its newline.
std::string Event(const char* event, uint32_t id, uint64_t frames);

// A clip of the given length in which no sample is zero and neighbouring
// frames differ.
std::vector<int16_t> Ramp(size_t frames);
// A clip whose samples are non-zero multiples of 239, where fading in double
// precision and in integers disagree.
std::vector<int16_t> MultiplesOf239(size_t frames);
// count frames of clip from frame first, followed by silence up to a chunk.
std::vector<int16_t> ChunkOf(const std::vector<int16_t>& clip, size_t first, size_t count);
// The same frames faded out as a STOP fades the chunk that follows it.
std::vector<int16_t> FadedChunkOf(const std::vector<int16_t>& clip, size_t first, size_t count);
// One chunk of silence.
std::vector<int16_t> Silence();

// Passes when both hold the same samples; otherwise names the first frame
// that differs.
testing::AssertionResult SameSamples(const std::vector<int16_t>& actual,
                                     const std::vector<int16_t>& expected);

// Text the scripted output gives for error codes 0 to 3.
const char* ScriptedErrorText(int error);

struct LatencyAnswer {
  uint64_t usec = 0;
  int error = 0;
};

// The output the loop writes to.
struct ScriptedOutput {
  // Every chunk written, in order, the one of a failing write included.
  std::vector<std::vector<int16_t>> chunks;
  // Writes begun so far; the event log reads it from the reader thread.
  std::atomic<size_t> writes{0};
  // Writes begun when each latency query was made.
  std::vector<size_t> latencyQueries;
  // Answers to the latency queries in order; 0 µs without error once used up.
  std::deque<LatencyAnswer> latencies;
  // Index of a write that fails, and its error code.
  std::map<size_t, int> failures;
  // Actions run while the write with that index blocks.
  std::map<size_t, std::vector<std::function<void()>>> actions;
  // Once the command input has ended every write takes as long as a chunk
  // of audio would, so a loop waiting for the reader does not spin.
  bool paced = false;

  bool Write(const void* data, size_t bytes, int* error);
  uint64_t Latency(int* error);
  const char* ErrorText(int error);
};

struct EventLine {
  std::string text;  // without the newline
  size_t writes;     // writes the output had begun when the line arrived
};

// Whatever the player writes to its events stream.
struct EventLog {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string bytes;    // everything, byte for byte
  std::string pending;  // an unfinished line
  std::vector<EventLine> lines;
  const std::atomic<size_t>* writes = nullptr;
};

// One run of resident::Run with a scripted output.
struct Session {
  ScriptedOutput output;
  EventLog log;
  std::array<char, BUFSIZ> eventBuffer{};
  FILE* events = nullptr;
  int input = -1;  // the reader's end
  int feed = -1;   // the test's end of the command pipe; -1 once closed
  size_t barriers = 0;
  int status = -1;     // what Run returned
  std::string errors;  // standard error written during Run

  // Commands come through a pipe that actions feed while the loop runs.
  Session();
  // Commands are these bytes, then the end of input.
  explicit Session(const std::string& script);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Writes to the command pipe; call from actions, while the reader runs.
  void Send(const void* data, size_t size);
  void Send(const std::string& bytes);
  // Returns once the reader has dealt with every command sent before.
  void Barrier();
  // Ends the command input.
  void CloseInput();

  // While write number `write` blocks: send the commands and wait until the
  // reader has dealt with them.
  void At(size_t write, const std::string& commands);
  // While write number `write` blocks: end the command input.
  void EndAt(size_t write);

  // Opens events as a stream into log.
  void OpenEvents();

  // Runs the loop to its end; returns its status and keeps standard error.
  int Run();

  // Event lines without newlines, the answers to barriers left out.
  std::vector<std::string> Events();
  // The same without "ready", whose place among the reader's events depends
  // on timing when commands are waiting from the start.
  std::vector<std::string> ReaderEvents();
  // Writes the output had begun when the line arrived; SIZE_MAX if it never did.
  size_t WritesBefore(const std::string& line);
  // Index of the first chunk from `first` on that is not silent; chunks.size()
  // when there is none.
  size_t FirstSoundFrom(size_t first) const;
};

}  // namespace playertest
