// A stand-in for the sound card drivers this machine lacks, loaded with
// LD_PRELOAD into the real pcmscan. It answers the card walk (snd_card_next,
// the snd_ctl_* calls and the snd_pcm_info_* calls) from a walk file and
// sends every "hw:CARD,DEV" open to a fixture PCM of the test plugin, so the
// probes still run on the real libasound. Calls that libasound makes to these
// functions itself go to the real library untouched: only the program's own
// calls see the fixture.
//
// Environment:
//   PCMSCAN_FIXTURE  the walk file (below); without it every call is passed on.
//   PCMSCAN_FAIL     one call to fail: "FUNCTION:K" fails the K-th call of
//                    FUNCTION, a bare number K fails the K-th failable call of
//                    the run, counted over all failable functions.
//   PCMSCAN_FIXTURE_REPORT  file written at exit: one line "call K FUNCTION
//                    DETAIL" per failable call, then "KEY VALUE" lines:
//                    calls, failed, ctl_open, ctl_close, pcm_open, pcm_close,
//                    ctl_left, pcm_left (handles still open at exit).
//
// Walk file, one item per line; blank lines and lines starting with # are
// ignored. NAME is the rest of the line after one space and may be empty;
// in it "\\" stands for a backslash and "\xHH" for any byte.
//   card NUMBER ID [NAME]     a card; snd_card_next visits numbers in order
//   device NUMBER PCM         a PCM device of the card above; opens of
//                             "hw:ID,NUMBER" go to the ALSA PCM named PCM
//   capture [NAME]            the device above answers for capture, this name
//   playback [NAME]           the device above answers for playback, this name
// A device without a capture or playback line answers neither direction.
//
// Failable functions and the code a failure returns: snd_card_next -EIO,
// snd_ctl_open -ENOENT, snd_ctl_card_info -EIO, snd_ctl_pcm_next_device -EIO,
// snd_ctl_pcm_info -ENXIO, snd_pcm_open -EBUSY (the open is not attempted),
// snd_ctl_close and snd_pcm_close -EIO (the handle is released all the same,
// as libasound does).

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

struct WalkDevice {
  std::string pcm;
  std::optional<std::string> capture;
  std::optional<std::string> playback;
};

struct WalkCard {
  std::string id;
  std::string name;
  std::map<int, WalkDevice> devices;
};

// What this layer keeps inside the program's own containers. Both are far
// smaller than the library's containers (checked when the walk is loaded).
constexpr uint64_t kCardMark = 0x5741'4c4b'4341'5244;  // "WALKCARD"
constexpr uint64_t kInfoMark = 0x5741'4c4b'494e'464f;  // "WALKINFO"

struct CardSlot {
  uint64_t mark;
  const WalkCard* card;
};

struct InfoSlot {
  uint64_t mark;
  int device;
  int subdevice;
  snd_pcm_stream_t stream;
  const char* name;
};

// A control handle of the layer; the program only ever hands it back.
struct FakeCtl {
  const WalkCard* card;
};

template <typename F>
F Real(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "walk layer: %s not found in libasound\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(symbol);
}

std::string Decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits "WORD REST": the first word and everything after the one space.
std::pair<std::string, std::string> SplitWord(const std::string& line) {
  size_t space = line.find(' ');
  if (space == std::string::npos) {
    return {line, ""};
  }
  return {line.substr(0, space), line.substr(space + 1)};
}

[[noreturn]] void BadWalk(const std::string& line) {
  std::fprintf(stderr, "walk layer: cannot read walk line \"%s\"\n", line.c_str());
  std::abort();
}

std::map<int, WalkCard> LoadWalk(const char* path) {
  std::ifstream in(path);
  if (!in) {
    BadWalk(std::string("<file> ") + path);
  }
  std::map<int, WalkCard> cards;
  WalkCard* card = nullptr;
  WalkDevice* device = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    auto [word, rest] = SplitWord(line);
    if (word == "card") {
      auto [number, after] = SplitWord(rest);
      auto [id, name] = SplitWord(after);
      if (number.empty() || id.empty()) {
        BadWalk(line);
      }
      card = &cards[std::stoi(number)];
      card->id = id;
      card->name = Decode(name);
      device = nullptr;
    } else if (word == "device" && card != nullptr) {
      auto [number, pcm] = SplitWord(rest);
      if (number.empty() || pcm.empty()) {
        BadWalk(line);
      }
      device = &card->devices[std::stoi(number)];
      device->pcm = pcm;
    } else if (word == "capture" && device != nullptr) {
      device->capture = Decode(rest);
    } else if (word == "playback" && device != nullptr) {
      device->playback = Decode(rest);
    } else {
      BadWalk(line);
    }
  }
  return cards;
}

struct Layer {
  bool active = false;
  std::map<int, WalkCard> cards;
  std::string failFunction;  // empty: fail by overall position
  long failAt = 0;           // 0: fail nothing
  long calls = 0;
  std::map<std::string, long> callsOf;
  std::string trace;
  long failed = 0;
  long ctlOpens = 0;
  long ctlCloses = 0;
  long pcmOpens = 0;
  long pcmCloses = 0;
  std::map<snd_ctl_t*, std::unique_ptr<FakeCtl>> ctls;
  std::map<snd_pcm_t*, std::string> pcms;  // the program's open PCMs, by the name it used
  std::string reportPath;
  const void* libraryBase = nullptr;

  Layer() {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(Real<void (*)()>("snd_card_next")), &where) != 0) {
      libraryBase = where.dli_fbase;
    }
    const char* walk = std::getenv("PCMSCAN_FIXTURE");
    if (walk == nullptr || *walk == '\0') {
      return;
    }
    if (Real<size_t (*)()>("snd_ctl_card_info_sizeof")() < sizeof(CardSlot) ||
        Real<size_t (*)()>("snd_pcm_info_sizeof")() < sizeof(InfoSlot)) {
      std::fprintf(stderr, "walk layer: library containers too small\n");
      std::abort();
    }
    active = true;
    cards = LoadWalk(walk);
    if (const char* fail = std::getenv("PCMSCAN_FAIL"); fail != nullptr && *fail != '\0') {
      std::string wanted = fail;
      size_t colon = wanted.find(':');
      if (colon == std::string::npos) {
        failAt = std::stol(wanted);
      } else {
        failFunction = wanted.substr(0, colon);
        failAt = std::stol(wanted.substr(colon + 1));
      }
    }
    if (const char* report = std::getenv("PCMSCAN_FIXTURE_REPORT"); report != nullptr) {
      reportPath = report;
    }
  }

  ~Layer() {
    if (!active || reportPath.empty()) {
      return;
    }
    FILE* out = std::fopen(reportPath.c_str(), "w");
    if (out == nullptr) {
      return;
    }
    std::fprintf(out,
                 "%scalls %ld\nfailed %ld\nctl_open %ld\nctl_close %ld\npcm_open %ld\n"
                 "pcm_close %ld\nctl_left %zu\npcm_left %zu\n",
                 trace.c_str(), calls, failed, ctlOpens, ctlCloses, pcmOpens, pcmCloses,
                 ctls.size(), pcms.size());
    std::fclose(out);
  }

  // True when the call comes from the program rather than from libasound
  // itself, and a walk file is loaded.
  bool Answers(const void* caller) const {
    if (!active) {
      return false;
    }
    Dl_info where{};
    return dladdr(caller, &where) == 0 || where.dli_fbase != libraryBase;
  }

  // Counts one failable call; true when this is the one to fail.
  bool Fails(const std::string& function, const std::string& detail) {
    ++calls;
    long nth = ++callsOf[function];
    bool fail = failAt != 0 && (failFunction.empty() ? calls == failAt
                                                      : function == failFunction && nth == failAt);
    if (fail) {
      ++failed;
    }
    trace += "call " + std::to_string(calls) + " " + function + " " + detail +
             (fail ? " FAILED" : "") + "\n";
    return fail;
  }

  const WalkCard* CardOf(snd_ctl_t* ctl) const {
    auto found = ctls.find(ctl);
    return found == ctls.end() ? nullptr : found->second->card;
  }

  // The walk card whose "hw:ID,DEV" name this is, with the device's PCM.
  const WalkDevice* DeviceNamed(const char* name) const {
    for (const auto& [number, card] : cards) {
      for (const auto& [device, walkDevice] : card.devices) {
        if ("hw:" + card.id + "," + std::to_string(device) == name) {
          return &walkDevice;
        }
      }
    }
    return nullptr;
  }
};

Layer& TheLayer() {
  static Layer layer;
  return layer;
}

const char* StreamWord(snd_pcm_stream_t stream) {
  return stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

}  // namespace

#define CALLER __builtin_return_address(0)

extern "C" {

int snd_card_next(int* card) {
  static auto real = Real<int (*)(int*)>("snd_card_next");
  Layer& layer = TheLayer();
  if (!layer.Answers(CALLER) || card == nullptr) {
    return real(card);
  }
  if (layer.Fails("snd_card_next", "after " + std::to_string(*card))) {
    return -EIO;
  }
  auto next = layer.cards.upper_bound(*card);
  *card = next == layer.cards.end() ? -1 : next->first;
  return 0;
}

int snd_ctl_open(snd_ctl_t** ctl, const char* name, int mode) {
  static auto real = Real<int (*)(snd_ctl_t**, const char*, int)>("snd_ctl_open");
  Layer& layer = TheLayer();
  if (!layer.Answers(CALLER)) {
    return real(ctl, name, mode);
  }
  if (layer.Fails("snd_ctl_open", name)) {
    return -ENOENT;
  }
  for (const auto& [number, card] : layer.cards) {
    if ("hw:" + std::to_string(number) == name) {
      auto fake = std::make_unique<FakeCtl>(FakeCtl{&card});
      *ctl = reinterpret_cast<snd_ctl_t*>(fake.get());
      layer.ctls.emplace(*ctl, std::move(fake));
      ++layer.ctlOpens;
      return 0;
    }
  }
  return -ENOENT;
}

int snd_ctl_close(snd_ctl_t* ctl) {
  static auto real = Real<int (*)(snd_ctl_t*)>("snd_ctl_close");
  Layer& layer = TheLayer();
  if (!layer.Answers(CALLER) || layer.CardOf(ctl) == nullptr) {
    return real(ctl);
  }
  bool fail = layer.Fails("snd_ctl_close", layer.CardOf(ctl)->id);
  layer.ctls.erase(ctl);
  ++layer.ctlCloses;
  return fail ? -EIO : 0;
}

int snd_ctl_card_info(snd_ctl_t* ctl, snd_ctl_card_info_t* info) {
  static auto real = Real<int (*)(snd_ctl_t*, snd_ctl_card_info_t*)>("snd_ctl_card_info");
  Layer& layer = TheLayer();
  const WalkCard* card = layer.CardOf(ctl);
  if (!layer.Answers(CALLER) || card == nullptr) {
    return real(ctl, info);
  }
  if (layer.Fails("snd_ctl_card_info", card->id)) {
    return -EIO;
  }
  CardSlot slot{kCardMark, card};
  std::memcpy(static_cast<void*>(info), &slot, sizeof slot);
  return 0;
}

}  // extern "C"

namespace {

const WalkCard* CardIn(const snd_ctl_card_info_t* info) {
  CardSlot slot;
  std::memcpy(&slot, static_cast<const void*>(info), sizeof slot);
  return slot.mark == kCardMark ? slot.card : nullptr;
}

InfoSlot* SlotIn(snd_pcm_info_t* info) {
  // The program's container is suitably aligned for the library's own
  // structure, which holds pointers and integers too.
  return reinterpret_cast<InfoSlot*>(info);
}

}  // namespace

extern "C" {

const char* snd_ctl_card_info_get_id(const snd_ctl_card_info_t* info) {
  static auto real = Real<const char* (*)(const snd_ctl_card_info_t*)>("snd_ctl_card_info_get_id");
  const WalkCard* card = TheLayer().Answers(CALLER) ? CardIn(info) : nullptr;
  return card == nullptr ? real(info) : card->id.c_str();
}

const char* snd_ctl_card_info_get_name(const snd_ctl_card_info_t* info) {
  static auto real =
      Real<const char* (*)(const snd_ctl_card_info_t*)>("snd_ctl_card_info_get_name");
  const WalkCard* card = TheLayer().Answers(CALLER) ? CardIn(info) : nullptr;
  return card == nullptr ? real(info) : card->name.c_str();
}

int snd_ctl_pcm_next_device(snd_ctl_t* ctl, int* device) {
  static auto real = Real<int (*)(snd_ctl_t*, int*)>("snd_ctl_pcm_next_device");
  Layer& layer = TheLayer();
  const WalkCard* card = layer.CardOf(ctl);
  if (!layer.Answers(CALLER) || card == nullptr || device == nullptr) {
    return real(ctl, device);
  }
  if (layer.Fails("snd_ctl_pcm_next_device", card->id + " after " + std::to_string(*device))) {
    return -EIO;
  }
  auto next = card->devices.upper_bound(*device);
  *device = next == card->devices.end() ? -1 : next->first;
  return 0;
}

void snd_pcm_info_set_device(snd_pcm_info_t* info, unsigned int value) {
  static auto real = Real<void (*)(snd_pcm_info_t*, unsigned int)>("snd_pcm_info_set_device");
  if (!TheLayer().Answers(CALLER)) {
    real(info, value);
    return;
  }
  SlotIn(info)->mark = kInfoMark;
  SlotIn(info)->device = static_cast<int>(value);
}

void snd_pcm_info_set_subdevice(snd_pcm_info_t* info, unsigned int value) {
  static auto real = Real<void (*)(snd_pcm_info_t*, unsigned int)>("snd_pcm_info_set_subdevice");
  if (!TheLayer().Answers(CALLER)) {
    real(info, value);
    return;
  }
  SlotIn(info)->mark = kInfoMark;
  SlotIn(info)->subdevice = static_cast<int>(value);
}

void snd_pcm_info_set_stream(snd_pcm_info_t* info, snd_pcm_stream_t value) {
  static auto real = Real<void (*)(snd_pcm_info_t*, snd_pcm_stream_t)>("snd_pcm_info_set_stream");
  if (!TheLayer().Answers(CALLER)) {
    real(info, value);
    return;
  }
  SlotIn(info)->mark = kInfoMark;
  SlotIn(info)->stream = value;
}

int snd_ctl_pcm_info(snd_ctl_t* ctl, snd_pcm_info_t* info) {
  static auto real = Real<int (*)(snd_ctl_t*, snd_pcm_info_t*)>("snd_ctl_pcm_info");
  Layer& layer = TheLayer();
  const WalkCard* card = layer.CardOf(ctl);
  if (!layer.Answers(CALLER) || card == nullptr) {
    return real(ctl, info);
  }
  InfoSlot* slot = SlotIn(info);
  // A container the program never set up reads as device 0, subdevice 0,
  // playback: the library's zero-filled defaults.
  if (slot->mark != kInfoMark) {
    *slot = InfoSlot{kInfoMark, 0, 0, SND_PCM_STREAM_PLAYBACK, nullptr};
  }
  if (layer.Fails("snd_ctl_pcm_info", card->id + "," + std::to_string(slot->device) + " " +
                                          StreamWord(slot->stream))) {
    return -ENXIO;
  }
  auto device = card->devices.find(slot->device);
  if (device == card->devices.end() || slot->subdevice != 0) {
    return -ENXIO;
  }
  const std::optional<std::string>& name =
      slot->stream == SND_PCM_STREAM_PLAYBACK ? device->second.playback : device->second.capture;
  if (!name) {
    return -ENOENT;
  }
  slot->name = name->c_str();
  return 0;
}

const char* snd_pcm_info_get_name(const snd_pcm_info_t* info) {
  static auto real = Real<const char* (*)(const snd_pcm_info_t*)>("snd_pcm_info_get_name");
  const InfoSlot* slot = reinterpret_cast<const InfoSlot*>(info);
  if (!TheLayer().Answers(CALLER) || slot->mark != kInfoMark || slot->name == nullptr) {
    return real(info);
  }
  return slot->name;
}

int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode) {
  static auto real =
      Real<int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int)>("snd_pcm_open");
  Layer& layer = TheLayer();
  if (!layer.Answers(CALLER)) {
    return real(pcm, name, stream, mode);
  }
  if (layer.Fails("snd_pcm_open", std::string(name) + " " + StreamWord(stream))) {
    return -EBUSY;
  }
  const WalkDevice* device = layer.DeviceNamed(name);
  int err = real(pcm, device == nullptr ? name : device->pcm.c_str(), stream, mode);
  if (err == 0) {
    layer.pcms.emplace(*pcm, name);
    ++layer.pcmOpens;
  }
  return err;
}

int snd_pcm_close(snd_pcm_t* pcm) {
  static auto real = Real<int (*)(snd_pcm_t*)>("snd_pcm_close");
  Layer& layer = TheLayer();
  auto open = layer.pcms.find(pcm);
  if (!layer.Answers(CALLER) || open == layer.pcms.end()) {
    return real(pcm);
  }
  bool fail = layer.Fails("snd_pcm_close", open->second);
  layer.pcms.erase(open);
  ++layer.pcmCloses;
  int err = real(pcm);
  return fail ? -EIO : err;
}

}  // extern "C"
