#include "kpml_response_contents.h"

#include "log.h"

namespace resip {

KpmlResponseContents::KpmlResponseContents(std::string text, int code)
    : LazyContents(getStaticType()), code_(code), text_(std::move(text)) {}

KpmlResponseContents KpmlResponseContents::timerExpired(const std::string& tag) {
  KpmlResponseContents body("Timer Expired", 423);
  body.tag_ = tag;
  return body;
}

KpmlResponseContents KpmlResponseContents::success(const std::string& digits,
                                                   const std::string& tag) {
  KpmlResponseContents body("OK", 200);
  body.digits_ = digits;
  body.tag_ = tag;
  return body;
}

KpmlResponseContents KpmlResponseContents::received(const std::string& raw) {
  return KpmlResponseContents(Raw{}, raw);
}

const Mime& KpmlResponseContents::getStaticType() {
  static const Mime type("application", "kpml-response+xml");
  return type;
}

void KpmlResponseContents::parse() {
  VKX_DEBUG("kpml_response", "parse called on kpml response");
}

std::string KpmlResponseContents::getBodyData() const {
  const char* nl = "\r\n";
  const std::string pad = "      ";
  // The texts are digits, tags of our own request reader and fixed phrases; they are
  // escaped all the same so that no text can end its attribute.
  std::string out = std::string("<?xml version=\"1.0\"?>") + nl +
                    "<kpml-response xmlns=\"urn:ietf:params:xml:ns:kpml-response\"" + nl + pad +
                    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" + nl + pad +
                    "xsi:schemaLocation=\"urn:ietf:params:xml:ns:kpml-response "
                    "kpml-response.xsd\"" +
                    nl + pad + "version=\"1.0\"" + nl + pad + "code=\"" + std::to_string(code_) +
                    "\"" + nl + pad + "text=\"" + xml::Escape(text_) + "\"";
  if (!digits_.empty()) {
    out += std::string(nl) + pad + "digits=\"" + xml::Escape(digits_) + "\"";
  }
  if (!tag_.empty()) {
    out += std::string(nl) + pad + "tag=\"" + xml::Escape(tag_) + "\"";
  }
  out += std::string("/>") + nl;
  return out;
}

} // namespace resip
