// Small pieces of the benchmark's own: a monotonic clock, order statistics
// and the scheduler's accounting from /proc. Processes, the protocol and
// the recorder come from the shared test support.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Returns CLOCK_MONOTONIC in seconds.
double Now();

// Sleeps for the given number of seconds.
void SleepSeconds(double seconds);

// Returns the median of values; 0 when values is empty.
double Median(std::vector<double> values);

// Returns the 95th percentile (nearest rank) of values; 0 when empty.
double Percentile95(std::vector<double> values);

// Returns the smallest value; 0 when empty.
double Minimum(const std::vector<double>& values);

// The scheduler's own accounting of one thread, from /proc/PID/task/TID:
// exact run time rather than tick samples.
struct ThreadUsage {
  pid_t tid = 0;
  std::string name;         // the thread's comm
  uint64_t runNs = 0;       // time on a CPU
  uint64_t switches = 0;    // voluntary plus involuntary context switches
  uint64_t migrations = 0;  // moves from one CPU to another
};

// Returns one entry per live thread of the process; empty when it cannot be
// read.
std::vector<ThreadUsage> ThreadUsages(pid_t pid);

// Returns the run time of all live threads of the process in seconds; -1
// when it cannot be read.
double RunSeconds(pid_t pid);

// Returns the number of entries of a /proc directory such as /proc/PID/fd;
// -1 when it cannot be read.
long CountEntries(const std::string& dir);

// Formats a number with the given digits after the point.
std::string Fixed(double value, int digits);

}  // namespace bench
