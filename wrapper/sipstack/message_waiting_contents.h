// application/simple-message-summary (RFC 3842): the message-waiting summary of a mailbox,
// carried by "message-summary" NOTIFYs: the Messages-Waiting flag, the Message-Account and one
// line of counts per message class ("new/old (urgent new/urgent old)").
#pragma once

#include "uri.h"
#include "xml_contents.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace resip {

class MessageWaitingContents final : public LazyContents {
public:
  struct Counts {
    int newCount = 0;
    int oldCount = 0;
    bool hasUrgent = false;
    int urgentNew = 0;
    int urgentOld = 0;
  };

  MessageWaitingContents() : LazyContents(getStaticType()) {}
  explicit MessageWaitingContents(const std::string& raw) : LazyContents(getStaticType(), raw) {}
  static const Mime& getStaticType();

  bool hasMessages() const {
    checkParsed();
    return hasMessages_;
  }
  const std::optional<Uri>& account() const {
    checkParsed();
    return account_;
  }
  // Counts of a message class by its header name in lower case ("voice-message").
  const Counts* counts(const std::string& messageClass) const;

  std::unique_ptr<Contents> clone() const override {
    checkParsed();
    return std::make_unique<MessageWaitingContents>(*this);
  }
  std::string getBodyData() const override;

private:
  void parse() override;

  bool hasMessages_ = false;
  std::optional<Uri> account_;
  std::map<std::string, Counts> counts_;
};

} // namespace resip
