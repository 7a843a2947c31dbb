// TAudioDevicesOptionsFr: the audio devices page (section audio): the capture, playback and
// ringing devices the core reports, echo cancellation, microphone boost, AGC, noise
// suppression, external devices and, advanced, the clock source and automatic microphone
// selection (both need the core started anew).
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TAudioDevicesOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TAudioDevicesOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString GetHelpKey() const override { return QStringLiteral("audio_devices_options_help"); }
  QString SkinSection() const override { return QStringLiteral("audio_devices_options"); }

  skin::TALComboBox* InputDevC = nullptr;
  skin::TALComboBox* OutputDevC = nullptr;
  skin::TALComboBox* RingDevC = nullptr;
  skin::TKovalinCheckBox* EchoCancellationCB = nullptr;
  skin::TKovalinCheckBox* MicBoostCB = nullptr;
  skin::TKovalinCheckBox* AGCCB = nullptr;
  skin::TKovalinCheckBox* NoiseSuppressionCB = nullptr;
  skin::TKovalinCheckBox* UseExternalDevicesCB = nullptr;
  skin::TKovalinCheckBox* UseAlternateTimingCB = nullptr;
  skin::TKovalinCheckBox* AutoMicSelectionCB = nullptr;

  // The device lists the user changed since the last load.
  bool InputChanged = false;
  bool OutputChanged = false;
  bool RingingChanged = false;
};

} // namespace vkx::app
