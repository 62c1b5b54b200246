/* Preloaded into the players by the slow-link benchmark (item 13,
 * bench/slow_link.cpp), beside the latency probe: logs each underflow the
 * server reports on the player's playback stream, when it arrived, one line
 * "MONOTONIC_NS" each, to the file TALVENOR_UNDERFLOW_LOG names. The player
 * itself is unchanged: its own underflow callback still runs, and the
 * simple API, which sets none, is given one as its stream connects. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int log_fd = -1;

__attribute__((constructor)) static void open_log(void) {
  const char* path = getenv("TALVENOR_UNDERFLOW_LOG");
  if (path != NULL) log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* The player's own underflow callback, if it set one: a player has one
 * stream. */
static pa_stream_notify_cb_t player_callback;
static void* player_userdata;

static void underflowed(pa_stream* stream, void* userdata) {
  (void)userdata;
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  char line[32];
  const int length = snprintf(line, sizeof line, "%lld\n", t.tv_sec * 1000000000LL + t.tv_nsec);
  /* A line that cannot be written shows as an underflow fewer. */
  const ssize_t written = log_fd >= 0 && length > 0 ? write(log_fd, line, (size_t)length) : 0;
  (void)written;
  if (player_callback != NULL) player_callback(stream, player_userdata);
}

typedef void (*set_callback_fn)(pa_stream*, pa_stream_notify_cb_t, void*);

static set_callback_fn library_set_callback(void) {
  return (set_callback_fn)dlsym(RTLD_NEXT, "pa_stream_set_underflow_callback");
}

void pa_stream_set_underflow_callback(pa_stream* stream, pa_stream_notify_cb_t callback, void* userdata) {
  player_callback = callback;
  player_userdata = userdata;
  library_set_callback()(stream, underflowed, NULL);
}

int pa_stream_connect_playback(pa_stream* stream, const char* device, const pa_buffer_attr* attr,
                               pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* sync_stream) {
  typedef int (*connect_fn)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t, const pa_cvolume*,
                            pa_stream*);
  library_set_callback()(stream, underflowed, NULL);
  return ((connect_fn)dlsym(RTLD_NEXT, "pa_stream_connect_playback"))(stream, device, attr, flags, volume,
                                                                      sync_stream);
}
