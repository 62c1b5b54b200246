/* Preloaded into the player by the benchmark: logs every latency query the
 * player makes, when it began, how long it took and what it answered, one
 * line "MONOTONIC_NS DURATION_NS MICROSECONDS ERROR" each, to the file
 * TALVENOR_LATENCY_LOG names. The player itself is unchanged.
 *
 * With TALVENOR_LATENCY_FRESH set, a query answers what the server says at
 * that moment instead of libpulse's interpolation between its timing
 * updates: it asks the server for its timing and answers the sink's latency
 * plus what of the stream the server has not played, less the time since
 * the server measured it. That needs the stream inside the simple API's
 * handle, whose first three members libpulse 16 and 17 declare as below (a
 * private struct: a measuring instrument may lean on it, the player may
 * not). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

struct simple_head {
  pa_threaded_mainloop* mainloop;
  pa_context* context;
  pa_stream* stream;
};

struct answer {
  pa_threaded_mainloop* mainloop;
  int done;
};

static long long monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void timing_updated(pa_stream* stream, int success, void* userdata) {
  struct answer* answer = userdata;
  (void)stream;
  (void)success;
  answer->done = 1;
  pa_threaded_mainloop_signal(answer->mainloop, 0);
}

/* The server's own figure, asked now; the all-ones value with *error set
 * when it cannot be had. */
static pa_usec_t fresh_latency(pa_simple* simple, int* error) {
  const struct simple_head* head = (const struct simple_head*)simple;
  struct answer answer = {head->mainloop, 0};
  pa_usec_t latency = (pa_usec_t)-1;
  pa_threaded_mainloop_lock(head->mainloop);
  pa_operation* update = pa_stream_update_timing_info(head->stream, timing_updated, &answer);
  while (update != NULL && !answer.done) pa_threaded_mainloop_wait(head->mainloop);
  if (update != NULL) pa_operation_unref(update);
  const pa_timing_info* timing = pa_stream_get_timing_info(head->stream);
  if (timing != NULL && !timing->write_index_corrupt && !timing->read_index_corrupt) {
    struct timeval now;
    gettimeofday(&now, NULL);
    /* The server may have read past what was written: a stream that ran
     * dry, whose silence it played. */
    const int64_t unread = timing->write_index - timing->read_index;
    const pa_sample_spec* format = pa_stream_get_sample_spec(head->stream);
    const long long queued = unread >= 0 ? (long long)pa_bytes_to_usec((uint64_t)unread, format)
                                         : -(long long)pa_bytes_to_usec((uint64_t)-unread, format);
    const long long since = timing->playing ? (long long)pa_timeval_diff(&now, &timing->timestamp) : 0;
    const long long left = (long long)timing->sink_usec + queued - since;
    latency = left > 0 ? (pa_usec_t)left : 0;
  }
  pa_threaded_mainloop_unlock(head->mainloop);
  if (error != NULL) *error = latency == (pa_usec_t)-1 ? PA_ERR_NODATA : 0;
  return latency;
}

pa_usec_t pa_simple_get_latency(pa_simple* stream, int* error) {
  /* Only the loop's thread asks, so no lock guards these. */
  static pa_usec_t (*library)(pa_simple*, int*);
  static int log = -2;
  static int fresh = -1;
  if (library == NULL) library = (pa_usec_t (*)(pa_simple*, int*))dlsym(RTLD_NEXT, "pa_simple_get_latency");
  if (log == -2) {
    const char* path = getenv("TALVENOR_LATENCY_LOG");
    log = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  if (fresh < 0) fresh = getenv("TALVENOR_LATENCY_FRESH") != NULL;
  const long long began = monotonic_ns();
  const pa_usec_t latency = fresh ? fresh_latency(stream, error) : library(stream, error);
  const long long took = monotonic_ns() - began;
  if (log >= 0) {
    char line[96];
    const int length = snprintf(line, sizeof line, "%lld %lld %llu %d\n", began, took,
                                (unsigned long long)latency, error != NULL ? *error : 0);
    /* A line that cannot be written shows as a query fewer. */
    const ssize_t written = length > 0 ? write(log, line, (size_t)length) : 0;
    (void)written;
  }
  return latency;
}
