#include "invite_admission.h"

#include <algorithm>
#include <cctype>

namespace resip {

namespace {

// A budget grown back to a whole INVITE by its rate is not short of one by rounding.
constexpr double kWhole = 1 - 1e-9;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// The value of a header line "Name: value" or "Name : value" when the line is that header.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view& value) {
  if (!StartsWithNoCase(line, name)) {
    return false;
  }
  std::size_t at = name.size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
    ++at;
  }
  if (at >= line.size() || line[at] != ':') {
    return false;
  }
  value = line.substr(at + 1);
  return true;
}

// Whitespace the stack skips before a message's first line.
bool IsLeadingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The one-letter mark of a header that takes part in matching a transaction, or 0. Names are
// matched as the stack matches them: in any case, long or compact.
char TransactionHeader(std::string_view name) {
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
    name.remove_suffix(1);
  }
  struct Name {
    std::string_view name;
    char mark;
  };
  static constexpr Name kNames[] = {{"via", 'v'}, {"v", 'v'},    {"call-id", 'i'},
                                    {"i", 'i'},   {"cseq", 'c'}, {"from", 'f'},
                                    {"f", 'f'},   {"to", 't'},   {"t", 't'}};
  for (const Name& known : kNames) {
    if (name.size() == known.name.size() && StartsWithNoCase(name, known.name)) {
      return known.mark;
    }
  }
  return 0;
}

} // namespace

bool InviteAdmission::IsInvite(std::string_view datagram) {
  std::size_t at = 0;
  while (at < datagram.size() && IsLeadingSpace(datagram[at])) {
    ++at;
  }
  // Method names are case-sensitive; the request line's parts are split by spaces or tabs.
  datagram.remove_prefix(at);
  return datagram.size() > 6 && datagram.substr(0, 6) == "INVITE" &&
         (datagram[6] == ' ' || datagram[6] == '\t');
}

std::string InviteAdmission::TransactionKey(std::string_view message) {
  std::size_t at = 0;
  while (at < message.size() && IsLeadingSpace(message[at])) {
    ++at;
  }
  std::string key;
  bool requestLine = true;
  bool kept = false; // the header line before a folded one is in the key
  bool callId = false;
  bool cseq = false;
  for (;;) {
    // Lines end as the stack ends them: CRLF, a lone CR or a lone LF. A CR that ends the view
    // may be half of a CRLF: the head's end is not known then.
    const std::size_t end = message.find_first_of("\r\n", at);
    if (end == std::string_view::npos || (message[end] == '\r' && end + 1 == message.size())) {
      return {};
    }
    const std::string_view line = message.substr(at, end - at);
    at = end + (message[end] == '\r' && message[end + 1] == '\n' ? 2 : 1);
    if (line.empty()) {
      break;
    }
    if (requestLine) {
      key.append(line);
      requestLine = false;
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (kept) {
        key.append(line);
      }
    } else {
      const std::size_t colon = line.find(':');
      const char mark =
          colon == std::string_view::npos ? 0 : TransactionHeader(line.substr(0, colon));
      kept = mark != 0;
      if (kept) {
        key.push_back('\n');
        key.push_back(mark);
        key.append(line.substr(colon + 1));
        callId = callId || mark == 'i';
        cseq = cseq || mark == 'c';
      }
    }
    if (key.size() > kMaxTransactionKey) {
      return {};
    }
  }
  if (!callId || !cseq) {
    return {};
  }
  return key;
}

double InviteAdmission::Bucket::level(const Budget& budget, Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - updated).count();
  return elapsed <= 0 ? tokens : std::min(budget.burst, tokens + elapsed * budget.perSecond);
}

void InviteAdmission::Bucket::refill(const Budget& budget, Clock::time_point now) {
  tokens = level(budget, now);
  updated = std::max(updated, now);
}

bool InviteAdmission::Bucket::take(const Budget& budget, Clock::time_point now) {
  refill(budget, now);
  if (tokens < kWhole) {
    return false;
  }
  tokens -= 1;
  return true;
}

std::string_view InviteAdmission::TopViaBranch(std::string_view message) {
  const std::size_t headEnd = message.find("\r\n\r\n");
  std::string_view head = message.substr(0, headEnd);
  const std::size_t lineEnd = head.find("\r\n");
  if (lineEnd == std::string_view::npos) {
    return {};
  }
  head.remove_prefix(lineEnd + 2); // the request line
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    std::string_view value;
    if (!HeaderValue(line, "via", value) && !HeaderValue(line, "v", value)) {
      continue;
    }
    // The first value of the first Via header; its parameters end at the next value.
    value = value.substr(0, value.find(','));
    for (std::size_t at = value.find(';'); at != std::string_view::npos;
         at = value.find(';', at + 1)) {
      std::string_view parameter = value.substr(at + 1);
      while (!parameter.empty() && (parameter.front() == ' ' || parameter.front() == '\t')) {
        parameter.remove_prefix(1);
      }
      if (StartsWithNoCase(parameter, "branch=")) {
        parameter.remove_prefix(7);
        return parameter.substr(0, parameter.find_first_of("; \t"));
      }
    }
    return {};
  }
  return {};
}

void InviteAdmission::addServer(std::uint32_t address) {
  servers_.insert(address);
  sources_.erase(address);
}

InviteAdmission::Bucket* InviteAdmission::sourceBucket(std::uint32_t address,
                                                       Clock::time_point now) {
  if (auto found = sources_.find(address); found != sources_.end()) {
    return &found->second;
  }
  if (sources_.size() >= kMaxSources && now - lastSweep_ >= std::chrono::seconds(1)) {
    // Sources whose budget has grown back in full have nothing to remember.
    lastSweep_ = now;
    std::erase_if(sources_, [&](const auto& entry) {
      return entry.second.level(kStrangerSource, now) >= kStrangerSource.burst;
    });
  }
  if (sources_.size() >= kMaxSources) {
    return nullptr;
  }
  return &sources_.emplace(address, Full(kStrangerSource, now)).first->second;
}

void InviteAdmission::forgetExpired(Clock::time_point now) {
  while (!taken_.empty() && taken_.front() + kTransactionLife <= now) {
    taken_.pop_front();
  }
  while (!expiry_.empty() && (expiry_.front().first <= now || expiry_.size() > kMaxRemembered)) {
    const auto found = remembered_.find(expiry_.front().second);
    if (found != remembered_.end() && found->second == expiry_.front().first) {
      remembered_.erase(found);
    }
    expiry_.pop_front();
  }
}

void InviteAdmission::remember(std::string key, Clock::time_point now) {
  const Clock::time_point until = now + kTransactionLife;
  remembered_[key] = until;
  expiry_.emplace_back(until, std::move(key));
  forgetExpired(now);
}

bool InviteAdmission::draw(std::uint32_t address, Clock::time_point now) {
  if (servers_.count(address) != 0) {
    Bucket& bucket = serverBuckets_.try_emplace(address, Full(kServerSource, now)).first->second;
    return bucket.take(kServerSource, now);
  }
  Bucket* own = sourceBucket(address, now);
  strangers_.refill(kAllStrangers, now);
  if (own) {
    own->refill(kStrangerSource, now);
  }
  if (strangers_.tokens < kWhole || (own && own->tokens < kWhole)) {
    return false;
  }
  strangers_.tokens -= 1;
  if (own) {
    own->tokens -= 1;
  }
  return true;
}

InviteAdmission::Verdict InviteAdmission::judge(std::uint32_t address, std::uint16_t port,
                                                std::string_view datagram, Clock::time_point now) {
  if (!IsInvite(datagram)) {
    return Verdict::NotInvite;
  }
  forgetExpired(now);
  std::string key;
  if (const std::string transaction = TransactionKey(datagram); !transaction.empty()) {
    key.reserve(transaction.size() + 16);
    key.append(std::to_string(address)).append(":").append(std::to_string(port)).append(" ");
    key.append(transaction);
    if (remembered_.count(key) != 0) {
      return Verdict::Retransmission;
    }
  }
  if (!draw(address, now) && taken_.size() >= kUnguardedLoad) {
    return Verdict::Refused;
  }
  taken_.push_back(now);
  if (!key.empty()) {
    remember(std::move(key), now);
  }
  return Verdict::Taken;
}

InviteAdmission::Verdict InviteAdmission::judgeStream(std::uint32_t address,
                                                      Clock::time_point now) {
  forgetExpired(now);
  if (!draw(address, now) && taken_.size() >= kUnguardedLoad) {
    return Verdict::Refused;
  }
  taken_.push_back(now);
  return Verdict::Taken;
}

} // namespace resip
