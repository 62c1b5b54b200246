// The player's one sound output: a PulseAudio simple-API playback stream on
// the announcement sink.
#pragma once

#include <pulse/simple.h>

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Returns the clip format as PulseAudio names it: 48 kHz interleaved stereo,
// signed 16-bit little-endian.
pa_sample_spec ClipSampleFormat();

// Returns the announcement stream's buffer attributes: 40 ms at most, a
// 20 ms target, no pre-buffering, requests of one 10 ms chunk.
pa_buffer_attr AnnouncementBufferAttr();

struct PulseStreamFree {
  void operator()(pa_simple* stream) const { pa_simple_free(stream); }
};

// Watches the calls into the sound library that wait for the server. A
// server that stops taking audio without failing (frozen, or a tunnel sink
// whose far end stopped reading) would keep such a call waiting forever, and
// the simple API cannot abandon one; one that stops answering while the
// stream opens keeps the library waiting 30 s for each answer. A call that
// has waited longer than the latency the player accepts ends the player
// with status 1, after the call's one-line diagnostic with the text for a
// timeout.
struct StallGuard {
  // The call in progress: when it began, in steady-clock nanoseconds, and
  // its diagnostic; report is null between calls. One record, so that the
  // watcher never pairs one call's start with another's diagnostic.
  struct Call {
    int64_t since = 0;
    void (*report)(const char*) = nullptr;
  };

  std::mutex mutex;
  std::condition_variable closing;
  // Guarded by mutex: set by each guarded call for as long as it runs.
  Call call;
  // Guarded by mutex: set once when the output closes.
  bool closed = false;
  // Checks the call in progress a few times a second.
  std::thread watcher;

  StallGuard();
  ~StallGuard();
};

struct PulseOutput {
  // Empty until Open succeeds; freed when the output goes out of scope.
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  // Threads the sound library started for the stream, found when Open
  // created it.
  std::vector<pid_t> soundThreads;
  // Set up by Open before it reaches the server; stopped before the stream
  // is freed.
  std::unique_ptr<StallGuard> guard;

  // Connects to the default server, creates the playback stream and plays
  // silence on it until its latency holds steady, 1.5 s at least and 10 s
  // at most, so that the first clip's drain rests on a settled figure.
  // Returns false, after writing "TTS output open: ..." to standard error,
  // when the server or the sink cannot be reached or the stream fails
  // meanwhile. Does not return when the server leaves a call unanswered for
  // longer than resident::kMaxLatencyUsec: the process then ends with
  // status 1 after "TTS output open: Timeout".
  bool Open();

  // Blocks until the buffer is accepted. Returns false on failure with the
  // library's code in *error. Does not return when the server has taken
  // nothing for longer than resident::kMaxLatencyUsec: the process then
  // ends with status 1 after "TTS output write: Timeout".
  bool Write(const void* data, size_t bytes, int* error);

  // Returns the stream latency in microseconds, or UINT64_MAX with the code
  // in *error when the query fails. A latency above resident::kMaxLatencyUsec
  // that the library reported no error for comes with PA_ERR_TIMEOUT, the
  // code of a server that stopped answering. Does not return when the server
  // leaves the query unanswered for longer than resident::kMaxLatencyUsec:
  // the process then ends with status 1 after "TTS output latency
  // unavailable: Timeout".
  uint64_t Latency(int* error);

  // Returns the library's text for an error code.
  const char* ErrorText(int error) const;

  // Called on the loop's thread: runs it and the library's threads
  // real-time while a clip plays and at normal priority otherwise, where
  // the system grants real-time scheduling; without the privilege nothing
  // changes. Never fails.
  void Playing(bool playing);
};
