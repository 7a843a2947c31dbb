// TForwardingF: how the program reacts on its own to incoming calls: forward them at once or
// after some seconds, or answer them at once or after some seconds. OK needs a target in the
// forwarding modes only; the auto-answer modes need none, whatever the target box holds.
#pragma once

#include "forms/dialog_form.h"

namespace vkx::skin {
class TKovalinRadioButton;
class TKovalinCheckBox;
class TKovalinNumberEdit;
class TKovalinGroupBox;
class TALComboBox;
} // namespace vkx::skin

namespace vkx::app {

class TGlobalPhoneVariables;

class TForwardingF : public TDialogForm {
  Q_OBJECT
public:
  explicit TForwardingF(QWidget* parent = nullptr);

  // Shows the stored settings modally and stores the edited ones on OK (modal result 1).
  int ShowForwarding(TGlobalPhoneVariables& globals);
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // The mode the radio buttons show: 0 forward at once, 1 forward after a delay, 2 answer at
  // once, 3 answer after a delay.
  int Mode() const;
  void SetMode(int mode);
  void UpdateOk();
  void OkBClick();

  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  skin::TKvTransparentControl* KovalinPanel2 = nullptr;
  skin::TKovalinGroupBox* KovalinGroupBox1 = nullptr;
  skin::TKovalinGroupBox* GroupBox1 = nullptr;
  skin::TKovalinRadioButton* InstantForwardingRB = nullptr;
  skin::TKovalinRadioButton* ForwardAfterRB = nullptr;
  skin::TKovalinRadioButton* InstantAutoAnswerRB = nullptr;
  skin::TKovalinRadioButton* AutoAnswerAfterRB = nullptr;
  skin::TKovalinNumberEdit* ForwardSecondsNE = nullptr;
  skin::TKovalinNumberEdit* AutoAnswerSecondsNE = nullptr;
  skin::TKovalinCheckBox* PlaySoundOnAutoAnswerCB = nullptr;
  skin::TKovalinCheckBox* KeepSettingsAfterRestartCB = nullptr;
  skin::TALComboBox* AddressbookC = nullptr;
  skin::TKvBitmapButton* OkB = nullptr;
  skin::TKvBitmapButton* CancelB = nullptr;

protected:
  bool KeyUp(int key) override;

private:
  TGlobalPhoneVariables* globals_ = nullptr;
  QString ok_key_, cancel_key_;
};

} // namespace vkx::app
