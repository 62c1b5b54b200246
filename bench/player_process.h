// The player under test as a child process: its command stream, and its
// event lines, each stamped when it arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "harness.h"

namespace bench {

enum Command : uint32_t { kLoad = 1, kPlay = 2, kStop = 3 };

struct Event {
  std::string name;
  uint32_t id = 0;
  double time = 0;
  bool taken = false;
};

// Event lines of one player.
struct EventLog {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<Event> events;  // guarded by mutex
  bool closed = false;        // guarded by mutex: the player's output ended
};

struct Player {
  Child child;
  EventLog log;
  std::thread reader;
};

// Starts the player, behind an optional wrapper command such as setpriv,
// and waits for "ready"; nullptr when it did not start.
std::unique_ptr<Player> StartPlayer(const Settings& settings,
                                    std::vector<std::string> wrapper = {});

// Ends the command stream and waits for the player to exit. Returns its exit
// status, -1 when it did not exit normally.
int StopPlayer(std::unique_ptr<Player> player);

// Returns the arrival time of the first unclaimed event with this name and
// id, claiming it; -1 when none came within the timeout.
double WaitEvent(EventLog& log, const char* name, uint32_t id, double timeout);

// Returns how many events with this name arrived, claimed or not.
int CountEvents(EventLog& log, const char* name);

// Writes a command without payload; false when the pipe broke.
bool SendCommand(Player& player, Command type, uint32_t id);

// Writes a LOAD of the clip (interleaved stereo samples); false when the
// pipe broke.
bool SendLoad(Player& player, uint32_t id, const std::vector<int16_t>& clip);

// Writes a command header with an explicit payload length to fd; false when
// the pipe broke. For readers other than the player.
bool SendHeader(int fd, Command type, uint32_t id, uint32_t length);

}  // namespace bench
