// Bytes of the player's command stream, for tests that write it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Returns a 16-byte header: magic, then type, id and length little-endian.
inline std::string CommandHeader(uint32_t type, uint32_t id, uint32_t length, const char* magic = "TALA") {
  std::string out(magic, 4);
  for (uint32_t v : {type, id, length}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  }
  return out;
}

// Returns the samples as little-endian PCM bytes.
inline std::string PcmBytes(const std::vector<int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    out.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return out;
}
