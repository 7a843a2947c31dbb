#include "forms/options/rtp_options_frame.h"

#include "app_globals.h"
#include "skin/kv_group_box.h"

#include <QLabel>
#include <QLineEdit>

namespace vkx::app {

namespace {

// Blanks are not allowed in the RTCP names: they are removed, and an empty name gets the
// program's default.
QString WithoutBlanks(const QString& text, const char* fallback) {
  QString joined = text;
  joined.remove(QLatin1Char(' '));
  return joined.isEmpty() ? QLatin1String(fallback) : joined;
}

} // namespace

TRTPOptionsFr::TRTPOptionsFr() {
  setObjectName(QStringLiteral("RTPOptionsFr"));
  CaptionKey(NormalOptionsGB, "rtp_options_caption");
  PortME = AddPortEdit(NormalOptionsGB, "PortME", "Label1", "rtp_options_port", TChange::Modified);
  Label1 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label1"));
  CallLocked({Label1, PortME});
  CaptionKey(CreateAdvancedGroup(), "rtp_options_advanced");
  SessionNameE = AddEdit(AdvancedOptionsGB, "SessionNameE", "Label3", "rtp_options_session_name",
                         64, TChange::Modified);
  UsernameE = AddEdit(AdvancedOptionsGB, "UsernameE", "Label4", "rtp_options_username", 64,
                      TChange::Modified);
  URLE = AddEdit(AdvancedOptionsGB, "URLE", "Label5", "rtp_options_url", 512, TChange::Modified);
  EmailE =
      AddEdit(AdvancedOptionsGB, "EmailE", "Label6", "rtp_options_email", 128, TChange::Modified);
}

int TRTPOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                               const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  PortME->setText(QString::number(globals.RtpPort));
  SessionNameE->setText(globals.RtpSessionName);
  UsernameE->setText(globals.RtpUsername);
  URLE->setText(globals.RtpUrl);
  EmailE->setText(globals.RtpEmail);
  Modified = false;
  return 0;
}

void TRTPOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.RtpPort = NumberOr(PortME->text(), g.RtpPort);
  g.RtpSessionName = WithoutBlanks(SessionNameE->text(), "Mervak_session");
  g.RtpUsername = WithoutBlanks(UsernameE->text(), "Mervak_user");
  g.RtpUrl = URLE->text();
  g.RtpEmail = EmailE->text();
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
