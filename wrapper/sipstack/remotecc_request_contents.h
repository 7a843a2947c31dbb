// The remote call control request body (application/x-cisco-remotecc-request+xml) that a
// call-control server sends in an out-of-dialog REFER: a list of commands. Only what the SIP
// user agent acts upon is read: call-forward-all updates and status-line update requests.
#pragma once

#include "base_exception.h"

#include <memory>
#include <string>
#include <vector>

namespace resip {

class RemoteccRequestContents {
public:
  static constexpr const char* kMimeType = "application/x-cisco-remotecc-request+xml";

  class Command {
  public:
    explicit Command(std::string element) : element_(std::move(element)) {}
    virtual ~Command() = default;
    const std::string& element() const { return element_; }

  private:
    std::string element_;
  };

  // <cfwdallupdate>: the account's forward-all setting changed on the server.
  class CFwdAllUpdateCommand final : public Command {
  public:
    CFwdAllUpdateCommand() : Command("cfwdallupdate") {}
    unsigned lineNumber = 0;
    std::string forwardAddress;
    bool toVoicemail = false;
  };

  // <statuslineupdatereq>: a text for the phone's status line, naming a dialog.
  class StatusLineUpdateReqCommand final : public Command {
  public:
    StatusLineUpdateReqCommand() : Command("statuslineupdatereq") {}
    int action = 1; // 0 notify_display, 1 any other
    std::string actionText;
    bool hasDialogId = false;
    std::string callId;
    std::string localTag;
    std::string remoteTag;
    std::string statusText;
    int displayTimeout = 0;
    int priority = 0;
  };

  // Parses the body text; throws ParseException when it is not XML or its root is not
  // "x-cisco-remotecc-request". Unknown commands are skipped.
  static RemoteccRequestContents parse(const std::string& text);

  const std::vector<std::shared_ptr<Command>>& commands() const { return commands_; }

private:
  std::vector<std::shared_ptr<Command>> commands_;
};

} // namespace resip
