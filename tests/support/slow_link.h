// Two network namespaces of this machine joined by a slow link, made by
// scripts/slow-link.sh for a test's or benchmark's own: a player or server
// in one reaches the other only across the link. A server there is started
// with the sound-server script's --netns (and a station's rooms with
// --room-netns); its files and sockets stay where they are, and the cards'
// times are on CLOCK_MONOTONIC, which every namespace shares.
#pragma once

#include <string>
#include <vector>

namespace support {

// The link the tests and the benchmark play across: each frame held this
// long each way, give or take up to the jitter, uniformly.
constexpr int kLinkDelayMs = 5;
constexpr int kLinkJitterMs = 2;

// Removed, with its processes and namespaces, when it goes out of scope; a
// watchdog does the same when this process dies first.
struct SlowLink {
  std::string script;
  std::string dir;
  int watchdog = -1;
  // Each side's namespace (ip netns's name) and its address on the link.
  std::string near;
  std::string nearAddress;
  std::string far;
  std::string farAddress;

  SlowLink(std::string linkScript, const std::string& scratchParent);
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  ~SlowLink();

  // Makes the link, each frame held delayMs each way, give or take up to
  // jitterMs. Returns false, after printing what the script said, when it
  // cannot be made.
  bool Start(int delayMs = kLinkDelayMs, int jitterMs = kLinkJitterMs);
};

// Why this machine cannot make the link; empty when it can. Namespaces need
// root, and the switches' taps /dev/net/tun, which a minimal root (a
// chroot's /dev) lacks.
std::string NoLinkHere();

// Returns argv run in the network namespace name.
std::vector<std::string> InNamespace(const std::string& name, const std::vector<std::string>& argv);

}  // namespace support
