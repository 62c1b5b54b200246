#include "probes.h"

#include <memory>

namespace pcmscan {

namespace {

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Opens without waiting for a device another program holds; returns null
// when the open fails, which the probes take as "nothing to report".
PcmHandle open_nonblocking(const std::string& name, snd_pcm_stream_t stream) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  return PcmHandle(pcm);
}

}  // namespace

uint32_t max_channels(const std::string& name, snd_pcm_stream_t stream) {
  PcmHandle pcm = open_nonblocking(name, stream);
  if (!pcm) {
    return 0;
  }
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  unsigned int channels = 0;
  if (snd_pcm_hw_params_any(pcm.get(), params) >= 0) {
    // On failure the count stays 0, which is what an unreadable maximum means.
    (void)snd_pcm_hw_params_get_channels_max(params, &channels);
  }
  return channels;
}

std::vector<uint32_t> supported_rates(const std::string& name, snd_pcm_stream_t stream) {
  std::vector<uint32_t> rates;
  PcmHandle pcm = open_nonblocking(name, stream);
  if (!pcm) {
    return rates;
  }
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  if (snd_pcm_hw_params_any(pcm.get(), params) < 0) {
    return rates;
  }
  for (uint32_t rate : kCandidateRates) {
    if (snd_pcm_hw_params_test_rate(pcm.get(), params, rate, 0) == 0) {
      rates.push_back(rate);
    }
  }
  return rates;
}

std::vector<OutputFormat> output_formats(const std::string& name) {
  std::vector<OutputFormat> formats;
  PcmHandle pcm = open_nonblocking(name, SND_PCM_STREAM_PLAYBACK);
  if (!pcm) {
    return formats;
  }
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  for (uint32_t channels = 1; channels <= kMaxFormatChannels; ++channels) {
    for (uint32_t rate : kCandidateRates) {
      // Restricting the channels narrows the space, so each pair starts
      // again from the full space.
      if (snd_pcm_hw_params_any(pcm.get(), params) < 0 ||
          snd_pcm_hw_params_set_channels(pcm.get(), params, channels) < 0) {
        continue;
      }
      if (snd_pcm_hw_params_test_rate(pcm.get(), params, rate, 0) == 0) {
        formats.push_back(OutputFormat{channels, rate});
      }
    }
  }
  return formats;
}

}  // namespace pcmscan
