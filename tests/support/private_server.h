// A private sound server of the tests' own, started by the sound-server
// script in a directory of its own.
#pragma once

#include <string>
#include <vector>

namespace player_test {

// Returns a new directory under parent; empty when it cannot be made.
std::string NewScratchDir(const std::string& parent);

// The server's kind comes from the script's options or, by default, from
// TALVENOR_SOUND_SERVER in this process's environment. Stopped and removed
// when it goes out of scope.
struct PrivateServer {
  std::string script;
  std::string dir;

  PrivateServer(std::string serverScript, const std::string& scratchParent);
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;
  ~PrivateServer();

  // Starts the server with the script's options. Returns false, after
  // printing what the script said, when it does not start.
  bool Start(const std::vector<std::string>& options = {}) const;
  // Returns this process's environment with the server in place of its own.
  std::vector<std::string> Environment() const;
  // Returns where this process reaches the server, whatever its environment.
  std::string Address() const;
  // Sends signal to every process of the server.
  void Signal(int signal) const;
  // Runs pactl against the server; returns its exit status.
  int Pactl(const std::vector<std::string>& args) const;
};

}  // namespace player_test
