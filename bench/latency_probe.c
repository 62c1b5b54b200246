/* Preloaded into the player by the benchmark: logs every latency query the
 * player makes, when it began, how long it took and what it answered, one
 * line "MONOTONIC_NS DURATION_NS MICROSECONDS ERROR" each, to the file
 * TALVENOR_LATENCY_LOG names. The player itself is unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pulse/simple.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long monotonic_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

pa_usec_t pa_simple_get_latency(pa_simple* stream, int* error) {
  /* Only the loop's thread asks, so no lock guards these. */
  static pa_usec_t (*library)(pa_simple*, int*);
  static int log = -2;
  if (library == NULL) library = (pa_usec_t (*)(pa_simple*, int*))dlsym(RTLD_NEXT, "pa_simple_get_latency");
  if (log == -2) {
    const char* path = getenv("TALVENOR_LATENCY_LOG");
    log = path != NULL ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }
  const long long began = monotonic_ns();
  const pa_usec_t latency = library(stream, error);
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
