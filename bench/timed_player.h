// The player under test as a child process (the shared process runner),
// its event lines each stamped when it arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "process.h"

namespace bench {

struct TimedEvent {
  std::string name;
  uint32_t id = 0;
  double time = 0;
  bool taken = false;
};

// Event lines of one player.
struct EventLog {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<TimedEvent> events;  // guarded by mutex
  bool closed = false;             // guarded by mutex: the player's output ended
};

struct Player {
  support::Child child;
  EventLog log;
  std::thread reader;
};

// Starts the player, behind an optional wrapper command such as setpriv,
// and waits for "ready"; nullptr when it did not start.
std::unique_ptr<Player> StartPlayer(const Settings& settings,
                                    std::vector<std::string> wrapper = {});

// Starts the player program with these variables added to the environment
// and waits for "ready"; nullptr when it did not start.
std::unique_ptr<Player> StartPlayerAt(const std::string& program, const std::vector<std::string>& environment);

// Ends the command stream and waits for the player to exit. Returns its exit
// status, -1 when it did not exit normally.
int StopPlayer(std::unique_ptr<Player> player);

// Returns the arrival time of the first unclaimed event with this name and
// id, claiming it; -1 when none came within the timeout.
double WaitEvent(EventLog& log, const char* name, uint32_t id, double timeout);

// Returns how many events with this name arrived, claimed or not.
int CountEvents(EventLog& log, const char* name);

// Writes a command without payload; false when the pipe broke.
bool SendCommand(Player& player, uint32_t type, uint32_t id);

// Writes a LOAD of the clip (interleaved stereo samples); false when the
// pipe broke.
bool SendLoad(Player& player, uint32_t id, const std::vector<int16_t>& clip);

// When a clip's PLAY was sent and when its "completed" came.
struct Played {
  double sent = 0;
  double done = 0;
};

// Loads clip under id, waits 50 to 70 ms at random so that the PLAY falls
// at a random point of the player's 10 ms chunk, plays it and waits for
// "completed". Nothing when the player did not answer in time.
std::optional<Played> LoadAndPlay(Player& player, uint32_t id, const std::vector<int16_t>& clip,
                                  std::mt19937& random);

}  // namespace bench
