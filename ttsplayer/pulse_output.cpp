#include "pulse_output.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "resident.h"

namespace {

constexpr char kApplicationName[] = "Talvenor TTS";
constexpr char kSinkName[] = "talvenor_announcement";
constexpr char kStreamDescription[] = "Resident announcements";

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Returns the ids of this process's threads; empty when they cannot be read.
std::vector<pid_t> Threads() {
  std::vector<pid_t> threads;
  std::unique_ptr<DIR, DirClose> tasks(opendir("/proc/self/task"));
  if (!tasks) return threads;
  while (const dirent* task = readdir(tasks.get())) {
    if (task->d_name[0] != '.') threads.push_back(std::atoi(task->d_name));
  }
  return threads;
}

// The stream's 20 ms queue leaves little slack: for every chunk the sound
// library's thread and the loop must each wake within 10 ms, which busy
// neighbours at normal priority can prevent. Real-time scheduling, where the
// system grants it, keeps them on time; the lowest real-time priority stays
// below the sound server's own threads. Only those two threads get it, and
// only while a clip plays:
// - real-time threads are woken on the processor they last ran on or one
//   running something less urgent, never pulled next to the thread that
//   woke them, so the two end up on two processors and every one of their
//   hand-offs per chunk crosses between them. While the player idles that
//   costs about a third more processor time than the same work at normal
//   priority, and a dropout in silence is not heard;
// - the reader's work is bulk (a LOAD copies up to 64 MiB), which at
//   real-time priority would keep the sound server's own normal-priority
//   thread off that processor, and so starve the very stream it plays.
// Where the privilege is missing nothing changes.
void SetRealtime(const std::vector<pid_t>& threads, bool realtime) {
  const int policy = realtime ? SCHED_RR : SCHED_OTHER;
  sched_param param{};
  param.sched_priority = realtime ? sched_get_priority_min(SCHED_RR) : 0;
  for (pid_t thread : threads) {
    if (sched_setscheduler(thread, policy, &param) != 0 && errno == EPERM) return;
  }
}

struct MainloopFree {
  void operator()(pa_mainloop* mainloop) const { pa_mainloop_free(mainloop); }
};
struct ContextRelease {
  void operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct OperationRelease {
  void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

// The code for a failed exchange with the server: the context's own, or
// PA_ERR_INTERNAL when the failure was the loop's and left the context none.
int ContextFailure(pa_context* context) {
  const int error = pa_context_errno(context);
  return error != 0 ? error : PA_ERR_INTERNAL;
}

// What the sink lookup found: -1 while it runs, then 1 or 0.
void NoteSink(pa_context*, const pa_sink_info* info, int eol, void* found) {
  if (info != nullptr) {
    *static_cast<int*>(found) = 1;
  } else if (eol != 0 && *static_cast<int*>(found) < 0) {
    *static_cast<int*>(found) = 0;
  }
}

// PipeWire accepts a stream for a sink that does not exist and plays it on
// whatever sink it picks, so the stream's own creation cannot tell us the
// announcements would go unheard. Asks the default server whether a sink
// of this name exists. Returns 0 when it does, PA_ERR_NOENTITY when it does
// not, and the library's code when the server cannot be asked.
int FindSink(const char* name) {
  std::unique_ptr<pa_mainloop, MainloopFree> mainloop(pa_mainloop_new());
  if (!mainloop) return PA_ERR_INTERNAL;
  std::unique_ptr<pa_context, ContextRelease> context(
      pa_context_new(pa_mainloop_get_api(mainloop.get()), kApplicationName));
  if (!context) return PA_ERR_INTERNAL;
  if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    return ContextFailure(context.get());
  }
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context.get());
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(mainloop.get(), 1, nullptr) < 0) {
      return ContextFailure(context.get());
    }
  }
  int found = -1;
  std::unique_ptr<pa_operation, OperationRelease> lookup(
      pa_context_get_sink_info_by_name(context.get(), name, NoteSink, &found));
  if (!lookup) return ContextFailure(context.get());
  while (pa_operation_get_state(lookup.get()) == PA_OPERATION_RUNNING) {
    if (pa_mainloop_iterate(mainloop.get(), 1, nullptr) < 0) return ContextFailure(context.get());
  }
  if (found == 1) return 0;
  const int error = pa_context_errno(context.get());
  return error != 0 ? error : PA_ERR_NOENTITY;
}

int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Marks one call into the library for the stall guard while it runs.
struct GuardedCall {
  StallGuard& guard;
  GuardedCall(StallGuard& g, void (*report)(const char*)) : guard(g) {
    const std::lock_guard<std::mutex> lock(guard.mutex);
    guard.call = {SteadyNanoseconds(), report};
  }
  ~GuardedCall() {
    const std::lock_guard<std::mutex> lock(guard.mutex);
    guard.call = {};
  }
};

// Every call waits at most about a chunk while the server takes audio, so a
// check every quarter second finds a stalled one soon after the limit.
constexpr auto kStallCheck = std::chrono::milliseconds(250);
constexpr int64_t kStallLimitNs = int64_t{resident::kMaxLatencyUsec} * 1000;

// The open's one-line diagnostic, with the library's text.
void ReportOpenFailure(const char* text) { std::fprintf(stderr, "TTS output open: %s\n", text); }

// libpulse times a new stream from the first answer the server gives once
// the stream plays, and corrects that only over the following seconds. A
// server that answers that one request late (stalled, or busy with the
// sinks it reconfigures for the new stream) leaves the latency it reports
// low by about as much for a second, so "completed" comes early, and then
// high for seconds. So the stream plays silence until its latency holds
// steady: the average answer after each chunk of one half-second within
// kSteadyUsec of the half-second before, the first half-second, in which
// the stream fills, left out. A stream that does not settle within
// kSettleChunks plays all the same.
constexpr int kHalfSecondChunks = 50;
constexpr int64_t kSteadyUsec = 2000;
constexpr int kSettleChunks = 1000;

bool Settle(pa_simple* stream, StallGuard& guard) {
  static const char silence[resident::kChunkBytes] = {};
  int64_t previous = -1;
  int64_t sum = 0;
  for (int chunk = 1; chunk <= kSettleChunks; ++chunk) {
    const GuardedCall call(guard, ReportOpenFailure);
    int error = 0;
    if (pa_simple_write(stream, silence, sizeof silence, &error) < 0) {
      ReportOpenFailure(pa_strerror(error));
      return false;
    }
    const pa_usec_t latency = pa_simple_get_latency(stream, &error);
    if (error != 0) {
      ReportOpenFailure(pa_strerror(error));
      return false;
    }
    sum += static_cast<int64_t>(latency);
    if (chunk % kHalfSecondChunks != 0) continue;
    const int64_t average = sum / kHalfSecondChunks;
    sum = 0;
    if (chunk == kHalfSecondChunks) continue;
    if (previous >= 0 && std::abs(average - previous) <= kSteadyUsec) return true;
    previous = average;
  }
  return true;
}

}  // namespace

StallGuard::StallGuard() {
  watcher = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!closing.wait_for(lock, kStallCheck, [this] { return closed; })) {
      if (call.report == nullptr || SteadyNanoseconds() - call.since <= kStallLimitNs) continue;
      // The call cannot be abandoned, so the process ends here; events are
      // flushed as they are written, and the system frees the stream.
      call.report(pa_strerror(PA_ERR_TIMEOUT));
      _exit(1);
    }
  });
}

StallGuard::~StallGuard() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
  }
  closing.notify_one();
  watcher.join();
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
  const pa_sample_spec format = ClipSampleFormat();
  const pa_buffer_attr attr = AnnouncementBufferAttr();
  // Started before the threads are counted: the watcher is not the library's.
  guard = std::make_unique<StallGuard>();
  int error = 0;
  {
    const GuardedCall call(*guard, ReportOpenFailure);
    error = FindSink(kSinkName);
  }
  if (error != 0) {
    ReportOpenFailure(pa_strerror(error));
    return false;
  }
  const std::vector<pid_t> before = Threads();
  {
    const GuardedCall call(*guard, ReportOpenFailure);
    stream.reset(pa_simple_new(nullptr, kApplicationName, PA_STREAM_PLAYBACK, kSinkName,
                               kStreamDescription, &format, nullptr, &attr, &error));
  }
  if (!stream) {
    ReportOpenFailure(pa_strerror(error));
    return false;
  }
  for (pid_t thread : Threads()) {
    if (std::find(before.begin(), before.end(), thread) == before.end()) {
      soundThreads.push_back(thread);
    }
  }
  return Settle(stream.get(), *guard);
}

bool PulseOutput::Write(const void* data, size_t bytes, int* error) {
  *error = 0;
  const GuardedCall call(*guard, resident::ReportWriteFailure);
  return pa_simple_write(stream.get(), data, bytes, error) >= 0;
}

uint64_t PulseOutput::Latency(int* error) {
  *error = 0;
  const GuardedCall call(*guard, resident::ReportLatencyFailure);
  const uint64_t latency = pa_simple_get_latency(stream.get(), error);
  // Audio that far behind is as late as a server that stopped answering.
  if (latency > resident::kMaxLatencyUsec && *error == 0) *error = PA_ERR_TIMEOUT;
  return latency;
}

const char* PulseOutput::ErrorText(int error) const { return pa_strerror(error); }

void PulseOutput::Playing(bool playing) {
  std::vector<pid_t> threads = soundThreads;
  threads.push_back(static_cast<pid_t>(gettid()));
  SetRealtime(threads, playing);
}
