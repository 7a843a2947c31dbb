#include "kpml_request_contents.h"

#include "log.h"

namespace resip {

namespace {
constexpr const char* kUrn = "urn:ietf:params:xml:ns:kpml-request";
constexpr const char* kLog = "kpml_request";

[[noreturn]] void Fail(const std::string& logLine, const char* message, int line) {
  VKX_DEBUG(kLog, logLine);
  throw ParseException(message, __FILE__, line);
}
} // namespace

const Mime& KpmlRequestContents::getStaticType() {
  static const Mime type("application", "kpml-request+xml");
  return type;
}

void KpmlRequestContents::parse() {
  pugi::xml_document document;
  xml::Load(document, rawText(), "KpmlRequestContents");
  const pugi::xml_node root = document.document_element();
  const std::string p = xml::NamespacePrefix(root, kUrn);
  const pugi::xml_attribute version = root.attribute((p + "version").c_str());
  if (!version) {
    Fail("No version", "No version", __LINE__);
  }
  if (std::string(version.value()) != "1.0") {
    Fail(std::string("Version ") + version.value() + " is not supported", "Unsupported version",
         __LINE__);
  }
  if (root.name() != p + "kpml-request") {
    Fail("No kpml-request", "No kpml-request", __LINE__);
  }
  if (!root.first_child()) {
    Fail("Empty kpml-request", "Empty kpml-request", __LINE__);
  }
  bool haveStream = false;
  bool havePattern = false;
  for (const pugi::xml_node& child : root.children()) {
    if (!xml::IsElement(child)) {
      continue;
    }
    const std::string name = child.name();
    if (name == p + "stream") {
      if (haveStream) {
        VKX_DEBUG(kLog, "Ignoring multiple streams");
      } else {
        stream_ = xml::Text(child);
        haveStream = true;
      }
    } else if (name == p + "pattern") {
      if (havePattern) {
        VKX_DEBUG(kLog, "Ignoring multiple patterns");
        continue;
      }
      havePattern = true;
      if (!child.first_child()) {
        VKX_DEBUG(kLog, "Empty pattern");
        break;
      }
      parsePattern(child, p);
    } else {
      VKX_DEBUG(kLog, "Ignoring unknown kpml-request element " << name);
    }
  }
  if (!havePattern) {
    Fail("No pattern", "No valid pattern found", __LINE__);
  }
}

void KpmlRequestContents::parsePattern(const pugi::xml_node& pattern, const std::string& p) {
  for (const pugi::xml_attribute& a : pattern.attributes()) {
    const std::string name = a.name();
    const std::string value = a.value();
    if (name == "persist") {
      if (value == "persist") {
        persist_ = Persist::Persist;
      } else if (value == "one-shot") {
        persist_ = Persist::OneShot;
      } else if (value == "single-notify") {
        persist_ = Persist::SingleNotify;
      } else {
        VKX_DEBUG(kLog, "Unsupported persit (" << value << "), using default one-shot");
        persist_ = Persist::OneShot;
      }
    } else if (name == "interdigittimer") {
      interDigitTimer_ = xml::Signed(value);
    } else if (name == "criticaldigittimer") {
      criticalDigitTimer_ = xml::Signed(value);
    } else if (name == "extradigittimer") {
      extraDigitTimer_ = xml::Signed(value);
    } else if (name == "long") {
      long_ = xml::Signed(value);
    } else if (name == "longrepeat") {
      longRepeat_ = value == "true";
    } else if (name == "nopartial") {
      noPartial_ = value == "true";
    } else if (name == "enterkey") {
      enterKey_ = value;
    } else {
      VKX_DEBUG(kLog, "Ignoring unknown attribute " << name);
    }
  }
  bool haveFlush = false;
  for (const pugi::xml_node& child : pattern.children()) {
    if (!xml::IsElement(child)) {
      continue;
    }
    const std::string name = child.name();
    if (name == p + "flush") {
      if (haveFlush) {
        VKX_DEBUG(kLog, "Ignoring multiple flush values");
        continue;
      }
      haveFlush = true;
      const std::string text = xml::Text(child);
      if (text == "yes") {
        flush_ = true;
      } else if (text == "no") {
        flush_ = false;
      } else {
        VKX_DEBUG(kLog, "Ignoring unknown flush value " << text);
        flush_ = false;
      }
    } else if (name == p + "regex") {
      KpmlRegex regex("", child.attribute((p + "tag").c_str()).value(), "");
      for (const pugi::xml_node& part : child.children()) {
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
          regex.value = part.value();
        } else if (xml::IsElement(part)) {
          if (std::string(part.name()) == p + "pre") {
            regex.pre = xml::Text(part);
          } else {
            VKX_DEBUG(kLog, "Ignoring unknown element " << part.name() << " in regex");
          }
        }
      }
      regexes_.push_back(std::move(regex));
    } else {
      VKX_DEBUG(kLog, "Ignoring unknown pattern element " << name);
    }
  }
}

std::string KpmlRequestContents::getBodyData() const {
  checkParsed();
  const char* nl = "\r\n";
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>") + nl +
                    "<kpml-request xmlns=\"urn:ietf:params:xml:ns:kpml-request\"" + nl +
                    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"" + nl +
                    "    xsi:schemaLocation=\"urn:ietf:params:xml:ns:kpml-request "
                    "kpml-request.xsd\"" +
                    nl + "    version=\"1.0\">" + nl;
  if (!stream_.empty()) {
    out += "<stream>" + xml::Escape(stream_) + "</stream>" + nl;
  }
  out += "<pattern";
  auto attr = [&](const char* name, const std::string& value) {
    out += std::string(nl) + "    " + name + "=\"" + value + "\"";
  };
  if (persist_ != Persist::OneShot) {
    attr("persist", persist_ == Persist::Persist ? "persist" : "single-notify");
  }
  if (interDigitTimer_ != 4000) {
    attr("interdigittimer", std::to_string(interDigitTimer_));
  }
  if (criticalDigitTimer_ != 1000) {
    attr("criticaldigittimer", std::to_string(criticalDigitTimer_));
  }
  if (extraDigitTimer_ != 500) {
    attr("extradigittimer", std::to_string(extraDigitTimer_));
  }
  if (long_ != 0) {
    attr("long", std::to_string(long_));
  }
  if (longRepeat_) {
    attr("longrepeat", "true");
  }
  if (noPartial_) {
    attr("nopartial", "true");
  }
  if (!enterKey_.empty()) {
    // Written escaped, so the key text cannot end the attribute.
    attr("enterkey", xml::Escape(enterKey_));
  }
  out += std::string(">") + nl;
  if (flush_) {
    out += std::string("  <flush>yes</flush>") + nl;
  }
  for (const KpmlRegex& r : regexes_) {
    out += "  <regex";
    if (!r.tag.empty()) {
      out += " tag=\"" + xml::Escape(r.tag) + "\"";
    }
    out += ">";
    if (!r.pre.empty()) {
      out += "<pre>" + xml::Escape(r.pre) + "</pre>";
    }
    out += xml::Escape(r.value) + "</regex>" + nl;
  }
  out += std::string("</pattern>") + nl + "</kpml-request>" + nl;
  return out;
}

} // namespace resip
