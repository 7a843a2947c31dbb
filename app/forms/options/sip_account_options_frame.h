// TSIPAccountOptionsFr and TIAXAccountOptionsFr: one account's identity and registration
// settings. Changes that need the account registered anew set CriticalModified; the custom
// codec list, the STUN usage and the transport are applied on their own (ChangeKinds).
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TSIPAccountOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TSIPAccountOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  QString GetHelpKey() const override { return QStringLiteral("account_options_sip_help"); }
  QString SkinSection() const override { return QStringLiteral("account_options"); }
  TAccount* Account() const { return account_; }

  QLineEdit* UsernameE = nullptr;
  QLineEdit* PasswordE = nullptr;
  QLineEdit* CallerIDE = nullptr;
  QLineEdit* DomainE = nullptr;
  QLineEdit* VoicemailCheckExtensionE = nullptr;
  skin::TKovalinCheckBox* CustomCodecsCB = nullptr;
  skin::TALComboBox* STUNUsageC = nullptr;
  skin::TKovalinCheckBox* UseOutboundProxyCB = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* OutboundProxyE = nullptr;
  skin::TALComboBox* TransportTypeC = nullptr;
  skin::TALComboBox* DTMFStyleC = nullptr;
  QLineEdit* AuthUsernameE = nullptr;
  QLineEdit* ReregistrationTimeE = nullptr;
  skin::TKovalinCheckBox* UseRPortCB = nullptr;
  skin::TKovalinCheckBox* UseRPortMediaCB = nullptr;
  skin::TKovalinCheckBox* UseKPMLCB = nullptr;
  QLabel* Label11 = nullptr;
  skin::TALComboBox* MWISubscribeUsageC = nullptr;
  skin::TKovalinCheckBox* UseForeceRFC3264CB = nullptr;
  skin::TKvBitmapButton* ClearB = nullptr;

private:
  TAccount* account_ = nullptr;
};

class TIAXAccountOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TIAXAccountOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString GetHelpKey() const override { return QStringLiteral("account_options_iax_help"); }
  QString SkinSection() const override { return QStringLiteral("account_options"); }
  TAccount* Account() const { return account_; }

  QLineEdit* HostE = nullptr;
  QLineEdit* UsernameE = nullptr;
  QLineEdit* PasswordE = nullptr;
  QLineEdit* CallerIDE = nullptr;
  QLineEdit* NumberE = nullptr;
  QLineEdit* ContextE = nullptr;
  QLineEdit* VoicemailCheckExtensionE = nullptr;
  skin::TKovalinCheckBox* CustomCodecsCB = nullptr;
  QLineEdit* ReregistrationTimeE = nullptr;
  skin::TALComboBox* DTMFStyleC = nullptr;

private:
  TAccount* account_ = nullptr;
};

} // namespace vkx::app
