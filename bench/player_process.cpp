/*
 * Runs a player as a child process, sending it binary commands and reading JSON event lines back.
 * A reader thread started by StartPlayer stamps each event and appends it to a log, which
 * WaitEvent and CountEvents search under the same mutex. StopPlayer joins that thread before the
 * log is destroyed.
 */
#include "player_process.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace bench {

namespace {

void ReadEvents(EventLog* log, int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Taken once per read, before parsing, so lines that arrive together share one time.
    const double time = Now();
    // A read can end mid-line; the tail waits here for its newline.
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      char name[32] = {};
      unsigned id = 0;
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (std::sscanf(line.c_str(), "{\"event\":\"%31[a-z]\",\"id\":%u", name, &id) != 2) continue;
      std::lock_guard<std::mutex> lock(log->mutex);
      log->events.push_back(Event{name, id, time, false});
      log->added.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(log->mutex);
  log->closed = true;
  log->added.notify_all();
}

}  // namespace

std::unique_ptr<Player> StartPlayer(const Settings& settings, std::vector<std::string> wrapper) {
  auto player = std::make_unique<Player>();
  wrapper.push_back(settings.player);
  wrapper.push_back("--resident");
  player->child = Spawn(wrapper, true, true);
  if (player->child.pid < 0) return nullptr;
  player->reader = std::thread(ReadEvents, &player->log, player->child.out);
  if (WaitEvent(player->log, "ready", 0, 10) < 0) {
    StopPlayer(std::move(player));
    return nullptr;
  }
  return player;
}

int StopPlayer(std::unique_ptr<Player> player) {
  close(player->child.in);
  player->child.in = -1;
  // The reader leaves its loop only at end of output or a read error, so this blocks until then.
  player->reader.join();
  return Finish(player->child);
}

double WaitEvent(EventLog& log, const char* name, uint32_t id, double timeout) {
  std::unique_lock<std::mutex> lock(log.mutex);
  const double deadline = Now() + timeout;
  for (;;) {
    for (Event& event : log.events) {
      if (!event.taken && event.id == id && event.name == name) {
        // An event satisfies one wait; a second wait for the same name and id needs another event.
        event.taken = true;
        return event.time;
      }
    }
    // Tested after the scan, so events logged before the output closed are still found.
    if (log.closed || Now() > deadline) return -1;
    log.added.wait_for(lock, std::chrono::milliseconds(20));
  }
}

int CountEvents(EventLog& log, const char* name) {
  std::lock_guard<std::mutex> lock(log.mutex);
  int count = 0;
  // Events already taken by WaitEvent count too.
  for (const Event& event : log.events) count += event.name == name ? 1 : 0;
  return count;
}

bool SendHeader(int fd, Command type, uint32_t id, uint32_t length) {
  unsigned char header[16] = {'T', 'A', 'L', 'A'};
  const uint32_t fields[3] = {type, id, length};
  std::memcpy(header + 4, fields, sizeof fields);  // the machine is little-endian
  return WriteAll(fd, header, sizeof header);
}

bool SendCommand(Player& player, Command type, uint32_t id) {
  return SendHeader(player.child.in, type, id, 0);
}

bool SendLoad(Player& player, uint32_t id, const std::vector<int16_t>& clip) {
  // The length is in bytes: 3 samples give 6.
  const size_t bytes = clip.size() * sizeof(int16_t);
  return SendHeader(player.child.in, kLoad, id, static_cast<uint32_t>(bytes)) &&
         WriteAll(player.child.in, clip.data(), bytes);
}

}  // namespace bench
