// The walk over every ALSA card and PCM device that fills the inventory.
#pragma once

#include "device.h"

namespace pcmscan {

// Walks the cards in library order and each card's PCM devices, probing
// every device that answers for at least one direction and storing its
// record in `devices` under its stable id. Cards whose control cannot be
// opened or read, and devices that answer for neither direction, are
// skipped silently. Returns 0, or the negative ALSA code of a failed
// snd_card_next; the records gathered so far stay in `devices` then.
int enumerate_devices(Devices& devices);

}  // namespace pcmscan
