// The report text, byte for byte, and the escaping and rate writers it uses.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "device.h"

namespace {

using pcmscan::Device;
using pcmscan::Devices;
using pcmscan::json_escape;

// open_memstream allocates its buffer with malloc, so it has to be released with free rather than
// delete.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Runs a writer that needs a FILE* against a memory stream and returns what it wrote.
std::string Written(const std::function<void(FILE*)>& write) {
  char* raw = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&raw, &size);
  EXPECT_NE(stream, nullptr);
  write(stream);
  // The buffer pointer and size are only dependable after a flush or close, so the stream is
  // closed before either is read. The string is built from the size, so zero bytes in the output
  // would be kept.
  std::fclose(stream);
  std::unique_ptr<char, FreeDeleter> buffer(raw);
  return std::string(buffer.get(), size);
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

class JsonEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, WritesExpectedBytes) {
  EXPECT_EQ(json_escape(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonEscape,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"HDA Intel PCH", "HDA Intel PCH"},
                    EscapeCase{"a/b", "a/b"}, EscapeCase{"\t", "\\t"},
                    EscapeCase{"\n", "\\n"}, EscapeCase{"\r", "\\r"},
                    EscapeCase{"\"", "\\\""}, EscapeCase{"\\", "\\\\"},
                    EscapeCase{std::string(1, '\0'), "\\u0000"}, EscapeCase{"\x01", "\\u0001"},
                    EscapeCase{"\b", "\\u0008"}, EscapeCase{"\f", "\\u000c"},
                    EscapeCase{"\x0b", "\\u000b"}, EscapeCase{"\x1b", "\\u001b"},
                    EscapeCase{"\x1f", "\\u001f"}, EscapeCase{" ", " "},
                    EscapeCase{"\x7f", "\x7f"}, EscapeCase{"\x80\xc3\xff", "\x80\xc3\xff"},
                    EscapeCase{"Äänikortti – ☃ 🎧", "Äänikortti – ☃ 🎧"},
                    EscapeCase{"Say \"hi\"\\\tnow\x01", "Say \\\"hi\\\"\\\\\\tnow\\u0001"}));

// Every single byte, so that no control byte falls through a gap in the
// table above.
TEST(JsonEscapeBytes, EachByteFallsInItsClass) {
  // The counter is an int because a char could not reach 256 and the loop would not end.
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const std::string escaped = json_escape(std::string(1, byte));
    SCOPED_TRACE(value);
    if (byte == '\t' || byte == '\n' || byte == '\r' || byte == '"' || byte == '\\') {
      EXPECT_EQ(escaped.size(), 2u);
      EXPECT_EQ(escaped[0], '\\');
    } else if (value < 0x20) {
      char expected[7];
      std::snprintf(expected, sizeof expected, "\\u%04x", value);
      EXPECT_EQ(escaped, expected);
    } else {
      EXPECT_EQ(escaped, std::string(1, byte));
    }
  }
}

// 4294967295 is the largest uint32_t and would come out as -1 if it were printed as a signed
// number.
TEST(PrintRates, WritesBracketedDecimalList) {
  const std::pair<std::vector<uint32_t>, std::string> cases[] = {
      {{}, "[]"},
      {{48000}, "[48000]"},
      {{48000, 44100, 8000}, "[48000,44100,8000]"},
      {{0, 4294967295u}, "[0,4294967295]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Written([&](FILE* out) { pcmscan::print_rates(out, c.first); }), c.second);
  }
}

std::string Report(const Devices& devices) {
  return Written([&](FILE* out) { pcmscan::print_report(out, devices); });
}

// Fields other than the name and stable id keep their defaults, so a test sets only what it is
// about.
Device Named(const std::string& name) {
  Device device;
  device.name = name;
  device.stableId = "alsa:" + name;
  return device;
}

TEST(PrintReport, NoDevicesIsEmptyArray) { EXPECT_EQ(Report({}), "[]\n"); }

// The second record leaves its output fields unset, which shows how the defaults are written: 0,
// empty lists and false. The first holds a quote, a backslash, a tab, a control byte and non-ASCII
// text, so escaping is checked inside a full report.
TEST(PrintReport, WholeRecordsByteForByte) {
  Device card = Named("hw:PCH,3");
  card.description = "HDA \"Intel\"\\\tPCH\x01 - Äänet";
  card.inputChannels = 0;
  card.outputChannels = 8;
  card.sampleRates = {48000, 44100};
  card.outputFormats = {{2, 48000}, {8, 44100}};
  Device capture = Named("hw:USB,0");
  capture.description = "USB Mic";
  capture.inputChannels = 1;
  capture.inputSampleRates = {16000};
  Devices devices;
  devices[card.stableId] = card;
  devices[capture.stableId] = capture;
  EXPECT_EQ(Report(devices),
            "[{\"name\":\"hw:PCH,3\",\"stableId\":\"alsa:hw:PCH,3\","
            "\"description\":\"HDA \\\"Intel\\\"\\\\\\tPCH\\u0001 - Äänet\","
            "\"inputChannels\":0,\"outputChannels\":8,\"sampleRates\":[48000,44100],"
            "\"inputSampleRates\":[],\"outputFormats\":[{\"channels\":2,\"sampleRate\":48000},"
            "{\"channels\":8,\"sampleRate\":44100}],\"defaultInput\":false,"
            "\"defaultOutput\":false},"
            "{\"name\":\"hw:USB,0\",\"stableId\":\"alsa:hw:USB,0\",\"description\":\"USB Mic\","
            "\"inputChannels\":1,\"outputChannels\":0,\"sampleRates\":[],"
            "\"inputSampleRates\":[16000],\"outputFormats\":[],\"defaultInput\":false,"
            "\"defaultOutput\":false}]\n");
}

// Key and record disagree on purpose: the record's own stableId is alsa:hw:record,0, so finding
// the key's text proves which of the two is written.
TEST(PrintReport, StableIdMemberComesFromTheKey) {
  Devices devices;
  devices["alsa:hw:key,0"] = Named("hw:record,0");
  EXPECT_NE(Report(devices).find("\"stableId\":\"alsa:hw:key,0\""), std::string::npos);
}

// Names are inserted out of order. Byte order puts B before a, and compares digits as text, so
// hw:a,10 and hw:a,100 come before hw:a,2.
TEST(PrintReport, RecordsInByteOrderOfKey) {
  Devices devices;
  for (const char* name : {"hw:b,0", "hw:a,2", "hw:a,10", "hw:B,0", "hw:a,1", "hw:a,100"}) {
    Device device = Named(name);
    devices[device.stableId] = device;
  }
  const std::string report = Report(devices);
  size_t previous = 0;
  for (const char* name : {"hw:B,0", "hw:a,1", "hw:a,10", "hw:a,100", "hw:a,2", "hw:b,0"}) {
    // The closing quote is part of the search text; without it, hw:a,1 would also match the start
    // of hw:a,10.
    const size_t at = report.find("{\"name\":\"" + std::string(name) + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GE(at, previous) << name;
    previous = at;
  }
}

}  // namespace
