// TSIPAccountOptionsFr and TIAXAccountOptionsFr: one account's identity and registration
// settings. Changes that need the account registered anew set CriticalModified; the custom
// codec list, the STUN usage and the transport are applied on their own (ChangeKinds).
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

// What the SIP and IAX account pages share: the account they edit and the fields both have.
class TAccountPageFrame : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TAccount* Account() const { return account_; }
  QString SkinSection() const override { return QStringLiteral("account_options"); }

  QLineEdit* UsernameE = nullptr;
  QLineEdit* PasswordE = nullptr;
  QLineEdit* CallerIDE = nullptr;
  QLineEdit* VoicemailCheckExtensionE = nullptr;
  skin::TKovalinCheckBox* CustomCodecsCB = nullptr;
  QLineEdit* ReregistrationTimeE = nullptr;

protected:
  // Base load and the shared fields; false without an account.
  bool LoadCommon(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context);
  // The address of record as it was, then the shared fields.
  void SaveCommon(TAccount& account, const QString& domainBefore);
  QLineEdit* AddPassword(skin::TKovalinGroupBox* group, const char* label);
  void AddCustomCodecs(skin::TKovalinGroupBox* group);

  TAccount* account_ = nullptr;
};

class TSIPAccountOptionsFr : public TAccountPageFrame {
  Q_OBJECT
public:
  TSIPAccountOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  QString GetHelpKey() const override { return QStringLiteral("account_options_sip_help"); }

  QLineEdit* DomainE = nullptr;
  skin::TALComboBox* STUNUsageC = nullptr;
  skin::TKovalinCheckBox* UseOutboundProxyCB = nullptr;
  QLabel* Label8 = nullptr;
  QLineEdit* OutboundProxyE = nullptr;
  skin::TALComboBox* TransportTypeC = nullptr;
  skin::TALComboBox* DTMFStyleC = nullptr;
  QLineEdit* AuthUsernameE = nullptr;
  skin::TKovalinCheckBox* UseRPortCB = nullptr;
  skin::TKovalinCheckBox* UseRPortMediaCB = nullptr;
  skin::TKovalinCheckBox* UseKPMLCB = nullptr;
  QLabel* Label11 = nullptr;
  skin::TALComboBox* MWISubscribeUsageC = nullptr;
  skin::TKovalinCheckBox* UseForeceRFC3264CB = nullptr;
  skin::TKvBitmapButton* ClearB = nullptr;
};

class TIAXAccountOptionsFr : public TAccountPageFrame {
  Q_OBJECT
public:
  TIAXAccountOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString GetHelpKey() const override { return QStringLiteral("account_options_iax_help"); }

  QLineEdit* HostE = nullptr;
  QLineEdit* NumberE = nullptr;
  QLineEdit* ContextE = nullptr;
  skin::TALComboBox* DTMFStyleC = nullptr;
};

} // namespace vkx::app
