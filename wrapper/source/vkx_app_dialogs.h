// The core's application dialog sets, their factory, the profile selection interface and
// the commands that API threads post to the SIP thread.
#pragma once

#include "app_dialog_set.h"
#include "dum_command.h"
#include "handles.h"
#include "profile.h"

#include <memory>

// Chooses the user profile for a request that opens a new dialog set.
class VkxUASSelectHandler {
public:
  virtual ~VkxUASSelectHandler() = default;
  virtual std::shared_ptr<resip::UserProfile> SelectProfile(const resip::SipMessage& request) = 0;
};

// A dialog set the core starts itself (REGISTER, outgoing INVITE): its profile is fixed.
class VkxAppDialogSet : public resip::AppDialogSet {
public:
  VkxAppDialogSet(resip::DialogUsageManager& dum, std::shared_ptr<resip::UserProfile> profile)
      : resip::AppDialogSet(dum), profile_(std::move(profile)) {}
  std::shared_ptr<resip::UserProfile>
  selectUASUserProfile(const resip::SipMessage& request) override;
  const std::shared_ptr<resip::UserProfile>& profile() const { return profile_; }

private:
  std::shared_ptr<resip::UserProfile> profile_;
};

// A dialog set opened by a request from the network.
class VkxUASAppDialogSet : public resip::AppDialogSet {
public:
  VkxUASAppDialogSet(resip::DialogUsageManager& dum, VkxUASSelectHandler* selectHandler)
      : resip::AppDialogSet(dum), selectHandler_(selectHandler) {}
  std::shared_ptr<resip::UserProfile>
  selectUASUserProfile(const resip::SipMessage& request) override;

private:
  VkxUASSelectHandler* selectHandler_;
};

class VkxAppDialogSetFactory : public resip::AppDialogSetFactory {
public:
  explicit VkxAppDialogSetFactory(VkxUASSelectHandler* selectHandler)
      : selectHandler_(selectHandler) {}
  resip::AppDialogSet* createAppDialogSet(resip::DialogUsageManager& dum,
                                          const resip::SipMessage& request) override;

private:
  VkxUASSelectHandler* selectHandler_;
};

namespace vkx {

// Commands for incoming subscriptions and pager messages. Each does nothing when its usage
// has ended by the time the SIP thread runs it; the subscription and pager services give
// them their protocol work.
class ServerSubscriptionEndCommand : public resip::DumCommand {
public:
  ServerSubscriptionEndCommand(resip::ServerSubscriptionHandle handle, int reason,
                               const resip::Contents* body)
      : handle_(handle), reason_(reason), body_(body ? body->clone() : nullptr) {}
  void executeCommand() override;

private:
  resip::ServerSubscriptionHandle handle_;
  int reason_;
  std::unique_ptr<resip::Contents> body_;
};

class ServerSubscriptionAcceptCommand : public resip::DumCommand {
public:
  ServerSubscriptionAcceptCommand(resip::ServerSubscriptionHandle handle, int status)
      : handle_(handle), status_(status) {}
  void executeCommand() override;

private:
  resip::ServerSubscriptionHandle handle_;
  int status_;
};

class ServerSubscriptionUpdateCommand : public resip::DumCommand {
public:
  ServerSubscriptionUpdateCommand(resip::ServerSubscriptionHandle handle,
                                  std::shared_ptr<resip::Contents> body)
      : handle_(handle), body_(std::move(body)) {}
  void executeCommand() override;

private:
  resip::ServerSubscriptionHandle handle_;
  std::shared_ptr<resip::Contents> body_;
};

class ClientPagerPageCommand : public resip::DumCommand {
public:
  ClientPagerPageCommand(resip::ClientPagerMessageHandle handle,
                         std::shared_ptr<resip::Contents> body)
      : handle_(handle), body_(std::move(body)) {}
  void executeCommand() override;

private:
  resip::ClientPagerMessageHandle handle_;
  std::shared_ptr<resip::Contents> body_;
};

} // namespace vkx
