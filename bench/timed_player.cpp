/*
 * Runs the player as a child process and turns its output into a log of timed events. Start spawns
 * it and gives its output to a reader thread, which fills the EventLog; commands go out through
 * the child's input from the calling thread. WaitEvent ties the two together, blocking until the
 * reader has logged the answer to a command. Each started player must go through StopPlayer, which
 * joins the reader.
 */
#include "timed_player.h"

#include <unistd.h>

#include <chrono>

#include "bench_util.h"
#include "protocol.h"
#include "resident.h"

namespace bench {

namespace {

void ReadEvents(EventLog* log, int fd) {
  // Holds an unfinished line between reads: after "a\nb" the "a" is parsed and "b" waits for its
  // newline.
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Taken once per read, before parsing, so lines that arrive together share one time.
    const double time = Now();
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const auto event = support::ParseEvent(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!event) continue;
      std::lock_guard<std::mutex> lock(log->mutex);
      log->events.push_back(TimedEvent{event->event, event->id, time, false});
      log->added.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(log->mutex);
  // Lets WaitEvent give up at once when the player has gone, without sitting out its timeout.
  log->closed = true;
  log->added.notify_all();
}

}  // namespace

namespace {

std::unique_ptr<Player> Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  auto player = std::make_unique<Player>();
  if (!support::Spawn(player->child, argv, environment, ErrorsInherited())) return nullptr;
  player->reader = std::thread(ReadEvents, &player->log, player->child.output);
  if (WaitEvent(player->log, "ready", 0, 10) < 0) {
    // The reader is already running, so the player cannot simply be dropped: its thread has to be
    // joined first.
    StopPlayer(std::move(player));
    return nullptr;
  }
  return player;
}

}  // namespace

std::unique_ptr<Player> StartPlayer(const Settings& settings, std::vector<std::string> wrapper) {
  // The wrapper's words stay in front, so the wrapper is the program started and the player its
  // argument.
  wrapper.push_back(settings.player);
  wrapper.push_back("--resident");
  return Start(wrapper, support::InheritedEnvironment());
}

std::unique_ptr<Player> StartPlayerAt(const std::string& program, const std::vector<std::string>& environment) {
  std::vector<std::string> inherited = support::InheritedEnvironment();
  inherited.insert(inherited.end(), environment.begin(), environment.end());
  return Start({program, "--resident"}, inherited);
}

int StopPlayer(std::unique_ptr<Player> player) {
  // Closing comes first: the end of its commands lets the player exit, which ends its output and
  // so the reader's loop. Joining before that would wait on a player still expecting commands.
  close(player->child.input);
  player->child.input = -1;
  player->reader.join();
  return support::Finish(player->child).status;
}

// Searches the whole log, so an event that came before the call is found too. The search precedes
// the closed and deadline checks, so a logged event is returned even after the player has ended.
double WaitEvent(EventLog& log, const char* name, uint32_t id, double timeout) {
  std::unique_lock<std::mutex> lock(log.mutex);
  const double deadline = Now() + timeout;
  for (;;) {
    for (TimedEvent& event : log.events) {
      if (!event.taken && event.id == id && event.name == name) {
        event.taken = true;
        return event.time;
      }
    }
    if (log.closed || Now() > deadline) return -1;
    log.added.wait_for(lock, std::chrono::milliseconds(20));
  }
}

int CountEvents(EventLog& log, const char* name) {
  std::lock_guard<std::mutex> lock(log.mutex);
  int count = 0;
  for (const TimedEvent& event : log.events) count += event.name == name ? 1 : 0;
  return count;
}

bool SendCommand(Player& player, uint32_t type, uint32_t id) {
  return support::SendBytes(player.child, support::CommandBytes(type, id));
}

bool SendLoad(Player& player, uint32_t id, const std::vector<int16_t>& clip) {
  // The samples go out as they are held (little-endian, as the player
  // requires), as the pipe baseline's do: building the command's bytes
  // first would count copying up to 64 MiB in the LOAD's time.
  const size_t bytes = clip.size() * sizeof(int16_t);
  // The header carries the payload's length in bytes: 100 stereo frames are 200 samples, so 400.
  const std::string header = support::CommandBytes(resident::kLoad, id, static_cast<uint32_t>(bytes));
  return support::SendBytes(player.child, header) && support::WriteAll(player.child.input, clip.data(), bytes);
}

std::optional<Played> LoadAndPlay(Player& player, uint32_t id, const std::vector<int16_t>& clip,
                                  std::mt19937& random) {
  if (!SendLoad(player, id, clip) || WaitEvent(player.log, "loaded", id, 5) < 0) return std::nullopt;
  SleepSeconds(std::uniform_real_distribution<double>(0.05, 0.07)(random));
  if (!SendCommand(player, resident::kPlay, id)) return std::nullopt;
  Played played;
  // Read after the write has returned, so the time to send the PLAY is not part of done minus
  // sent.
  played.sent = Now();
  played.done = WaitEvent(player.log, "completed", id, 5);
  if (played.done < 0) return std::nullopt;
  return played;
}

}  // namespace bench
