#include "request_admission.h"

namespace resip {

namespace {

bool IsLeadingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

std::string_view RequestAdmission::Method(std::string_view message) {
  std::size_t at = 0;
  while (at < message.size() && IsLeadingSpace(message[at])) {
    ++at;
  }
  message.remove_prefix(at);
  const std::size_t end = message.find_first_of(" \t\r\n");
  if (end == std::string_view::npos || end == 0 || (message[end] != ' ' && message[end] != '\t')) {
    return {};
  }
  const std::string_view method = message.substr(0, end);
  // A status line starts with the version ("SIP/2.0"); a method is a token without '/'.
  return method.find('/') == std::string_view::npos ? method : std::string_view{};
}

std::size_t RequestAdmission::HeaderLines(std::string_view message, std::size_t limit) {
  std::size_t at = 0;
  while (at < message.size() && IsLeadingSpace(message[at])) {
    ++at;
  }
  std::size_t lines = 0;
  bool first = true;
  while (at < message.size() && lines <= limit) {
    const std::size_t end = message.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      return first ? 0 : lines + 1; // a last line cut short
    }
    if (end == at) {
      break; // the blank line that ends the head
    }
    lines += first ? 0 : 1;
    first = false;
    at = end +
         (message[end] == '\r' && end + 1 < message.size() && message[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

RequestAdmission::Verdict RequestAdmission::measure(bool server, std::string_view method,
                                                    std::size_t length, std::size_t headers) const {
  if (method.empty()) {
    return Verdict::NotRequest;
  }
  // An INVITE's offer may be long; INVITEs are held to budgets of their own.
  if (headers > kMaxHeaderLines || (!server && method != "INVITE" && length > kMaxStrangerBytes)) {
    return Verdict::TooLarge;
  }
  return Verdict::Taken;
}

bool RequestAdmission::draw(std::uint32_t address, Clock::time_point now) {
  auto found = sources_.find(address);
  if (found == sources_.end()) {
    if (sources_.size() >= kMaxSources && now - lastSweep_ >= std::chrono::seconds(1)) {
      // Sources whose budget has grown back in full have nothing to remember.
      lastSweep_ = now;
      std::erase_if(sources_, [&](const auto& entry) {
        return entry.second.level(kStrangerSource, now) >= kStrangerSource.burst;
      });
    }
    if (sources_.size() < kMaxSources) {
      found = sources_.emplace(address, InviteAdmission::Full(kStrangerSource, now)).first;
    }
  }
  InviteAdmission::Bucket* own = found == sources_.end() ? nullptr : &found->second;
  strangers_.refill(kAllStrangers, now);
  if (own) {
    own->refill(kStrangerSource, now);
  }
  // Both must hold a whole request before either is drawn on: a sender whose own budget is
  // spent does not use up the strangers' shared one.
  if (strangers_.level(kAllStrangers, now) < 1 - 1e-9 ||
      (own && own->level(kStrangerSource, now) < 1 - 1e-9)) {
    return false;
  }
  strangers_.take(kAllStrangers, now);
  if (own) {
    own->take(kStrangerSource, now);
  }
  return true;
}

RequestAdmission::Verdict RequestAdmission::judge(std::uint32_t address, bool server,
                                                  std::string_view message, std::size_t length,
                                                  Clock::time_point now) {
  const std::string_view method = Method(message);
  if (method.empty()) {
    return Verdict::NotRequest;
  }
  return judgeParsed(address, server, method, length, HeaderLines(message, kMaxHeaderLines), now);
}

RequestAdmission::Verdict RequestAdmission::judgeParsed(std::uint32_t address, bool server,
                                                        std::string_view method, std::size_t length,
                                                        std::size_t headers,
                                                        Clock::time_point now) {
  const Verdict measured = measure(server, method, length, headers);
  if (measured != Verdict::Taken || server || method == "INVITE" || method == "ACK") {
    return measured;
  }
  while (!taken_.empty() && taken_.front() + kTransactionLife <= now) {
    taken_.pop_front();
  }
  if (!draw(address, now) && taken_.size() >= kUnguardedLoad) {
    return Verdict::OverBudget;
  }
  taken_.push_back(now);
  return Verdict::Taken;
}

} // namespace resip
