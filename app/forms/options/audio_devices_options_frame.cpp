#include "forms/options/audio_devices_options_frame.h"

#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "skin/al_combo_box.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QSignalBlocker>

namespace vkx::app {

TAudioDevicesOptionsFr::TAudioDevicesOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("AudioDevicesOptionsFr"));
  CaptionKey(NormalOptionsGB, "audio_devices_options_caption");
  InputDevC = AddCombo(NormalOptionsGB, "InputDevC", "Label1", "audio_devices_options_input", {},
                       TChange::Modified);
  OutputDevC = AddCombo(NormalOptionsGB, "OutputDevC", "Label2", "audio_devices_options_output", {},
                        TChange::Modified);
  RingDevC = AddCombo(NormalOptionsGB, "RingDevC", "Label3", "audio_devices_options_ring", {},
                      TChange::Modified);
  // Only a choice of the user counts: filling the lists on load selects without marking.
  connect(InputDevC, &QComboBox::activated, this, [this] { InputChanged = Modified = true; });
  connect(OutputDevC, &QComboBox::activated, this, [this] { OutputChanged = Modified = true; });
  connect(RingDevC, &QComboBox::activated, this, [this] { RingingChanged = Modified = true; });
  EchoCancellationCB = AddCheck(NormalOptionsGB, "EchoCancellationCB", "audio_devices_options_echo",
                                TChange::Modified);
  MicBoostCB =
      AddCheck(NormalOptionsGB, "MicBoostCB", "audio_general_options_boost", TChange::Modified);
  AGCCB = AddCheck(NormalOptionsGB, "AGCCB", "audio_general_options_agc", TChange::Modified);
  NoiseSuppressionCB = AddCheck(NormalOptionsGB, "NoiseSuppressionCB",
                                "audio_general_options_noise_suppression", TChange::Modified);
  UseExternalDevicesCB = AddCheck(NormalOptionsGB, "UseExternalDevicesCB",
                                  "audio_general_options_use_external_devices", TChange::Modified);
  CaptionKey(CreateAdvancedGroup(), "audio_devices_options_advanced");
  UseAlternateTimingCB = AddCheck(AdvancedOptionsGB, "UseAlternateTimingCB",
                                  "audio_general_options_use_alternate_timing", TChange::Critical);
  AutoMicSelectionCB = AddCheck(AdvancedOptionsGB, "AutoMicSelectionCB",
                                "audio_general_options_auto_mic_selection", TChange::Critical);
}

int TAudioDevicesOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                        const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  const TAudioSystem& audio = *globals.AudioSystem();
  {
    const QSignalBlocker b1(InputDevC), b2(OutputDevC), b3(RingDevC);
    InputDevC->clear();
    OutputDevC->clear();
    RingDevC->clear();
    const VoipEntries& core = Voip();
    const int capture = core.GetInputDevice ? core.GetInputDevice() : -1;
    const int playback = core.GetOutputDevice ? core.GetOutputDevice() : -1;
    int input = -1, output = -1, ringing = -1;
    for (const TCoreAudioDevice& device : CoreAudioDevices()) {
      if (device.Direction == 0 || device.Direction == 2) {
        InputDevC->addItem(device.Name);
        if (device.Index == capture) {
          input = InputDevC->count() - 1;
        }
      }
      if (device.Direction == 1 || device.Direction == 2) {
        OutputDevC->addItem(device.Name);
        if (device.Index == playback) {
          output = OutputDevC->count() - 1;
        }
        RingDevC->addItem(device.Name);
        if (device.Name == audio.DesiredRingingDevice) {
          ringing = RingDevC->count() - 1; // the last device of that name wins
        }
      }
    }
    // Only these rules select (adding to an empty list would select its first item).
    InputDevC->setCurrentIndex(input);
    OutputDevC->setCurrentIndex(output);
    RingDevC->setCurrentIndex(ringing);
  }
  EchoCancellationCB->SetChecked(audio.EchoCancellation);
  MicBoostCB->SetChecked(audio.MicBoost);
  AGCCB->SetChecked(audio.UseAgc);
  NoiseSuppressionCB->SetChecked(audio.UseNoiseSuppression);
  UseExternalDevicesCB->SetChecked(audio.UseExternalDevices);
  UseAlternateTimingCB->SetChecked(globals.UseAlternateTiming);
  AutoMicSelectionCB->SetChecked(audio.AutoMicSelection);
  InputChanged = OutputChanged = RingingChanged = false;
  Modified = false;
  CriticalModified = false;
  return 0;
}

void TAudioDevicesOptionsFr::SaveOptions() {
  TAudioSystem& audio = *Globals->AudioSystem();
  if (InputChanged) {
    audio.DesiredInputDevice = InputDevC->currentText();
  }
  if (OutputChanged) {
    audio.DesiredOutputDevice = OutputDevC->currentText();
  }
  if (RingingChanged) {
    audio.DesiredRingingDevice = RingDevC->currentText();
  }
  audio.EchoCancellation = EchoCancellationCB->GetChecked();
  audio.MicBoost = MicBoostCB->GetChecked();
  audio.UseAgc = AGCCB->GetChecked();
  audio.UseNoiseSuppression = NoiseSuppressionCB->GetChecked();
  audio.UseExternalDevices = UseExternalDevicesCB->GetChecked();
  Globals->UseAlternateTiming = UseAlternateTimingCB->GetChecked();
  audio.AutoMicSelection = AutoMicSelectionCB->GetChecked();
  InputChanged = OutputChanged = RingingChanged = false;
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
