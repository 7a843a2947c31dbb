// TAutomationObjects: what the automation members do. A thin remote control over the one main
// window: lines, calls, accounts, audio devices and options, through the routines the user
// interface uses. Account objects refer to an account by a number the server hands out once:
// an object whose account was deleted answers an error, and its number is never given to
// another account. At most one playback sound exists (the audio system holds it); its object's
// Release frees it. Texts longer than the field they reach can take are refused.
//
// Codec ids cross the interface as the automation codec values; they equal the codec system's
// ids except for the telephone-event entry, which automation calls 30 and the codec system 33.
#pragma once

#include "automation_server.h"

#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

namespace vkx::app {

class TAccount;
class TNimbaloMainF;

class TAutomationObjects : public TAutomationTarget {
public:
  explicit TAutomationObjects(TNimbaloMainF& form);
  ~TAutomationObjects() override;

  bool Exists(TObjectKind kind, int id) const override;
  QList<int> Children(TObjectKind kind) override;
  TAutomationReply Call(TObjectKind kind, int id, const QString& member,
                        const QVariantList& arguments) override;
  TAutomationReply Get(TObjectKind kind, int id, const QString& property) override;
  TAutomationReply Set(TObjectKind kind, int id, const QString& property,
                       const QVariant& value) override;

  // The catch-protocol-requests option was put: the URL handlers follow it.
  std::function<void(bool)> OnCatchProtocolRequests;

  static constexpr int kAutomationTelEvent = 30;
  // Automation codec value <-> codec system id.
  static int CodecSystemId(int automationCodec);
  static int AutomationCodecId(int codecSystemId);

private:
  TAutomationReply CallApi(const QString& member, const QVariantList& a);
  TAutomationReply GetApi(const QString& property);
  TAutomationReply SetApi(const QString& property, const QVariant& value);
  TAutomationReply CallAccount(TAccount& account, const QString& member, const QVariantList& a);
  TAutomationReply GetAccount(TAccount& account, const QString& property);
  TAutomationReply SetAccount(TAccount& account, const QString& property, const QVariant& value);
  TAutomationReply CallPlayback(const QString& member, const QVariantList& a);

  TAccount* AccountOf(int id) const;
  // Hands out the object numbers of the accounts that have none yet, in the account list's
  // order, so that every account answers at a path before any client asked for it: a program
  // started on the same configuration numbers its accounts alike.
  void NumberAccounts() const;
  // The object number of the account.
  int AccountObject(const TAccount& account) const;
  QString AccountPath(const TAccount& account);
  // Drops the numbers of accounts that are gone.
  void ForgetDeletedAccounts() const;
  TAutomationReply DeleteAccount(const QString& name);
  TAutomationReply NewPlayback(const QString& fileName);
  // Account puts that recreate the account's connection are applied together once a client's
  // burst of puts is over: the account is marked here and recreated when no put came for
  // kBurstQuietMs, or at once before any other member is served.
  void ReactivateLater(const TAccount& account);
  void ApplyPendingReactivations();

  static constexpr int kBurstQuietMs = 300;

  TNimbaloMainF& form_;
  // Object number -> the account's serial, and back.
  // (Numbering is bookkeeping of the paths, done also where a member only looks.)
  mutable std::map<int, std::uint64_t> account_objects_;
  mutable std::map<std::uint64_t, int> object_of_account_;
  mutable int next_account_ = 1;
  int playback_id_ = 0;
  // Serials of the accounts whose connection is to be recreated, and the end of their burst.
  std::set<std::uint64_t> pending_reactivation_;
  QTimer burst_end_;
};

} // namespace vkx::app
