/*
 * Runs a script that joins two network namespaces by a slow link, then reads their names and
 * addresses from a file in a scratch directory. The constructor makes only the directory; Start
 * makes the link, and the destructor tears it down. Start does not consult NoLinkHere, so callers
 * ask that first.
 */
#include "slow_link.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <utility>

#include "private_server.h"
#include "process.h"

namespace support {

SlowLink::SlowLink(std::string linkScript, const std::string& scratchParent)
    : script(std::move(linkScript)), dir(NewScratchDir(scratchParent, "link")) {}

SlowLink::~SlowLink() {
  if (!dir.empty()) StopWatched(script, dir, watchdog);
}

bool SlowLink::Start(int delayMs, int jitterMs) {
  if (dir.empty()) return false;
  // Started before the script runs, so that a death midway is covered too; a second Start keeps
  // the same watchdog.
  if (watchdog < 0) watchdog = StartWatchdog(script, dir);
  const Finished finished = RunToEnd({script, "start", dir, "--delay", std::to_string(delayMs), "--jitter",
                                      std::to_string(jitterMs)},
                                     InheritedEnvironment(), std::chrono::seconds(30));
  if (finished.status != 0) {
    std::printf("the link was not made: %s", finished.errors.c_str());
    return false;
  }
  std::map<std::string, std::string> values;
  std::ifstream lines(dir + "/link");
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    // Splits at the first equals sign, so a value may contain more.
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // A missing file or key gives an empty string here, which makes Start return false.
  near = values["NEAR"];
  nearAddress = values["NEAR_ADDRESS"];
  far = values["FAR"];
  farAddress = values["FAR_ADDRESS"];
  return !near.empty() && !far.empty() && !nearAddress.empty() && !farAddress.empty();
}

std::string NoLinkHere() {
  if (geteuid() != 0) return "needs root to make network namespaces";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun for the link's taps";
  return "";
}

std::vector<std::string> InNamespace(const std::string& name, const std::vector<std::string>& argv) {
  // The "--" ends nsenter's own options, so dashes in argv reach the command.
  std::vector<std::string> entered{"/usr/bin/nsenter", "--net=/run/netns/" + name, "--"};
  entered.insert(entered.end(), argv.begin(), argv.end());
  return entered;
}

}  // namespace support
