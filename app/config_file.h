// TNimbaloOptions: the configuration file "Mervak.conf" (root element `options`). Moves option
// values between their holders (the globals and the systems) and the XML document. The writer
// starts from the file as it stands, so elements the program does not know survive a save.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <vector>

namespace vkx::app {

class TGlobalPhoneVariables;
class TNimbaloOptions;
class TProvision;

// Sections in file-table order; a section's provisioning mask bit is 1 << number.
enum TConfigSection : int {
  csGeneral = 0,
  csGeneralAdditional,
  csSipOptions,
  csIaxOptions,
  csRtpOptions,
  csStunOptions,
  csAccounts,
  csAudio,
  csTransfer,
  csCodecs,
  csRestrictions,
  csDiagnostics,
  csNetwork,
  csFax,
  csUnknown // 14: any other name
};

int SectionFromName(const QString& name);
const char* SectionName(int section);
int AuthenticationTypeFromName(const QString& name);
int AddressBookOperationFromName(const QString& name);

// "1"/"0" Booleans, as every XML file of the program stores them.
bool ReadBoolElement(pugi::xml_node element, const char* name, bool fallback);
void WriteBoolElement(pugi::xml_node element, const char* name, bool value);
// The child of that name, appended when missing.
pugi::xml_node ChildOf(pugi::xml_node element, const char* name);
// Text helpers: the element's text (empty when missing) and writing a text.
QString ReadTextElement(pugi::xml_node element, const char* name);
bool HasElement(pugi::xml_node element, const char* name);
void WriteTextElement(pugi::xml_node element, const char* name, const QString& value);
// A decimal integer, or `fallback` when the text is not one.
// Writes the document to a temporary file beside `fileName` and renames it over the old one
// only when every byte is on disk: a crash, a kill or a full disk leaves the old file whole.
bool SaveDocumentAtomically(const pugi::xml_document& document, const QString& fileName);

int ReadIntElement(pugi::xml_node element, const char* name, int fallback);
void WriteIntElement(pugi::xml_node element, const char* name, int value);

// The reader and writer of one section; the option-section units register theirs.
struct TSectionHandler {
  std::function<void(TNimbaloOptions&)> Defaults;
  std::function<void(pugi::xml_node, TNimbaloOptions&)> Read;
  std::function<void(pugi::xml_node, TNimbaloOptions&)> Write; // null: never written
  bool Rebuilt = false; // the element is removed and created anew at every save
};

class TNimbaloOptions {
public:
  explicit TNimbaloOptions(TGlobalPhoneVariables& globals);
  ~TNimbaloOptions();

  TGlobalPhoneVariables& Globals() const { return globals_; }

  void SetDefaults();
  bool LoadFromFile(const QString& fileName);
  void LoadSections(bool allSections, bool clearAccounts, bool withProvision);
  // Loads a downloaded options document as the current one (for LoadSections); false when it
  // does not parse.
  bool OpenDocument(const QByteArray& text);
  bool SaveToFile(const QString& fileName);
  // The program's saving convention: the data folder, else the program folder, else the bare
  // name when no data folder is known. True when an attempt succeeded.
  bool SaveConfiguration();

  // The section readers and writers; the provision section has no number (-1).
  void SetSectionHandler(int section, TSectionHandler handler);
  static constexpr int kProvisionSection = -1;

  // Scrambled passwords (through the core's crypto entries).
  enum class PasswordKind { Options, Account, Provision };
  // The stored text of `password`, or nothing when it cannot be scrambled.
  bool ScramblePassword(const QByteArray& password, PasswordKind kind, QString& stored) const;
  // The password a stored text stands for; a text the core refuses is the plain password.
  QByteArray UnscramblePassword(const QString& stored, PasswordKind kind,
                                const QByteArray& current) const;
  // True when `stored` has the form this program writes scrambled passwords in (base64 lines
  // of whole cipher blocks, each ended by a line feed) but does not decrypt to text with the
  // current key: a password written under another key, not a plain-text one.
  bool IsUnreadableScrambled(const QString& stored) const;

  // The provisioning settings ("provision.conf").
  TProvision& Provision() const { return *provision_; }
  // Fetches the configuration from the provisioning servers and applies the sections the
  // provisioning settings name. An answer whose root element is not `options` is refused and
  // changes nothing; an `error` root ends the attempt with its text.
  bool DownloadConfiguration(const QString& user, const QString& password, QString& errorText);

  // Provisioning state: the sections a provisioned download owns are not written locally.
  std::uint32_t ProvisionMask = 0;
  bool Provisioned = false;
  QString ProvisionedUrl;

  // Where a broken or unreadable configuration file was kept before it is replaced (empty when
  // none).
  const QString& BrokenFileBackup() const { return broken_backup_; }

private:
  void ReadSection(int section, pugi::xml_node root);
  QString KeepBrokenFile(const QString& fileName);
  // A file this program may not read cannot be copied and would be in the way of every save:
  // it is renamed (which needs no right to read it) to the name a broken file is kept under,
  // bytes, owner and mode as they were. Answers the new name, empty when it could not move.
  QString MoveUnreadableFile(const QString& fileName);

  TGlobalPhoneVariables& globals_;
  pugi::xml_document document_;
  std::vector<TSectionHandler> handlers_; // by section number
  TSectionHandler provision_handler_;
  QString broken_backup_;
  std::unique_ptr<TProvision> provision_;
};

} // namespace vkx::app
