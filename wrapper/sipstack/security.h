// The security store of the SIP stack: where the TLS transport finds its own certificate and
// the roots it trusts. TLS itself is configured when a TLS transport is added.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace resip {

class Security {
public:
  explicit Security(std::string certificateDirectory = {})
      : directory_(std::move(certificateDirectory)) {}
  virtual ~Security() = default;

  const std::string& certificateDirectory() const { return directory_; }
  // Adds a trusted root (PEM text).
  void addRootCertPEM(const std::string& pem) {
    std::lock_guard lock(mutex_);
    roots_.push_back(pem);
  }
  std::vector<std::string> rootCertificates() const {
    std::lock_guard lock(mutex_);
    return roots_;
  }
  // The stack's TLS transport refused a server's certificate (verification code, depth in the
  // chain, the certificate's subject and issuer as the stack prints them); expected is the
  // host the refused requests were for, empty when none was waiting. SIP thread.
  virtual void onStackVerifyFailure(int code, int depth, const std::string& subject,
                                    const std::string& issuer, const std::string& expected) {
    (void)code, (void)depth, (void)subject, (void)issuer, (void)expected;
  }

private:
  std::string directory_;
  mutable std::mutex mutex_;
  std::vector<std::string> roots_;
};

} // namespace resip
