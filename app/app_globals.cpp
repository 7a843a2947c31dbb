#include "app_globals.h"

#include "account_system.h"
#include "audio_system.h"
#include "codec_system.h"
#include "config_file.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"
#include "private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <pugixml.hpp>

namespace vkx::app {

namespace {

QString HomeFolder() {
  const QByteArray home = qgetenv("HOME");
  return home.isEmpty() ? QString() : QString::fromLocal8Bit(home);
}

QString XdgFolder(const char* variable, const char* fallbackBelowHome) {
  const QByteArray value = qgetenv(variable);
  // XDG ignores relative paths in these variables.
  if (!value.isEmpty() && value.startsWith('/')) {
    return QString::fromLocal8Bit(value);
  }
  const QString home = HomeFolder();
  return home.isEmpty() ? QString() : home + QLatin1Char('/') + QLatin1String(fallbackBelowHome);
}

QString WithSlash(const QString& folder) {
  return folder.isEmpty() || folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

} // namespace

QString TUserEnv::GetAppDataFolder() {
  const QString folder = XdgFolder("XDG_DATA_HOME", ".local/share");
  if (folder.isEmpty() || !ForceDirectories(folder)) {
    return {};
  }
  return folder;
}

QString TUserEnv::GetConfigFolder() {
  return XdgFolder("XDG_CONFIG_HOME", ".config");
}

bool TUserEnv::DirectoryExists(const QString& path) {
  return QFileInfo(path).isDir();
}

bool TUserEnv::ForceDirectories(const QString& path) {
  return MakePrivateFolder(path);
}

const std::vector<const char*>& RestrictionNames() {
  static const std::vector<const char*> names = {"options_sip_accounts",
                                                 "options_iax_accounts",
                                                 "options_sip_new_account",
                                                 "options_iax_new_account",
                                                 "options_audio_general",
                                                 "options_audio_devices",
                                                 "options_audio_codecs",
                                                 "options_general",
                                                 "options_call_events",
                                                 "options_integration",
                                                 "options_provision",
                                                 "options_sip",
                                                 "options_iax",
                                                 "options_rtp",
                                                 "options_stun",
                                                 "options_diagnostics",
                                                 "options_network",
                                                 "options_fax",
                                                 "options_sip_accounts_overview",
                                                 "options_iax_accounts_overview",
                                                 "options_sip_account_extras",
                                                 "options_iax_account_extras",
                                                 "options_sip_account_delete",
                                                 "options_iax_account_delete",
                                                 "options_password_protection",
                                                 "hold",
                                                 "forwarding_autoanswer",
                                                 "transfer",
                                                 "addressbook",
                                                 "history",
                                                 "conference",
                                                 "check_voicemail",
                                                 "options",
                                                 "dtmf",
                                                 "quick_dial",
                                                 "account_selection",
                                                 "register",
                                                 "mute",
                                                 "phone_to_dial",
                                                 "dial",
                                                 "volume",
                                                 "hangup",
                                                 "dnd"};
  return names;
}

std::uint8_t RestrictionIndex(const QString& name) {
  const auto& names = RestrictionNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (name == QLatin1String(names[i])) {
      return static_cast<std::uint8_t>(i);
    }
  }
  return kUnknownRestriction;
}

TAddress::TAddress(int id, QString name, QString firstName, QString phone, QString mailbox,
                   QString department, QString info, bool quickDial, QString account)
    : Id(id), Name(std::move(name)), FirstName(std::move(firstName)), Phone(std::move(phone)),
      Mailbox(std::move(mailbox)), Department(std::move(department)), Info(std::move(info)),
      QuickDial(quickDial), Account(std::move(account)) {}

bool TReasonSystem::LoadFromFile(const QString& fileName) {
  file_name_ = fileName;
  if (!QFileInfo::exists(fileName)) {
    return false;
  }
  pugi::xml_document document;
  const QByteArray path = QFile::encodeName(fileName);
  if (!document.load_file(path.constData())) {
    return false;
  }
  for (pugi::xml_node node : document.document_element().children()) {
    if (node.type() != pugi::node_element) {
      continue;
    }
    auto reason = std::make_unique<TReason>();
    reason->Name = QString::fromUtf8(node.child("name").text().get());
    reason->DbName = QString::fromUtf8(node.child("dbname").text().get());
    reason->OpenUrl = QString::fromUtf8(node.child("open_url").text().get());
    reason->OpenBrowser = ReadBoolElement(node, "open_browser", false);
    reason->ShowElapsedTime = ReadBoolElement(node, "show_elpased_time", true);
    reasons_.push_back(std::move(reason));
  }
  return true;
}

bool TReasonSystem::SaveToFile() const {
  pugi::xml_document document;
  auto declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node root = document.append_child("reasons");
  for (const auto& reason : reasons_) {
    pugi::xml_node node = root.append_child("reason");
    node.append_child("name").text().set(reason->Name.toUtf8().constData());
    node.append_child("dbname").text().set(reason->DbName.toUtf8().constData());
    node.append_child("open_url").text().set(reason->OpenUrl.toUtf8().constData());
    WriteBoolElement(node, "open_browser", reason->OpenBrowser);
    WriteBoolElement(node, "show_elpased_time", reason->ShowElapsedTime);
  }
  return SaveDocumentAtomically(document, file_name_);
}

void TReasonSystem::SetCurrentReason(TReason* reason) {
  if (!reason) {
    return;
  }
  current_ = reason;
  active_ = true;
  started_ = QDateTime::currentDateTime();
}

void TReasonSystem::ClearCurrentReason() {
  current_ = nullptr;
  active_ = false;
}

TReason* TReasonSystem::AddReason() {
  auto reason = std::make_unique<TReason>();
  reason->ShowElapsedTime = false;
  reasons_.push_back(std::move(reason));
  return reasons_.back().get();
}

bool TReasonSystem::DeleteReason(const TReason* reason) {
  const auto found = std::find_if(reasons_.begin(), reasons_.end(),
                                  [reason](const auto& r) { return r.get() == reason; });
  if (found == reasons_.end()) {
    return false;
  }
  if (current_ == reason) {
    ClearCurrentReason();
  }
  reasons_.erase(found);
  return true;
}

QString TReasonSystem::GetElapsedTimeText() const {
  if (!active_ || !current_) {
    return {}; // no clock read for a reason that does not run
  }
  return GetElapsedTimeText(QDateTime::currentDateTime());
}

QString TReasonSystem::GetElapsedTimeText(const QDateTime& now) const {
  if (!active_ || !current_) {
    return {};
  }
  const qint64 seconds = std::max<qint64>(0, started_.secsTo(now));
  return current_->Name + QStringLiteral("\r\n") +
         QStringLiteral("%1:%2:%3")
             .arg(seconds / 3600 % 24, 2, 10, QLatin1Char('0'))
             .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
             .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

TGlobalPhoneVariables::TGlobalPhoneVariables(TLogSystem* log) : log_(log) {
  language_ = std::make_unique<TLanguageSystem>(log);
  codec_ = std::make_unique<TCodecSystem>(log, language_.get());
  audio_ = std::make_unique<TAudioSystem>(log, language_.get());
  audio_->PluginFolder = [this] {
    return QString::fromStdString(LibraryFolderOf(ExeFolder.toStdString())) +
           QStringLiteral("Plugins/");
  };
  accounts_ = std::make_unique<TAccountSystem>(log, language_.get(), this);
  PasswordKey = LoadPasswordKey(kDefaultPasswordKey, &PasswordKeyProblem);
}

TGlobalPhoneVariables::~TGlobalPhoneVariables() {
  codec_.reset();
  language_.reset();
  if (log_) {
    log_->ClearLogForm();
  }
  hints_.clear();
  addresses_.clear();
}

void TGlobalPhoneVariables::SetFolders(const QString& exeFolder) {
  ExeFolder = WithSlash(exeFolder);
  const QString base = WithSlash(TUserEnv::GetAppDataFolder());
  DataFolder = base + QLatin1String(kBrandFolder) + QLatin1Char('/');
  if (!TUserEnv::DirectoryExists(DataFolder)) {
    TUserEnv::ForceDirectories(DataFolder);
  }
  // The program's own folder holds the configuration, history, address book and logs.
  NarrowOwnFolder(DataFolder);
  FaxInboxFolder = DataFolder + QStringLiteral("newfax/");
}

void TGlobalPhoneVariables::SetCallActivity(std::uint8_t flags) {
  call_activity_ = flags;
  if (OnCallActivityChange) {
    OnCallActivityChange(*this);
  }
}

QString TGlobalPhoneVariables::GetHistoryHint() const {
  if (MissedCalls == 0 && NewMessages == 0) {
    return language_->GetText("main_hint_history_normal_b");
  }
  QString hint;
  if (MissedCalls > 0) {
    hint = language_->GetText("main_hint_history_missed_calls_b");
    ReplaceTextParam(1, QString::number(MissedCalls), hint);
  }
  if (NewMessages > 0) {
    QString messages = language_->GetText("main_hint_history_new_messages_b");
    ReplaceTextParam(1, QString::number(NewMessages), messages);
    hint = hint.isEmpty() ? messages : hint + QStringLiteral("\r\n") + messages;
  }
  return hint;
}

QByteArray LoadPasswordKey(const QByteArray& fallback, QString* problem) {
  const QString folder = TUserEnv::GetConfigFolder();
  if (folder.isEmpty()) {
    return fallback;
  }
  QFile file(folder + QLatin1Char('/') + QLatin1String(kBrandFolder) +
             QStringLiteral("/password.key"));
  if (!file.open(QIODevice::ReadOnly)) {
    return fallback;
  }
  const QByteArray key = file.readAll().trimmed();
  // AES-256 takes 32 bytes from the key; a shorter key would read past its end.
  if (key.size() < 32) {
    if (problem) {
      *problem = QStringLiteral("The password key file %1 is shorter than 32 characters and is "
                                "not used; the built-in key stays in use.")
                     .arg(file.fileName());
    }
    return fallback;
  }
  return key.left(32);
}

std::uint8_t TGlobalPhoneVariables::EditionStyleOf(const QString& style) {
  if (style == QLatin1String("vokira")) {
    return 1;
  }
  if (style == QLatin1String("nimbalo2")) {
    return 2;
  }
  if (style == QLatin1String("telharbour")) {
    return 3;
  }
  return 0;
}

} // namespace vkx::app
