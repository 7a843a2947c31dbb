#include "message_waiting_contents.h"

#include <cctype>

namespace resip {

namespace {
std::string Trimmed(const std::string& text) {
  const std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) {
    return {};
  }
  return text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
}

// Reads "n/m" at `pos`, moving past it; false when the text is not two numbers.
bool ReadPair(const std::string& text, std::size_t& pos, int& first, int& second) {
  auto number = [&](int& out) {
    std::size_t start = pos;
    long value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + (text[pos] - '0');
      if (value > 0x7fffffff) {
        return false;
      }
      ++pos;
    }
    out = static_cast<int>(value);
    return pos > start;
  };
  auto blanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      ++pos;
    }
  };
  blanks();
  if (!number(first)) {
    return false;
  }
  blanks();
  if (pos >= text.size() || text[pos] != '/') {
    return false;
  }
  ++pos;
  blanks();
  return number(second);
}
} // namespace

const Mime& MessageWaitingContents::getStaticType() {
  static const Mime type("application", "simple-message-summary");
  return type;
}

const MessageWaitingContents::Counts*
MessageWaitingContents::counts(const std::string& messageClass) const {
  checkParsed();
  auto it = counts_.find(toLower(messageClass));
  return it == counts_.end() ? nullptr : &it->second;
}

void MessageWaitingContents::parse() {
  const std::string& text = rawText();
  if (text.size() > kMaxBodySize) {
    throw ParseException("Body too large", __FILE__, __LINE__);
  }
  bool sawFlag = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string name = toLower(Trimmed(line.substr(0, colon)));
    const std::string value = Trimmed(line.substr(colon + 1));
    if (name == "messages-waiting") {
      if (isEqualNoCase(value, "yes")) {
        hasMessages_ = true;
      } else if (isEqualNoCase(value, "no")) {
        hasMessages_ = false;
      } else {
        throw ParseException("Bad Messages-Waiting value", __FILE__, __LINE__);
      }
      sawFlag = true;
    } else if (name == "message-account") {
      account_ = Uri(value);
    } else if (name == "voice-message" || name == "fax-message" || name == "pager-message" ||
               name == "multimedia-message" || name == "text-message" || name == "none") {
      Counts c;
      std::size_t pos = 0;
      if (!ReadPair(value, pos, c.newCount, c.oldCount)) {
        throw ParseException("Bad message counts", __FILE__, __LINE__);
      }
      while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) {
        ++pos;
      }
      if (pos < value.size() && value[pos] == '(') {
        ++pos;
        if (!ReadPair(value, pos, c.urgentNew, c.urgentOld)) {
          throw ParseException("Bad urgent message counts", __FILE__, __LINE__);
        }
        c.hasUrgent = true;
      }
      counts_[name] = c;
    }
    // Extension headers and message bodies after a blank line are not read.
  }
  if (!sawFlag) {
    throw ParseException("Missing Messages-Waiting", __FILE__, __LINE__);
  }
}

std::string MessageWaitingContents::getBodyData() const {
  checkParsed();
  std::string out = std::string("Messages-Waiting: ") + (hasMessages_ ? "yes" : "no") + "\r\n";
  if (account_) {
    out += "Message-Account: " + account_->toString() + "\r\n";
  }
  for (const auto& [name, c] : counts_) {
    std::string header = name;
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i == 0 || header[i - 1] == '-') {
        header[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(header[i])));
      }
    }
    out += header + ": " + std::to_string(c.newCount) + "/" + std::to_string(c.oldCount);
    if (c.hasUrgent) {
      out += " (" + std::to_string(c.urgentNew) + "/" + std::to_string(c.urgentOld) + ")";
    }
    out += "\r\n";
  }
  return out;
}

} // namespace resip
