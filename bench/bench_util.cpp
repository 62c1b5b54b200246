/*
 * Reads the monotonic clock, reduces series of timings to single figures, and gathers scheduler
 * figures from /proc. ThreadUsages walks a process's task directory and RunSeconds adds up what it
 * finds, so a total covers the threads alive at that reading and not those that ended before it.
 * The statistics take copies where they sort, which leaves the caller's series in the order it was
 * measured.
 */
#include "bench_util.h"

#include <dirent.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace bench {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void SleepSeconds(double seconds) {
  if (seconds <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  // nanosleep rejects a nanosecond part of a full second or more, so the whole seconds come off
  // first: 1.25 gives 1 and 250000000.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // An interrupted nanosleep writes the time left back into ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // Five values give index 2; four give the mean of indexes 1 and 2.
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile95(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: 30 values give 28.5, rounded up to rank 29, which is index 28.
  const size_t rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
  return values[std::max<size_t>(rank, 1) - 1];
}

double Minimum(const std::vector<double>& values) {
  if (values.empty()) return 0;
  return *std::min_element(values.begin(), values.end());
}

namespace {

// Returns the number after "key" in a /proc file of "key: value" lines; 0
// when absent.
uint64_t ProcField(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // The key must begin the line, so "voluntary_ctxt_switches:" does not match the "nonvoluntary"
    // line.
    if (line.compare(0, key.size(), key) != 0) continue;
    // The search starts past the key, skipping whatever spaces and colon stand before the number.
    const size_t at = line.find_first_of("0123456789", key.size());
    return at == std::string::npos ? 0 : std::stoull(line.substr(at));
  }
  return 0;
}

}  // namespace

std::vector<ThreadUsage> ThreadUsages(pid_t pid) {
  std::vector<ThreadUsage> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = tasks + "/" + entry->d_name;
    std::ifstream schedstat(task + "/schedstat");
    ThreadUsage usage;
    if (!(schedstat >> usage.runNs)) continue;  // the thread has just ended
    usage.tid = std::atoi(entry->d_name);
    std::ifstream comm(task + "/comm");
    std::getline(comm, usage.name);
    usage.switches = ProcField(task + "/status", "voluntary_ctxt_switches:") +
                     ProcField(task + "/status", "nonvoluntary_ctxt_switches:");
    usage.migrations = ProcField(task + "/sched", "se.nr_migrations");
    threads.push_back(usage);
  }
  closedir(dir);
  return threads;
}

double RunSeconds(pid_t pid) {
  const std::vector<ThreadUsage> threads = ThreadUsages(pid);
  if (threads.empty()) return -1;
  uint64_t ns = 0;
  // Nanoseconds are summed as integers and converted once, so no rounding builds up.
  for (const ThreadUsage& thread : threads) ns += thread.runNs;
  return static_cast<double>(ns) * 1e-9;
}

long CountEntries(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace bench
