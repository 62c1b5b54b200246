// Capability probes for one ALSA PCM given by name. Each probe opens the PCM
// once, non-blocking, asks the hardware-parameter space without configuring
// anything, and closes it again before returning.
#pragma once

#include <alsa/asoundlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device.h"

namespace pcmscan {

// Rates worth reporting, in the order every rate and format list follows.
inline constexpr std::array<uint32_t, 11> kCandidateRates = {
    48000, 44100, 96000, 88200, 192000, 176400, 32000, 24000, 22050, 16000, 8000};

// Highest channel count output_formats tries.
inline constexpr uint32_t kMaxFormatChannels = 64;

// Returns the largest channel count `name` offers in `stream`, or 0 when the
// PCM cannot be opened or its parameter space cannot be read.
uint32_t max_channels(const std::string& name, snd_pcm_stream_t stream);

// Returns the candidate rates `name` accepts exactly in `stream`, in
// candidate order; empty when the PCM cannot be opened or queried.
std::vector<uint32_t> supported_rates(const std::string& name, snd_pcm_stream_t stream);

// Returns every playback (channels 1..64, candidate rate) pair `name`
// accepts, by channel count and then candidate order; empty when the PCM
// cannot be opened for playback.
std::vector<OutputFormat> output_formats(const std::string& name);

}  // namespace pcmscan
