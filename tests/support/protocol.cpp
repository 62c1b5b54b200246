#include "protocol.h"

#include <cinttypes>
#include <cstdio>

namespace support {

namespace {

void PutLittleEndian32(std::string& out, uint32_t value) {
  // The cast keeps the low byte of each shift, so 480 (0x1E0) goes out as E0 01 00 00 on any host.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

}  // namespace

std::string CommandBytes(uint32_t type, uint32_t id, uint32_t length, const char* magic) {
  // Takes exactly four bytes without looking for a terminator, so magic must hold at least four.
  std::string out(magic, 4);
  PutLittleEndian32(out, type);
  PutLittleEndian32(out, id);
  PutLittleEndian32(out, length);
  return out;
}

std::string PcmBytes(const std::vector<int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // Going through uint16_t keeps the sign out of the shift: -2 is 0xFFFE and becomes FE FF.
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}

std::string LoadCommand(uint32_t id, const std::vector<int16_t>& samples) {
  // The length counts bytes, not samples: 960 samples give 1920.
  return CommandBytes(resident::kLoad, id, static_cast<uint32_t>(samples.size() * sizeof(int16_t))) +
         PcmBytes(samples);
}

std::string PlayCommand(uint32_t id) { return CommandBytes(resident::kPlay, id); }

std::string StopCommand(uint32_t id) { return CommandBytes(resident::kStop, id); }

std::string QuitCommand(uint32_t id) { return CommandBytes(resident::kQuit, id); }

std::string EventText(const char* event, uint32_t id, uint64_t frames) {
  return std::string("{\"event\":\"") + event + "\",\"id\":" + std::to_string(id) +
         ",\"frames\":" + std::to_string(frames) + "}";
}

std::optional<EventLine> ParseEvent(const std::string& line) {
  // Room for the 31 letters sscanf may store, plus the terminator.
  char event[32] = {};
  uint32_t id = 0;
  uint64_t frames = 0;
  if (std::sscanf(line.c_str(), "{\"event\":\"%31[a-z]\",\"id\":%" SCNu32 ",\"frames\":%" SCNu64 "}", event,
                  &id, &frames) != 3) {
    return std::nullopt;
  }
  // Only the exact text counts: no spaces, signs, leading zeros or trailing bytes.
  if (EventText(event, id, frames) != line) return std::nullopt;
  return EventLine{event, id, frames};
}

}  // namespace support
