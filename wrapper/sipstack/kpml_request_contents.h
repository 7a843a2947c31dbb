// application/kpml-request+xml (RFC 4730): the SUBSCRIBE body of the "kpml" event package, a
// digit pattern with its timers and flags. Received and read in full; the writer serves when a
// parsed request is written out again.
#pragma once

#include "xml_contents.h"

#include <memory>
#include <string>
#include <vector>

namespace resip {

class KpmlRequestContents final : public LazyContents {
public:
  enum class Persist { Persist = 0, OneShot = 1, SingleNotify = 2 };

  class KpmlRegex {
  public:
    KpmlRegex(std::string value, std::string tag, std::string pre)
        : value(std::move(value)), tag(std::move(tag)), pre(std::move(pre)) {}
    virtual ~KpmlRegex() = default;
    KpmlRegex(const KpmlRegex&) = default;
    KpmlRegex& operator=(const KpmlRegex&) = default;
    std::string value;
    std::string tag;
    std::string pre;
  };

  explicit KpmlRequestContents(const std::string& raw) : LazyContents(getStaticType(), raw) {}
  static const Mime& getStaticType();

  // The body as received.
  const std::string& text() const { return rawText(); }
  const std::string& stream() const { return (checkParsed(), stream_); }
  bool flush() const { return (checkParsed(), flush_); }
  Persist persist() const { return (checkParsed(), persist_); }
  int interDigitTimer() const { return (checkParsed(), interDigitTimer_); }
  int criticalDigitTimer() const { return (checkParsed(), criticalDigitTimer_); }
  int extraDigitTimer() const { return (checkParsed(), extraDigitTimer_); }
  int longPress() const { return (checkParsed(), long_); }
  bool longRepeat() const { return (checkParsed(), longRepeat_); }
  bool noPartial() const { return (checkParsed(), noPartial_); }
  const std::string& enterKey() const { return (checkParsed(), enterKey_); }
  const std::vector<KpmlRegex>& regexes() const { return (checkParsed(), regexes_); }

  std::unique_ptr<Contents> clone() const override {
    checkParsed();
    return std::make_unique<KpmlRequestContents>(*this);
  }
  std::string getBodyData() const override;

private:
  void parse() override;
  void parsePattern(const pugi::xml_node& pattern, const std::string& p);

  std::string stream_;
  bool flush_ = false;
  Persist persist_ = Persist::OneShot;
  int interDigitTimer_ = 4000;
  int criticalDigitTimer_ = 1000;
  int extraDigitTimer_ = 500;
  int long_ = 0;
  bool longRepeat_ = false;
  bool noPartial_ = false;
  std::string enterKey_;
  std::vector<KpmlRegex> regexes_;
};

} // namespace resip
