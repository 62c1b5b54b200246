// Random command sequences, valid and malformed, run against the real reader
// thread and playback loop, and checked against a small model of the protocol
// written apart from the player: its own state machine and renderer. The
// model keeps its own numbers (chunk length, fade, drain) and arithmetic on
// purpose, rather than the player's constants or the shared reference fade,
// so that a mistake there cannot agree with itself.
//
// The reader and the loop run concurrently, so the scripted output makes the
// interleaving deterministic: at every chunk write (on the loop's thread) it
// feeds the next batch of commands into the pipe and waits until the reader
// has applied all of them before it returns. It knows the reader is done when
// a trailing PLAY for an id that is never loaded has been answered "invalid",
// or when the reader thread has ended.
//
// MODEL_SEED=<n> replays one sequence.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "resident.h"
#include "scripted_output.h"

namespace {

using support::CommandBytes;
using support::EventText;
using support::ScriptedErrorText;

constexpr uint32_t kProbeId = 0xFFFFFFF0u;  // never loaded, so always "invalid"
constexpr size_t kFrameSamples = 2;
constexpr size_t kChunkFramesModel = 480;
constexpr uint64_t kNoFailure = UINT64_MAX;
constexpr uint64_t kWriteLimit = 100000;
constexpr uint64_t kQueryFails = UINT64_MAX;  // a latency query that errs
constexpr int kWriteFailureCode = 1;
constexpr int kLatencyFailureCode = 2;

enum class Kind {
  Tick,            // one chunk write passes with nothing fed
  Load,            // valid LOAD of value frames, contents from seed
  Play,
  Stop,
  Quit,
  BadMagic,
  BadType,         // header type value
  NonZeroLength,   // PLAY/STOP/QUIT (type seed) with length value
  BadLoadLength,   // LOAD header with length value and no payload
  TruncatedHeader, // the first value bytes of a PLAY header, then end of input
  TruncatedLoad,   // LOAD of value frames with seed bytes missing, then end of input
};

struct Action {
  Kind kind = Kind::Tick;
  uint32_t id = 0;
  uint32_t value = 0;
  uint32_t seed = 0;
};

struct Script {
  std::vector<Action> actions;
  std::vector<uint64_t> latencies;  // one per latency query, used in turn
  uint64_t failingWrite = kNoFailure;  // index of the chunk write that fails
};

// What a run shows from outside: status, event lines, audio and diagnostics.
struct Outcome {
  int status = -1;
  std::vector<std::string> events;
  std::vector<int16_t> audio;  // every chunk written, in order
  std::string errors;
};

std::vector<int16_t> ClipSamples(uint32_t frames, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<int16_t> samples(frames * kFrameSamples);
  for (auto& s : samples) {
    switch (random() % 8) {
      case 0: s = INT16_MIN; break;
      case 1: s = INT16_MAX; break;
      case 2: s = static_cast<int16_t>(random() % 7) - 3; break;
      default: s = static_cast<int16_t>(random() & 0xFFFF); break;
    }
  }
  return samples;
}

std::string Bytes(const Action& a) {
  switch (a.kind) {
    case Kind::Tick: return "";
    case Kind::Load: return support::LoadCommand(a.id, ClipSamples(a.value, a.seed));
    case Kind::Play: return support::PlayCommand(a.id);
    case Kind::Stop: return support::StopCommand(a.id);
    case Kind::Quit: return support::QuitCommand(a.id);
    case Kind::BadMagic: return CommandBytes(resident::kPlay, a.id, 0, "TALa");
    case Kind::BadType: return CommandBytes(a.value, a.id, 0);
    case Kind::NonZeroLength: return CommandBytes(a.seed, a.id, a.value);
    case Kind::BadLoadLength: return CommandBytes(resident::kLoad, a.id, a.value);
    case Kind::TruncatedHeader: return support::PlayCommand(a.id).substr(0, a.value);
    case Kind::TruncatedLoad: {
      const std::string whole = support::LoadCommand(a.id, ClipSamples(a.value, 0));
      return whole.substr(0, whole.size() - a.seed);
    }
  }
  return "";
}

bool EndsInput(Kind kind) { return kind == Kind::TruncatedHeader || kind == Kind::TruncatedLoad; }

std::string Describe(const Action& a) {
  char line[128];
  switch (a.kind) {
    case Kind::Tick: return "tick";
    case Kind::Load: std::snprintf(line, sizeof line, "LOAD id=%" PRIu32 " frames=%" PRIu32, a.id, a.value); break;
    case Kind::Play: std::snprintf(line, sizeof line, "PLAY id=%" PRIu32, a.id); break;
    case Kind::Stop: std::snprintf(line, sizeof line, "STOP id=%" PRIu32, a.id); break;
    case Kind::Quit: std::snprintf(line, sizeof line, "QUIT id=%" PRIu32, a.id); break;
    case Kind::BadMagic: return "header with a wrong magic";
    case Kind::BadType: std::snprintf(line, sizeof line, "header of type %" PRIu32, a.value); break;
    case Kind::NonZeroLength:
      std::snprintf(line, sizeof line, "type %" PRIu32 " with length %" PRIu32, a.seed, a.value);
      break;
    case Kind::BadLoadLength: std::snprintf(line, sizeof line, "LOAD with length %" PRIu32, a.value); break;
    case Kind::TruncatedHeader:
      std::snprintf(line, sizeof line, "%" PRIu32 " header bytes, then end of input", a.value);
      break;
    case Kind::TruncatedLoad:
      std::snprintf(line, sizeof line, "LOAD of %" PRIu32 " frames missing %" PRIu32 " bytes, then end of input",
                    a.value, a.seed);
      break;
  }
  return line;
}

std::string Describe(const Script& script) {
  std::ostringstream out;
  out << "latencies:";
  for (uint64_t l : script.latencies) out << ' ' << l;
  if (script.failingWrite != kNoFailure) out << "; chunk write " << script.failingWrite << " fails";
  out << '\n';
  for (const Action& a : script.actions) out << "  " << Describe(a) << '\n';
  return out.str();
}


// ---------------------------------------------------------------------------
// The model: what the protocol says should happen, step by step.

struct Model {
  const Script& script;
  Outcome out{};
  // Player state as the protocol describes it.
  std::vector<int16_t> clip{};
  uint32_t loaded = 0;
  uint32_t playing = 0;
  uint64_t cursor = 0;
  bool stopping = false;
  bool inputOver = false;
  // Scheduling.
  size_t next = 0;
  uint64_t writes = 0;

  void Apply(const Action& a) {
    switch (a.kind) {
      case Kind::Tick: return;
      case Kind::Load:
        if (playing != 0) {
          out.events.push_back(EventText("busy", a.id, 0));
        } else {
          clip = ClipSamples(a.value, a.seed);
          loaded = a.id;
          out.events.push_back(EventText("loaded", a.id, a.value));
        }
        return;
      case Kind::Play:
        if (playing == 0 && loaded == a.id && !clip.empty()) {
          playing = a.id;
          cursor = 0;
          stopping = false;
        } else {
          out.events.push_back(EventText("invalid", a.id, 0));
        }
        return;
      case Kind::Stop:
        if (a.id == playing) stopping = true;
        return;
      default:
        inputOver = true;  // QUIT and every malformed or cut-short command
        return;
    }
  }

  // Feeding happens at each successful chunk write, exactly as the scripted
  // output does it.
  void Feed() {
    if (inputOver) return;
    if (next == script.actions.size()) {
      inputOver = true;
      return;
    }
    while (next < script.actions.size() && !inputOver) {
      const Action& a = script.actions[next++];
      if (a.kind == Kind::Tick) break;
      Apply(a);
    }
  }

  bool Write(const std::vector<int16_t>& chunk) {
    if (writes++ == script.failingWrite) {
      out.errors += std::string("TTS output write: ") + ScriptedErrorText(kWriteFailureCode) + "\n";
      out.status = 1;
      return false;
    }
    out.audio.insert(out.audio.end(), chunk.begin(), chunk.end());
    Feed();
    return true;
  }

  void Run() {
    out.events.push_back(EventText("ready", 0, 0));
    size_t queries = 0;
    for (;;) {
      if (inputOver) {
        out.status = 0;
        return;
      }
      std::vector<int16_t> chunk(kChunkFramesModel * kFrameSamples, 0);
      const uint32_t id = playing;
      bool finished = false;
      if (id != 0) {
        const uint64_t frames = clip.size() / kFrameSamples;
        const bool fade = stopping;
        for (size_t j = 0; j < kChunkFramesModel && cursor < frames; ++j, ++cursor) {
          // A fade takes the level from full to nothing over 240 frames.
          const double gain = !fade ? 1.0 : j < 240 ? (239.0 - static_cast<double>(j)) / 239.0 : 0.0;
          for (size_t c = 0; c < kFrameSamples; ++c) {
            const double scaled = std::trunc(static_cast<double>(clip[cursor * kFrameSamples + c]) * gain);
            chunk[j * kFrameSamples + c] = static_cast<int16_t>(scaled);
          }
        }
        finished = fade || cursor == frames;
      }
      if (!Write(chunk)) return;
      if (!finished) continue;

      // Silence until an answer, asked each time the silence has covered
      // the one before, is itself covered with 10 ms to spare.
      const std::vector<int16_t> silence(kChunkFramesModel * kFrameSamples, 0);
      uint64_t covered = 0;
      for (;;) {
        const uint64_t latency = script.latencies[queries++ % script.latencies.size()];
        if (latency > 2000000) {
          const int code = latency == kQueryFails ? kLatencyFailureCode : 0;
          out.errors += std::string("TTS output latency unavailable: ") + ScriptedErrorText(code) + "\n";
          out.status = 1;
          return;
        }
        if (covered >= latency + 10000) break;
        while (covered < latency + 10000) {
          if (!Write(silence)) return;
          covered += 10000;
        }
      }
      clip.clear();
      loaded = 0;
      playing = 0;
      out.events.push_back(EventText("completed", id, 0));
    }
  }
};

Outcome Predict(const Script& script) {
  Model model{.script = script};
  model.Run();
  return model.out;
}

// ---------------------------------------------------------------------------
// The real player, driven by a scripted output.

std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tasks;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') tasks.insert(entry->d_name);
  }
  closedir(dir);
  return tasks;
}

// Feeds the commands of a script to the reader at each chunk write of the
// shared scripted output, and waits until the reader has dealt with them.
struct Feeder {
  const Script& script;
  int commands = -1;           // write end of the player's input
  int events = -1;             // read end of the player's events
  std::set<std::string> before{};  // threads that existed before the player
  std::string eventText{};
  std::string harnessError{};
  size_t next = 0;
  size_t probesSent = 0;
  bool readerGone = false;

  bool ReaderAlive() const {
    for (const std::string& t : Tasks()) {
      if (before.count(t) == 0) return true;
    }
    return false;
  }

  void DrainEvents() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(events, buffer, sizeof buffer);
      if (n <= 0) return;
      eventText.append(buffer, static_cast<size_t>(n));
    }
  }

  size_t ProbesAnswered() const {
    const std::string probe = EventText("invalid", kProbeId, 0);
    size_t count = 0;
    for (size_t at = eventText.find(probe); at != std::string::npos; at = eventText.find(probe, at + 1)) ++count;
    return count;
  }

  void Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(commands, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        harnessError = "writing commands failed";
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  void EndInput() {
    if (commands >= 0) close(commands);
    commands = -1;
  }

  // Waits until the probe was answered or the reader has ended.
  void WaitForReader(bool probed) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      DrainEvents();
      if (probed && ProbesAnswered() == probesSent) return;
      if (!ReaderAlive()) {
        readerGone = true;
        DrainEvents();
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        harnessError = "the reader neither answered nor ended";
        readerGone = true;
        return;
      }
      pollfd p{events, POLLIN, 0};
      poll(&p, 1, 1);
    }
  }

  void Feed() {
    if (readerGone || !harnessError.empty()) return;
    if (next == script.actions.size()) {
      EndInput();
      WaitForReader(false);
      return;
    }
    std::string batch;
    bool endsInput = false;
    while (next < script.actions.size()) {
      const Action& a = script.actions[next++];
      if (a.kind == Kind::Tick) break;
      batch += Bytes(a);
      if (EndsInput(a.kind)) {
        endsInput = true;
        break;
      }
    }
    if (endsInput) {
      Send(batch);
      EndInput();
      WaitForReader(false);
      return;
    }
    Send(batch + support::PlayCommand(kProbeId));
    ++probesSent;
    WaitForReader(true);
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  const std::string probe = EventText("invalid", kProbeId, 0);
  for (std::string line; std::getline(in, line);) {
    if (line != probe) lines.push_back(line);
  }
  return lines;
}

std::string ReadAll(FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
  return text;
}

Outcome RunPlayer(const Script& script, std::string* harnessError) {
  int input[2];
  int output[2];
  if (pipe(input) != 0 || pipe(output) != 0) {
    *harnessError = "pipe failed";
    return {};
  }
  // Room for a whole batch even when the reader stopped early in it.
  fcntl(input[1], F_SETPIPE_SZ, 1 << 20);
  fcntl(output[0], F_SETFL, O_NONBLOCK);
  FILE* events = fdopen(output[1], "w");

  Feeder scripted{.script = script};
  scripted.commands = input[1];
  support::ScriptedOutput scriptedOutput;
  for (uint64_t latency : script.latencies) {
    scriptedOutput.latencies.push_back({latency, latency == kQueryFails ? kLatencyFailureCode : 0});
  }
  scriptedOutput.cycleLatencies = true;
  // A player that never ends would otherwise keep the test running.
  scriptedOutput.failures[kWriteLimit] = kWriteFailureCode;
  if (script.failingWrite != kNoFailure) scriptedOutput.failures[script.failingWrite] = kWriteFailureCode;
  // Commands are fed at every write the output takes, not at a failing one.
  scriptedOutput.onWrite = [&](size_t index) {
    if (scriptedOutput.failures.count(index) == 0) scripted.Feed();
  };
  scripted.events = output[0];
  // A sanitizer runtime may start a thread of its own along with the first
  // one the process creates; that one must not pass for the reader.
  static const bool warmedUp = (std::thread([] {}).join(), true);
  scripted.before = warmedUp ? Tasks() : std::set<std::string>{};

  FILE* errors = std::tmpfile();
  std::fflush(stderr);
  const int savedStderr = dup(2);
  dup2(fileno(errors), 2);

  Outcome outcome;
  outcome.status = resident::Run(scriptedOutput, resident::Streams{input[0], events});

  std::fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);

  // After an output failure the reader is still waiting for commands.
  scripted.EndInput();
  if (!scripted.readerGone) scripted.WaitForReader(false);
  std::fclose(events);
  fcntl(output[0], F_SETFL, 0);
  scripted.DrainEvents();
  close(output[0]);
  // Only a loop that saw the reader's end flag is ordered after the reader's
  // last read; after an output failure nothing orders the two, just as in
  // the program, which exits with the reader blocked. The descriptor is then
  // left open rather than closed under a read the sanitizer cannot see end.
  if (outcome.status == 0) close(input[0]);

  outcome.events = Lines(scripted.eventText);
  // The output keeps a failing write's chunk too; the model counts only what
  // was taken.
  for (size_t index = 0; index < scriptedOutput.chunks.size(); ++index) {
    if (scriptedOutput.failures.count(index) == 0) {
      outcome.audio.insert(outcome.audio.end(), scriptedOutput.chunks[index].begin(), scriptedOutput.chunks[index].end());
    }
  }
  outcome.errors = ReadAll(errors);
  std::fclose(errors);
  *harnessError = scripted.harnessError;
  return outcome;
}

// Empty when the player and the model agree, otherwise the first difference.
std::string Compare(const Outcome& expected, const Outcome& actual) {
  std::ostringstream out;
  if (expected.status != actual.status) {
    out << "status " << actual.status << ", model " << expected.status << '\n';
  }
  const size_t events = std::max(expected.events.size(), actual.events.size());
  for (size_t i = 0; i < events; ++i) {
    const std::string e = i < expected.events.size() ? expected.events[i] : "(none)";
    const std::string a = i < actual.events.size() ? actual.events[i] : "(none)";
    if (e != a) {
      out << "event " << i << ": " << a << ", model " << e << '\n';
      break;
    }
  }
  if (expected.audio != actual.audio) {
    const size_t chunk = kChunkFramesModel * kFrameSamples;
    out << "audio: " << actual.audio.size() / chunk << " chunks, model " << expected.audio.size() / chunk;
    const size_t common = std::min(expected.audio.size(), actual.audio.size());
    for (size_t i = 0; i < common; ++i) {
      if (expected.audio[i] != actual.audio[i]) {
        out << "; chunk " << i / chunk << " sample " << i % chunk << " is " << actual.audio[i] << ", model "
            << expected.audio[i];
        break;
      }
    }
    out << '\n';
  }
  if (expected.errors != actual.errors) {
    out << "standard error \"" << actual.errors << "\", model \"" << expected.errors << "\"\n";
  }
  return out.str();
}

std::string Check(const Script& script) {
  std::string harnessError{};
  const Outcome actual = RunPlayer(script, &harnessError);
  if (!harnessError.empty()) return harnessError + "\n";
  return Compare(Predict(script), actual);
}

// Deletes actions one at a time while the run still fails.
Script Shrink(Script script) {
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < script.actions.size();) {
      Script smaller = script;
      smaller.actions.erase(smaller.actions.begin() + static_cast<std::ptrdiff_t>(i));
      if (!Check(smaller).empty()) {
        script = std::move(smaller);
        changed = true;
      } else {
        ++i;
      }
    }
  }
  return script;
}

// ---------------------------------------------------------------------------
// Random scripts.

Script Generate(uint64_t seed) {
  std::mt19937_64 random(seed);
  auto below = [&](uint64_t n) { return random() % n; };
  const uint32_t ids[] = {0, 1, 2, 3, 7, 0xFFFFFFFFu};
  auto anyId = [&] { return ids[below(std::size(ids))]; };
  const uint32_t lengths[] = {1, 239, 240, 241, 479, 480, 481, 719, 720, 960, 961};

  Script script;
  const uint64_t latencies[] = {0, 1, 4999, 5000, 9999, 10000, 10001, 25000, 48000, 123456};
  const size_t queries = 1 + below(4);
  for (size_t i = 0; i < queries; ++i) {
    const uint64_t pick = below(100);
    script.latencies.push_back(pick < 3   ? 2000000
                               : pick < 5 ? 2000001
                               : pick < 7 ? kQueryFails
                                          : latencies[below(std::size(latencies))]);
  }
  if (below(100) < 5) script.failingWrite = below(200);

  uint32_t lastLoaded = 0;
  const size_t commands = 3 + below(40);
  for (size_t n = 0; n < commands; ++n) {
    Action a;
    const uint64_t pick = below(100);
    if (pick < 35) {
      const size_t ticks = 1 + below(below(3) == 0 ? 30 : 4);
      for (size_t t = 0; t < ticks; ++t) script.actions.push_back(Action{});
      continue;
    }
    a.id = anyId();
    if (pick < 55) {
      a.kind = Kind::Load;
      a.value = below(3) == 0 ? static_cast<uint32_t>(1 + below(3000)) : lengths[below(std::size(lengths))];
      a.seed = static_cast<uint32_t>(random());
      lastLoaded = a.id;
    } else if (pick < 78) {
      a.kind = Kind::Play;
      if (below(3) != 0) a.id = lastLoaded;
    } else if (pick < 92) {
      a.kind = Kind::Stop;
      if (below(2) != 0) a.id = lastLoaded;
    } else if (pick < 94) {
      a.kind = Kind::Quit;
    } else {
      switch (below(4)) {
        case 0: a.kind = Kind::BadMagic; break;
        case 1: {
          const uint32_t types[] = {0, 5, 0xFFFFFFFFu};
          a.kind = Kind::BadType;
          a.value = types[below(std::size(types))];
          break;
        }
        case 2:
          a.kind = Kind::NonZeroLength;
          a.seed = static_cast<uint32_t>(2 + below(3));
          a.value = below(2) == 0 ? 4 : 0x80000000u;
          break;
        default: {
          const uint32_t bad[] = {0, 2, 6, 67108868u, 0xFFFFFFFFu};
          a.kind = Kind::BadLoadLength;
          a.value = bad[below(std::size(bad))];
          break;
        }
      }
    }
    script.actions.push_back(a);
  }
  if (below(4) == 0) {
    Action a;
    a.id = anyId();
    if (below(2) == 0) {
      a.kind = Kind::TruncatedHeader;
      a.value = static_cast<uint32_t>(1 + below(15));
    } else {
      a.kind = Kind::TruncatedLoad;
      a.value = static_cast<uint32_t>(1 + below(1000));
      a.seed = static_cast<uint32_t>(1 + below(a.value * 4));
    }
    script.actions.push_back(a);
  }
  return script;
}

void CheckSeed(uint64_t seed) {
  const Script script = Generate(seed);
  if (Check(script).empty()) return;
  const Script shortest = Shrink(script);
  ADD_FAILURE() << "MODEL_SEED=" << seed << " disagrees with the model\n"
                << Check(shortest) << "shortest failing sequence:\n"
                << Describe(shortest);
}

TEST(ModelCheck, RandomSequencesAgreeWithTheModel) {
  if (const char* replay = std::getenv("MODEL_SEED")) {
    CheckSeed(std::strtoull(replay, nullptr, 10));
    return;
  }
  const uint64_t fixedSeeds = 1000;
  for (uint64_t seed = 1; seed <= fixedSeeds && !HasFailure(); ++seed) CheckSeed(seed);
  const uint64_t timeSeed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::printf("model check: seeds 1 to %" PRIu64 " and MODEL_SEED=%" PRIu64 "\n", fixedSeeds, timeSeed);
  CheckSeed(timeSeed);
}

// Hand-written sequences for the situations the random ones must not miss;
// each also names an event line the model has to predict for it, so the
// sequence is known to reach the situation.
struct Case {
  const char* name;
  std::vector<Action> actions;
  std::vector<uint64_t> latencies;
  std::string mustSee;
};

Action Load(uint32_t id, uint32_t frames) { return {Kind::Load, id, frames, id * 31 + frames}; }
Action Play(uint32_t id) { return {Kind::Play, id, 0, 0}; }
Action Stop(uint32_t id) { return {Kind::Stop, id, 0, 0}; }
Action Tick() { return {}; }

TEST(ModelCheck, NamedSituationsAgreeWithTheModel) {
  const Case cases[] = {
      // The one-chunk clip finishes at the first write; with 30 ms latency
      // the drain takes four writes, and the LOAD arrives at the second.
      {"LOAD during the drain is busy", {Load(1, 100), Play(1), Tick(), Load(2, 50), Tick(), Tick(), Tick(), Play(2)},
       {30000}, EventText("busy", 2, 0)},
      {"PLAY during the drain is invalid", {Load(1, 100), Play(1), Tick(), Play(1)}, {30000},
       EventText("invalid", 1, 0)},
      {"PLAY after completion is invalid", {Load(4, 500), Play(4), Tick(), Tick(), Tick(), Tick(), Play(4)}, {0},
       EventText("invalid", 4, 0)},
      {"STOP for another id is ignored",
       {Load(1, 2000), Play(1), Stop(2), Tick(), Stop(0), Tick(), Tick(), Tick(), Tick(), Tick(), Tick()},
       {0},
       EventText("completed", 1, 0)},
      {"STOP fades the playing clip", {Load(1, 2000), Play(1), Tick(), Stop(1), Tick(), Tick()}, {0},
       EventText("completed", 1, 0)},
      {"id 0 loads but never plays", {Load(0, 700), Play(0), Tick(), Tick(), Play(0)}, {0},
       EventText("loaded", 0, 700)},
      {"LOAD replaces an unplayed clip", {Load(1, 300), Load(2, 900), Play(1), Play(2), Tick(), Tick(), Tick()}, {0},
       EventText("invalid", 1, 0)},
      {"LOAD while playing is busy and the clip plays on", {Load(1, 1500), Play(1), Load(1, 10), Tick(), Tick()},
       {0}, EventText("busy", 1, 0)},
  };
  for (const Case& c : cases) {
    Script script;
    script.actions = c.actions;
    script.latencies = c.latencies;
    const Outcome predicted = Predict(script);
    EXPECT_NE(std::find(predicted.events.begin(), predicted.events.end(), c.mustSee), predicted.events.end())
        << c.name << ": the sequence does not reach " << c.mustSee;
    EXPECT_EQ(Check(script), "") << c.name << "\n" << Describe(script);
  }
}

}  // namespace
