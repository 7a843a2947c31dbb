// TDiagnosticsOptionsFr: the diagnostics page (section diagnostics): the core's debug log and
// its audio dump.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TDiagnosticsOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TDiagnosticsOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString SkinSection() const override { return QStringLiteral("diagnostic_options"); }

  skin::TKovalinCheckBox* EnableDebugLogCB = nullptr;
  skin::TKovalinCheckBox* EnableAudioDebugCB = nullptr;
};

} // namespace vkx::app
