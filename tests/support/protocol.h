// The player's protocol as its peers see it: command bytes for its standard
// input and the event lines on its standard output, built on the player's
// own constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "resident.h"

namespace support {

// The command stream's magic, the first four bytes of every header.
constexpr char kMagic[] = "TALA";

// Returns a 16-byte header: magic, then type, id and length little-endian.
// Any type or length may be given, so that tests can write malformed ones.
std::string CommandBytes(uint32_t type, uint32_t id, uint32_t length = 0, const char* magic = kMagic);

// Returns the samples as little-endian PCM bytes.
std::string PcmBytes(const std::vector<int16_t>& samples);

// Whole commands: a LOAD with the samples as its payload, and the commands
// without one.
std::string LoadCommand(uint32_t id, const std::vector<int16_t>& samples);
std::string PlayCommand(uint32_t id);
std::string StopCommand(uint32_t id);
std::string QuitCommand(uint32_t id);

// One event line: what happened, to which id, and the frame count "loaded"
// gives (0 for every other event).
struct EventLine {
  std::string event;
  uint32_t id = 0;
  uint64_t frames = 0;

  bool operator==(const EventLine&) const = default;
};

// Returns the line as the player writes it, without its newline.
std::string EventText(const char* event, uint32_t id, uint64_t frames = 0);

// Returns the event of a line (without newline) written exactly as the
// player writes it; nothing for any other text.
std::optional<EventLine> ParseEvent(const std::string& line);

}  // namespace support
