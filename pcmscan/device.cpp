/*
 * Streams the record map out as a single line of JSON. print_report walks the map and passes each
 * entry to print_device, which escapes the text fields with json_escape and leaves both rate lists
 * to print_rates.
 */
#include "device.h"

#include <cinttypes>

namespace pcmscan {

std::string json_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
    // pass the control-character test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\t':
        escaped += "\\t";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          escaped += "\\u00";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0x0F];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

void print_rates(FILE* out, const std::vector<uint32_t>& rates) {
  std::fputc('[', out);
  // Starts empty and becomes a comma after the first value, so an empty list prints as [] and no
  // comma trails.
  const char* separator = "";
  for (uint32_t rate : rates) {
    std::fprintf(out, "%s%" PRIu32, separator, rate);
    separator = ",";
  }
  std::fputc(']', out);
}

namespace {

void print_device(FILE* out, const std::string& key, const Device& device) {
  // The escaped temporaries live until the whole call ends, which keeps their c_str() pointers
  // valid. The stableId printed is the map key, not the record's own field.
  std::fprintf(out,
               "{\"name\":\"%s\",\"stableId\":\"%s\",\"description\":\"%s\","
               "\"inputChannels\":%" PRIu32 ",\"outputChannels\":%" PRIu32,
               json_escape(device.name).c_str(), json_escape(key).c_str(),
               json_escape(device.description).c_str(), device.inputChannels,
               device.outputChannels);
  std::fputs(",\"sampleRates\":", out);
  print_rates(out, device.sampleRates);
  std::fputs(",\"inputSampleRates\":", out);
  print_rates(out, device.inputSampleRates);
  std::fputs(",\"outputFormats\":[", out);
  const char* separator = "";
  for (const OutputFormat& format : device.outputFormats) {
    std::fprintf(out, "%s{\"channels\":%" PRIu32 ",\"sampleRate\":%" PRIu32 "}", separator,
                 format.channels, format.sampleRate);
    separator = ",";
  }
  // Both flags are constants, as Device holds nothing about defaults.
  std::fputs("],\"defaultInput\":false,\"defaultOutput\":false}", out);
}

}  // namespace

void print_report(FILE* out, const Devices& devices) {
  std::fputc('[', out);
  const char* separator = "";
  for (const auto& [key, device] : devices) {
    std::fputs(separator, out);
    print_device(out, key, device);
    separator = ",";
  }
  std::fputs("]\n", out);
}

}  // namespace pcmscan
