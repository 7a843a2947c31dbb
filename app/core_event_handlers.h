// TCoreEventHandlers: the handlers the program puts into the core's record of event handlers.
// The core calls them only from inside its poll entry, on the GUI thread; each turns an event
// into the state of the phone lines and calls, tones, history entries and log lines. Nothing
// here opens a dialog: whatever needs the user is handed to the event loop.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

namespace vkx::app {

struct CoreEventCallbacks;
class TGlobalPhoneVariables;
class TPhoneLines;
class TPhoneLine;
class TCall;
class TAccount;

// One entry of a header list the core hands over: a header name and its values, the values
// ending at a null pointer. The list ends at an entry without a name or without a first value.
struct TSipHeaderEntry {
  const char* Name;
  const char* const* Values;
};
using TSipHeaderList = std::vector<std::pair<QString, QStringList>>;

// The program and arguments of the fax page's custom command for a received fax file: the
// command line split as a shell would split it (quotes, backslashes), then every
// "$(FAX_FILENAME)" (any letter case) inside an argument replaced by the file name. Empty for
// an empty command.
QStringList FaxCommandLine(const QString& command, const QString& faxFile);

class TCoreEventHandlers {
public:
  TCoreEventHandlers(TGlobalPhoneVariables& globals, TPhoneLines& lines);
  ~TCoreEventHandlers();
  TCoreEventHandlers(const TCoreEventHandlers&) = delete;
  TCoreEventHandlers& operator=(const TCoreEventHandlers&) = delete;

  // Fills the record's slots and makes this object the one the handlers reach.
  void Install(CoreEventCallbacks* callbacks);

  // Calls.
  void CallCreate(int callId);
  void IncomingCall(bool onAccount, int userId, int callId, const char* name, const char* number,
                    const char* remoteAddress, const char* dnid, int autoAnswerDelay);
  void CallAccept(int callId, bool outgoing);
  void EarlyMedia(int callId);
  void CodecNegotiated(int callId, int codec);
  void StreamUnplayable(int callId, int codec);
  void CallRinging(int callId);
  void CallRejected(int callId, int cause);
  void RemoteHold(int callId, bool hold);
  void CallEnded(int callId, int cause, bool failure);
  void CallTransfer(int callId, const char* name, const char* uri);
  void TransferResult(int callId, bool succeeded, int cause);
  void DtmfReceived(int key);
  void DtmfResult(int callId, int result);
  void RecvUrl(int callId, const char* url);
  void RecvText(int callId, const char* text);
  void CallReplace(int result, int oldId, int newId, const char* name, const char* number,
                   const char* remoteAddress);
  void PlaybackFinished(int soundId);
  void CallRedirect(int callId);
  void CallLeftConference(int conferenceId, int callId);
  void SipCallHeaders(int callId, const TSipHeaderEntry* headers);
  void SipAccountHeaders(int userId, const TSipHeaderEntry* headers);
  static TSipHeaderList ReadHeaders(const TSipHeaderEntry* headers);

  // Accounts, faxes and media.
  void RegistrationSuccess(int userId, const char* address, int newMessages, int oldMessages);
  void UnregistrationSuccess(int userId);
  void RegistrationFailure(int userId, bool registering, int cause);
  void CertificateRefused(int errorBits, const char* subject, const char* expected,
                          const char* actual);
  // Tells again, in the current language, why each account's last registration failed.
  void RetellRegistrationFailures();
  void MessagesWaiting(int userId, int waiting, int newMessages, int oldMessages,
                       const char* messageAccount);
  void NetworkTypeDiscovered(int stunId, int type);
  void PortResolved(int lineValue);
  void CoreLogLine(const char* text);
  void FaxIncomingOffer(int callId);
  void FaxStarted(int callId);
  void FaxRemoteId(int callId, const char* id);
  void FaxPage(int callId);
  void FaxError(int callId);
  void FaxDone(int callId);
  // Loading of a fax image for sending ended; a loaded image dials its waiting call.
  void FaxImageLoaded(int imageId, int result);
  void AudioLevels(double input, double output);
  void VolumeChanged(bool input, double volume);

  // Hands work to the event loop (dialogs and the shell never run inside the core's poll).
  std::function<void(std::function<void()>)> Defer;
  // The user decides whether to open a URL a peer sent (the open-URL dialog).
  std::function<void(const QString& url)> AskOpenUrl;
  // A member left the core conference (the conference window lists the line as available,
  // drops the conference when it is empty and holds the rest when the line is selected); the
  // line is null when the member's call had already ended.
  std::function<void(TPhoneLine* line)> OnConferenceMemberLeft;
  // A line's call started talking (early media or answered) or ended: the conference window
  // lists the line or drops it.
  std::function<void(TPhoneLine& line)> OnLineCallTalking;
  std::function<void(TPhoneLine& line)> OnLineCallEnded;
  // Headers received for a call (its line number) or for an account (its name), for
  // automation clients.
  std::function<void(int line, const TSipHeaderList&)> OnCallHeaders;
  std::function<void(const QString& account, const TSipHeaderList&)> OnAccountHeaders;
  // The level bars' positions changed (audio levels) and the stored volumes changed.
  std::function<void()> OnLevels;
  std::function<void()> OnVolumeChanged;
  // Opens a web address (http or https only).
  std::function<void(const QString& url)> OpenWebAddress;

  // The level bars' positions (0..100) and the remembered ranges, per direction.
  struct LevelMeter {
    double Min = -60, Max = -60;
    int Position = 0;
  } InputLevel, OutputLevel;

  static TCoreEventHandlers* Active();

private:
  QString Text(const char* key, const QString& p1 = {}, const QString& p2 = {}) const;
  QString CauseText(int cause) const;
  // The reason and the whole notice of the account's failed registration, in the current language.
  void TellRegistrationFailure(TAccount& account) const;
  void Log0(const QString& text) const;
  void Log3(const QString& text) const;
  TCall* FindCall(int callId, TPhoneLine** line, const char* missing) const;
  void StopTones(TPhoneLine& line);
  void UpdateLevel(LevelMeter& meter, double level);

  TGlobalPhoneVariables& globals_;
  TPhoneLines& lines_;
};

} // namespace vkx::app
