// TCommandLine: the argument parser behind both ways into the program (its own command line at
// start-up and the arguments a second start hands over). Arguments are key=value pairs, call
// URLs (callto:, tel:, vokira:) or a bare number to dial; the parser only records pending
// actions, which the program carries out later on the GUI thread.
//
// Rule kept here: a call URL comes from outside (a web page, a mail), so what it carries may only
// dial: DIAL_STRING, EXTENSION, ACCOUNT and a bare number. Every other key (data folder, account
// and fax files, user, password...) is taken from a real command line only. A file is never read
// as a key: the word after the marker option, and an argument that names an existing account or
// fax file, are that file whatever characters its name holds.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <functional>

namespace vkx::app {

class TGlobalPhoneVariables;

// The marker option the desktop entries put before the file they hand over: the next word is a
// file, never a key or a number.
inline constexpr const char* kOpenFileOption = "--open";

// The call-URL prefixes, tried in this order and compared without regard to case; the
// double-slash forms come first so callto://555 and callto:555 both leave 555.
inline constexpr std::array<const char*, 6> CallUrlPrefixes = {"CALLTO://", "VOKIRA://", "TEL://",
                                                               "CALLTO:",   "VOKIRA:",   "TEL:"};

// What the parser leaves for the program to carry out.
struct TPendingActions {
  bool DialPending = false;
  QString DialString;
  QString AccountName;
  bool HangupPending = false;
  QString HangupTarget;
  bool AssocPhonePending = false;
  QString AssocPhone;
  bool AccountFilePending = false;
  QString AccountFileName;
  bool FaxFilePending = false;
  QString FaxFileName;

  bool Any() const {
    return DialPending || HangupPending || AssocPhonePending || AccountFilePending ||
           FaxFilePending;
  }
};

class TCommandLine {
public:
  // `globals` receives HOST, DBNAME, USER, PASSWORD, COMPUTERUSER and CONFIG_PATH.
  explicit TCommandLine(TGlobalPhoneVariables* globals) : globals_(globals) {}

  // Every argument of the program's own command line, from the first to the last; files among
  // them are found as FileArgumentsAsKeys finds them in the current folder.
  void ParseCommandLine(const QStringList& arguments);
  // One argument as a second start hands it over (its files already written as keys with
  // absolute paths): only an absolute name is looked up as a file.
  void ParseArgument(const QString& argument) { Parse(argument, false); }
  // The part of a call URL after its prefix: pieces split at "&", each parsed as a URL piece.
  void ParseUrlArguments(QString text);
  // At the first matching prefix: `argument` becomes its percent-decoded form without the
  // prefix, and the answer is true. Otherwise `argument` is unchanged.
  static bool StripCallUrlPrefix(QString& argument);

  TPendingActions Pending;
  // Told each time an argument left an action pending.
  std::function<void()> OnPending;
  // Told about a key that a URL may not carry (for the log).
  std::function<void(const QString& key)> OnRefusedUrlKey;
  // Told about a word after the marker option that is no account or fax file (for the log).
  std::function<void(const QString& file)> OnRefusedFile;

private:
  void Parse(const QString& argument, bool fromUrl);

  TGlobalPhoneVariables* globals_;
};

// The argument as it may be logged: the value of a PASSWORD key is replaced by asterisks.
QString ArgumentForLog(const QString& argument);

// The key a lone argument stands for when it names an existing account file (".Mervak") or fax
// file (".vkf"), as a file manager or xdg-open passes it: "ACCOUNT_FILE", "FAX_FILE", or empty.
// Any name counts, "=" and "&" in it included. Relative names are looked up in `folder` (the
// current one when empty).
QString FileArgumentKey(const QString& argument, const QString& folder = {});

// The arguments of a command line given in `folder`, with each file among them written as
// ACCOUNT_FILE= or FAX_FILE= and its absolute path: the word after the marker option (its suffix
// says which; the word is left out, and added to `refused`, when it is neither kind) and a lone
// argument that names an existing account or fax file. The marker itself is left out.
QStringList FileArgumentsAsKeys(const QStringList& arguments, const QString& folder,
                                QStringList* refused = nullptr);

// A second start hands its arguments to the running program, whose working folder is another:
// its files are written as keys (FileArgumentsAsKeys) and relative paths of ACCOUNT_FILE,
// FAX_FILE and CONFIG_PATH are made absolute in `folder`.
QStringList MakePathArgumentsAbsolute(const QStringList& arguments, const QString& folder,
                                      QStringList* refused = nullptr);

// ASCII letters and digits kept, every other byte of the UTF-8 text as "%" and two upper-case
// hexadecimal digits.
QString UrlEncode(const QString& text);
// Removes every blank, then every occurrence of each of `characters`.
QString RemoveCharacters(QString text, const QString& characters);

} // namespace vkx::app
