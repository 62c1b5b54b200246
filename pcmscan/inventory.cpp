/*
 * Fills the map from the top down: enumerate_devices steps through the card numbers, add_card
 * opens each card's control and reads its texts, and add_device queries that control before
 * running the probes, which open the PCM by name. Only a failing card step is reported to the
 * caller.
 */
#include "inventory.h"

#include <alsa/asoundlib.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "probes.h"

namespace pcmscan {

namespace {

struct CtlCloser {
  void operator()(snd_ctl_t* ctl) const { snd_ctl_close(ctl); }
};
using CtlHandle = std::unique_ptr<snd_ctl_t, CtlCloser>;

// Holds copies of the card's strings, so they do not depend on the information container they were
// read from.
struct CardText {
  std::string id;
  std::string name;
};

// Describes and probes one PCM device of an open card. The information
// container lives in this frame, so the card loop does not grow the stack.
void add_device(snd_ctl_t* ctl, const CardText& card, int device, Devices& devices) {
  snd_pcm_info_t* info = nullptr;
  snd_pcm_info_alloca(&info);
  snd_pcm_info_set_device(info, static_cast<unsigned int>(device));
  snd_pcm_info_set_subdevice(info, 0);
  bool answered = false;
  std::string pcm_name;
  // Playback asked last, so its name wins when both directions answer.
  for (snd_pcm_stream_t stream : {SND_PCM_STREAM_CAPTURE, SND_PCM_STREAM_PLAYBACK}) {
    snd_pcm_info_set_stream(info, stream);
    // A direction that fails leaves the name from the other one in place.
    if (snd_ctl_pcm_info(ctl, info) >= 0) {
      pcm_name = snd_pcm_info_get_name(info);
      answered = true;
    }
  }
  if (!answered) {
    return;
  }
  Device record;
  // Card id PCH with device 3 gives hw:PCH,3 and the key alsa:hw:PCH,3.
  record.name = "hw:" + card.id + "," + std::to_string(device);
  record.stableId = "alsa:" + record.name;
  record.description = pcm_name.empty() ? card.name : card.name + " - " + pcm_name;
  record.inputChannels = max_channels(record.name, SND_PCM_STREAM_CAPTURE);
  record.outputChannels = max_channels(record.name, SND_PCM_STREAM_PLAYBACK);
  record.sampleRates = supported_rates(record.name, SND_PCM_STREAM_PLAYBACK);
  record.inputSampleRates = supported_rates(record.name, SND_PCM_STREAM_CAPTURE);
  record.outputFormats = output_formats(record.name);
  // Copied before the call because the record is moved there and must keep its own stableId.
  std::string key = record.stableId;
  devices.insert_or_assign(std::move(key), std::move(record));
}

void add_card(int card, Devices& devices) {
  const std::string ctl_name = "hw:" + std::to_string(card);
  snd_ctl_t* raw_ctl = nullptr;
  if (snd_ctl_open(&raw_ctl, ctl_name.c_str(), 0) < 0) {
    return;
  }
  // Owned from here, so the early return below closes the control too.
  CtlHandle ctl(raw_ctl);
  snd_ctl_card_info_t* info = nullptr;
  snd_ctl_card_info_alloca(&info);
  if (snd_ctl_card_info(ctl.get(), info) < 0) {
    return;
  }
  const CardText text{snd_ctl_card_info_get_id(info), snd_ctl_card_info_get_name(info)};
  // -1 asks for the first device, and the library sets it back to -1 after the last. A failed step
  // also ends the loop, keeping the devices already added.
  int device = -1;
  while (snd_ctl_pcm_next_device(ctl.get(), &device) >= 0 && device >= 0) {
    add_device(ctl.get(), text, device, devices);
  }
}

}  // namespace

int enumerate_devices(Devices& devices) {
  int card = -1;
  int err = snd_card_next(&card);
  while (err >= 0 && card >= 0) {
    add_card(card, devices);
    err = snd_card_next(&card);
  }
  return err < 0 ? err : 0;
}

}  // namespace pcmscan
