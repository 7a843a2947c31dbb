// TNetworkOptionsFr: the DiffServ code points of signalling and of media. A new signalling
// mark takes effect through a core restart; both are locked while a call is up.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TNetworkOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TNetworkOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString SkinSection() const override { return QStringLiteral("network_options"); }

  QLabel* Label1 = nullptr;
  skin::TALComboBox* SignalingC = nullptr;
  QLabel* Label2 = nullptr;
  skin::TALComboBox* MediaC = nullptr;
};

} // namespace vkx::app
