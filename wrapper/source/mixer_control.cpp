/*
 * Finds the recording and playback controls of a card's ALSA mixer and reads or sets them as
 * volumes from 0 to 1. OpenMixer attaches to the cards and stores the elements it finds in a
 * MixerObject, which the Mixer functions then use until CloseMixer. Recording works in one of two
 * modes, fixed at opening by usesMux: a selector element whose items are the sources, or a plain
 * list of capture lines. Volumes pass through a 16-bit scale on the way to and from each control's
 * own range. A missing element is a null pointer, which the helpers turn into an error or a zero
 * volume.
 */
#include "mixer_control.h"

#include "log.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace VkxMedia {

namespace {

constexpr const char* kLog = "media";

// Null becomes an empty string. The lambda takes unsigned char because toupper is undefined for
// negative values, which a plain char can hold for non-ASCII letters.
std::string Upper(const char* text) {
  std::string out = text ? text : "";
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Once the handle is open, a failure in any later step must close it, since the caller receives
// only null. Elements can be listed only after the register and load steps.
snd_mixer_t* OpenCard(const std::string& card) {
  snd_mixer_t* mixer = nullptr;
  if (snd_mixer_open(&mixer, 0) < 0) {
    return nullptr;
  }
  if (snd_mixer_attach(mixer, card.c_str()) < 0 ||
      snd_mixer_selem_register(mixer, nullptr, nullptr) < 0 || snd_mixer_load(mixer) < 0) {
    snd_mixer_close(mixer);
    return nullptr;
  }
  return mixer;
}

// Returns the first active element whose name matches exactly, including case. The element belongs
// to the mixer, so the pointer dies when the mixer is closed.
snd_mixer_elem_t* FindElement(snd_mixer_t* mixer, const char* name) {
  if (!mixer) {
    return nullptr;
  }
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
    if (snd_mixer_selem_is_active(e) && std::strcmp(snd_mixer_selem_get_name(e), name) == 0) {
      return e;
    }
  }
  return nullptr;
}

// The order of the names is the order of preference. A matching element without a playback volume
// does not end the search; the next name is tried.
snd_mixer_elem_t* FindPlaybackVolume(snd_mixer_t* mixer, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    snd_mixer_elem_t* e = FindElement(mixer, name);
    if (e && snd_mixer_selem_has_playback_volume(e)) {
      return e;
    }
  }
  return nullptr;
}

// The front left channel stands for the whole control, while WriteCapture sets all channels. A
// null element or an ALSA error reads as 0.0, so callers cannot tell it from a volume of zero.
double ReadCapture(snd_mixer_elem_t* e) {
  long min = 0;
  long max = 0;
  long value = 0;
  if (!e || snd_mixer_selem_get_capture_volume_range(e, &min, &max) < 0 ||
      snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0) {
    return 0.0;
  }
  return ScaleToVolume(RangeToScale(value, min, max));
}

int WriteCapture(snd_mixer_elem_t* e, double volume) {
  long min = 0;
  long max = 0;
  if (!e || snd_mixer_selem_get_capture_volume_range(e, &min, &max) < 0) {
    return -2;
  }
  return snd_mixer_selem_set_capture_volume_all(e, ScaleToRange(VolumeToScale(volume), min, max)) <
                 0
             ? -2
             : 0;
}

// Unlike ReadCapture, failure is -1.0, outside the volume range. MixerGetWaveOutVolume needs this
// to tell a broken control from a silent one.
double ReadPlayback(snd_mixer_elem_t* e) {
  long min = 0;
  long max = 0;
  long value = 0;
  if (!e || snd_mixer_selem_get_playback_volume_range(e, &min, &max) < 0 ||
      snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &value) < 0) {
    return -1.0;
  }
  return ScaleToVolume(RangeToScale(value, min, max));
}

int WritePlayback(snd_mixer_elem_t* e, double volume) {
  long min = 0;
  long max = 0;
  if (!e || snd_mixer_selem_get_playback_volume_range(e, &min, &max) < 0) {
    return -2;
  }
  return snd_mixer_selem_set_playback_volume_all(e, ScaleToRange(VolumeToScale(volume), min, max)) <
                 0
             ? -2
             : 0;
}

snd_mixer_elem_t* FindBoost(snd_mixer_t* mixer) {
  if (!mixer) {
    return nullptr;
  }
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
    if (snd_mixer_selem_is_active(e) && IsMicBoostName(snd_mixer_selem_get_name(e))) {
      return e;
    }
  }
  return nullptr;
}

// Tries the selector first and falls back to the capture lines, then picks the recording volume.
// The order matters: MixerGetCurrentInputSource, used at the end, depends on usesMux and sources
// being settled.
void LoadSources(MixerObject& m) {
  snd_mixer_t* mixer = m.inputMixer;
  // A capture enumeration ("Capture Source", "Input Source") selects the recording source.
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e; e = snd_mixer_elem_next(e)) {
    if (snd_mixer_selem_is_active(e) && snd_mixer_selem_is_enum_capture(e)) {
      m.muxControl = e;
      break;
    }
  }
  if (m.muxControl) {
    const int items = snd_mixer_selem_get_enum_items(m.muxControl);
    for (int i = 0; i < items && i < kMaxMixerSources; ++i) {
      char name[256] = {};
      if (snd_mixer_selem_get_enum_item_name(m.muxControl, static_cast<unsigned>(i), sizeof name,
                                             name) < 0) {
        // One unreadable name discards the whole list, which leaves usesMux false and leads to the
        // fallback below. Skipping just that item would shift the later indexes away from the
        // selector's item numbers.
        m.sources.clear();
        break;
      }
      MixerSource source;
      source.name = name;
      source.microphone = Upper(name).find("MIC") != std::string::npos;
      // The selector item and its line are tied only by an identical name. Without such a line the
      // source is still listed, but with null controls.
      snd_mixer_elem_t* line = FindElement(mixer, name);
      if (line && snd_mixer_selem_has_capture_volume(line)) {
        source.volumeControl = line;
      }
      if (line && snd_mixer_selem_has_capture_switch(line)) {
        source.muteControl = line;
      }
      m.sources.push_back(source);
    }
    m.usesMux = !m.sources.empty();
  }
  if (!m.usesMux) {
    // Without a selector the sources are the capture lines in the mixer's order.
    m.muxControl = nullptr;
    for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e && m.numInputs() < kMaxMixerSources;
         e = snd_mixer_elem_next(e)) {
      // A line with either a volume or a switch counts as a source. Boost elements are left out
      // here because the microphone boost functions look them up separately.
      if (!snd_mixer_selem_is_active(e) || IsMicBoostName(snd_mixer_selem_get_name(e)) ||
          (!snd_mixer_selem_has_capture_volume(e) && !snd_mixer_selem_has_capture_switch(e))) {
        continue;
      }
      MixerSource source;
      source.name = snd_mixer_selem_get_name(e);
      source.microphone = Upper(source.name.c_str()).find("MIC") != std::string::npos;
      source.volumeControl = snd_mixer_selem_has_capture_volume(e) ? e : nullptr;
      source.muteControl = snd_mixer_selem_has_capture_switch(e) ? e : nullptr;
      m.sources.push_back(source);
    }
  }
  // The recording destination itself: unmuted, and its volume is the recording volume.
  snd_mixer_elem_t* capture = FindElement(mixer, "Capture");
  if (capture && snd_mixer_selem_has_capture_switch(capture)) {
    snd_mixer_selem_set_capture_switch_all(capture, 1);
  }
  if (capture && snd_mixer_selem_has_capture_volume(capture)) {
    m.inputVolumeControl = capture;
  } else {
    // With a selector, the selected source's own volume takes the place of a missing "Capture"
    // volume; it may be null as well.
    const int current = MixerGetCurrentInputSource(&m);
    if (current >= 0 && current < m.numInputs()) {
      m.inputVolumeControl = m.sources[static_cast<std::size_t>(current)].volumeControl;
    }
  }
}

} // namespace

// The value is clamped and then truncated, so 0.5 gives 32767 (from 32767.5) and anything above 1
// gives 65535.
std::uint16_t VolumeToScale(double volume) {
  if (std::isnan(volume)) {
    return 0; // converting NaN to an integer is undefined; no volume is the safe reading
  }
  return static_cast<std::uint16_t>(std::clamp(volume, 0.0, 1.0) * 65535);
}

double ScaleToVolume(long scale) {
  return static_cast<double>(std::clamp(scale, 0L, 65535L)) / 65535.0;
}

// Rounds to the nearest step of the control. On a range of 0 to 31, scale 32767 gives 15.4998 and
// so step 15. An empty or reversed range yields min, which also keeps RangeToScale's division away
// from zero there.
long ScaleToRange(std::uint16_t scale, long min, long max) {
  if (max <= min) {
    return min;
  }
  return min + std::lround(static_cast<double>(max - min) * scale / 65535.0);
}

// The way back is not exact on a coarse control: step 15 of 0 to 31 gives 31710, which
// ScaleToVolume reports as about 0.484 after a volume of 0.5 was set.
long RangeToScale(long value, long min, long max) {
  if (max <= min) {
    return 0;
  }
  return std::lround(static_cast<double>(std::clamp(value, min, max) - min) * 65535.0 /
                     static_cast<double>(max - min));
}

bool IsMicBoostName(const char* name) {
  const std::string upper = Upper(name);
  return upper.find("MIC") != std::string::npos && upper.find("BOOST") != std::string::npos;
}

std::string MixerCardOf(const char* name) {
  if (!name) {
    return {};
  }
  const std::string text = name;
  // The last "(hw:" is used, so a similar text earlier in the name does no harm. In "x (hw:1,0)"
  // it is found at 2, the card starts at 6 and the comma at 7 ends it, leaving "1". An empty card
  // part falls through to the empty result.
  const std::size_t hw = text.rfind("(hw:");
  if (hw != std::string::npos) {
    const std::size_t end = text.find_first_of(",)", hw + 4);
    if (end != std::string::npos && end > hw + 4) {
      return "hw:" + text.substr(hw + 4, end - hw - 4);
    }
  }
  // Plug-in devices ("default", "pulse", "file" configurations) have no card of their own.
  return {};
}

MixerObject* OpenMixer(const std::string& inputCard, const std::string& outputCard) {
  if (inputCard.empty() && outputCard.empty()) {
    return nullptr;
  }
  auto* m = new MixerObject;
  if (!inputCard.empty()) {
    m->inputMixer = OpenCard(inputCard);
    if (!m->inputMixer) {
      // CloseMixer skips null handles, so it can also release a half-built object, including an
      // input mixer that was already open when the output side failed.
      CloseMixer(m);
      return nullptr;
    }
  }
  if (!outputCard.empty()) {
    m->outputMixer = OpenCard(outputCard);
    if (!m->outputMixer) {
      CloseMixer(m);
      return nullptr;
    }
  }
  if (m->inputMixer) {
    LoadSources(*m);
  }
  // Without an output card both lookups get a null mixer and yield null. On a card with just one
  // of these elements, both pointers can name the same one, and then changing one volume changes
  // the other.
  m->speakerVolumeControl = FindPlaybackVolume(m->outputMixer, {"Master", "Speaker", "PCM"});
  m->waveOutVolumeControl = FindPlaybackVolume(m->outputMixer, {"PCM", "Master"});
  VKX_DEBUG(kLog, "OpenMixer: " << m->numInputs() << " input sources");
  return m;
}

// Closing the mixers also ends the life of every element pointer kept in the object and its
// sources, so the caller must not use the pointer or copies of those elements afterwards.
void CloseMixer(MixerObject* mixer) {
  if (!mixer) {
    return;
  }
  if (mixer->inputMixer) {
    snd_mixer_close(mixer->inputMixer);
  }
  if (mixer->outputMixer) {
    snd_mixer_close(mixer->outputMixer);
  }
  delete mixer;
}

// With a selector, a failed query or an item beyond the listed sources answers 0, which is a valid
// index because usesMux implies a non-empty list. Without one, the current source is the one whose
// volume control is inputVolumeControl, or -1 if none matches.
int MixerGetCurrentInputSource(MixerObject* m) {
  if (!m) {
    return -1;
  }
  if (m->usesMux) {
    unsigned item = 0;
    if (snd_mixer_selem_get_enum_item(m->muxControl, SND_MIXER_SCHN_FRONT_LEFT, &item) < 0 ||
        static_cast<int>(item) >= m->numInputs()) {
      return 0;
    }
    return static_cast<int>(item);
  }
  for (int i = 0; i < m->numInputs(); ++i) {
    if (m->sources[static_cast<std::size_t>(i)].volumeControl &&
        m->sources[static_cast<std::size_t>(i)].volumeControl == m->inputVolumeControl) {
      return i;
    }
  }
  return -1;
}

// An index out of range is ignored. Without a selector, choosing a source only redirects
// inputVolumeControl; a source that has no volume control leaves the previous one in place.
void MixerSetCurrentInputSource(MixerObject* m, int index) {
  if (!m || index < 0 || index >= m->numInputs()) {
    return;
  }
  MixerSource& source = m->sources[static_cast<std::size_t>(index)];
  if (m->usesMux) {
    snd_mixer_selem_set_enum_item(m->muxControl, SND_MIXER_SCHN_FRONT_LEFT,
                                  static_cast<unsigned>(index));
    if (source.muteControl) {
      snd_mixer_selem_set_capture_switch_all(source.muteControl, 1);
    }
  }
  if (source.volumeControl) {
    m->inputVolumeControl = source.volumeControl;
  }
}

int MixerFindMicrophoneSource(MixerObject* m) {
  if (!m) {
    return -1;
  }
  for (int i = 0; i < m->numInputs(); ++i) {
    if (m->sources[static_cast<std::size_t>(i)].microphone) {
      return i;
    }
  }
  return -1;
}

// With a selector, the current source's own volume takes precedence over inputVolumeControl.
// MixerSetInputVolume makes the same choice, and the two must stay alike so that a volume is read
// from the control it was written to.
double MixerGetInputVolume(MixerObject* m) {
  if (!m) {
    return 0.0;
  }
  if (m->usesMux) {
    const int current = MixerGetCurrentInputSource(m);
    if (current >= 0 && m->sources[static_cast<std::size_t>(current)].volumeControl) {
      return ReadCapture(m->sources[static_cast<std::size_t>(current)].volumeControl);
    }
  }
  return ReadCapture(m->inputVolumeControl);
}

int MixerSetInputVolume(MixerObject* m, double volume) {
  if (!m) {
    return -2;
  }
  if (m->usesMux) {
    const int current = MixerGetCurrentInputSource(m);
    if (current >= 0 && m->sources[static_cast<std::size_t>(current)].volumeControl) {
      return WriteCapture(m->sources[static_cast<std::size_t>(current)].volumeControl, volume);
    }
  }
  return WriteCapture(m->inputVolumeControl, volume);
}

double MixerGetSpeakerVolume(MixerObject* m) {
  const double v = m ? ReadPlayback(m->speakerVolumeControl) : -1.0;
  return v < 0 ? 0.0 : v;
}

int MixerSetSpeakerVolume(MixerObject* m, double volume) {
  return m ? WritePlayback(m->speakerVolumeControl, volume) : -2;
}

bool MixerWaveOutUsable(MixerObject* m) {
  return m && m->waveOutVolumeControl && !m->waveOutFailed;
}

double MixerGetWaveOutVolume(MixerObject* m) {
  if (!MixerWaveOutUsable(m)) {
    return 0.0;
  }
  const double v = ReadPlayback(m->waveOutVolumeControl);
  if (v < 0) {
    // After one failure MixerWaveOutUsable answers false, so later reads and writes return at once
    // without calling ALSA on this control again. A failed write sets the same flag.
    m->waveOutFailed = true;
    return 0.0;
  }
  return v;
}

int MixerSetWaveOutVolume(MixerObject* m, double volume) {
  if (!MixerWaveOutUsable(m)) {
    return -2;
  }
  if (WritePlayback(m->waveOutVolumeControl, volume) != 0) {
    m->waveOutFailed = true;
    return -2;
  }
  return 0;
}

// Returns 1 for on, 0 for off and -1 for unknown. A switch, if there is one, decides alone, even
// when reading it fails; the volumes are consulted only without a switch.
int MixerGetMicrophoneBoost(MixerObject* m) {
  snd_mixer_elem_t* boost = m ? FindBoost(m->inputMixer) : nullptr;
  if (!boost) {
    return -1;
  }
  int on = 0;
  if (snd_mixer_selem_has_capture_switch(boost)) {
    return snd_mixer_selem_get_capture_switch(boost, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0 ? -1
                                                                                         : on != 0;
  }
  if (snd_mixer_selem_has_playback_switch(boost)) {
    return snd_mixer_selem_get_playback_switch(boost, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0 ? -1
                                                                                          : on != 0;
  }
  // A stepped boost (0 to +30 dB): on when above its lowest step.
  long min = 0;
  long max = 0;
  long value = 0;
  if (snd_mixer_selem_has_capture_volume(boost) &&
      snd_mixer_selem_get_capture_volume_range(boost, &min, &max) == 0 &&
      snd_mixer_selem_get_capture_volume(boost, SND_MIXER_SCHN_FRONT_LEFT, &value) == 0) {
    return value > min;
  }
  if (snd_mixer_selem_has_playback_volume(boost) &&
      snd_mixer_selem_get_playback_volume_range(boost, &min, &max) == 0 &&
      snd_mixer_selem_get_playback_volume(boost, SND_MIXER_SCHN_FRONT_LEFT, &value) == 0) {
    return value > min;
  }
  return -1;
}

// Follows the same preference as the getter: capture switch, playback switch, capture volume,
// playback volume. On a stepped boost of 0 to 3, a non-zero flag writes 3, which the getter reads
// as on, and zero writes 0. The result is 1 when there is nothing to set, otherwise ALSA's own
// code, which is negative on error.
int MixerSetMicrophoneBoost(MixerObject* m, int flag) {
  snd_mixer_elem_t* boost = m ? FindBoost(m->inputMixer) : nullptr;
  if (!boost) {
    return 1;
  }
  const int on = flag != 0 ? 1 : 0;
  int error = 0;
  long min = 0;
  long max = 0;
  if (snd_mixer_selem_has_capture_switch(boost)) {
    error = snd_mixer_selem_set_capture_switch_all(boost, on);
  } else if (snd_mixer_selem_has_playback_switch(boost)) {
    error = snd_mixer_selem_set_playback_switch_all(boost, on);
  } else if (snd_mixer_selem_has_capture_volume(boost) &&
             snd_mixer_selem_get_capture_volume_range(boost, &min, &max) == 0) {
    error = snd_mixer_selem_set_capture_volume_all(boost, on ? max : min);
  } else if (snd_mixer_selem_has_playback_volume(boost) &&
             snd_mixer_selem_get_playback_volume_range(boost, &min, &max) == 0) {
    error = snd_mixer_selem_set_playback_volume_all(boost, on ? max : min);
  } else {
    return 1;
  }
  return error;
}

} // namespace VkxMedia
