// Entry of ttsplayer: its command line and the process settings the player
// runs with, around the playback loop on the PulseAudio output.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "pulse_output.h"
#include "resident.h"

namespace {

constexpr char kProtocolId[] = "talvenor-resident-pcm-v1";

// A freed clip should go back to the system at once. The allocator maps
// large blocks on their own and unmaps them when freed, but after each such
// free it raises the size it maps from then on, so the next clip of that
// size would come from a heap that keeps its pages. Fixing the threshold
// at its usual value stops that.
void KeepClipsInTheirOwnMappings() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

}  // namespace

// Exit status: 0, 1 on an output failure, 2 on a wrong command line.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "--resident-protocol") == 0) {
    std::printf("%s\n", kProtocolId);
    return 0;
  }
  if (std::strcmp(argv[1], "--resident") != 0) return 2;

  // An event written after the controlling process stopped reading must not
  // end the player.
  signal(SIGPIPE, SIG_IGN);
  KeepClipsInTheirOwnMappings();
  PulseOutput output;
  if (!output.Open()) return 1;
  return resident::Run(output);
}
