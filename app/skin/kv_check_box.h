// TKovalinCheckBox: a painted check box: a sunken 12 x 12 box centred on half the height (at
// the left, or at the right in right-to-left reading), a two-pixel check mark when checked
// (a grayed box stays empty), and its caption 20 pixels in, embossed when disabled.
#pragma once

#include "skin/kv_base_button_control.h"

namespace vkx::skin {

enum TCheckBoxState : std::uint8_t { cbUnchecked = 0, cbChecked = 1, cbGrayed = 2 };

class TCustomKovalinCheckBox : public TKvBaseButtonControl {
  Q_OBJECT
public:
  explicit TCustomKovalinCheckBox(QWidget* parent = nullptr);

  TCheckBoxState State() const { return state_; }
  // On a change: stores it and clicks (OnClick) unless clicks are disabled.
  void SetState(TCheckBoxState state);
  bool AllowGrayed() const { return allow_grayed_; }
  void SetAllowGrayed(bool value) { allow_grayed_ = value; }

  bool GetChecked() const override { return state_ == cbChecked; }
  void SetChecked(bool value) override { SetState(value ? cbChecked : cbUnchecked); }

  // Unchecked goes to grayed (with AllowGrayed) or checked, checked to unchecked, grayed to
  // checked.
  virtual void Toggle();

protected:
  void ButtonClicked() override { Toggle(); }
  void AcceleratorPressed() override;
  void Paint(ui::TCanvas& canvas) override;

private:
  TCheckBoxState state_ = cbUnchecked;
  bool allow_grayed_ = false;
};

class TKovalinCheckBox : public TCustomKovalinCheckBox {
  Q_OBJECT
public:
  explicit TKovalinCheckBox(QWidget* parent = nullptr) : TCustomKovalinCheckBox(parent) {}
};

} // namespace vkx::skin
