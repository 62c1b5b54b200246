// The real pcmscan binary walking fixture cards: the walk layer stands in for
// the kernel drivers, the probes run on the real libasound against fixture
// PCMs of the test plugin.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

// ---------------------------------------------------------------- fixtures

// A fixture PCM of the test plugin.
struct Pcm {
  // Name under which AlsaConfig defines the PCM; WalkDevice::pcm has to match it exactly.
  std::string name;
  unsigned channelsMin;
  unsigned channelsMax;
  // Order is free here: the expected records list rates in the order of kCandidateRates, so {8000,
  // 96000} is reported as 96000, 8000.
  std::vector<unsigned> rates;
  bool playback = true;
  bool capture = true;
  // A busy PCM refuses every open in either direction, although its device can still answer for
  // its name.
  bool busy = false;
};

// The two optionals separate a side that does not answer (nullopt) from one that answers with an
// empty name (""). Both sides unset means the device gets no record, as with hw:b,5.
struct WalkDevice {
  int number;
  std::string pcm;
  std::optional<std::string> capture;   // PCM name the capture side answers with
  std::optional<std::string> playback;  // PCM name the playback side answers with
};

struct WalkCard {
  int number;
  // Becomes part of the reported name and stableId, as in "hw:b,10", and so decides the sort
  // order. It goes into the walk file unescaped, so it must hold no blanks or control characters.
  std::string id;
  std::string name;
  std::vector<WalkDevice> devices;  // in device number order
};

// Values after the rates are playback, capture, busy. Each WalkDir defines all of these PCMs,
// whichever cards it holds.
const std::vector<Pcm> kPcms = {
    {"walk_2to8", 2, 8, {44100, 48000}},
    {"walk_mono", 1, 1, {48000}},
    {"walk_capture", 1, 2, {16000}, false, true},
    {"walk_playback", 2, 2, {8000, 96000}, true, false},
    {"walk_busy", 1, 2, {48000}, true, true, true},
};

// A PCM name holding every byte class the report escapes differently, and
// UTF-8 that must pass untouched.
const std::string kOddName =
    "q\"b\\t\tn\nr\r\x01\x08\x0c\x1b\x1f\x7f/\xc3\x84\xc3\x96\xe2\x82\xac\xf0\x9f\x98\x80";

// Cards in card order, whose ids do not sort that way; card numbers have gaps.
const std::vector<WalkCard> kCards = {
    {0,
     "b",
     "Beta/Card",
     {{2, "walk_playback", std::nullopt, "Main"},
      {3, "walk_busy", "Cap3", ""},
      {5, "walk_mono", std::nullopt, std::nullopt},
      {10, "walk_capture", "Mic", std::nullopt}}},
    {1, "a", "", {{0, "walk_2to8", "In", "X"}}},
    {4, "c", "Odd", {{0, "walk_mono", std::nullopt, kOddName}}},
};

// The records of kCards, written out by hand.
const std::string kRecordA0 =
    R"({"name":"hw:a,0","stableId":"alsa:hw:a,0","description":" - X","inputChannels":8,)"
    R"("outputChannels":8,"sampleRates":[48000,44100],"inputSampleRates":[48000,44100],)"
    R"("outputFormats":[{"channels":2,"sampleRate":48000},{"channels":2,"sampleRate":44100},)"
    R"({"channels":3,"sampleRate":48000},{"channels":3,"sampleRate":44100},)"
    R"({"channels":4,"sampleRate":48000},{"channels":4,"sampleRate":44100},)"
    R"({"channels":5,"sampleRate":48000},{"channels":5,"sampleRate":44100},)"
    R"({"channels":6,"sampleRate":48000},{"channels":6,"sampleRate":44100},)"
    R"({"channels":7,"sampleRate":48000},{"channels":7,"sampleRate":44100},)"
    R"({"channels":8,"sampleRate":48000},{"channels":8,"sampleRate":44100}],)"
    R"("defaultInput":false,"defaultOutput":false})";
// Comes before hw:b,2 in the report because stableIds compare as text, where "1" sorts before "2".
// The output fields are empty since walk_capture refuses playback.
const std::string kRecordB10 =
    R"({"name":"hw:b,10","stableId":"alsa:hw:b,10","description":"Beta/Card - Mic",)"
    R"("inputChannels":2,"outputChannels":0,"sampleRates":[],"inputSampleRates":[16000],)"
    R"("outputFormats":[],"defaultInput":false,"defaultOutput":false})";
// Only one channel count is possible, so the formats are that count with each rate, highest rate
// first.
const std::string kRecordB2 =
    R"({"name":"hw:b,2","stableId":"alsa:hw:b,2","description":"Beta/Card - Main",)"
    R"("inputChannels":0,"outputChannels":2,"sampleRates":[96000,8000],"inputSampleRates":[],)"
    R"("outputFormats":[{"channels":2,"sampleRate":96000},{"channels":2,"sampleRate":8000}],)"
    R"("defaultInput":false,"defaultOutput":false})";
// Both sides answer, so the device is listed, but no probe can open it and each capability stays
// zero or empty. The playback name is "" and still wins over "Cap3", which leaves the description
// without a " - " part.
const std::string kRecordB3 =
    R"({"name":"hw:b,3","stableId":"alsa:hw:b,3","description":"Beta/Card","inputChannels":0,)"
    R"("outputChannels":0,"sampleRates":[],"inputSampleRates":[],"outputFormats":[],)"
    R"("defaultInput":false,"defaultOutput":false})";
// hw:b,3 when only its capture side answers: the capture name is kept.
const std::string kRecordB3CaptureName =
    R"({"name":"hw:b,3","stableId":"alsa:hw:b,3","description":"Beta/Card - Cap3",)"
    R"("inputChannels":0,"outputChannels":0,"sampleRates":[],"inputSampleRates":[],)"
    R"("outputFormats":[],"defaultInput":false,"defaultOutput":false})";
const std::string kRecordC0 =
    R"({"name":"hw:c,0","stableId":"alsa:hw:c,0","description":"Odd - )"
    R"(q\"b\\t\tn\nr\r\u0001\u0008\u000c\u001b\u001f)"
    "\x7f/\xc3\x84\xc3\x96\xe2\x82\xac\xf0\x9f\x98\x80"
    R"(","inputChannels":1,"outputChannels":1,"sampleRates":[48000],)"
    R"("inputSampleRates":[48000],"outputFormats":[{"channels":1,"sampleRate":48000}],)"
    R"("defaultInput":false,"defaultOutput":false})";

// Goes with status 1 and an empty standard output; a run that ends with status 0 must leave
// standard error empty.
const std::string kEnumerationFailed = "ALSA card enumeration failed.\n";

// No separator before the first part; an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    text += (i == 0 ? "" : ",") + parts[i];
  }
  return text;
}

// Does not sort: callers pass the records already ordered by stableId. No records give "[]\n".
std::string Report(const std::vector<std::string>& records) {
  return "[" + Joined(records) + "]\n";
}

// Walk file text: bytes the line format cannot carry become \xHH.
std::string WalkText(const std::string& text) {
  std::string out;
  // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and pass
  // for control characters below 0x20.
  for (unsigned char byte : text) {
    // The backslash is escaped too, so that one in a name cannot be mistaken for the start of an
    // \xHH sequence.
    if (byte < 0x20 || byte == 0x7f || byte == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// Position carries the structure: device lines belong to the card line above them, capture and
// playback lines to the device line above them.
std::string WalkFile(const std::vector<WalkCard>& cards) {
  std::string text = "# cards for the walk tests\n";
  for (const WalkCard& card : cards) {
    // The name stands last on its line, so it may contain blanks or be empty; card a yields "card
    // 1 a " with nothing after the blank.
    text += "card " + std::to_string(card.number) + " " + card.id + " " + WalkText(card.name) +
            "\n";
    for (const WalkDevice& device : card.devices) {
      text += "device " + std::to_string(device.number) + " " + device.pcm + "\n";
      // Tests for presence, not for text: an empty name still writes its line, while nullopt
      // writes none.
      if (device.capture) {
        text += "capture " + WalkText(*device.capture) + "\n";
      }
      if (device.playback) {
        text += "playback " + WalkText(*device.playback) + "\n";
      }
    }
  }
  return text;
}

// FIXTURE_PLUGIN is pasted between string literals, so the build has to define it as a quoted
// string.
std::string AlsaConfig(const std::vector<Pcm>& pcms) {
  std::string text = "pcm_type.fixture { lib \"" FIXTURE_PLUGIN "\" }\n";
  for (const Pcm& pcm : pcms) {
    text += "pcm." + pcm.name + " {\n  type fixture\n  channels_min " +
            std::to_string(pcm.channelsMin) + "\n  channels_max " +
            std::to_string(pcm.channelsMax) + "\n  rates [";
    for (unsigned rate : pcm.rates) {
      text += " " + std::to_string(rate);
    }
    text += " ]\n  playback " + std::string(pcm.playback ? "true" : "false") + "\n  capture " +
            (pcm.capture ? "true" : "false") + "\n  busy " + (pcm.busy ? "true" : "false") +
            "\n}\n";
  }
  return text;
}

// ------------------------------------------------------------------ runner

std::string Slurp(const std::filesystem::path& path) {
  return support::ReadWholeFile(path.string());
}

void Spill(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // program is started on it.
  std::ofstream(path, std::ios::binary) << text;
}

struct Outcome {
  bool exited = false;  // false: killed by a signal, or never started
  int status = -1;
  std::string out;
  std::string err;
  std::string trace;                 // the layer's "call" lines
  // Filled from the report's "key value" lines. It stays empty when the layer wrote no report, and
  // at() then throws, so check for a key first where that can happen.
  std::map<std::string, long> tally;  // the layer's counters
  std::string pluginLog;             // the plugin's own open/close lines
};

// A private directory holding the walk file, the ALSA configuration and the
// files a run leaves behind; removed with the object.
struct WalkDir {
  std::filesystem::path path;

  explicit WalkDir(const std::vector<WalkCard>& cards) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "pcmscan-walk-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create " << pattern;
    }
    path = pattern;
    Spill(path / "walk", WalkFile(cards));
    Spill(path / "asound.conf", AlsaConfig(kPcms));
  }
  ~WalkDir() { std::filesystem::remove_all(path); }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  WalkDir(const WalkDir&) = delete;
  WalkDir& operator=(const WalkDir&) = delete;

  // Runs pcmscan under the layer, through `wrapper` (a command line put in
  // front of the program) when one is given; `fail` goes to PCMSCAN_FAIL.
  Outcome Pcmscan(const std::string& fail, const std::vector<std::string>& wrapper = {}) const {
    // Runs share the directory. Without this, a run that writes no report would be judged by the
    // counters of the run before it.
    std::filesystem::remove(path / "report");
    std::filesystem::remove(path / "plugin.log");
    // An instrumented pcmscan sees the layer ahead of its sanitizer runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // PCMSCAN_FAIL is used in three forms: empty for a clean run, "function:k" for the k-th call
    // of that function, and a bare N for the N-th failable call of the whole walk. ASAN_OPTIONS
    // keeps what the caller had set, with one more option appended.
    const std::vector<std::string> env = support::EnvironmentWith({
        {"ALSA_CONFIG_PATH", (path / "asound.conf").string()},
        {"LD_PRELOAD", WALK_LAYER},
        {"PCMSCAN_FIXTURE", (path / "walk").string()},
        {"PCMSCAN_FAIL", fail},
        {"PCMSCAN_FIXTURE_REPORT", (path / "report").string()},
        {"FIXTURE_PCM_LOG", (path / "plugin.log").string()},
        {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"},
    });
    // The wrapper's words come first, so with valgrind it is valgrind that gets started and
    // pcmscan is its last argument.
    std::vector<std::string> args = wrapper;
    args.push_back(PCMSCAN_BINARY);
    // Under valgrind a walk takes minutes; the test's own time-out rules.
    const support::Finished program = support::RunToEnd(args, env, std::chrono::hours(1));
    Outcome run;
    // RunToEnd gives a negative status when there is no exit status to report.
    run.exited = program.status >= 0;
    run.status = program.status;
    run.out = program.output;
    run.err = program.errors;
    run.pluginLog = Slurp(path / "plugin.log");
    std::istringstream report(Slurp(path / "report"));
    std::string line;
    while (std::getline(report, line)) {
      // The blank in "call " matters: it keeps the counter line "calls N" out of the trace and
      // lets it reach the tally.
      if (line.rfind("call ", 0) == 0) {
        run.trace += line + "\n";
      } else {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        run.tally[key] = value;
      }
    }
    return run;
  }
};

// Every control and PCM handle the program opened was closed, as both the
// layer and the plugin saw it.
void ExpectAllClosed(const Outcome& run) {
  // Guards the at() calls below, which would throw on an empty tally. A failed ASSERT leaves only
  // this function; the calling test goes on.
  ASSERT_TRUE(run.tally.count("calls")) << "the layer wrote no report";
  EXPECT_EQ(run.tally.at("ctl_open"), run.tally.at("ctl_close"));
  EXPECT_EQ(run.tally.at("pcm_open"), run.tally.at("pcm_close"));
  EXPECT_EQ(run.tally.at("ctl_left"), 0);
  EXPECT_EQ(run.tally.at("pcm_left"), 0);
  long pluginOpens = 0;
  long pluginCloses = 0;
  std::istringstream log(run.pluginLog);
  std::string line;
  while (std::getline(log, line)) {
    // Adds one for each open line that ends in " 0"; opens logged with any other ending are not
    // counted, and the total has to equal the layer's pcm_open.
    pluginOpens += line.rfind("open ", 0) == 0 && line.size() >= 2 &&
                   line.compare(line.size() - 2, 2, " 0") == 0;
    pluginCloses += line.rfind("close ", 0) == 0;
  }
  EXPECT_EQ(pluginOpens, run.tally.at("pcm_open"));
  EXPECT_EQ(pluginCloses, pluginOpens);
}

// ------------------------------------------------------------------- cases

TEST(PcmscanWalk, ReportsEveryCardSortedByStableId) {
  WalkDir dir(kCards);
  Outcome run = dir.Pcmscan("");
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "[" + kRecordA0 + "," + kRecordB10 + "," + kRecordB2 + "," + kRecordB3 + "," +
                kRecordC0 + "]\n");
  ExpectAllClosed(run);
  // 5 opens of hw:a,0 and hw:c,0 each, 2 of the capture-only and 3 of the
  // playback-only device; the busy one never opens.
  EXPECT_EQ(run.tally.at("pcm_open"), 15);
  // One control handle for each card.
  EXPECT_EQ(run.tally.at("ctl_open"), 3);
}

// The standard error to expect is not stored, since it follows from the status.
struct FailureCase {
  const char* fail;
  int status;
  std::string out;
};

TEST(PcmscanWalk, FailuresSkipWhatTheyMustAndNoMore) {
  // Positions count calls over the whole walk, cards in the order b, a, c. snd_ctl_pcm_info is
  // called twice for each device, capture first: calls 1 and 2 are for device 2 of card b, 3 and 4
  // for device 3, 5 and 6 for device 5, 7 and 8 for device 10. Inserting a device in kCards shifts
  // these numbers.
  const FailureCase cases[] = {
      // The control of card a cannot be opened.
      {"snd_ctl_open:2", 0, Report({kRecordB10, kRecordB2, kRecordB3, kRecordC0})},
      // The card information of card c cannot be read.
      {"snd_ctl_card_info:3", 0, Report({kRecordA0, kRecordB10, kRecordB2, kRecordB3})},
      // Device iteration of card b breaks after device 2: device 2 stays.
      {"snd_ctl_pcm_next_device:2", 0, Report({kRecordA0, kRecordB2, kRecordC0})},
      // Card b's last device, capture-only, stops answering: it is skipped.
      {"snd_ctl_pcm_info:7", 0, Report({kRecordA0, kRecordB2, kRecordB3, kRecordC0})},
      // Device 3's playback side stops answering: its capture name is kept.
      {"snd_ctl_pcm_info:4", 0,
       Report({kRecordA0, kRecordB10, kRecordB2, kRecordB3CaptureName, kRecordC0})},
      // Closing reports an error: nothing changes.
      {"snd_ctl_close:1", 0, Report({kRecordA0, kRecordB10, kRecordB2, kRecordB3, kRecordC0})},
      {"snd_pcm_close:1", 0, Report({kRecordA0, kRecordB10, kRecordB2, kRecordB3, kRecordC0})},
      // The first, a later and the last snd_card_next.
      {"snd_card_next:1", 1, ""},
      {"snd_card_next:3", 1, ""},
      {"snd_card_next:4", 1, ""},
  };
  WalkDir dir(kCards);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.fail);
    Outcome run = dir.Pcmscan(c.fail);
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.status == 0 ? "" : kEnumerationFailed);
    // Shows that the fault really struck. Where a failing close leaves the report complete, a
    // misspelt function name would otherwise pass unnoticed.
    EXPECT_EQ(run.tally.at("failed"), 1) << run.trace;
    ExpectAllClosed(run);
  }
}

TEST(PcmscanWalk, NoCardsGiveAnEmptyReport) {
  WalkDir dir({});
  Outcome run = dir.Pcmscan("");
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "[]\n");
  // The single snd_card_next that finds no card.
  EXPECT_EQ(run.tally.at("calls"), 1);
}

// ------------------------------------------------------------ fault sweep
//
// A model of the walk predicts, for a failure of the N-th failable call,
// what pcmscan must print; the sweep checks that prediction for every N.

const std::vector<unsigned> kCandidateRates = {48000, 44100, 96000, 88200, 192000, 176400,
                                               32000, 24000, 22050, 16000, 8000};

std::string Escape(const std::string& text) {
  std::string out;
  for (unsigned char byte : text) {
    switch (byte) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += static_cast<char>(byte);
        }
    }
  }
  return out;
}

std::string Rates(const std::vector<unsigned>& rates) {
  std::vector<std::string> parts;
  for (unsigned rate : rates) {
    parts.push_back(std::to_string(rate));
  }
  return "[" + Joined(parts) + "]";
}

struct Prediction {
  int status = 0;
  std::string out;
  // Failable calls made in the whole run. A failure often lowers it, because the calls that
  // depended on the failed one are never made.
  long calls = 0;
};

// Plays the walk with the `failAt`-th failable call failing (0: none).
struct WalkModel {
  long failAt;
  long calls = 0;
  // Keyed by stableId, so iterating the map yields the records in report order.
  std::map<std::string, std::string> records;

  // Each use stands for one real call and advances the count, so the model must use it exactly
  // once per call and in pcmscan's order. Counting starts at 1, hence failAt 0 never matches.
  bool Fails() { return ++calls == failAt; }

  // One probe's open and, when it succeeds, its close.
  bool Opens(const Pcm& pcm, bool playback) {
    // Fails() comes first so that the attempt is counted even when the PCM refuses this direction
    // or is busy.
    bool opened = !Fails() && (playback ? pcm.playback : pcm.capture) && !pcm.busy;
    if (opened) {
      // The close is counted, but its result is dropped: a failing close changes nothing in the
      // report.
      Fails();
    }
    return opened;
  }

  void Device(const WalkCard& card, const WalkDevice& device) {
    // Both sides are asked before anything is decided, and Fails() leads each condition so that a
    // side without an answer still counts as a call.
    bool capture = !Fails() && device.capture.has_value();
    bool playback = !Fails() && device.playback.has_value();
    if (!capture && !playback) {
      return;
    }
    // The playback name wins whenever that side answered, even with an empty one. Otherwise the
    // capture side must have answered, so the dereference is valid.
    const std::string pcmName = playback ? *device.playback : *device.capture;
    // The result is dereferenced unchecked: every device.pcm has to name an entry of kPcms.
    const Pcm& pcm = *std::find_if(kPcms.begin(), kPcms.end(),
                                   [&](const Pcm& p) { return p.name == device.pcm; });
    std::vector<unsigned> rates;
    // Walking the candidates rather than the PCM's own list gives the report's order, and drops a
    // rate that is not a candidate.
    for (unsigned rate : kCandidateRates) {
      if (std::find(pcm.rates.begin(), pcm.rates.end(), rate) != pcm.rates.end()) {
        rates.push_back(rate);
      }
    }
    // Five separate probes, each with its own open: input channels, output channels, output rates,
    // input rates, output formats. Their order fixes the call numbers. A failed open blanks only
    // its own field, so outputChannels can be 0 while sampleRates is filled.
    unsigned inputChannels = Opens(pcm, false) ? pcm.channelsMax : 0;
    unsigned outputChannels = Opens(pcm, true) ? pcm.channelsMax : 0;
    std::string sampleRates = Rates(Opens(pcm, true) ? rates : std::vector<unsigned>{});
    std::string inputSampleRates = Rates(Opens(pcm, false) ? rates : std::vector<unsigned>{});
    std::vector<std::string> formats;
    if (Opens(pcm, true)) {
      // Channel counts are listed up to 64 at most. For walk_2to8 the loops give 7 counts times 2
      // rates, 14 formats.
      for (unsigned channels = pcm.channelsMin; channels <= std::min(pcm.channelsMax, 64u);
           ++channels) {
        for (unsigned rate : rates) {
          formats.push_back("{\"channels\":" + std::to_string(channels) +
                            ",\"sampleRate\":" + std::to_string(rate) + "}");
        }
      }
    }
    const std::string name = "hw:" + card.id + "," + std::to_string(device.number);
    // Only the PCM name decides about the separator; card a has an empty name itself and gets " -
    // X".
    const std::string description =
        pcmName.empty() ? card.name : card.name + " - " + pcmName;
    records["alsa:" + name] =
        "{\"name\":\"" + Escape(name) + "\",\"stableId\":\"" + Escape("alsa:" + name) +
        "\",\"description\":\"" + Escape(description) +
        "\",\"inputChannels\":" + std::to_string(inputChannels) +
        ",\"outputChannels\":" + std::to_string(outputChannels) +
        ",\"sampleRates\":" + sampleRates + ",\"inputSampleRates\":" + inputSampleRates +
        ",\"outputFormats\":[" + Joined(formats) + "],\"defaultInput\":false,\"defaultOutput\":false}";
  }

  void Card(const WalkCard& card) {
    // Without an open control there is nothing to close, so the card costs just this one call.
    if (Fails()) {  // snd_ctl_open
      return;
    }
    // When the card information fails the devices are skipped, but the control is still closed
    // below.
    if (!Fails()) {  // snd_ctl_card_info
      bool iterating = true;
      for (const WalkDevice& device : card.devices) {
        iterating = !Fails();  // snd_ctl_pcm_next_device
        // Devices already recorded stay; the rest of this card is lost and no further iteration
        // call is made.
        if (!iterating) {
          break;
        }
        Device(card, device);
      }
      // The end of the list takes a call of its own: four devices on card b mean five calls.
      if (iterating) {
        Fails();  // snd_ctl_pcm_next_device reaching the end
      }
    }
    Fails();  // snd_ctl_close
  }

  Prediction Walk(const std::vector<WalkCard>& cards) {
    if (Fails()) {
      return {1, "", calls};
    }
    for (const WalkCard& card : cards) {
      Card(card);
      // Failing here discards even the records collected so far, unlike a failure inside a card,
      // which costs at most that card's records.
      if (Fails()) {  // snd_card_next after the card
        return {1, "", calls};
      }
    }
    std::vector<std::string> ordered;
    for (const auto& [key, record] : records) {
      ordered.push_back(record);
    }
    return {0, Report(ordered), calls};
  }
};

Prediction Predict(const std::vector<WalkCard>& cards, long failAt) {
  // A fresh model for each prediction, since calls and records build up during a walk.
  WalkModel model{failAt, 0, {}};
  return model.Walk(cards);
}

TEST(PcmscanWalk, ModelMatchesTheCleanWalk) {
  WalkDir dir(kCards);
  Outcome run = dir.Pcmscan("");
  Prediction clean = Predict(kCards, 0);
  EXPECT_EQ(clean.out, run.out);
  // The sweep relies on this: were the model to miss or add a call, every later position would
  // name a different call than in pcmscan.
  EXPECT_EQ(clean.calls, run.tally.at("calls")) << run.trace;
}

TEST(PcmscanWalk, EveryFailureAtEveryPosition) {
  WalkDir dir(kCards);
  // For kCards this comes to 74: 4 snd_card_next, 3 each of control open, card information and
  // control close, 9 device iterations, 12 snd_ctl_pcm_info, 25 PCM opens attempted and 15 PCM
  // closes.
  const long total = dir.Pcmscan("").tally.at("calls");
  ASSERT_EQ(total, Predict(kCards, 0).calls);
  long failedRuns = 0;
  long fullReports = 0;
  long partialReports = 0;
  for (long n = 1; n <= total; ++n) {
    Outcome run = dir.Pcmscan(std::to_string(n));
    Prediction expected = Predict(kCards, n);
    std::istringstream trace(run.trace);
    std::string failedCall;
    // Picks the trace line of the failed call, so that a failing check names the call and not just
    // its number.
    for (std::string line; std::getline(trace, line);) {
      if (line.find(" FAILED") != std::string::npos) {
        failedCall = line;
      }
    }
    SCOPED_TRACE(failedCall.empty() ? "failure " + std::to_string(n) : failedCall);
    ASSERT_TRUE(run.exited) << "pcmscan was killed";
    EXPECT_EQ(run.status, expected.status);
    EXPECT_EQ(run.out, expected.out);
    EXPECT_EQ(run.err, expected.status == 0 ? "" : kEnumerationFailed);
    EXPECT_EQ(run.tally.at("failed"), 1);
    // Checks what happens after the fault as well: pcmscan must skip exactly the calls the model
    // skips.
    EXPECT_EQ(run.tally.at("calls"), expected.calls);
    ExpectAllClosed(run);
    // Sorts the runs into three groups for the properties recorded below; together they add up to
    // the number of faults.
    if (run.status != 0) {
      ++failedRuns;
    } else if (run.out == Predict(kCards, 0).out) {
      ++fullReports;
    } else {
      ++partialReports;
    }
  }
  RecordProperty("faults", static_cast<int>(total));
  RecordProperty("status_1", static_cast<int>(failedRuns));
  RecordProperty("full_report", static_cast<int>(fullReports));
  RecordProperty("reduced_report", static_cast<int>(partialReports));
}

// ---------------------------------------------------------------- valgrind

TEST(PcmscanWalk, ValgrindFindsNoErrorsOrLeaks) {
#if defined(PCMSCAN_WALK_SANITIZED)
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#else
  if (std::string(VALGRIND).empty()) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  // An error found by valgrind turns the exit status into 99, which matches neither the 0 nor the
  // 1 expected below. Only definite leaks count as errors.
  const std::vector<std::string> valgrind = {
      VALGRIND, "--quiet", "--error-exitcode=99", "--leak-check=full",
      "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite"};
  // One run each for a complete walk, a card cut short and an aborted enumeration, since each
  // leaves through different clean-up paths.
  const FailureCase cases[] = {
      {"", 0, Report({kRecordA0, kRecordB10, kRecordB2, kRecordB3, kRecordC0})},
      {"snd_ctl_pcm_next_device:2", 0, Report({kRecordA0, kRecordB2, kRecordC0})},
      {"snd_card_next:3", 1, ""},
  };
  WalkDir dir(kCards);
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.fail);
    Outcome run = dir.Pcmscan(c.fail, valgrind);
    ASSERT_TRUE(run.exited);
    // Standard error is printed rather than compared, because valgrind writes its findings there
    // too.
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    ExpectAllClosed(run);
  }
#endif
}

}  // namespace
