#include "pulse_output.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "resident.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kApplicationName[] = "Talvenor TTS";
constexpr char kSinkName[] = "talvenor_announcement";
constexpr char kStreamDescription[] = "Resident announcements";

// How long the server may give nothing before a wait gives up.
constexpr auto kStallLimit = std::chrono::microseconds(resident::kMaxLatencyUsec);

// Neither libpulse's interpolation nor its automatic timing updates: the
// player asks the server whenever it needs the latency. Adjusting the
// latency keeps the server's own buffering near the stream's 20 ms target;
// a stream that the server may not move stays on the announcement sink or
// fails.
constexpr pa_stream_flags_t kStreamFlags =
    static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);

struct OperationRelease {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationRelease>;

void ReportOpenFailure(const char* text) { std::fprintf(stderr, "TTS output open: %s\n", text); }

// The code for a failed exchange with the server: the context's own, or
// PA_ERR_INTERNAL when the failure left the context none.
int ContextFailure(pa_context* context) {
  const int error = pa_context_errno(context);
  return error != 0 ? error : PA_ERR_INTERNAL;
}

// Every callback of the library's is something the server sent.
void ContextProgress(pa_context*, void* output) { ++static_cast<PulseOutput*>(output)->progress; }
void StreamProgress(pa_stream*, void* output) { ++static_cast<PulseOutput*>(output)->progress; }
void AudioRequested(pa_stream*, size_t, void* output) { ++static_cast<PulseOutput*>(output)->progress; }

// A stream moved anywhere but the announcement sink plays announcements
// where nobody expects them, with a latency that is not the sink's.
void StreamMoved(pa_stream* stream, void* userdata) {
  auto* output = static_cast<PulseOutput*>(userdata);
  ++output->progress;
  const char* sink = pa_stream_get_device_name(stream);
  if (sink == nullptr || std::strcmp(sink, kSinkName) != 0) output->failure = PA_ERR_KILLED;
}

void TimingAnswered(pa_stream* stream, int success, void* userdata) {
  auto* output = static_cast<PulseOutput*>(userdata);
  ++output->progress;
  const pa_timing_info* info = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
  if (info == nullptr || info->read_index_corrupt) return;
  output->timing = {info->sink_usec, info->read_index, info->playing != 0, Clock::now()};
  output->answered = true;
}

// The sink lookup: whether the server named the sink.
struct SinkLookup {
  PulseOutput* output;
  bool found = false;
};

void NoteSink(pa_context*, const pa_sink_info* info, int, void* userdata) {
  auto* lookup = static_cast<SinkLookup*>(userdata);
  ++lookup->output->progress;
  if (info != nullptr) lookup->found = true;
}

int Failure(const PulseOutput& output) {
  if (output.failure != 0) return output.failure;
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(output.context.get()))) return ContextFailure(output.context.get());
  if (output.stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(output.stream.get()))) {
    return ContextFailure(output.context.get());
  }
  return 0;
}

// Iterates the main loop until done() holds. Returns 0 then, the code of a
// failed connection or stream, or PA_ERR_TIMEOUT once the server has sent
// nothing for kStallLimit. The limit runs from the last thing the server
// sent, so a wait is bounded however long it lasts while the server works.
// A player that was itself stopped (a paused machine, a debugger) finds the
// limit passed on waking: what the server sent meanwhile is read first, and
// only a loop with nothing left to dispatch judges the server stalled.
template <typename Done>
int Await(PulseOutput& output, Done done) {
  pa_mainloop* mainloop = output.mainloop.get();
  uint64_t seen = output.progress;
  Clock::time_point deadline = Clock::now() + kStallLimit;
  for (;;) {
    if (const int error = Failure(output)) return error;
    if (done()) return 0;
    const Clock::time_point now = Clock::now();
    const bool expired = now >= deadline;
    const pa_usec_t timeout =
        expired ? 0 : std::chrono::ceil<std::chrono::microseconds>(deadline - now).count();
    if (pa_mainloop_prepare(mainloop, static_cast<int>(std::min<pa_usec_t>(timeout, INT32_MAX))) < 0 ||
        pa_mainloop_poll(mainloop) < 0) {
      return PA_ERR_INTERNAL;
    }
    const int dispatched = pa_mainloop_dispatch(mainloop);
    if (dispatched < 0) return PA_ERR_INTERNAL;
    if (output.progress != seen) {
      seen = output.progress;
      deadline = Clock::now() + kStallLimit;
    } else if (expired && dispatched == 0) {
      if (const int error = Failure(output)) return error;
      return done() ? 0 : PA_ERR_TIMEOUT;
    }
  }
}

// Waits for an operation of the context's to finish.
int AwaitOperation(PulseOutput& output, pa_operation* operation) {
  if (operation == nullptr) return ContextFailure(output.context.get());
  const Operation owned(operation);
  return Await(output, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
}

// Writes up to `bytes` of data, as much as the server has asked for.
// Returns how much it wrote, or -1 with the library's code in *error.
int64_t WriteAsked(PulseOutput& output, const void* data, size_t bytes, int* error) {
  const size_t asked = pa_stream_writable_size(output.stream.get());
  if (asked == static_cast<size_t>(-1)) {
    *error = ContextFailure(output.context.get());
    return -1;
  }
  const size_t length = std::min(asked, bytes);
  if (length == 0) return 0;
  if (pa_stream_write(output.stream.get(), data, length, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    *error = ContextFailure(output.context.get());
    return -1;
  }
  output.written += length;
  return static_cast<int64_t>(length);
}

// The code for a timing request the server refused.
int NoAnswer(const PulseOutput& output) {
  const int error = pa_context_errno(output.context.get());
  return error != 0 ? error : PA_ERR_NODATA;
}

// Asks the server for the stream's timing. Silence keeps the stream fed
// while the answer is on its way, which over a slow link can take longer
// than the stream's queue lasts.
int AskTiming(PulseOutput& output) {
  static const char silence[resident::kChunkBytes] = {};
  output.answered = false;
  pa_operation* request = pa_stream_update_timing_info(output.stream.get(), TimingAnswered, &output);
  if (request == nullptr) return ContextFailure(output.context.get());
  const Operation owned(request);
  return Await(output, [&] {
    if (output.answered || pa_operation_get_state(request) != PA_OPERATION_RUNNING) return true;
    int error = 0;
    while (WriteAsked(output, silence, sizeof silence, &error) > 0) {
    }
    if (error != 0) output.failure = error;
    return false;
  });
}

// The lowest real-time priority stays below the sound server's own threads,
// which the stream depends on. Only the loop's thread gets it, and only while
// a clip plays: the stream's 20 ms queue leaves little slack for a busy
// neighbour at normal priority, while a dropout in silence is not heard.
void SetRealtime(bool realtime) {
  sched_param param{};
  param.sched_priority = realtime ? sched_get_priority_min(SCHED_RR) : 0;
  sched_setscheduler(0, realtime ? SCHED_RR : SCHED_OTHER, &param);
}

}  // namespace

uint64_t LatencyAt(const TimingAnswer& answer, uint64_t written, Clock::time_point now) {
  const pa_sample_spec format = ClipSampleFormat();
  const int64_t unread = static_cast<int64_t>(written) - answer.readIndex;
  const int64_t queued = unread >= 0 ? static_cast<int64_t>(pa_bytes_to_usec(static_cast<uint64_t>(unread), &format))
                                     : -static_cast<int64_t>(pa_bytes_to_usec(static_cast<uint64_t>(-unread), &format));
  const int64_t since =
      answer.playing ? std::chrono::duration_cast<std::chrono::microseconds>(now - answer.arrived).count() : 0;
  const int64_t left = static_cast<int64_t>(answer.sinkUsec) + queued - since;
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

pa_sample_spec ClipSampleFormat() {
  pa_sample_spec format{};
  format.format = PA_SAMPLE_S16LE;
  format.rate = resident::kFrameRate;
  format.channels = resident::kChannels;
  return format;
}

pa_buffer_attr AnnouncementBufferAttr() {
  // A short queue keeps an announcement close behind the PLAY command; no
  // pre-buffering because silence is written continuously.
  pa_buffer_attr attr{};
  attr.maxlength = 7680;
  attr.tlength = 3840;
  attr.prebuf = 0;
  attr.minreq = resident::kChunkBytes;
  attr.fragsize = UINT32_MAX;
  return attr;
}

bool PulseOutput::Open() {
  const int error = [this]() -> int {
    mainloop.reset(pa_mainloop_new());
    if (!mainloop) return PA_ERR_INTERNAL;
    context.reset(pa_context_new(pa_mainloop_get_api(mainloop.get()), kApplicationName));
    if (!context) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(context.get(), ContextProgress, this);
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
      return ContextFailure(context.get());
    }
    if (const int e = Await(*this, [this] { return pa_context_get_state(context.get()) == PA_CONTEXT_READY; })) {
      return e;
    }

    // PipeWire accepts a stream for a sink that does not exist and plays it
    // on whatever sink it picks, so the server is asked for the sink first.
    SinkLookup lookup{this};
    if (const int e = AwaitOperation(*this, pa_context_get_sink_info_by_name(context.get(), kSinkName, NoteSink,
                                                                             &lookup))) {
      return e;
    }
    if (!lookup.found) {
      const int e = pa_context_errno(context.get());
      return e != 0 ? e : PA_ERR_NOENTITY;
    }

    const pa_sample_spec format = ClipSampleFormat();
    const pa_buffer_attr attr = AnnouncementBufferAttr();
    stream.reset(pa_stream_new(context.get(), kStreamDescription, &format, nullptr));
    if (!stream) return ContextFailure(context.get());
    pa_stream_set_state_callback(stream.get(), StreamProgress, this);
    pa_stream_set_write_callback(stream.get(), AudioRequested, this);
    pa_stream_set_underflow_callback(stream.get(), StreamProgress, this);
    pa_stream_set_overflow_callback(stream.get(), StreamProgress, this);
    pa_stream_set_started_callback(stream.get(), StreamProgress, this);
    pa_stream_set_suspended_callback(stream.get(), StreamProgress, this);
    pa_stream_set_buffer_attr_callback(stream.get(), StreamProgress, this);
    pa_stream_set_moved_callback(stream.get(), StreamMoved, this);
    if (pa_stream_connect_playback(stream.get(), kSinkName, &attr, kStreamFlags, nullptr, nullptr) < 0) {
      return ContextFailure(context.get());
    }
    if (const int e = Await(*this, [this] { return pa_stream_get_state(stream.get()) == PA_STREAM_READY; })) {
      return e;
    }
    // Where PipeWire linked the stream elsewhere after all.
    const char* sink = pa_stream_get_device_name(stream.get());
    if (sink == nullptr || std::strcmp(sink, kSinkName) != 0) return PA_ERR_NOENTITY;
    // The stream's timing is valid only once the server has answered for it.
    if (const int e = AskTiming(*this)) return e;
    return answered ? 0 : NoAnswer(*this);
  }();
  if (error != 0) {
    ReportOpenFailure(pa_strerror(error));
    return false;
  }
  return true;
}

bool PulseOutput::Write(const void* data, size_t bytes, int* error) {
  *error = 0;
  const auto* at = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    int64_t length = 0;
    int writeError = 0;
    *error = Await(*this, [&] {
      length = WriteAsked(*this, at, bytes, &writeError);
      return length != 0;
    });
    if (*error == 0) *error = writeError;
    if (*error != 0) return false;
    at += length;
    bytes -= static_cast<size_t>(length);
  }
  return true;
}

uint64_t PulseOutput::Latency(int* error) {
  const uint64_t asked = written;
  *error = AskTiming(*this);
  if (*error == 0 && !answered) *error = NoAnswer(*this);
  if (*error != 0) return UINT64_MAX;
  const uint64_t latency = LatencyAt(timing, asked, Clock::now());
  // Audio that far behind is as late as a server that stopped answering.
  if (latency > resident::kMaxLatencyUsec) *error = PA_ERR_TIMEOUT;
  return latency;
}

const char* PulseOutput::ErrorText(int error) const { return pa_strerror(error); }

void PulseOutput::Playing(bool playing) { SetRealtime(playing); }
