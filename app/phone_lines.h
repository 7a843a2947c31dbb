// TPhoneLines: the main window's set of phone lines with the selected line, the lookups the
// core event handlers use (any call of any line, the line of a current call, the first free
// line) and the call history the handlers append to.
#pragma once

#include "phone_line.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

namespace vkx::app {

struct THistoryEntry {
  QString Kind;
  QString Number;
  QDateTime Time;
  QString Name;
  int Line = 0;
  qint64 DurationMs = 0;
  QString Account;
};

class TPhoneLines {
public:
  TPhoneLines(TGlobalPhoneVariables& globals, int count);

  std::vector<std::unique_ptr<TPhoneLine>>& Lines() { return lines_; }
  // Frees every line and creates `count` new ones (the first selected). Refused (false) while a
  // line holds a call: freeing it would lose the call.
  bool Recreate(int count);
  TPhoneLine* Line(int n) const;
  TPhoneLine* SelectedLine() const { return selected_; }
  // Moves the selection: the old line holds its call, the new line resumes its own.
  void SelectLine(TPhoneLine* line);

  // Any call of any line, with its line.
  TCall* FindCall(int callId, TPhoneLine** line) const;
  // The line whose current call has this id.
  TPhoneLine* FindLineByCall(int callId) const;
  // The first line without a current call.
  TPhoneLine* FindFreeLine() const;
  // A line for a new call when none is free: an incoming call still ringing (a scanner's
  // INVITE rings until its sender gives up, and strangers' calls would hold every line) gives
  // its line up; the ringing call is refused busy and kept in the history as missed. Only a
  // call that came for no account yields to a call on an account (`forUserDial` false); the
  // user's own dial takes the line of any ringing call, a stranger's first. The call that has
  // rung longest goes first. Null when no line can be had.
  TPhoneLine* TakeRingingLine(bool forUserDial);
  // A free line, or else one taken from a ringing call for the user's dial.
  TPhoneLine* FindLineToDial();
  // The selected line talks (its current call is up).
  bool SelectedLineBusy() const;
  // Some line's current call talks (early media, up or fax).
  bool AnyLineBusy() const;
  // Some call of some line was made with, or for a fax of, the account.
  bool HasCallOf(const TAccount& account) const;

  // Hangs up every call of every line as the user's hang-up does, so that each is recorded in
  // the history as ended now (the program is leaving).
  void EndAllCalls();

  void AddHistoryEntry(THistoryEntry entry);
  const std::vector<THistoryEntry>& History() const { return history_; }
  std::function<void(const THistoryEntry&)> OnHistoryEntry;

  // The core event handler that ends a call; the line's own hang-up runs it at once.
  std::function<void(int callId, int cause)> RunHangupHandler;
  // The core event handler of an outgoing call created by a transfer.
  std::function<void(int callId)> RunCallCreateHandler;
  // Opens a document or program the user configured (open_url), or a web address.
  std::function<void(const QString& address, const QString& parameters)> ShellOpen;
  // Starts a program with its arguments, directly and never through a shell.
  std::function<void(const QString& program, const QStringList& arguments)> StartProgram;
  // Lets the user decide on a transfer request (the incoming-call prompt); unset: unanswered.
  std::function<void(TPhoneLine& line, const QString& name, const QString& uri)> AskTransfer;
  // The current call of a line changed its state (after the line's own reaction).
  std::function<void(TPhoneLine& line)> OnLineState;
  // Shows a named hint ("incoming calls", "outgoing calls").
  std::function<void(const QString& name)> ShowHint;

private:
  TGlobalPhoneVariables& globals_;
  std::vector<std::unique_ptr<TPhoneLine>> lines_;
  TPhoneLine* selected_ = nullptr;
  std::vector<THistoryEntry> history_;
};

} // namespace vkx::app
