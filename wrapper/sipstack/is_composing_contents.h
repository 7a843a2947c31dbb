// application/im-iscomposing+xml (RFC 3994): the typing notice carried by MESSAGE requests.
// The idle state is written and read as "inactive".
#pragma once

#include "xml_contents.h"

#include <memory>
#include <string>

namespace resip {

class IsComposingContents final : public LazyContents {
public:
  enum State { Idle = 0, Active = 1 };

  // A notice to send: refresh 120 seconds.
  explicit IsComposingContents(State state) : LazyContents(getStaticType()), state_(state) {}
  // A received notice, read on first access.
  static IsComposingContents received(const std::string& raw);
  static const Mime& getStaticType();

  State state() const { return (checkParsed(), state_); }
  const std::string& lastActive() const { return (checkParsed(), lastActive_); }
  const std::string& contentType() const { return (checkParsed(), contentType_); }
  int refresh() const { return (checkParsed(), refresh_); }

  std::unique_ptr<Contents> clone() const override {
    checkParsed();
    return std::make_unique<IsComposingContents>(*this);
  }
  std::string getBodyData() const override;

private:
  struct Raw {};
  IsComposingContents(Raw, const std::string& raw)
      : LazyContents(getStaticType(), raw), refresh_(60) {}
  void parse() override;

  State state_ = Idle;
  std::string lastActive_;
  std::string contentType_;
  int refresh_ = 120;
};

} // namespace resip
