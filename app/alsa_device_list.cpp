#include "alsa_device_list.h"

#include "alsa_pcm_choice.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <cstring>
#include <string>
#include <vector>

namespace vkx::app {

namespace {

// Plug-ins known to play only.
bool IsPlaybackOnly(const std::string& id) {
  static const char* const kPlaybackOnly[] = {
      "center_lfe", "dmix",       "front",      "iec958",     "rear",      "side",
      "surround40", "surround41", "surround50", "surround51", "surround71"};
  return std::any_of(std::begin(kPlaybackOnly), std::end(kPlaybackOnly),
                     [&id](const char* name) { return id == name; });
}

bool Opens(const std::string& name, snd_pcm_stream_t stream) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK) < 0) {
    return false;
  }
  snd_pcm_close(pcm);
  return true;
}

// The PCM's own name without the words it repeats from the card's name ("-" when nothing
// else remains), without a leading "- " or ": " separator.
std::string PcmPart(const std::string& pcm, const std::string& card) {
  std::string rest = pcm;
  if (!card.empty() && pcm.rfind(card, 0) == 0 &&
      (pcm.size() == card.size() || pcm[card.size()] == ' ')) {
    rest = pcm.substr(card.size());
  }
  rest.erase(0, rest.find_first_not_of(' '));
  if (rest.rfind("- ", 0) == 0 || rest.rfind(": ", 0) == 0) {
    rest.erase(0, 2);
  }
  return rest.empty() ? "-" : rest;
}

void AddHardware(std::vector<TAlsaDevice>& devices) {
  int card = -1;
  snd_ctl_card_info_t* cardInfo = nullptr;
  snd_pcm_info_t* pcmInfo = nullptr;
  snd_ctl_card_info_malloc(&cardInfo);
  snd_pcm_info_malloc(&pcmInfo);
  while (snd_card_next(&card) == 0 && card >= 0) {
    const std::string cardId = "hw:" + std::to_string(card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, cardId.c_str(), 0) < 0) {
      continue;
    }
    snd_ctl_card_info(ctl, cardInfo);
    const std::string cardName = snd_ctl_card_info_get_name(cardInfo);
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      TAlsaDevice d;
      snd_pcm_info_set_device(pcmInfo, static_cast<unsigned>(device));
      snd_pcm_info_set_subdevice(pcmInfo, 0);
      snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_CAPTURE);
      d.Capture = snd_ctl_pcm_info(ctl, pcmInfo) >= 0;
      snd_pcm_info_set_stream(pcmInfo, SND_PCM_STREAM_PLAYBACK);
      d.Playback = snd_ctl_pcm_info(ctl, pcmInfo) >= 0;
      if (!d.Capture && !d.Playback) {
        continue;
      }
      const std::string pcmName = snd_pcm_info_get_name(pcmInfo);
      const std::string name = cardName + ": " + PcmPart(pcmName, cardName) + " (" + cardId + "," +
                               std::to_string(device) + ")";
      d.Name = QString::fromUtf8(name.substr(0, 127));
      devices.push_back(d);
    }
    snd_ctl_close(ctl);
  }
  snd_pcm_info_free(pcmInfo);
  snd_ctl_card_info_free(cardInfo);
}

// Only the PCMs a user chooses are tried: trying one opens it, and with it its plug-in module.
void AddPlugins(std::vector<TAlsaDevice>& devices) {
  if (snd_config_update() < 0 || !snd_config) {
    return;
  }
  for (const std::string& id : VkxAlsa::ChoosablePcmNames(snd_config)) {
    TAlsaDevice d;
    d.Name = QString::fromUtf8(id.substr(0, 127));
    d.Playback = Opens(id, SND_PCM_STREAM_PLAYBACK);
    d.Capture = !IsPlaybackOnly(id) && Opens(id, SND_PCM_STREAM_CAPTURE);
    if (d.Capture || d.Playback) {
      devices.push_back(d);
    }
  }
}

void Quiet(const char*, int, const char*, int, const char*, ...) {}

// Trying every configured device makes ALSA complain about each one that does not open;
// those complaints are the expected answer here, not errors.
class TQuietAlsa {
public:
  TQuietAlsa() : saved_(snd_lib_error) { snd_lib_error_set_handler(&Quiet); }
  ~TQuietAlsa() { snd_lib_error_set_handler(saved_); }
  TQuietAlsa(const TQuietAlsa&) = delete;
  TQuietAlsa& operator=(const TQuietAlsa&) = delete;

private:
  snd_lib_error_handler_t saved_;
};

} // namespace

std::vector<TAlsaDevice> TAlsaDeviceList::Enumerate() {
  const TQuietAlsa quiet;
  std::vector<TAlsaDevice> devices;
  AddHardware(devices);
  AddPlugins(devices);
  // The system's default device is the mapper entry: first.
  std::stable_partition(devices.begin(), devices.end(),
                        [](const TAlsaDevice& d) { return d.Name == QLatin1String("default"); });
  return devices;
}

QStringList TAlsaDeviceList::Names(bool input) {
  QStringList names;
  for (const TAlsaDevice& d : Enumerate()) {
    if (input ? d.Capture : d.Playback) {
      names << d.Name;
    }
  }
  return names;
}

} // namespace vkx::app
