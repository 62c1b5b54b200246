// 10: a station feeding rooms, as sound-server.sh's rooms setup starts it,
// with the player on the station: what the station's daemon spends per
// room, in CPU and in bytes sent to the rooms, while a clip plays against
// the same station idle with the player resident. (Item 9 times the clips
// at the rooms' cards.)
#include <algorithm>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "clips.h"
#include "process.h"
#include "resident.h"

#include "benchmarks.h"
#include "timed_player.h"

namespace bench {

namespace {

struct Station {
  pid_t daemon = -1;               // the station's sound server
  std::vector<std::string> cards;  // DIR/cards/room_K of each room
};

// Reads what sound-server.sh wrote for a rooms station in dir: the
// daemon's pid and one line per room.
std::optional<Station> ReadStation(const std::string& dir) {
  Station station;
  std::ifstream pid(dir + "/pid");
  if (!(pid >> station.daemon)) return std::nullopt;
  std::ifstream rooms(dir + "/rooms");
  for (std::string line; std::getline(rooms, line);) {
    station.cards.push_back(dir + "/cards/room_" + std::to_string(station.cards.size() + 1));
  }
  if (station.cards.empty()) return std::nullopt;
  return station;
}

// What a process has sent on its established TCP connections: the kernel's
// count of payload bytes handed to the network (tcpi_bytes_sent, as `ss -i`
// shows it; retransmissions in, TCP/IP headers out).
struct TcpSent {
  uint64_t bytes = 0;
  size_t connections = 0;
};

std::optional<TcpSent> SentOnTcp(pid_t pid) {
  const support::Finished ss = support::RunToEnd({"ss", "-H", "-t", "-i", "-n", "-p", "state", "established"},
                                                 support::InheritedEnvironment());
  if (ss.status != 0) return std::nullopt;
  // A connection is a line naming its processes, then indented lines of
  // its TCP state.
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  TcpSent sent;
  bool ours = false;
  std::istringstream lines(ss.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != ' ' && line[0] != '\t') {
      ours = line.find(owner) != std::string::npos;
      sent.connections += ours ? 1 : 0;
      continue;
    }
    const size_t at = line.find("bytes_sent:");
    if (ours && at != std::string::npos) sent.bytes += std::stoull(line.substr(at + 11));
  }
  return sent;
}

// The station daemon's CPU (fraction of one core) and bytes per second on
// its TCP connections over one window; nothing when either could not be
// read or the daemon did not hold one connection per room throughout.
struct Usage {
  double cpu = 0;
  double bytes = 0;
};

std::optional<Usage> MeasureStation(const Station& station, double seconds) {
  const double cpu0 = RunSeconds(station.daemon);
  const auto sent0 = SentOnTcp(station.daemon);
  const double t0 = Now();
  SleepSeconds(seconds);
  const double cpu1 = RunSeconds(station.daemon);
  const auto sent1 = SentOnTcp(station.daemon);
  const double elapsed = Now() - t0;
  if (cpu0 < 0 || cpu1 < 0 || !sent0 || !sent1) return std::nullopt;
  if (sent0->connections != station.cards.size() || sent1->connections != station.cards.size()) {
    return std::nullopt;
  }
  return Usage{(cpu1 - cpu0) / elapsed, static_cast<double>(sent1->bytes - sent0->bytes) / elapsed};
}

struct Windows {
  std::vector<Usage> idle;
  std::vector<Usage> playing;
};

// Windows taken in turn, idle then playing, so that a busy spell on the
// machine falls on both alike. A playing window lies inside a clip that
// starts half a second before it and ends half a second after.
Windows MeasureWindows(const Settings& settings, Player& player, const Station& station, uint32_t firstId) {
  Windows windows;
  const std::vector<int16_t> clip =
      support::ToneClip(static_cast<size_t>((settings.idleSeconds + 1) * kRate));
  const int rounds = settings.shortMode ? 1 : 3;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t id = firstId + static_cast<uint32_t>(round);
    if (!SendLoad(player, id, clip) || WaitEvent(player.log, "loaded", id, 10) < 0) break;
    SleepSeconds(0.5);
    if (const auto idle = MeasureStation(station, settings.idleSeconds)) windows.idle.push_back(*idle);
    if (!SendCommand(player, resident::kPlay, id)) break;
    SleepSeconds(0.5);
    const auto playing = MeasureStation(station, settings.idleSeconds);
    if (WaitEvent(player.log, "completed", id, settings.idleSeconds + 5) < 0) break;
    if (playing) windows.playing.push_back(*playing);
  }
  return windows;
}

std::vector<double> PerRoom(const std::vector<Usage>& windows, double Usage::*field, size_t rooms) {
  std::vector<double> values;
  for (const Usage& window : windows) values.push_back(window.*field / static_cast<double>(rooms));
  return values;
}

std::string KBytes(double bytes) { return Fixed(bytes / 1000, 1) + " kB/s"; }

}  // namespace

void BenchRooms(const Settings& settings, Report& report) {
  const auto station = ReadStation(settings.station);
  if (!station) {
    report.rows.push_back({Named(settings, "10. Rooms: the station's files"), Runs{0, 0, false}, "", "", "", "", "",
                           "", "unreadable"});
    return;
  }
  auto player = StartPlayer(settings);
  if (!player) {
    report.rows.push_back({Named(settings, "10. Rooms: the player"), Runs{0, 0, false}, "", "", "", "", "", "",
                           "did not start"});
    return;
  }
  const Windows windows = MeasureWindows(settings, *player, *station, 1);
  StopPlayer(std::move(player));

  const size_t count = station->cards.size();
  const auto usage = [&](const char* name, double Usage::*field, std::string (*format)(double)) {
    const std::vector<double> playing = PerRoom(windows.playing, field, count);
    const std::vector<double> idle = PerRoom(windows.idle, field, count);
    report.rows.push_back({Named(settings, name), Runs{playing.size(), idle.size()}, format(Median(playing)),
                           format(Percentile95(playing)), "the same station idle, the player resident",
                           format(Median(idle)), format(Percentile95(idle)),
                           Ratio(Median(playing), Median(idle)), "—"});
  };
  usage("10. Station daemon CPU per room (one core), a clip playing", &Usage::cpu, Percent);
  usage("10. Bytes per second per room sent by the station, a clip playing", &Usage::bytes, KBytes);

  const std::string window =
      std::to_string(settings.shortMode ? 1 : 3) + " × " + Fixed(settings.idleSeconds, 0) + " s";
  report.notes.push_back(Named(settings, "Item 10") + ": " + std::to_string(count) +
                         " rooms; CPU is the station daemon's run time (/proc/PID/task/*/schedstat) and bytes " +
                         "the payload its TCP connections to the rooms handed to the network " +
                         "(tcpi_bytes_sent from `ss -tinp`, headers not counted), over " + window +
                         " windows playing and as many idle.");
}

}  // namespace bench
