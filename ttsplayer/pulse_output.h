// The player's one sound output: a playback stream on the announcement sink,
// driven through libpulse's asynchronous API by the loop's own thread.
#pragma once

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/sample.h>
#include <pulse/stream.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

// Returns the clip format as PulseAudio names it: 48 kHz interleaved stereo,
// signed 16-bit little-endian.
pa_sample_spec ClipSampleFormat();

// Returns the announcement stream's buffer attributes: 40 ms at most, a
// 20 ms target, no pre-buffering, requests of one 10 ms chunk.
pa_buffer_attr AnnouncementBufferAttr();

// What one timing answer of the server said, and when it arrived here.
struct TimingAnswer {
  // The sink's latency: what the server holds of the stream beyond its
  // queue, up to the speakers as far as the sink knows.
  pa_usec_t sinkUsec = 0;
  // Bytes of the stream the server had read when it answered.
  int64_t readIndex = 0;
  // Whether the server was playing the stream, so that its read position
  // moves on after the answer.
  bool playing = false;
  std::chrono::steady_clock::time_point arrived;
};

// Returns the latency, in microseconds, of the byte that ends the first
// `written` bytes of the stream: the sink's latency plus what of them the
// server had not read when it answered, less the time since the answer
// arrived, by this machine's clock. The server's own time stamp is not used:
// a far server's clock that runs behind would make the figure short. Never
// below 0; a server that has read past `written` (the stream ran dry and it
// played silence in its place) counts that against the sink's latency.
uint64_t LatencyAt(const TimingAnswer& answer, uint64_t written, std::chrono::steady_clock::time_point now);

struct MainloopFree {
  void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StreamRelease {
  void operator()(pa_stream* stream) const {
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};

// Everything here belongs to the loop's thread: the library's callbacks run
// inside the main loop, which only the output's own calls iterate, so no
// lock guards any of it. Members go in the reverse of their order: the
// stream first, the main loop last.
struct PulseOutput {
  std::unique_ptr<pa_mainloop, MainloopFree> mainloop;
  std::unique_ptr<pa_context, ContextRelease> context;
  // Empty until Open has created it.
  std::unique_ptr<pa_stream, StreamRelease> stream;
  // Bytes written to the stream since it opened, silence included.
  uint64_t written = 0;
  // Counts what the server has sent: answers, requests for audio, changes
  // of state. A wait in which it stays still for resident::kMaxLatencyUsec
  // gives up.
  uint64_t progress = 0;
  // Set when the server moved the stream off the announcement sink: the
  // code the next call fails with.
  int failure = 0;
  // The newest timing answer, and whether the one asked for has come.
  TimingAnswer timing;
  bool answered = false;

  // Connects to the default server, checks that it has the announcement
  // sink, creates the playback stream on it and asks the stream's timing
  // once. Returns false, after writing "TTS output open: ..." to standard
  // error, when the server or the sink cannot be reached, the stream fails
  // or plays elsewhere, or the server gives nothing for
  // resident::kMaxLatencyUsec ("Timeout").
  bool Open();

  // Blocks until the buffer is accepted. Returns false with the library's
  // code in *error when the stream failed, and with PA_ERR_TIMEOUT when the
  // server asked for nothing for resident::kMaxLatencyUsec.
  bool Write(const void* data, size_t bytes, int* error);

  // Asks the server for the stream's timing and returns the latency of the
  // last byte written before the call, in microseconds; while the answer is
  // on its way, the stream is kept fed with silence. Returns UINT64_MAX with
  // the code in *error when the stream failed or the answer did not come
  // within resident::kMaxLatencyUsec (PA_ERR_TIMEOUT); a latency above that
  // comes with PA_ERR_TIMEOUT too.
  uint64_t Latency(int* error);

  // Returns the library's text for an error code.
  const char* ErrorText(int error) const;

  // Called on the loop's thread: runs it real-time while a clip plays and at
  // normal priority otherwise, where the system grants real-time scheduling;
  // without the privilege nothing changes. Never fails.
  void Playing(bool playing);
};
