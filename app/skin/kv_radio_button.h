// TKovalinRadioButton: a painted radio button: a sunken 11 x 11 circle centred on half the
// height with a 5 x 5 black dot when checked, its caption 15 pixels in. Checking one unchecks
// every other radio button on the same parent; only the checked one is a tab stop.
#pragma once

#include "skin/kv_base_button_control.h"

namespace vkx::skin {

class TKovalinRadioButton : public TKvBaseButtonControl {
  Q_OBJECT
public:
  explicit TKovalinRadioButton(QWidget* parent = nullptr);

  bool GetChecked() const override { return checked_; }
  // On a change: stores it, makes the button a tab stop exactly when checked; when set, the
  // siblings are unchecked and the button clicks unless clicks are disabled.
  void SetChecked(bool value) override;

protected:
  void ButtonClicked() override { SetChecked(true); }
  void AcceleratorPressed() override;
  void Paint(ui::TCanvas& canvas) override;

private:
  bool checked_ = false;
};

} // namespace vkx::skin
