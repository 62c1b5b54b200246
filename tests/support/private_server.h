// A private sound server of a test's or benchmark's own, started by
// scripts/sound-server.sh in a directory of its own. Its environment comes
// from what that directory holds (run, naming the short runtime folder the
// script printed; home/ with the server's cookie; tcp-port, pids), not from
// the script's output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace support {

// Returns a new directory PREFIX-XXXXXX under parent; empty when it cannot
// be made.
std::string NewScratchDir(const std::string& parent, const std::string& prefix = "server");

// Starts a watchdog in a session of its own for what `script start dir`
// made: once this process dies without a line written to the returned
// pipe, it runs `script stop dir` and removes dir. Returns the pipe's write
// end; -1 when the watchdog cannot start.
int StartWatchdog(const std::string& script, const std::string& dir);

// Runs `script stop dir`, removes dir and tells its watchdog (the pipe
// StartWatchdog returned; none when -1) that it was stopped.
void StopWatched(const std::string& script, const std::string& dir, int watchdog);

// Returns this process's environment with the sound server reached through
// runtimeDir and home instead (and no PULSE_SERVER).
std::vector<std::string> ServerEnvironment(const std::string& runtimeDir, const std::string& home);

// The server's kind comes from the script's options or, by default, from
// TALVENOR_SOUND_SERVER in this process's environment. Stopped and its
// directory removed when it goes out of scope; a watchdog in a session of
// its own does the same when this process dies first (CTest kills a test
// that runs out of time with SIGKILL, which no destructor sees).
struct PrivateServer {
  std::string script;
  std::string dir;
  // Write end of the pipe the watchdog waits on; -1 without a watchdog.
  int watchdog = -1;

  PrivateServer(std::string serverScript, const std::string& scratchParent);
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer();

  // Starts the server with the script's options, its processes' main
  // threads real-time where granted (see start-realtime-server.sh). Returns
  // false, after printing what the script said, when it does not start.
  bool Start(const std::vector<std::string>& options = {});
  // Returns this process's environment with the server in place of its own,
  // its cookie for a client that reaches it over TCP.
  std::vector<std::string> Environment() const;
  // Returns the server's runtime folder (DIR/run names it).
  std::string RuntimeDir() const;
  // Returns the file of the cookie the server asks of a peer over TCP.
  std::string CookieFile() const;
  // Returns where this process reaches the server, whatever its environment.
  std::string Address() const;
  // Returns the TCP address (tcp:HOST:PORT) of a server started with --tcp
  // on host (its --tcp-address); empty for one without.
  std::string TcpAddress(const std::string& host = "127.0.0.1") const;
  // Returns every process of the server.
  std::vector<pid_t> Pids() const;
  // Sends signal to every process of the server; returns how many took it.
  int Signal(int signal) const;
  // Stops every process of the server for stall, then lets them go on.
  // Returns false when the server has no process or one could not be
  // stopped.
  bool Stall(std::chrono::steady_clock::duration stall) const;
  // Runs pactl against the server to its end.
  Finished Pactl(const std::vector<std::string>& args) const;
};

}  // namespace support
