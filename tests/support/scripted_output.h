// Drives the real playback loop and command reader without a sound server: a
// scripted output records the chunks and answers latency queries from a
// script; a Session feeds commands through a pipe and keeps the events in an
// in-memory log. The core tests, the model check and the fuzzer all drive
// the loop with this one output.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace support {

// Id of the PLAY that Session::Barrier sends; never loaded, so always refused.
constexpr uint32_t kBarrierId = 0xFFFFFFFF;

// Text the scripted output gives for error codes 0 to 3.
const char* ScriptedErrorText(int error);

struct LatencyAnswer {
  uint64_t usec = 0;
  int error = 0;
};

// How long each write takes.
enum class Pacing {
  kNone,
  // Gives the reader thread the processor at each write, so that a loop
  // writing silence while the reader works does not starve it.
  kYield,
  // As long as a chunk of audio lasts, so a loop waiting for the reader
  // does not spin.
  kChunkTime,
};

// The output the loop writes to. Everything but writes belongs to the
// loop's thread while the loop runs.
struct ScriptedOutput {
  // Every chunk written, in order, the one of a failing write included;
  // without the silent ones when keepSilence is false.
  std::vector<std::vector<int16_t>> chunks;
  bool keepSilence = true;
  // Writes begun so far; the event log reads it from the reader thread.
  std::atomic<size_t> writes{0};
  // Writes begun when each latency query was made.
  std::vector<size_t> latencyQueries;
  // Answers to the latency queries in order; once used up, 0 µs without
  // error, or the same answers again from the first when cycleLatencies.
  std::vector<LatencyAnswer> latencies;
  bool cycleLatencies = false;
  // Index of a write that fails, and its error code.
  std::map<size_t, int> failures;
  // Actions run while the write with that index blocks.
  std::map<size_t, std::vector<std::function<void()>>> actions;
  // Runs while every write blocks, with the write's index, after actions.
  std::function<void(size_t)> onWrite;
  Pacing pacing = Pacing::kNone;

  bool Write(const void* data, size_t bytes, int* error);
  uint64_t Latency(int* error);
  const char* ErrorText(int error);
};

struct LoggedLine {
  std::string text;  // without the newline
  size_t writes;     // writes the output had begun when the line arrived
};

// Whatever the player writes to its events stream.
struct EventLog {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string bytes;    // everything, byte for byte
  std::string pending;  // an unfinished line
  std::vector<LoggedLine> lines;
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
