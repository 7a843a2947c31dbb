// application/kpml-response+xml (RFC 4730): the NOTIFY body that reports collected digits, an
// expired timer or an error of the request. Sent only: received bodies are not read.
#pragma once

#include "xml_contents.h"

#include <memory>
#include <string>

namespace resip {

class KpmlResponseContents final : public LazyContents {
public:
  KpmlResponseContents(std::string text, int code);
  // 423 "Timer Expired".
  static KpmlResponseContents timerExpired(const std::string& tag = std::string());
  // 200 "OK" with the digits and the tag of the pattern that matched.
  static KpmlResponseContents success(const std::string& digits,
                                      const std::string& tag = std::string());
  // A received body: code -1, nothing read.
  static KpmlResponseContents received(const std::string& raw);
  static const Mime& getStaticType();

  int code() const { return (checkParsed(), code_); }
  const std::string& text() const { return (checkParsed(), text_); }
  const std::string& digits() const { return (checkParsed(), digits_); }
  const std::string& tag() const { return (checkParsed(), tag_); }

  std::unique_ptr<Contents> clone() const override {
    return std::make_unique<KpmlResponseContents>(*this);
  }
  std::string getBodyData() const override;

private:
  struct Raw {};
  KpmlResponseContents(Raw, const std::string& raw) : LazyContents(getStaticType(), raw) {}
  void parse() override;

  int code_ = -1;
  std::string text_;
  std::string digits_;
  std::string tag_;
};

} // namespace resip
