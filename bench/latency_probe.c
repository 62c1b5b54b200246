/* Preloaded into the players by the benchmark: logs every latency query a
 * player makes, when it began, how long it took and what it answered, one
 * line "MONOTONIC_NS DURATION_NS MICROSECONDS ERROR" each, to the file
 * TALVENOR_LATENCY_LOG names. The players themselves are unchanged.
 *
 * A player on the simple API asks pa_simple_get_latency, which answers from
 * libpulse's estimate. One on the asynchronous API asks the server itself
 * with pa_stream_update_timing_info; the line is written when the answer
 * arrives, and its figure is the one libpulse's own indexes give (the
 * player works its figure out from the same answer). libpulse's own timing
 * requests, which the simple API's automatic updates make, are not the
 * player's and are not logged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Opened at the first query; -1 when no log is asked for. Only a player's
 * loop thread asks, so no lock guards it. */
static int log_file(void) {
  static int log = -2;
  if (log == -2) {
    const char* path = getenv("TALVENOR_LATENCY_LOG");
    log = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  return log;
}

static void log_query(long long began, long long took, unsigned long long latency, int error) {
  const int log = log_file();
  if (log < 0) return;
  char line[96];
  const int length = snprintf(line, sizeof line, "%lld %lld %llu %d\n", began, took, latency, error);
  /* A line that cannot be written shows as a query fewer. */
  const ssize_t written = length > 0 ? write(log, line, (size_t)length) : 0;
  (void)written;
}

pa_usec_t pa_simple_get_latency(pa_simple* stream, int* error) {
  static pa_usec_t (*library)(pa_simple*, int*);
  if (library == NULL) library = (pa_usec_t (*)(pa_simple*, int*))dlsym(RTLD_NEXT, "pa_simple_get_latency");
  const long long began = monotonic_ns();
  const pa_usec_t latency = library(stream, error);
  log_query(began, monotonic_ns() - began, latency, error != NULL ? *error : 0);
  return latency;
}

/* One request of the player's on its way: when it went, and the player's
 * own callback. */
struct request {
  long long began;
  pa_stream_success_cb_t callback;
  void* userdata;
};

static void answered(pa_stream* stream, int success, void* userdata) {
  struct request* request = userdata;
  const long long took = monotonic_ns() - request->began;
  const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : NULL;
  unsigned long long latency = (unsigned long long)-1;
  if (timing != NULL && !timing->write_index_corrupt && !timing->read_index_corrupt) {
    const int64_t unread = timing->write_index - timing->read_index;
    const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
    const long long queued = unread >= 0 ? (long long)pa_bytes_to_usec((uint64_t)unread, format)
                                         : -(long long)pa_bytes_to_usec((uint64_t)-unread, format);
    const long long left = (long long)timing->sink_usec + queued;
    latency = left > 0 ? (unsigned long long)left : 0;
  }
  log_query(request->began, took, latency, success ? 0 : PA_ERR_NODATA);
  request->callback(stream, success, request->userdata);
  free(request);
}

pa_operation* pa_stream_update_timing_info(pa_stream* stream, pa_stream_success_cb_t callback, void* userdata) {
  static pa_operation* (*library)(pa_stream*, pa_stream_success_cb_t, void*);
  if (library == NULL) {
    library = (pa_operation * (*)(pa_stream*, pa_stream_success_cb_t, void*))
        dlsym(RTLD_NEXT, "pa_stream_update_timing_info");
  }
  Dl_info caller;
  const int known = dladdr(__builtin_return_address(0), &caller);
  struct request* request = callback != NULL ? malloc(sizeof *request) : NULL;
  if (request == NULL || (known && caller.dli_fname != NULL && strstr(caller.dli_fname, "libpulse") != NULL)) {
    free(request);
    return library(stream, callback, userdata);
  }
  request->began = monotonic_ns();
  request->callback = callback;
  request->userdata = userdata;
  pa_operation* operation = library(stream, answered, request);
  if (operation == NULL) free(request);
  return operation;
}
