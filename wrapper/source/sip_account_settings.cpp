// Per-account settings of the SIP manager that the code reading them applies when it runs
// (call creation, offer/answer, publication), the account's message-waiting subscription and
// the account's custom INVITE headers.
#include "sip_account_settings.h"

#include "sip_call_manager.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <string_view>

namespace {

// Runs fn on the account under usersMutex; -2 when the manager is not started or the account
// is unknown.
template <typename Fn> int WithUser(SipCallManager& manager, int userId, Fn fn) {
  std::lock_guard lock(manager.usersMutex());
  SipUser* user = manager.started() ? manager.FindUser(userId) : nullptr;
  return user ? fn(*user) : -2;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The stack's own dialog and transaction identity (long and compact forms).
constexpr std::array<std::string_view, 11> kRefused = {"via",  "v", "contact", "m", "to",  "t",
                                                       "from", "f", "call-id", "i", "cseq"};

// Known header types that a request may carry only once.
constexpr std::array<std::string_view, 30> kSingleValue = {"subject",
                                                           "s",
                                                           "max-forwards",
                                                           "expires",
                                                           "content-type",
                                                           "c",
                                                           "content-length",
                                                           "l",
                                                           "user-agent",
                                                           "server",
                                                           "date",
                                                           "organization",
                                                           "priority",
                                                           "min-expires",
                                                           "retry-after",
                                                           "timestamp",
                                                           "mime-version",
                                                           "content-disposition",
                                                           "event",
                                                           "o",
                                                           "refer-to",
                                                           "r",
                                                           "referred-by",
                                                           "b",
                                                           "replaces",
                                                           "reply-to",
                                                           "rseq",
                                                           "rack",
                                                           "session-expires",
                                                           "min-se"};

bool Contains(const auto& table, const std::string& name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool IsToken(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("-.!%*_+`'~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool HasLineBreakOrControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

} // namespace

int AddCustomHeader(const char* name, CustomHeaderMap& headers, const char* value) {
  // A name that is not a header token, or a value with a line break, would let the text add
  // fields of its own to the INVITE.
  if (!name || !value || !IsToken(name) || HasLineBreakOrControl(value)) {
    return -2;
  }
  const std::string key = Lower(name);
  if (Contains(kRefused, key)) {
    return -1;
  }
  auto it = headers.find(name);
  if (it == headers.end()) {
    headers[name].push_back(value);
    return 0;
  }
  if (Contains(kSingleValue, key)) {
    return -2;
  }
  it->second.push_back(value);
  return 0;
}

int ClearCustomHeader(const char* name, CustomHeaderMap& headers) {
  if (name) {
    headers.erase(name);
  } else {
    headers.clear();
  }
  return 0;
}

int SipCallManager::SetUserDtmfMode(int userId, int mode) {
  return WithUser(*this, userId, [mode](SipUser& u) {
    u.SetDtmfMode(mode);
    return 0;
  });
}

int SipCallManager::SetUserSrtp(int userId, int mode) {
  return WithUser(*this, userId, [mode](SipUser& u) {
    u.srtp = mode;
    return 0;
  });
}

int SipCallManager::SetUserRportMedia(int userId, int flag) {
  return WithUser(*this, userId, [flag](SipUser& u) {
    u.useRportMedia = (flag & 0xFF) != 0;
    return 0;
  });
}

int SipCallManager::SetUserPublishOption(int userId, int flag) {
  return WithUser(*this, userId, [flag](SipUser& u) {
    u.publishOption = flag != 0;
    return 0;
  });
}

int SipCallManager::SetUserKpml(int userId, int flag) {
  return WithUser(*this, userId, [flag](SipUser& u) {
    u.useKpml = flag != 0;
    return 0;
  });
}

int SipCallManager::SetUserForceRfc3264(int userId, int flag) {
  return WithUser(*this, userId, [flag](SipUser& u) {
    u.forceRfc3264 = flag != 0;
    return 0;
  });
}

int SipCallManager::SetUserCallOption1(int userId, int flag) {
  return WithUser(*this, userId, [flag](SipUser& u) {
    u.callOption1 = (flag & 0xFF) != 0;
    return 0;
  });
}

int SipCallManager::SetUserCallOption2(int userId, int flag) {
  return WithUser(*this, userId, [flag](SipUser& u) {
    u.callOption2 = flag != 0;
    return 0;
  });
}

int SipCallManager::UserSubscribeMwi(int userId, int value) {
  return WithUser(*this, userId, [this, userId, value](SipUser& u) {
    u.UpdateProfile();
    mwiHandler_.Remove(userId);
    return mwiHandler_.Add(userId, value, u.profile);
  });
}

int SipCallManager::SetUserCustomHeader(int userId, const char* name, const char* value) {
  return WithUser(*this, userId, [name, value](SipUser& u) {
    return AddCustomHeader(name, u.customHeaders, value);
  });
}

int SipCallManager::ClearUserCustomHeader(int userId, const char* name) {
  return WithUser(*this, userId,
                  [name](SipUser& u) { return ClearCustomHeader(name, u.customHeaders); });
}
