// Small pieces shared by the benchmark programs: a monotonic clock, order
// statistics, /proc readers and child processes with piped standard streams.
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

// Returns a "Vm..." field of /proc/PID/status (for example "VmHWM") in
// bytes; 0 when the process or the field cannot be read.
uint64_t StatusBytes(pid_t pid, const char* field);

// A child process with its standard input and output on pipes. in and out
// are -1 when not piped.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts argv[0] (searched in PATH) with the given arguments. pipeIn/pipeOut
// connect the child's standard input/output to pipes held by the parent;
// otherwise they are inherited. Returns a Child with pid -1 on failure.
Child Spawn(const std::vector<std::string>& argv, bool pipeIn, bool pipeOut);

// Closes the child's pipes and waits for it. Returns its exit status, or -1
// when it did not exit normally.
int Finish(Child& child);

// Writes all bytes; false when the pipe broke.
bool WriteAll(int fd, const void* data, size_t size);

// Formats a number with the given digits after the point.
std::string Fixed(double value, int digits);

}  // namespace bench
