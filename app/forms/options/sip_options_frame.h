// TSIPOptionsFr and TIAXOptionsFr: the port the core listens on for SIP, and for IAX2. A new
// port takes effect through a core restart, so the field is locked while a call is up.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

// The one-port page both protocols share.
class TProtocolPortFrame : public TOptionsBaseFrame {
  Q_OBJECT
public:
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString GetHelpKey() const override { return QLatin1String(help_key_); }
  QString SkinSection() const override { return QLatin1String(section_); }

  QLabel* Label1 = nullptr;
  QLineEdit* PortME = nullptr;

protected:
  TProtocolPortFrame(const char* section, const char* caption, const char* portKey,
                     const char* helpKey, int TGlobalPhoneVariables::*port);

private:
  const char* section_;
  const char* help_key_;
  int TGlobalPhoneVariables::*port_;
};

class TSIPOptionsFr : public TProtocolPortFrame {
  Q_OBJECT
public:
  TSIPOptionsFr();
};

class TIAXOptionsFr : public TProtocolPortFrame {
  Q_OBJECT
public:
  TIAXOptionsFr();
};

} // namespace vkx::app
