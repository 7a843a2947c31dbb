// The main window's option activation: each routine pushes one group of stored values to where it
// takes effect; with them the configuration file's load and save and the account file import.
#include "main_form.h"

#include "account_section.h"
#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "codec_system.h"
#include "config_file.h"
#include "core_binding.h"
#include "forms/main_window_view.h"
#include "language_system.h"
#include "log_service.h"
#include "nimbalo_initialization.h"
#include "phone_lines.h"
#include "private_files.h"
#include "system_integration.h"
#include "ui/modal.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <stdexcept>

namespace vkx::app {

namespace {

QByteArray Utf8(const QString& text) {
  return text.toUtf8();
}

// The main window's controls that each restriction disables.
struct TRestrictedControls {
  const char* Restriction;
  const char* Controls[2];
};
constexpr TRestrictedControls kRestrictedControls[] = {
    {"hold", {"SkinHoldB", nullptr}},
    {"forwarding_autoanswer", {"SkinTransferB", nullptr}},
    {"transfer", {"SkinTransferB", nullptr}},
    {"addressbook", {"SkinAddressB", nullptr}},
    {"history", {"SkinHistoryB", nullptr}},
    {"conference", {"SkinConferenceB", nullptr}},
    {"check_voicemail", {"SkinVoicemailB", nullptr}},
    {"options", {"SkinOptionsB", nullptr}},
    {"dtmf", {"SkinShowDTMFB", nullptr}},
    {"quick_dial", {"SkinShowQuickDialB", nullptr}},
    {"account_selection", {"SkinAccountC", "SkinAccountsL"}},
    {"register", {"SkinRegisterB", nullptr}},
    {"mute", {"SkinInputMuteB", "SkinOutputMuteB"}},
    {"phone_to_dial", {"SkinExtensionL", "SkinExtensionC"}},
    {"dial", {"SkinDialB", nullptr}},
    {"volume", {"SkinInputVolumeTBPB", "SkinOutputVolumeTBPB"}},
    {"hangup", {"SkinHangupB", nullptr}},
    {"dnd", {"SkinDNDB", nullptr}},
};

// What a question shows of a text an account file brings: the file may hold a name or a server
// of millions of characters, which the dialog would take seconds and hundreds of megabytes to
// lay out (and to leave when the program is asked to end).
QString ShownInQuestion(const QString& text) {
  constexpr qsizetype kShown = 100;
  return text.size() <= kShown ? text : text.left(kShown) + QChar(0x2026);
}

} // namespace

bool TNimbaloMainF::SaveConfiguration() {
  TGlobalPhoneVariables& g = *globals_;
  const QString name = QLatin1String(kConfigFileName);
  bool saved = false;
  if (!g.DataFolder.isEmpty()) {
    TUserEnv::ForceDirectories(g.DataFolder);
    saved = options_->SaveToFile(g.DataFolder + name) || options_->SaveToFile(g.ExeFolder + name);
  } else {
    saved = options_->SaveToFile(name);
  }
  if (!saved) {
    TLanguageSystem* language = g.LanguageSystem();
    ShowMessageBox(language->GetText("error"), language->GetText("error_msg_saving_config_file"),
                   0);
  }
  return saved;
}

void TNimbaloMainF::LoadConfiguration() {
  const QString name = QLatin1String(kConfigFileName);
  TGlobalPhoneVariables& g = *globals_;
  if (g.DataFolder.isEmpty()) {
    options_->LoadFromFile(name);
    return;
  }
  if (!options_->LoadFromFile(g.DataFolder + name) && options_->LoadFromFile(g.ExeFolder + name)) {
    TLanguageSystem* language = g.LanguageSystem();
    QString text = language->GetText("error_msg_config_copy_warning");
    ReplaceTextParam(1, g.DataFolder, text);
    ReplaceTextParam(2, QLatin1String(kBrandFolder), text);
    ShowMessage(language->GetText("warning"), text);
    // The file itself is copied: a copy rebuilt from memory would lose its restrictions and
    // every element this program does not know.
    TUserEnv::ForceDirectories(g.DataFolder);
    if (!CopyPrivate(g.ExeFolder + name, g.DataFolder + name)) {
      ShowMessage(language->GetText("error"), language->GetText("error_msg_saving_config_file"));
    }
  }
  g.Reasons().LoadFromFile(g.DataFolder + QStringLiteral("reasons.conf"));
}

void TNimbaloMainF::ActivateProtocolOptions() {
  Log(log_, QStringLiteral("Activate SIP/IAX protocol options"), 3);
  const VoipEntries& core = Voip();
  const bool polling = poll_t_->Enabled();
  poll_t_->SetEnabled(false);
  core.Shutdown();
  core_initialised_ = false;
  // The sounds went with the old core (InitializeSounds hands them to the new one).
  globals_->AudioSystem()->ForgetCoreSounds();
  // The servers of the old core went with it; the STUN options create the default one anew.
  globals_->AccountSystem()->DefaultStunId = VOIP_INVALID_ID;
  core.SetUseTimeGetTime(globals_->UseAlternateTiming ? 0 : 1);
  core.SetProductName("Mervak for Windows 2.39");
  const int result =
      core.Init(CoreCallbacks, globals_->SipPort, static_cast<short>(globals_->IaxPort));
  if (result != VOIP_OK) {
    throw std::runtime_error(
        Utf8(globals_->LanguageSystem()->GetText("error_callmanager_init_failed") +
             QStringLiteral(" (%1)").arg(result))
            .toStdString());
  }
  core_initialised_ = true;
  // RTSP streams play as calls of the accounts that name an RTSP server.
  if (core.AddProtocol && core.AddProtocol(3, 0) != VOIP_OK) {
    Log(log_, QStringLiteral("Adding the RTSP protocol failed."), 3);
  }
  if (core.InitTls(0, 1, nullptr, nullptr, nullptr) != VOIP_OK) {
    Log(log_, QStringLiteral("Init TLS failed."), 3);
  }
  poll_t_->SetEnabled(polling);
}

void TNimbaloMainF::ActivateRtpOptions() {
  Log(log_, QStringLiteral("Activate RTP options"), 3);
  const VoipEntries& core = Voip();
  TLanguageSystem* language = globals_->LanguageSystem();
  // A core built without its media engine refuses RTP settings; calls cannot carry audio then,
  // but the program still starts, and says so in the log.
  if (core.SetRtpPort(globals_->RtpPort) != VOIP_OK) {
    Log(log_, language->GetText("error_rtp_set_port"), 0);
  }
  const struct {
    int (*entry)(const char*);
    const QString& value;
    const char* key;
  } settings[] = {{core.SetRtpSessionName, globals_->RtpSessionName, "error_rtp_set_session_name"},
                  {core.SetRtpUsername, globals_->RtpUsername, "error_rtp_set_username"},
                  {core.SetRtpUrl, globals_->RtpUrl, "error_rtp_set_url"},
                  {core.SetRtpEmail, globals_->RtpEmail, "error_rtp_set_email"}};
  for (const auto& setting : settings) {
    if (setting.entry(Utf8(setting.value).constData()) != VOIP_OK) {
      Log(log_, language->GetText(setting.key), 0);
    }
  }
}

void TNimbaloMainF::ActivateDiagnosticOptions() {
  Log(log_, QStringLiteral("Activate diagnostic options"), 3);
  const VoipEntries& core = Voip();
  if (globals_->EnableDebugLog) {
    const QString file = globals_->DataFolder + QStringLiteral("logfile_") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss")) +
                         QStringLiteral(".txt");
    core.StartDebugLog(QFile::encodeName(file).constData());
    log_->SetMaxLevel(3);
  } else {
    core.StopDebugLog();
    log_->SetMaxLevel(2);
  }
  if (globals_->EnableDebugAudio) {
    core.StartPcmDump();
  } else {
    core.StopPcmDump();
  }
  Log(log_,
      QStringLiteral("Build = Mervak 2.39 R4; Revision = ") + QString::fromUtf8(core.GetRevision()),
      3);
}

void TNimbaloMainF::ActivateCodecOptions() {
  Log(log_, QStringLiteral("Activate codec options"), 3);
  globals_->CodecSystem()->ApplySettings(nullptr);
}

void TNimbaloMainF::ActivateAllOptions() {
  ActivateGeneralOptions();
  ActivateAdditionalGeneralOptions();
  ActivateStunOptions();
  ActivateAccountOptions();
  ActivateIntegrationOptions();
  ActivateGeneralAppearanceOptions();
  ActivateAudioDeviceOptions();
  ActivateAudioGeneralOptions();
  ActivateAppearanceOptions();
  ActivateCodecOptions();
  ActivateFaxOptions();
  // The volume sliders follow the audio system.
  if (view_) {
    view_->UpdateVolumeControls();
  }
  ActivateRestrictionsOptions();
  ActivateNetworkOptions();
}

void TNimbaloMainF::ActivateGeneralOptions() {
  Log(log_, QStringLiteral("Activate general options"), 3);
  if (Integration) {
    Integration->SetStartWithSession(globals_->StartWithWindows);
  }
  // At start-up the lines were just made with this count.
  if (lines_ && !Starting && !lines_->Recreate(LineCount())) {
    Log(log_, QStringLiteral("Lines kept: a call is in progress"), 3);
  }
  if (view_ && lines_) {
    view_->LayOutLines();
  }
  // Forwarding and auto answer may have come from the configuration (kept after a restart) or
  // changed with it: the button shows them.
  if (view_) {
    view_->ShowForwardingState();
  }
  update();
}

void TNimbaloMainF::ActivateAdditionalGeneralOptions() {
  Log(log_, QStringLiteral("Activate additional general options"), 3);
  const VoipEntries& core = Voip();
  if (DialRegexId != VOIP_INVALID_ID) {
    core.RegexRemove(DialRegexId);
    DialRegexId = VOIP_INVALID_ID;
  }
  const QString& expression = globals_->DialRegex;
  if (expression.isEmpty()) {
    return;
  }
  int id = VOIP_INVALID_ID;
  if (core.RegexAdd(Utf8(expression).constData(), 1, &id) == VOIP_OK) {
    DialRegexId = id;
  } else {
    Log(log_, QStringLiteral("Invalid regular expression : ") + expression, 3);
  }
}

void TNimbaloMainF::ActivateStunOptions() {
  if (globals_->AccountSystem()->ActivateDefaultStun() == 1) {
    QString text = globals_->LanguageSystem()->GetText("error_stun_add");
    ReplaceTextParam(1, globals_->AccountSystem()->StunHost, text);
    throw std::runtime_error(Utf8(text).toStdString());
  }
}

void TNimbaloMainF::ActivateAccountOptions() {
  Log(log_, QStringLiteral("Activate account options"), 3);
  TAccountSystem& accounts = *globals_->AccountSystem();
  accounts.DefaultName = globals_->DefaultAccountName;
  accounts.ActivateAccounts();
  accounts.RegisterOnStartup();
  TAccount* account = accounts.FindByName(accounts.DefaultName);
  if (!account && !accounts.Accounts().empty()) {
    account = accounts.Accounts().front().get();
  }
  accounts.SelectAccount(account);
}

void TNimbaloMainF::ActivateIntegrationOptions() {
  Log(log_, QStringLiteral("Activate integration options"), 3);
  Log(log_,
      QStringLiteral("Activate protocol requests = %1")
          .arg(globals_->CatchProtocolRequests ? 1 : 0),
      3);
  Log(log_,
      QStringLiteral("Activate outlook integration = %1")
          .arg(globals_->IntegrateIntoOutlook ? 1 : 0),
      3);
  Log(log_, QStringLiteral("Activate file extension"), 3);
  if (Integration) {
    Integration->CatchProtocolRequests(globals_->CatchProtocolRequests);
    Integration->RegisterAccountFileType(true);
  }
}

void TNimbaloMainF::ActivateGeneralAppearanceOptions() {
  Log(log_, QStringLiteral("Activate general appearance options"), 3);
  ApplyAlwaysOnTop();
}

void TNimbaloMainF::ApplyAlwaysOnTop() {
  const bool onTop = globals_->AlwaysOnTop;
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == onTop) {
    return;
  }
  // Changing the flag hides the window: keep its place and visibility.
  const QRect place = geometry();
  const bool visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
  setGeometry(place);
  if (visible) {
    show();
  }
}

void TNimbaloMainF::ActivateAudioDeviceOptions() {
  Log(log_, QStringLiteral("Activate audio device options"), 3);
  globals_->AudioSystem()->ApplySettings(nullptr);
}

void TNimbaloMainF::ActivateAudioGeneralOptions() {
  TAudioSystem& audio = *globals_->AudioSystem();
  // At start the generated ring tone already exists.
  if (Starting && audio.RingToneFile.isEmpty()) {
    return;
  }
  Log(log_, QStringLiteral("Activate audio general options"), 3);
  try {
    audio.RebuildRingSound();
  } catch (const std::exception& error) {
    ShowMessageBox(globals_->LanguageSystem()->GetText("error"), QString::fromUtf8(error.what()),
                   0);
  }
}

void TNimbaloMainF::ActivateAppearanceOptions() {
  Log(log_, QStringLiteral("Activate appearance options"), 3);
  auto control = [this](const char* name) { return findChild<QWidget*>(QLatin1String(name)); };
  int height = ClientHeight();
  if (QWidget* dial = control("SkinDialP")) {
    dial->setFixedHeight(std::max(dial->height(), 95));
    height = dial->height();
    if (QWidget* bar = control("SkinMainSB")) {
      height += bar->height();
    }
  }
  const struct {
    const char* name;
    bool visible;
  } groups[] = {{"SkinAccountGB", globals_->UserDataVisible},
                {"SkinVolumeP", globals_->VolumeControlsVisible},
                {"SkinLogGB", globals_->LogVisible},
                {"SkinUserStatusGB", globals_->UserStatusVisible}};
  bool any = false;
  for (const auto& group : groups) {
    if (QWidget* w = control(group.name)) {
      any = true;
      w->setVisible(group.visible);
      if (group.visible) {
        height += w->height();
      }
    }
  }
  // Without the skinned parts the window keeps the size it has.
  if (any || control("SkinDialP")) {
    SetClientHeight(height);
  }
}

void TNimbaloMainF::ActivateFaxOptions() {
  Log(log_, QStringLiteral("Activate fax options"), 3);
  Voip().SetSipFaxEnabled(globals_->FaxEnabled ? 1 : 0);
  if (Integration) {
    Integration->RegisterFaxFileType(true);
  }
}

void TNimbaloMainF::ActivateRestrictionsOptions() {
  Log(log_, QStringLiteral("Activate restrictions options"), 3);
  for (const TRestrictedControls& r : kRestrictedControls) {
    if (!globals_->Restrictions.test(RestrictionIndex(QLatin1String(r.Restriction)))) {
      continue;
    }
    for (const char* name : r.Controls) {
      if (!name) {
        continue;
      }
      if (QWidget* w = findChild<QWidget*>(QLatin1String(name))) {
        w->setEnabled(false);
      }
    }
  }
}

void TNimbaloMainF::ActivateNetworkOptions() {
  Log(log_, QStringLiteral("Activate network options"), 3);
  // Each stored value goes to the entry of its own kind.
  const VoipEntries& core = Voip();
  core.SetSignalingDscp(globals_->SignalDscp);
  core.SetMediaDscp(globals_->MediaDscp);
}

void TNimbaloMainF::ActivateAccountFile(const QString& fileName) {
  Log(log_, QStringLiteral("Activate account file"), 3);
  try {
    TLanguageSystem& language = *globals_->LanguageSystem();
    // A file that cannot be imported is no silent matter: the user asked for it.
    auto refuse = [&](const QString& reason) {
      Log(log_, QStringLiteral("Account file %1 not imported: %2").arg(fileName, reason), 0);
      QString text = language.GetText("error_account_open_file");
      ReplaceTextParam(1, fileName, text);
      ShowMessageBox(language.GetText("error"), text + QLatin1Char('\n') + reason, 0);
    };
    if (!QFileInfo(fileName).isFile()) {
      refuse(QStringLiteral("there is no such file"));
      return;
    }
    QString error;
    std::unique_ptr<TAccount> imported = ReadAccountFile(fileName, *options_, &error);
    if (!imported) {
      refuse(error);
      return;
    }
    if (Startup().InteractiveStart) {
      show();
    }
    TAccountSystem& accounts = *globals_->AccountSystem();
    const QString caption = language.GetText("caption_account_open_file");
    TAccount* account = accounts.FindByName(imported->Name);
    if (account) {
      QString text = language.GetText("warning_account_open_file_exists");
      ReplaceTextParam(1, ShownInQuestion(imported->Name), text);
      if (ShowMessageBox(caption, text, 1) != ui::mrYes) {
        return;
      }
      imported->CopyTo(*account);
      imported.reset();
      accounts.ReactivateAccount(*account, true);
    } else {
      // A file from outside names the server that gets the user's credentials: it is added
      // and registered only when the user agrees.
      QString text = language.GetText("warning_account_open_file_add");
      ReplaceTextParam(1, ShownInQuestion(imported->Name), text);
      ReplaceTextParam(2, ShownInQuestion(imported->DisplayAddress()), text);
      if (ShowMessageBox(caption, text, 1) != ui::mrYes) {
        return;
      }
      if (imported->RegisterOnStartup) {
        imported->RegistrationState = rsRegistered;
      }
      account = accounts.AddAccount(std::move(imported));
      accounts.ReactivateAccount(*account, true);
      accounts.Changed();
    }
    if (accounts.Accounts().size() > 1) {
      QString text = language.GetText("warning_account_open_file_select");
      ReplaceTextParam(1, ShownInQuestion(account->Name), text);
      if (ShowMessageBox(caption, text, 1) == ui::mrYes) {
        accounts.SelectAccount(account);
      }
    }
    options_->SaveConfiguration();
  } catch (const std::exception& error) {
    Log(log_, QStringLiteral("Account file not imported: ") + QString::fromUtf8(error.what()), 3);
  }
}

} // namespace vkx::app
