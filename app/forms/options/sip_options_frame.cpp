#include "forms/options/sip_options_frame.h"

#include "app_globals.h"
#include "skin/kv_group_box.h"

#include <QLabel>
#include <QLineEdit>

namespace vkx::app {

TProtocolPortFrame::TProtocolPortFrame(const char* section, const char* caption,
                                       const char* portKey, const char* helpKey,
                                       int TGlobalPhoneVariables::*port)
    : section_(section), help_key_(helpKey), port_(port) {
  CaptionKey(NormalOptionsGB, caption);
  PortME = AddPortEdit(NormalOptionsGB, "PortME", "Label1", portKey, TChange::Modified);
  Label1 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label1"));
  CallLocked({Label1, PortME});
}

int TProtocolPortFrame::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                    const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  PortME->setText(QString::number(globals.*port_));
  Modified = false;
  return 0;
}

void TProtocolPortFrame::SaveOptions() {
  Globals->*port_ = NumberOr(PortME->text(), Globals->*port_);
  TOptionsBaseFrame::SaveOptions();
}

TSIPOptionsFr::TSIPOptionsFr()
    : TProtocolPortFrame("sip_options", "sip_options_caption", "sip_options_port",
                         "sip_options_help", &TGlobalPhoneVariables::SipPort) {
  setObjectName(QStringLiteral("SIPOptionsFr"));
}

TIAXOptionsFr::TIAXOptionsFr()
    : TProtocolPortFrame("iax_options", "iax_options_caption", "iax_options_port",
                         "iax_options_help", &TGlobalPhoneVariables::IaxPort) {
  setObjectName(QStringLiteral("IAXOptionsFr"));
}

} // namespace vkx::app
