// Exceptions of the SIP layer: every failure carries a description and the source position
// that raised it, so the catching operation can log all three.
#pragma once

#include <stdexcept>
#include <string>

namespace resip {

class BaseException : public std::runtime_error {
public:
  BaseException(const std::string& message, const char* file, int line)
      : std::runtime_error(message), file_(file ? file : ""), line_(line) {}
  const std::string& getMessage() const { return message_ = what(); }
  const std::string& getFile() const { return file_; }
  int getLine() const { return line_; }
  virtual const char* name() const { return "BaseException"; }

private:
  mutable std::string message_;
  std::string file_;
  int line_;
};

// Text that does not parse as the SIP element asked for.
class ParseException : public BaseException {
public:
  using BaseException::BaseException;
  const char* name() const override { return "ParseException"; }
};

// A stack operation that cannot be done in the current state (for example a second removal).
class UsageUseException : public BaseException {
public:
  using BaseException::BaseException;
  const char* name() const override { return "UsageUseException"; }
};

// Transport set-up failures (a port already in use).
class TransportException : public BaseException {
public:
  using BaseException::BaseException;
  const char* name() const override { return "TransportException"; }
};

} // namespace resip
