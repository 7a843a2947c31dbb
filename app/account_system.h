// TAccount and TAccountSystem: the accounts the program registers with the core, their
// registration state, and the list of accounts waiting to be registered again.
#pragma once

#include "codec_system.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace vkx::app {

class TLanguageSystem;
class TLogSystem;
class TGlobalPhoneVariables;

enum TRegistrationState : int { rsNotRegistered = 0, rsRegistering = 1, rsRegistered = 2 };
inline constexpr int kTechSip = 0;
inline constexpr int kTechIax2 = 1;
// An RTSP server whose streams play as calls: `Host` holds its base URL.
inline constexpr int kTechRtsp = 3;

class TAccount : public TAccountBase {
public:
  int CoreUserId() const override { return UserId; }
  // User name "@" domain; the domain is the host for IAX2 and `Context` for SIP. An RTSP
  // account shows its base URL.
  QString GetDomain() const { return Tech == kTechSip ? Context : Host; }
  QString DisplayAddress() const { return Tech == kTechRtsp ? Host : UserName + "@" + GetDomain(); }
  // Switches the account's own codec list on (a fresh default list) or off.
  void SetUseCustomCodecs(bool on);
  // 0 no STUN, 1 the default server, 2 the account's own server (other values count as 1).
  void SetStunUsage(int usage) { UseStun = usage >= 0 && usage <= 2 ? usage : 1; }
  // Copies every configured setting into `other` (an imported account replacing one).
  void CopyTo(TAccount& other) const;

  QString Name;
  int Tech = kTechSip;
  QString UserName, Password, AuthUserName, Host, Context, CallerId, Number;
  // The stored text of a password that did not decrypt to text (another key wrote it): kept
  // as it is, so that the right key can still recover it, until a new password is entered.
  QString UnreadablePassword;
  bool UseOutboundProxy = false;
  bool RegisterOnStartup = true;
  QString StunHost;
  int StunPort = 3478;
  int StunRefreshPeriod = 30;
  bool CustomCodecs = false;
  std::unique_ptr<TCodecSystem> Codecs; // the own codec list while CustomCodecs is on
  bool UseRport = false, UseRportMedia = false;
  bool UseAssociatedPhone = false;
  QString AssociatedExtension;
  bool UseOverlapDialing = false;
  bool ForceRfc3264 = false;
  bool Enabled = true;
  int Transport = 0;
  int Expiry = 3600;
  int DtmfStyle = 0;
  bool UseKpml = false;
  // RTSP: the server may ask for Basic authentication, which sends the password in the clear
  // (Digest is always answered).
  bool RtspAllowBasic = false;
  // 0 no STUN, 1 the default STUN server, 2 the account's own server.
  int UseStun = 1;
  bool DoNotPlayRingbackTones = false;
  int DndStyle = 0;
  QString DndEnableExtension, DndDisableExtension;
  QString VoicemailCheckExtension;
  int MwiSubscribeUsage = 3;
  int SubscribeTime = 3600;

  // Run-time values.
  // Given by the account system when the account joins its list and never given again in this
  // run: a reference kept for a deleted account never reaches a later one made in its place.
  std::uint64_t Serial = 0;
  int UserId = -1;
  int OldUserId = -1;
  int OwnStunId = -1;
  QString OldRegistrationAddress;
  int RegistrationState = rsNotRegistered;
  // Why the last registration failed (the cause's text), and the whole notice as logged; both
  // empty once a registration succeeds.
  QString RegistrationFailure;
  QString RegistrationFailureNotice;
  // The core's cause of that failure (kept to tell it again in another language).
  int RegistrationFailureCause = 0;
  int NewMessages = 0, OldMessages = 0;
  QString MessageAccount;
  bool DndSyncPending = true;
  // Set when a call is dialled for an associated-phone request: once that call is answered it
  // is handed on to `AssocTransferTarget`.
  bool AssocTransferPending = false;
  QString AssocTransferTarget;
};

class TAccountSystem {
public:
  // `globals` holds the login options (which accounts register at start) and the default
  // account's name; without it every account set to register at start-up registers.
  explicit TAccountSystem(TLogSystem* log, TLanguageSystem* language = nullptr,
                          TGlobalPhoneVariables* globals = nullptr);
  ~TAccountSystem();
  TAccountSystem(const TAccountSystem&) = delete;
  TAccountSystem& operator=(const TAccountSystem&) = delete;

  std::vector<std::unique_ptr<TAccount>>& Accounts() { return accounts_; }
  TAccount* AddAccount(std::unique_ptr<TAccount> account);
  // Frees and removes every account (a provisioned accounts section replaces them).
  void ClearAccounts();
  TAccount* FindByName(const QString& name) const;
  TAccount* FindByUserId(int userId) const;
  TAccount* FindByOldUserId(int userId) const;
  // The default account (named by the configuration, else `DefaultName` without globals), else
  // the first enabled one; none without accounts.
  TAccount* DefaultAccount() const;
  QString DefaultName;

  // Creates the account's core user (AddUser and its settings) when it has none, subscribes to
  // its message-waiting indications when it does so before registering, and registers it. The
  // state becomes registering only when the core takes the request.
  bool RegisterAccount(TAccount& account);
  // Creates the core user of every enabled account that has none yet, without registering.
  void ActivateAccounts();
  // Registers the accounts set to register at start-up that are not registered yet, when the
  // login options let accounts register automatically; with the latest-login style only the
  // account that registered last takes part (the default account when that one is gone). A SIP
  // account that uses a STUN server waits for that server's discovery (`stunId` is the id of
  // the server whose result just arrived, or -1).
  void RegisterOnStartup(int stunId = -1);
  // Every registered account whose STUN server is `stunId` registers again; with -1 every
  // registered account without a STUN server of its own.
  void ForceRegisterAccounts(int stunId);
  // The routing table changed: the retries run at once, the STUN servers look at the network
  // again and every registered account registers again.
  void NetworkChanged();

  // The default STUN server that accounts with STUN usage 1 share. Answers 1 when the core
  // cannot create it, else 0.
  int ActivateDefaultStun();
  // Gives the account's core user its STUN server (none, the default one or its own).
  void ApplyAccountStun(TAccount& account);
  // The network changed: every STUN server looks at the network again.
  void ReconnectStunServers();
  bool StunEnabled = false;
  QString StunHost;
  int StunPort = 3478;
  int StunRefreshPeriod = 30;
  int DefaultStunId = -1;
  // Unregisters the account (its core user is removed once the unregistration ends, or at
  // once when it is not registered), drops it from the list and frees it. False when the
  // account is not in the list, or while a call of it is up (the call keeps the account).
  bool DeleteAccount(TAccount* account);
  // Whether a call of the account exists (set by the program, which owns the lines).
  std::function<bool(const TAccount&)> HasCall;
  bool InCall(const TAccount& account) const { return HasCall && HasCall(account); }
  // A core user of a deleted account whose unregistration is under way: answers true (and
  // forgets it) when `userId` was one, so the caller removes the user from the core.
  bool TakeRetiredUser(int userId);
  // Applies the settings that change without a new core user: DTMF mode, rport for media, KPML
  // and forced RFC 3264, and on request the codec list, the STUN server and the transport.
  void ApplyAccountSettings(TAccount& account, bool codecs, bool stun, bool transport);
  // Creates the account's core user anew (the old one is unregistered or removed); with
  // `registerIt`, registers it when it was registering or registered, or registers at start.
  bool ReactivateAccount(TAccount& account, bool registerIt);
  TAccount* SelectedAccount() const { return selected_; }
  void SelectAccount(TAccount* account);
  // Unregisters the account: it leaves the retry list and is not registered from now on.
  void UnregisterAccount(TAccount& account);
  // The user chose `chosen` in the main window's account box. With automatic login of the
  // latest account only, the account chosen before is unregistered and the chosen one registers;
  // it is then the account calls use (as it is after a restart, when it is the one that
  // registered last).
  void AccountComboChange(TAccount* chosen);
  // Accounts whose registration failed and that are registered again every 30 seconds until
  // they are registered.
  void AddToForceList(TAccount* account);
  void RemoveFromForceList(TAccount* account);
  // The retry timer's work: registered accounts leave the list, the others register again.
  void RegisterForceList();
  const std::vector<TAccount*>& ForceList() const { return force_list_; }
  // The retry period (30 s); tests shorten it.
  void SetForceRegisterInterval(int ms);

  // Called when an account's registration state changed (refreshes the account combo box).
  std::function<void()> OnChange;
  void Changed() {
    if (OnChange) {
      OnChange();
    }
  }

private:
  bool CreateCoreUser(TAccount& account);
  void ApplyTransport(TAccount& account);
  void ApplyDtmfMode(TAccount& account);
  // The SIP user's switches that change without a new user: rport for media, KPML, RFC 3264.
  void ApplySwitches(TAccount& account);
  const QString& DefaultAccountName() const;
  void ConfigureStunServer(int id, const QString& host, int port, int period, const QString& owner);
  QString Text(const char* key) const;
  // Logs the language text of `key` with `param` as its first parameter.
  void LogText(const char* key, const QString& param) const;

  TLogSystem* log_;
  TLanguageSystem* language_;
  TAccount* selected_ = nullptr;
  TGlobalPhoneVariables* globals_;
  std::vector<std::unique_ptr<TAccount>> accounts_;
  std::vector<TAccount*> force_list_;
  std::vector<int> retired_users_;
  std::uint64_t next_serial_ = 0;
  std::unique_ptr<QTimer> force_timer_;
};

} // namespace vkx::app
