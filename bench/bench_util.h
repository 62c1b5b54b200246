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

// Returns user plus system CPU time of a process in seconds, from
// /proc/PID/stat; -1 when the process cannot be read.
double CpuSeconds(pid_t pid);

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
