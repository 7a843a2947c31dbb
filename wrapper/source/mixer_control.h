// The analog controls of a sound card (recording source, recording volume, playback volume,
// microphone boost) through the ALSA simple mixer of the card that a PortAudio stream uses.
// Volumes are 0 to 1 mapped onto a 16-bit scale first and then onto the control's own range.
// Every failure is contained: a mixer that cannot be opened is null and the device layer
// answers as a device without a mixer.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VkxMedia {

struct MixerSource {
  std::string name;
  snd_mixer_elem_t* volumeControl = nullptr; // capture volume of the source's line, if any
  snd_mixer_elem_t* muteControl = nullptr;   // capture switch of the source's line, if any
  bool microphone = false;
};

struct MixerObject {
  snd_mixer_t* inputMixer = nullptr;
  snd_mixer_t* outputMixer = nullptr;
  std::vector<MixerSource> sources; // at most kMaxSources
  bool usesMux = false;
  snd_mixer_elem_t* muxControl = nullptr;
  snd_mixer_elem_t* inputVolumeControl = nullptr;
  snd_mixer_elem_t* speakerVolumeControl = nullptr;
  snd_mixer_elem_t* waveOutVolumeControl = nullptr;
  bool waveOutFailed = false;

  int numInputs() const { return static_cast<int>(sources.size()); }
};

inline constexpr int kMaxMixerSources = 32;

// The ALSA control device of a PortAudio ALSA device name ("... (hw:1,0)" -> "hw:1"); empty
// when the name names no card.
std::string MixerCardOf(const char* portAudioDeviceName);

// Opens the mixers of the input card and/or the output card (empty names are skipped). Null
// when neither side could be opened or a named side failed.
MixerObject* OpenMixer(const std::string& inputCard, const std::string& outputCard);
void CloseMixer(MixerObject* mixer);

int MixerGetCurrentInputSource(MixerObject* mixer);
void MixerSetCurrentInputSource(MixerObject* mixer, int index);
int MixerFindMicrophoneSource(MixerObject* mixer);
double MixerGetInputVolume(MixerObject* mixer);
int MixerSetInputVolume(MixerObject* mixer, double volume);
double MixerGetSpeakerVolume(MixerObject* mixer);
int MixerSetSpeakerVolume(MixerObject* mixer, double volume);
double MixerGetWaveOutVolume(MixerObject* mixer);
int MixerSetWaveOutVolume(MixerObject* mixer, double volume);
bool MixerWaveOutUsable(MixerObject* mixer);
int MixerGetMicrophoneBoost(MixerObject* mixer);
int MixerSetMicrophoneBoost(MixerObject* mixer, int flag);

// The 16-bit scale between the caller's volume and a control's range.
std::uint16_t VolumeToScale(double volume);
double ScaleToVolume(long scale);
long ScaleToRange(std::uint16_t scale, long min, long max);
long RangeToScale(long value, long min, long max);
// Whether a control name is a microphone boost ("MIC" and "BOOST" in its upper-case form).
bool IsMicBoostName(const char* name);

} // namespace VkxMedia
