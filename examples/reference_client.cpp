// A controlling application in miniature: plays one clip through a resident
// ttsplayer and passes the player's events through. Installed as
// talvenor-play, so that a station can check its announcement sink.
//
//   reference_client CLIP.raw|--tone [TTSPLAYER]
//
// CLIP.raw holds 48 kHz interleaved stereo signed 16-bit little-endian PCM;
// --tone plays a one-second 440 Hz tone at half scale instead.
// TTSPLAYER defaults to the ttsplayer in the same directory as this program.
// Exits with the player's status, or 1 when the player failed, was killed or
// refused the clip.
//
// The protocol, as the player sees it:
//   Commands go to the player's standard input. Each is a 16-byte header,
//   every field little-endian:
//     bytes 0-3    "TALA"
//     bytes 4-7    type: 1 LOAD, 2 PLAY, 3 STOP, 4 QUIT
//     bytes 8-11   clip id, chosen by us (0 means "nothing", so avoid it)
//     bytes 12-15  payload length: for LOAD a multiple of 4 up to 64 MiB,
//                  0 for every other type
//   followed, for LOAD only, by the PCM payload. Anything malformed, and the
//   end of the stream, ends the player with status 0.
//   Events come back on the player's standard output, one JSON line each:
//     {"event":"ready","id":0,"frames":0}
//   with event one of ready, loaded, busy, invalid, completed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t kLoad = 1;
constexpr uint32_t kPlay = 2;
constexpr uint32_t kClipId = 1;
constexpr size_t kMaxClipBytes = 67108864;

void PutLittleEndian16(unsigned char* at, uint16_t value) {
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}

void PutLittleEndian32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Writes the whole buffer; false when the player has gone away.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SendCommand(int fd, uint32_t type, uint32_t id, const std::vector<char>& payload = {}) {
  unsigned char header[16];
  std::memcpy(header, "TALA", 4);
  PutLittleEndian32(header + 4, type);
  PutLittleEndian32(header + 8, id);
  PutLittleEndian32(header + 12, static_cast<uint32_t>(payload.size()));
  return WriteAll(fd, header, sizeof header) && WriteAll(fd, payload.data(), payload.size());
}

// One second of a 440 Hz sine at half scale, both channels alike.
std::vector<char> Tone() {
  constexpr int kRate = 48000;
  std::vector<char> clip(kRate * 4);
  for (int frame = 0; frame < kRate; ++frame) {
    const auto sample = static_cast<int16_t>(16384 * std::sin(2 * std::numbers::pi * 440 * frame / kRate));
    for (int channel = 0; channel < 2; ++channel) {
      PutLittleEndian16(reinterpret_cast<unsigned char*>(clip.data()) + frame * 4 + channel * 2,
                        static_cast<uint16_t>(sample));
    }
  }
  return clip;
}

// True when line is the event with that name and id, e.g. "completed" with
// id 1.
bool IsEvent(const std::string& line, const char* event, uint32_t id) {
  const std::string prefix =
      std::string("{\"event\":\"") + event + "\",\"id\":" + std::to_string(id) + ",";
  return line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s CLIP.raw|--tone [TTSPLAYER]\n", argv[0]);
    return 2;
  }
  std::vector<char> clip;
  if (std::strcmp(argv[1], "--tone") == 0) {
    clip = Tone();
  } else {
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "%s: cannot open\n", argv[1]);
      return 1;
    }
    clip.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (clip.empty() || clip.size() % 4 != 0 || clip.size() > kMaxClipBytes) {
    std::fprintf(stderr, "%s: not a usable 48 kHz stereo s16le clip\n", argv[1]);
    return 1;
  }
  const std::string player =
      argc == 3 ? argv[2]
                : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ttsplayer")
                      .string();

  // A player that dies must show up as a failed write, not end this program.
  signal(SIGPIPE, SIG_IGN);

  // The player's standard input and output become pipes; its standard error
  // stays ours, so its diagnostics reach the user directly.
  int commands[2];
  int events[2];
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(events, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, events[1], STDOUT_FILENO);
  char* const playerArgv[] = {const_cast<char*>(player.c_str()),
                              const_cast<char*>("--resident"), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, player.c_str(), &actions, nullptr, playerArgv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(commands[0]);
  close(events[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "%s: %s\n", player.c_str(), std::strerror(spawned));
    return 1;
  }

  // React to the events: LOAD once the player is ready (its sound output is
  // open), PLAY once the clip is loaded, close the command stream once it
  // has played (the player then exits with status 0). A refusal ends the
  // session as well. The player's end closes its output.
  bool completed = false;
  auto endCommands = [&] {
    if (commands[1] >= 0) close(commands[1]);
    commands[1] = -1;
  };
  FILE* lines = fdopen(events[0], "r");
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, lines) > 0) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    if (IsEvent(line, "ready", 0)) {
      SendCommand(commands[1], kLoad, kClipId, clip);
    } else if (IsEvent(line, "loaded", kClipId)) {
      SendCommand(commands[1], kPlay, kClipId);
    } else if (IsEvent(line, "completed", kClipId)) {
      completed = true;
      endCommands();
    } else if (IsEvent(line, "busy", kClipId) || IsEvent(line, "invalid", kClipId)) {
      endCommands();
    }
  }
  std::free(line);
  std::fclose(lines);
  endCommands();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 1;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  return completed ? 0 : 1;
}
