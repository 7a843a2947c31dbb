/*
 * Moves option values between the running program and an XML document, through a table of handlers
 * indexed by section number. The constructor has the handlers registered; loading, saving and
 * downloading then all work through document_, which holds a tree only for the length of one such
 * operation. A load or download hands each chosen section element to its Read handler, while a
 * save parses the file again, lets the Write handlers change the tree and replaces the file as a
 * whole. ProvisionMask and Provisioned link the two directions, since sections taken from a
 * download are skipped by later saves.
 */
#include "config_file.h"

#include "account_system.h"
#include "app_globals.h"
#include "core_binding.h"
#include "http_client.h"
#include "language_system.h"
#include "log_service.h"
#include "option_sections.h"
#include "private_files.h"
#include "provision.h"
#include "proxy_settings.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unistd.h>

namespace vkx::app {

namespace {

// The index of a name is its TConfigSection number, so order and count must follow the enum.
// SectionFromName and SectionName both rely on that: "codecs" stands at index 9, which is
// csCodecs, with mask bit 1 << 9 = 512.
constexpr const char* kSectionNames[] = {
    "general",      "general_additional", "sip_options", "iax_options", "rtp_options",
    "stun_options", "accounts",           "audio",       "transfer",    "codecs",
    "restrictions", "diagnostics",        "network",     "fax"};

// pugixml drops declaration, comments, processing instructions and doctype by default; they are
// kept because a save writes the parsed tree back over the user's file. The last flag keeps blank
// text that is the only child of its element, so a value of one space does not come back empty.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration |
                                   pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype |
                                   pugi::parse_ws_pcdata_single;

// Trims characters up to and including the blank at both ends.
QString TrimBlanks(const QString& text) {
  // For "  1\n" begin stops at 2 and end at 3, which leaves "1". With nothing but blanks the first
  // loop runs until begin equals end, the second does not run and the result is empty. A no-break
  // space (160) is above the limit and stays.
  int begin = 0;
  int end = static_cast<int>(text.size());
  while (begin < end && text[begin].unicode() <= 32) {
    ++begin;
  }
  while (end > begin && text[end - 1].unicode() <= 32) {
    --end;
  }
  return text.mid(begin, end - begin);
}

bool LoadDocument(pugi::xml_document& document, const QString& fileName, QString* error) {
  const QByteArray path = QFile::encodeName(fileName);
  const pugi::xml_parse_result result = document.load_file(path.constData(), kParseOptions);
  if (!result) {
    if (error) {
      *error = QStringLiteral("%1 at offset %2")
                   .arg(QString::fromUtf8(result.description()))
                   .arg(result.offset);
    }
    return false;
  }
  return true;
}

// SaveDocumentAtomically writes UTF-8 whatever encoding the file had when it was parsed, so a
// declaration kept from the old file has to be corrected. A missing one is prepended because XML
// allows it only at the very start.
void SetUtf8Declaration(pugi::xml_document& document) {
  pugi::xml_node declaration = document.first_child();
  if (declaration.type() != pugi::node_declaration) {
    declaration = document.prepend_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
  }
  pugi::xml_attribute encoding = declaration.attribute("encoding");
  if (!encoding) {
    encoding = declaration.append_attribute("encoding");
  }
  encoding = "UTF-8";
}

} // namespace

bool SaveDocumentAtomically(const pugi::xml_document& document, const QString& fileName) {
  if (fileName.isEmpty()) {
    return false;
  }
  // The text is built in memory first, which gives the exact byte count that the checks below
  // compare against.
  std::ostringstream text;
  document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  const std::string bytes = text.str();
  QSaveFile file(fileName);
  if (!OpenPrivate(file)) {
    return false;
  }
  const auto size = static_cast<qint64>(bytes.size());
  // Every byte must be in the file before it replaces the old one: a short write (a full disk,
  // a size limit) is not always reported by the write itself.
  if (file.write(bytes.data(), size) != size || !file.flush() || file.size() != size) {
    file.cancelWriting();
    return false;
  }
  // commit does the rename, so every return before this point leaves the old file as it was.
  return file.commit();
}

// The match is exact and case-sensitive: "Audio" gives csUnknown, as an empty name does.
int SectionFromName(const QString& name) {
  for (int i = 0; i < csUnknown; ++i) {
    if (name == QLatin1String(kSectionNames[i])) {
      return i;
    }
  }
  return csUnknown;
}

const char* SectionName(int section) {
  return section >= 0 && section < csUnknown ? kSectionNames[section] : "";
}

// Any other name, an empty one or "Basic" with a capital included, counts as 2.
int AuthenticationTypeFromName(const QString& name) {
  if (name == QLatin1String("url")) {
    return 0;
  }
  return name == QLatin1String("basic") ? 1 : 2;
}

// 3 stands for every name that is none of the three, so callers can tell an unknown operation from
// a delete.
int AddressBookOperationFromName(const QString& name) {
  if (name == QLatin1String("add")) {
    return 0;
  }
  if (name == QLatin1String("update")) {
    return 1;
  }
  return name == QLatin1String("delete") ? 2 : 3;
}

pugi::xml_node ChildOf(pugi::xml_node element, const char* name) {
  pugi::xml_node child = element.child(name);
  return child ? child : element.append_child(name);
}

// A missing element yields a null node whose text is empty, so missing and empty read alike here;
// HasElement tells them apart.
QString ReadTextElement(pugi::xml_node element, const char* name) {
  return QString::fromUtf8(element.child(name).text().get());
}

bool HasElement(pugi::xml_node element, const char* name) {
  return static_cast<bool>(element.child(name));
}

// Only children are removed, so attributes of the element survive. An empty value leaves the
// element in place without text, and HasElement still finds it.
void WriteTextElement(pugi::xml_node element, const char* name, const QString& value) {
  pugi::xml_node child = ChildOf(element, name);
  // Replace whatever the element held by exactly this text.
  while (child.first_child()) {
    child.remove_child(child.first_child());
  }
  if (!value.isEmpty()) {
    child.append_child(pugi::node_pcdata).set_value(value.toUtf8().constData());
  }
}

// Only "0" and "1" count, with blanks around them allowed; "true", an empty text or a missing
// element gives the fallback.
bool ReadBoolElement(pugi::xml_node element, const char* name, bool fallback) {
  const QString text = TrimBlanks(ReadTextElement(element, name));
  if (text == QLatin1String("0")) {
    return false;
  }
  if (text == QLatin1String("1")) {
    return true;
  }
  return fallback;
}

void WriteBoolElement(pugi::xml_node element, const char* name, bool value) {
  WriteTextElement(element, name, value ? QStringLiteral("1") : QStringLiteral("0"));
}

// toInt must accept the whole text: a missing element, "12ms" or a number too large for int all
// end in the fallback.
int ReadIntElement(pugi::xml_node element, const char* name, int fallback) {
  bool ok = false;
  const int value = ReadTextElement(element, name).toInt(&ok, 10);
  return ok ? value : fallback;
}

void WriteIntElement(pugi::xml_node element, const char* name, int value) {
  WriteTextElement(element, name, QString::number(value));
}

// handlers_ gets its full size before the body runs, because registration comes back through
// SetSectionHandler, which assigns by index and does not grow the table.
TNimbaloOptions::TNimbaloOptions(TGlobalPhoneVariables& globals)
    : globals_(globals), handlers_(csUnknown), provision_(std::make_unique<TProvision>(globals)) {
  RegisterApplicationSections(*this);
}

// Defined here because the header only forward-declares TProvision, and unique_ptr needs the
// complete type to delete it.
TNimbaloOptions::~TNimbaloOptions() = default;

// A later registration for the same section replaces the earlier one, and a number outside the
// table is ignored.
void TNimbaloOptions::SetSectionHandler(int section, TSectionHandler handler) {
  if (section == kProvisionSection) {
    provision_handler_ = std::move(handler);
  } else if (section >= 0 && section < csUnknown) {
    handlers_[static_cast<std::size_t>(section)] = std::move(handler);
  }
}

void TNimbaloOptions::SetDefaults() {
  for (const TSectionHandler& handler : handlers_) {
    if (handler.Defaults) {
      handler.Defaults(*this);
    }
  }
  if (provision_handler_.Defaults) {
    provision_handler_.Defaults(*this);
  }
  globals_.MissedCalls = 0;
  globals_.NewMessages = 0;
  globals_.HistoryBlinkCount = 0;
  globals_.HistoryBlinkOn = true;
  globals_.ComputerUserGiven = false;
}

// Read is called even when the document lacks the section: it then gets a null node, from which
// the element helpers return their fallbacks. The index is not checked, so the caller must pass a
// number below csUnknown.
void TNimbaloOptions::ReadSection(int section, pugi::xml_node root) {
  const TSectionHandler& handler = handlers_[static_cast<std::size_t>(section)];
  if (handler.Read) {
    handler.Read(root.child(SectionName(section)), *this);
  }
}

// Without allSections the mask chooses: a ProvisionMask of 0x41 has bits 0 and 6 set, so only
// "general" and "accounts" are read and the other sections keep their current values. The sections
// come from document_, which must be loaded beforehand. Provision has no mask bit and therefore
// its own flag.
void TNimbaloOptions::LoadSections(bool allSections, bool clearAccounts, bool withProvision) {
  const pugi::xml_node root = document_.document_element();
  for (int section = csGeneral; section < csUnknown; ++section) {
    if (allSections || (ProvisionMask & (1u << section))) {
      // With the flag the section's accounts replace those present instead of joining them.
      if (section == csAccounts && clearAccounts && globals_.AccountSystem()) {
        globals_.AccountSystem()->ClearAccounts();
      }
      ReadSection(section, root);
    }
  }
  if (withProvision && provision_handler_.Read) {
    provision_handler_.Read(root.child("provision"), *this);
  }
}

namespace {

QString BrokenFileName(const QString& fileName) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
  // The backup name begins with the full original name, which SaveToFile relies on to recognise a
  // backup of the same file. The stamp is only exact to a second, so further files within that
  // second get -1, -2 and so on.
  QString backup = fileName + QStringLiteral(".broken-") + stamp;
  for (int n = 1; QFileInfo::exists(backup); ++n) {
    backup = fileName + QStringLiteral(".broken-%1-%2").arg(stamp).arg(n);
  }
  return backup;
}

// Why the file cannot be opened for reading (the system's text), empty when it can.
QString UnreadableReason(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  // Actually opening the file asks the system itself rather than interpreting permission bits. A
  // file that does not exist would also give a reason, so callers test for existence first.
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return QString::fromLocal8Bit(std::strerror(errno));
  }
  ::close(fd);
  return {};
}

} // namespace

QString TNimbaloOptions::MoveUnreadableFile(const QString& fileName) {
  const QString backup = BrokenFileName(fileName);
  if (::rename(QFile::encodeName(fileName).constData(), QFile::encodeName(backup).constData()) !=
      0) {
    Log(globals_.Log(),
        QStringLiteral("Config file %1 could not be read nor moved aside: %2")
            .arg(fileName, QString::fromLocal8Bit(std::strerror(errno))),
        0);
    return {};
  }
  // Recorded only after the rename worked, so BrokenFileBackup never names a file that was not
  // made.
  broken_backup_ = backup;
  Log(globals_.Log(),
      QStringLiteral("Config file %1 could not be read; it was moved aside as %2")
          .arg(fileName, backup),
      0);
  return backup;
}

// Unlike MoveUnreadableFile this leaves the original where it is, to be overwritten by the next
// save. It needs a readable file, and returns an empty name when the copy fails.
QString TNimbaloOptions::KeepBrokenFile(const QString& fileName) {
  const QString backup = BrokenFileName(fileName);
  if (!CopyPrivate(fileName, backup)) {
    return {};
  }
  broken_backup_ = backup;
  Log(globals_.Log(),
      QStringLiteral("Config file %1 could not be read; a copy was kept as %2")
          .arg(fileName, backup),
      0);
  return backup;
}

bool TNimbaloOptions::OpenDocument(const QByteArray& text) {
  document_.reset();
  return static_cast<bool>(document_.load_buffer(
      text.constData(), static_cast<std::size_t>(text.size()), kParseOptions));
}

// Returns false only when there is no such file. Both kinds of failure are thrown to the handler
// below, which shows one message and lets the function return true, so the result does not say
// whether the options were read.
bool TNimbaloOptions::LoadFromFile(const QString& fileName) {
  if (!QFileInfo::exists(fileName)) {
    return false;
  }
  QString error;
  try {
    if (const QString why = UnreadableReason(fileName); !why.isEmpty()) {
      // Saving over it would fail (or lose it): it goes aside whole, and the user is told where.
      error = QStringLiteral("%1 cannot be read: %2").arg(fileName, why);
      const QString aside = MoveUnreadableFile(fileName);
      error += aside.isEmpty() ? QStringLiteral(". It could not be moved aside either")
                               : QStringLiteral(". The file was moved aside as %1").arg(aside);
      throw std::runtime_error(error.toStdString());
    }
    if (!LoadDocument(document_, fileName, &error)) {
      // The next save writes defaults over this file: keep what the user had first.
      const QString backup = KeepBrokenFile(fileName);
      if (!backup.isEmpty()) {
        error += QStringLiteral(". The file was kept as %1").arg(backup);
      }
      throw std::runtime_error(error.toStdString());
    }
    // Every section and the provision element are read; accounts join those already present.
    LoadSections(true, false, true);
  } catch (const std::exception& failure) {
    TLanguageSystem* language = globals_.LanguageSystem();
    QString text = language->GetText("error_msg_loading_config_file");
    ReplaceTextParam(1, QString::fromUtf8(failure.what()), text);
    if (globals_.ShowMessage) {
      globals_.ShowMessage(language->GetText("error"), text);
    }
  }
  // The tree is not kept for saving: SaveToFile parses the file afresh, so changes made to it in
  // the meantime are not lost.
  document_.reset();
  return true;
}

// Starts from the parsed file, or from an empty document when the file is missing, unreadable or
// does not parse. Write handlers then fill in their elements, and the file is touched only at the
// end, so an exception from a handler leaves it unchanged.
bool TNimbaloOptions::SaveToFile(const QString& fileName) {
  bool saved = false;
  try {
    QString error;
    if (QFileInfo::exists(fileName) && !UnreadableReason(fileName).isEmpty()) {
      // Unreadable since it was loaded: kept aside rather than replaced unseen.
      MoveUnreadableFile(fileName);
      document_.reset();
    } else if (!QFileInfo::exists(fileName) || !LoadDocument(document_, fileName, &error)) {
      // LoadFromFile may already have kept a copy of this file. A broken_backup_ such as
      // "Mervak.conf.broken-..." starts with the file's name, and no second copy is made then.
      if (QFileInfo::exists(fileName) &&
          (broken_backup_.isEmpty() || !broken_backup_.startsWith(fileName))) {
        KeepBrokenFile(fileName);
      }
      // A failed parse can leave part of a tree behind, which must not be mixed into the new file.
      document_.reset();
    }
    SetUtf8Declaration(document_);
    pugi::xml_node root = document_.document_element();
    if (!root) {
      root = document_.append_child("options");
    }
    // The order matters for elements that are appended because the file lacks them; existing ones
    // keep their place. -1 stands for the provision element. csRestrictions is not listed, so that
    // section is never written and stays as the file has it.
    const int order[] = {csGeneral,    csGeneralAdditional,
                         csSipOptions, csIaxOptions,
                         csRtpOptions, csStunOptions,
                         csAccounts,   csAudio,
                         csTransfer,   csCodecs,
                         -1,           csDiagnostics,
                         csFax,        csNetwork};
    for (int section : order) {
      if (section == -1) {
        if (provision_handler_.Write) {
          provision_handler_.Write(ChildOf(root, "provision"), *this);
        }
        continue;
      }
      const TSectionHandler& handler = handlers_[static_cast<std::size_t>(section)];
      // A provisioned section is skipped, not removed: with mask 0x4 the "sip_options" element
      // keeps the local values it had before the download.
      if (!handler.Write || (Provisioned && (ProvisionMask & (1u << section)))) {
        continue;
      }
      pugi::xml_node element = root.child(SectionName(section));
      if (handler.Rebuilt && element) {
        // Created anew in the old one's place, so repeated saves give the same bytes.
        pugi::xml_node fresh = root.insert_child_after(SectionName(section), element);
        root.remove_child(element);
        element = fresh;
      }
      if (!element) {
        element = root.append_child(SectionName(section));
      }
      handler.Write(element, *this);
    }
    saved = SaveDocumentAtomically(document_, fileName);
  } catch (const std::exception&) {
    saved = false;
  }
  document_.reset();
  return saved;
}

// Folder and name are joined without a separator, so DataFolder and ExeFolder must end in a slash.
// The program folder is tried only after the data folder failed; the bare name resolves against
// the working directory.
bool TNimbaloOptions::SaveConfiguration() {
  const QString name = QLatin1String(kConfigFileName);
  if (globals_.DataFolder.isEmpty()) {
    return SaveToFile(name);
  }
  TUserEnv::ForceDirectories(globals_.DataFolder);
  return SaveToFile(globals_.DataFolder + name) || SaveToFile(globals_.ExeFolder + name);
}

// stored is assigned only on success. A core that is not loaded has no encrypt entry and counts as
// a failure like a refused call. Failures of the Provision kind are not logged.
bool TNimbaloOptions::ScramblePassword(const QByteArray& password, PasswordKind kind,
                                       QString& stored) const {
  const char* what = kind == PasswordKind::Options ? "options" : "account";
  const auto encrypt = Voip().EncryptToBase64;
  try {
    // Leaves room for padding, the growth of base64 and a terminating zero: 10 password bytes give
    // (10 + 16) * 2 + 1 = 53.
    std::vector<char> buffer(static_cast<std::size_t>((password.size() + 16) * 2 + 1), 0);
    if (encrypt &&
        encrypt(password.constData(), buffer.data(), static_cast<int>(password.size()),
                globals_.PasswordKey.constData(), 2, static_cast<int>(buffer.size())) == VOIP_OK) {
      stored = QString::fromLatin1(buffer.data());
      return true;
    }
    if (kind != PasswordKind::Provision) {
      Log(globals_.Log(), QStringLiteral("Can't encrypt %1 password.").arg(QLatin1String(what)), 3);
    }
  } catch (const std::exception& error) {
    if (kind != PasswordKind::Provision) {
      Log(globals_.Log(),
          QStringLiteral("Can't encrypt %1 password.(%2)")
              .arg(QLatin1String(what), QString::fromUtf8(error.what())),
          3);
    }
  }
  return false;
}

namespace {

// Text a person typed: valid UTF-8 without control characters.
bool IsPasswordText(const QByteArray& bytes) {
  const QString text = QString::fromUtf8(bytes);
  // Malformed bytes decode to U+FFFD and encode back differently: 0xFF returns as EF BF BD, so the
  // comparison fails. That is how the output of a wrong key is usually noticed.
  if (text.toUtf8() != bytes) {
    return false;
  }
  for (const QChar c : text) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7F || c.isNonCharacter() || c == QChar(0xFFFD)) {
      return false;
    }
  }
  return true;
}

} // namespace

// The form is tested first and decryption tried last, so that a plain password is not mistaken for
// a scrambled one. Each failed test of the form answers false.
bool TNimbaloOptions::IsUnreadableScrambled(const QString& stored) const {
  if (!stored.endsWith(QLatin1Char('\n'))) {
    return false;
  }
  QByteArray joined;
  for (const QString& line : stored.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    if (line.size() > 64) {
      return false;
    }
    joined += line.toLatin1();
  }
  const auto decoded =
      QByteArray::fromBase64Encoding(joined, QByteArray::AbortOnBase64DecodingErrors);
  // 24 base64 characters ending in "==" decode to 16 bytes, one whole block, and pass; 20
  // characters give at most 15 and fail.
  if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.size() % 16 != 0) {
    return false;
  }
  const QByteArray text = stored.toLatin1();
  const auto decrypt = Voip().DecryptLineFromBase64;
  // Without the core nothing can be said about the key, so the text is not reported as unreadable.
  if (!decrypt) {
    return false;
  }
  std::vector<char> buffer(static_cast<std::size_t>(text.size()) + 1, 0);
  const bool ok =
      decrypt(text.constData(), buffer.data(), static_cast<int>(text.size()),
              globals_.PasswordKey.constData(), 2, static_cast<int>(text.size())) == VOIP_OK;
  // A wrong key may be refused by the core or may yield garbage without an error; both count.
  return !ok || !IsPasswordText(QByteArray(buffer.data()));
}

// An empty text or an exception gives current back, while a refused text or a missing core gives
// the stored text itself as the password. The plain text is returned as UTF-8, so characters
// outside Latin-1 survive, although decryption is tried on a Latin-1 copy.
QByteArray TNimbaloOptions::UnscramblePassword(const QString& stored, PasswordKind kind,
                                               const QByteArray& current) const {
  if (stored.isEmpty()) {
    return current;
  }
  const QByteArray text = stored.toLatin1();
  const auto decrypt = Voip().DecryptLineFromBase64;
  try {
    std::vector<char> buffer(static_cast<std::size_t>(text.size()) + 1, 0);
    if (decrypt &&
        decrypt(text.constData(), buffer.data(), static_cast<int>(text.size()),
                globals_.PasswordKey.constData(), 2, static_cast<int>(text.size())) == VOIP_OK) {
      return QByteArray(buffer.data());
    }
    if (kind == PasswordKind::Account) {
      Log(globals_.Log(), QStringLiteral("Can't decrypt account password. Using it as plain text."),
          3);
    } else if (kind == PasswordKind::Options) {
      Log(globals_.Log(),
          QStringLiteral("Can't decrypt options password. Using its stored text as plain text."),
          3);
    }
    return stored.toUtf8();
  } catch (const std::exception& error) {
    if (kind == PasswordKind::Account) {
      Log(globals_.Log(),
          QStringLiteral("Can't decrypt account password.(%1)")
              .arg(QString::fromUtf8(error.what())),
          3);
    } else if (kind == PasswordKind::Options) {
      Log(globals_.Log(),
          QStringLiteral("Can't decrypt options password: %1").arg(QString::fromUtf8(error.what())),
          3);
    }
    return current;
  }
}

// Servers are tried in order: continue goes on to the next one, break ends the search. errorText
// holds the last failure and is not cleared when a later server succeeds, so callers must go by
// the return value.
bool TNimbaloOptions::DownloadConfiguration(const QString& user, const QString& password,
                                            QString& errorText) {
  // Cleared before anything is fetched, so after a failed download saves write all local sections
  // again.
  Provisioned = false;
  bool result = false;
  TLanguageSystem* language = globals_.LanguageSystem();
  try {
    THttpClient client;
    client.UserAgent = kHttpUserAgent;
    client.FollowRedirects = true;
    const TIEProxySettings proxy;
    TProvision& provision = *provision_;
    for (const QByteArray& base : provision.BaseUrls) {
      if (provision.UserInputAuthentication) {
        provision.User = user.toUtf8();
        provision.Password = password.toUtf8();
      }
      bool inClear = false;
      const QByteArray url = provision.BuildRequestUrl(base + "configuration", &inClear);
      QString refused;
      if (!provision.PrepareRequest(client, proxy, url, inClear, refused)) {
        errorText = refused;
        continue;
      }
      document_.reset();
      const THttpResponse response = client.Get(url);
      if (!response.Ok()) {
        if (response.Answered && response.Status == 401) {
          errorText = language->GetText("error_provision_authorization");
        } else {
          errorText = language->GetText("error_provision_failed");
          ReplaceTextParam(1, QString::number(response.Status), errorText);
          ReplaceTextParam(2, response.Error.isEmpty() ? response.StatusText : response.Error,
                           errorText);
        }
        continue;
      }
      if (!OpenDocument(response.Body)) {
        errorText = language->GetText("error_provision_parse");
        continue;
      }
      const pugi::xml_node root = document_.document_element();
      // An error document is a definite answer from the server, so the remaining servers are not
      // asked.
      if (std::string_view(root.name()) == "error") {
        errorText = QString::fromUtf8(root.text().get());
        break;
      }
      if (std::string_view(root.name()) != "options") {
        // Not a configuration: nothing of the current one is replaced by it.
        errorText = language->GetText("error_provision_parse") +
                    QStringLiteral(" (root element \"%1\" instead of \"options\")")
                        .arg(QString::fromUtf8(root.name()));
        continue;
      }
      // The mask must be set before LoadSections, which selects by it. Present accounts are
      // cleared only if the mask includes the accounts section.
      ProvisionMask = provision.SignificantSections;
      LoadSections(false, true, false);
      result = true;
      // Set only once the sections were read without an exception; from here on SaveToFile leaves
      // them out.
      Provisioned = true;
      ProvisionedUrl = QString::fromUtf8(base);
      break;
    }
  } catch (const std::exception&) {
    errorText = QStringLiteral("Error during provision.");
    result = false;
  }
  document_.reset();
  return result;
}

} // namespace vkx::app
