// The player's one sound output: a PulseAudio simple-API playback stream on
// the announcement sink.
#pragma once

#include <pulse/simple.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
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

struct PulseOutput {
  // Empty until Open succeeds; freed when the output goes out of scope.
  std::unique_ptr<pa_simple, PulseStreamFree> stream;
  // Threads the sound library started for the stream, found when Open
  // created it.
  std::vector<pid_t> soundThreads;

  // Connects to the default server and creates the playback stream. Returns
  // false, after writing "TTS output open: ..." to standard error, when the
  // server or the sink cannot be reached.
  bool Open();

  // Blocks until the buffer is accepted. Returns false on failure with the
  // library's code in *error.
  bool Write(const void* data, size_t bytes, int* error);

  // Returns the stream latency in microseconds, or UINT64_MAX with the code
  // in *error when the query fails.
  uint64_t Latency(int* error);

  // Returns the library's text for an error code.
  const char* ErrorText(int error) const;

  // Called on the loop's thread: runs it and the library's threads
  // real-time while a clip plays and at normal priority otherwise, where
  // the system grants real-time scheduling; without the privilege nothing
  // changes. Never fails.
  void Playing(bool playing);
};

// Entry of the program: parses the command line and runs the player.
// Returns the process exit status: 0, 1 on an output failure, 2 on a wrong
// command line.
int PlayerMain(int argc, char** argv);
