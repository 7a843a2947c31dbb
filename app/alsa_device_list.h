// TAlsaDeviceList: the sound devices as the system has them now, read from ALSA directly (not
// through the core, whose list is fixed until it detects its devices again). Names are formed
// as the core's audio layer (PortAudio's ALSA host API) names them, so that a configured device
// name can be looked up in either list: "card: pcm (hw:C,D)" for hardware devices and the
// configuration's name for plug-in devices (only those a user chooses, alsa_pcm_choice.h);
// the system's default device ("default") comes first, as the mapper entry of the list.
#pragma once

#include <QString>
#include <QStringList>

namespace vkx::app {

struct TAlsaDevice {
  QString Name;
  bool Capture = false;
  bool Playback = false;
};

class TAlsaDeviceList {
public:
  // Reads the current devices (the ALSA configuration is read again when it changed).
  static std::vector<TAlsaDevice> Enumerate();
  // The names of the devices that capture (input) or play (output); the mapper entry first.
  static QStringList Names(bool input);
};

} // namespace vkx::app
