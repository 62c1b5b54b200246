// pcmscan: prints every ALSA PCM device with its channel counts, accepted
// rates and playback formats as one JSON array. Arguments are ignored.

#include <cstdio>

#include "device.h"
#include "inventory.h"

int main() {
  pcmscan::Devices devices;
  if (pcmscan::enumerate_devices(devices) < 0) {
    std::fputs("ALSA card enumeration failed.\n", stderr);
    return 1;
  }
  pcmscan::print_report(stdout, devices);
  // A truncated inventory must not pass for a complete one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fputs("Inventory report write failed.\n", stderr);
    return 1;
  }
  return 0;
}
