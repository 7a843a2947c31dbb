// TRTPOptionsFr: the first RTP port and the RTCP source description (session name, user name,
// URL and e-mail). The port is locked while a call is up.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TRTPOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TRTPOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString GetHelpKey() const override { return QStringLiteral("rtp_options_help"); }
  QString SkinSection() const override { return QStringLiteral("rtp_options"); }

  QLabel* Label1 = nullptr;
  QLineEdit* PortME = nullptr;
  QLineEdit* SessionNameE = nullptr;
  QLineEdit* UsernameE = nullptr;
  QLineEdit* URLE = nullptr;
  QLineEdit* EmailE = nullptr;
};

} // namespace vkx::app
