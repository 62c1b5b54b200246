// An ALSA external PCM of type "fixture": a device without hardware whose
// capabilities come from its configuration, so that the real hardware
// parameter logic of libasound can be exercised on a machine without sound
// cards. It is never started; it only answers opens and parameter queries.
//
// Configuration (all keys optional):
//
//   pcm_type.fixture { lib "/path/to/libasound_module_pcm_fixture.so" }
//   pcm.NAME {
//       type fixture
//       channels_min 2          # lowest channel count        (default 1)
//       channels_max 8          # highest channel count       (default 2)
//       rates [ 44100 48000 ]   # accepted rates, exact list  (default [ 48000 ])
//       playback true           # playback direction exists   (default true)
//       capture false           # capture direction exists    (default true)
//       busy false              # true, "playback" or "capture": opens of
//                               # that direction fail with -EBUSY (default false)
//   }
//
// Opening a direction that does not exist fails with -ENOENT; a busy
// direction fails with -EBUSY (busy is checked after existence).
// The format is always S16_LE, the access always interleaved read/write.
//
// When the environment variable FIXTURE_PCM_LOG names a file, each open
// attempt appends "open NAME playback|capture nonblock|block RESULT\n"
// (RESULT 0 or the negative error code) and each close appends
// "close NAME\n", so that tests can count opens and closes across processes.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FixtureConfig {
  unsigned int channelsMin = 1;
  unsigned int channelsMax = 2;
  std::vector<unsigned int> rates{48000};
  bool playback = true;
  bool capture = true;
  bool busyPlayback = false;
  bool busyCapture = false;
};

struct FixturePcm {
  snd_pcm_ioplug_t io{};
  std::string name;
};

void AppendLog(const std::string& line) {
  const char* path = std::getenv("FIXTURE_PCM_LOG");
  if (path == nullptr || *path == '\0') {
    return;
  }
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  // One write per line keeps lines whole when several processes append.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

const char* StreamWord(snd_pcm_stream_t stream) {
  return stream == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture";
}

int ReadUnsigned(snd_config_t* node, unsigned int* out) {
  long value = 0;
  int err = snd_config_get_integer(node, &value);
  if (err < 0) {
    return err;
  }
  if (value < 0) {
    return -EINVAL;
  }
  *out = static_cast<unsigned int>(value);
  return 0;
}

int ReadBool(snd_config_t* node, bool* out) {
  int value = snd_config_get_bool(node);
  if (value < 0) {
    return value;
  }
  *out = value != 0;
  return 0;
}

int ReadBusy(snd_config_t* node, FixtureConfig* config) {
  const char* text = nullptr;
  if (snd_config_get_string(node, &text) == 0) {
    if (std::strcmp(text, "playback") == 0) {
      config->busyPlayback = true;
      return 0;
    }
    if (std::strcmp(text, "capture") == 0) {
      config->busyCapture = true;
      return 0;
    }
  }
  bool busy = false;
  int err = ReadBool(node, &busy);
  if (err < 0) {
    return err;
  }
  config->busyPlayback = busy;
  config->busyCapture = busy;
  return 0;
}

int ReadRates(snd_config_t* node, std::vector<unsigned int>* rates) {
  if (snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) {
    return -EINVAL;
  }
  rates->clear();
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, node) {
    unsigned int rate = 0;
    int err = ReadUnsigned(snd_config_iterator_entry(i), &rate);
    if (err < 0) {
      return err;
    }
    rates->push_back(rate);
  }
  return rates->empty() ? -EINVAL : 0;
}

int ReadEntry(const char* id, snd_config_t* node, FixtureConfig* config) {
  if (std::strcmp(id, "comment") == 0 || std::strcmp(id, "type") == 0 ||
      std::strcmp(id, "hint") == 0) {
    return 0;
  }
  if (std::strcmp(id, "channels_min") == 0) {
    return ReadUnsigned(node, &config->channelsMin);
  }
  if (std::strcmp(id, "channels_max") == 0) {
    return ReadUnsigned(node, &config->channelsMax);
  }
  if (std::strcmp(id, "rates") == 0) {
    return ReadRates(node, &config->rates);
  }
  if (std::strcmp(id, "playback") == 0) {
    return ReadBool(node, &config->playback);
  }
  if (std::strcmp(id, "capture") == 0) {
    return ReadBool(node, &config->capture);
  }
  if (std::strcmp(id, "busy") == 0) {
    return ReadBusy(node, config);
  }
  return -EINVAL;
}

int ReadConfig(snd_config_t* conf, FixtureConfig* config) {
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* node = snd_config_iterator_entry(i);
    const char* id = nullptr;
    if (snd_config_get_id(node, &id) < 0) {
      continue;
    }
    int err = ReadEntry(id, node, config);
    if (err < 0) {
      SNDERR("fixture: invalid value for %s", id);
      return err;
    }
  }
  return 0;
}

int FixtureStart(snd_pcm_ioplug_t*) { return -EIO; }

int FixtureStop(snd_pcm_ioplug_t*) { return 0; }

snd_pcm_sframes_t FixturePointer(snd_pcm_ioplug_t*) { return 0; }

int FixtureClose(snd_pcm_ioplug_t* io) {
  std::unique_ptr<FixturePcm> pcm(static_cast<FixturePcm*>(io->private_data));
  AppendLog("close " + pcm->name + "\n");
  return 0;
}

snd_pcm_ioplug_callback_t MakeCallbacks() {
  snd_pcm_ioplug_callback_t callbacks{};
  callbacks.start = FixtureStart;
  callbacks.stop = FixtureStop;
  callbacks.pointer = FixturePointer;
  callbacks.close = FixtureClose;
  return callbacks;
}

const snd_pcm_ioplug_callback_t kCallbacks = MakeCallbacks();

int Constrain(snd_pcm_ioplug_t* io, const FixtureConfig& config) {
  const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned int format[] = {SND_PCM_FORMAT_S16_LE};
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (err < 0) {
    return err;
  }
  err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
  if (err < 0) {
    return err;
  }
  err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, config.channelsMin,
                                        config.channelsMax);
  if (err < 0) {
    return err;
  }
  err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE,
                                      static_cast<unsigned int>(config.rates.size()),
                                      config.rates.data());
  if (err < 0) {
    return err;
  }
  err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024);
  if (err < 0) {
    return err;
  }
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
}

int OpenFixture(snd_pcm_t** pcmp, const char* name, snd_config_t* conf, snd_pcm_stream_t stream,
                int mode) {
  FixtureConfig config;
  int err = ReadConfig(conf, &config);
  if (err < 0) {
    return err;
  }
  const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
  if (!(playback ? config.playback : config.capture)) {
    return -ENOENT;
  }
  if (playback ? config.busyPlayback : config.busyCapture) {
    return -EBUSY;
  }
  auto pcm = std::make_unique<FixturePcm>();
  pcm->name = name;
  pcm->io.version = SND_PCM_IOPLUG_VERSION;
  pcm->io.name = "Fixture PCM";
  pcm->io.poll_fd = -1;
  pcm->io.poll_events = POLLOUT;
  pcm->io.callback = &kCallbacks;
  pcm->io.private_data = pcm.get();
  err = snd_pcm_ioplug_create(&pcm->io, name, stream, mode);
  if (err < 0) {
    return err;
  }
  // From here on the close callback owns the record.
  FixturePcm* owned = pcm.release();
  err = Constrain(&owned->io, config);
  if (err < 0) {
    snd_pcm_ioplug_delete(&owned->io);
    return err;
  }
  *pcmp = owned->io.pcm;
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(fixture) {
  (void)root;
  int err = OpenFixture(pcmp, name, conf, stream, mode);
  const char* blocking = (mode & SND_PCM_NONBLOCK) != 0 ? "nonblock" : "block";
  AppendLog("open " + std::string(name) + " " + StreamWord(stream) + " " + blocking + " " +
            std::to_string(err) + "\n");
  return err;
}

SND_PCM_PLUGIN_SYMBOL(fixture)
}
