// TGeneralOptionsFr: the general page (section general): start-up, URL opening, always on top
// and the number of phone lines, which cannot change while a call is up.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TGeneralOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TGeneralOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  QString GetHelpKey() const override { return QStringLiteral("general_options_general_help"); }
  QString SkinSection() const override { return QStringLiteral("general_options"); }

  // True after a save that changed the number of lines (the lines must be laid out anew).
  bool LinesChanged = false;

  skin::TKovalinCheckBox* StartMinimizedCB = nullptr;
  skin::TKovalinCheckBox* StartWithWindowsCB = nullptr;
  skin::TKovalinCheckBox* CheckForUpdatesCB = nullptr;
  skin::TKovalinCheckBox* AutomaticURLOpenCB = nullptr;
  skin::TKovalinCheckBox* ShowHintsCB = nullptr;
  skin::TKovalinCheckBox* AlwaysOnTopCB = nullptr;
  QLabel* Label1 = nullptr;
  skin::TALComboBox* NumberOfLinesC = nullptr;
};

} // namespace vkx::app
