// The inventory's record of one ALSA PCM device and the JSON report that
// lists every record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pcmscan {

// One playback combination a device accepts.
struct OutputFormat {
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
};

// One PCM device as the report shows it. Counts are 0 and lists empty for a
// direction that could not be opened or queried.
struct Device {
  std::string name;         // "hw:" + card id + "," + device number
  std::string stableId;     // "alsa:" + name
  std::string description;  // card name, then " - " + PCM name when that is not empty
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  std::vector<uint32_t> sampleRates;       // playback, in candidate order
  std::vector<uint32_t> inputSampleRates;  // capture, in candidate order
  std::vector<OutputFormat> outputFormats;
};

// Records keyed by stable id; std::string's ordering is plain byte order.
using Devices = std::map<std::string, Device>;

// Returns `text` escaped for the inside of a JSON string: tab, newline,
// carriage return, double quote and backslash get their short forms, other
// bytes below 0x20 become \u00XX (lowercase hex), and every other byte,
// including 0x7F and all bytes from 0x80, is copied unchanged. Never fails.
std::string json_escape(std::string_view text);

// Writes `rates` to `out` as "[", the values in decimal separated by ",",
// and "]". Write errors are left in the stream's error indicator.
void print_rates(FILE* out, const std::vector<uint32_t>& rates);

// Writes the whole inventory to `out` as one JSON array followed by a
// newline, records in key order. Does not flush; write errors are left in
// the stream's error indicator.
void print_report(FILE* out, const Devices& devices);

}  // namespace pcmscan
