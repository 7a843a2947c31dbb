// Numbered regular expressions offered to the caller, and the same wrapper for the key-press
// digit maps. ECMAScript grammar for syntax 1, POSIX basic otherwise.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>

class VkxRegex {
public:
  VkxRegex(const std::string& pattern, int syntax);
  explicit VkxRegex(const std::pair<std::string, int>& stored);
  virtual ~VkxRegex() = default;

  bool SetPattern(const std::string& pattern, int syntax);
  // Finds the leftmost match; start and end (just behind it) are written when both are given.
  bool Match(const char* text, int* start, int* end) const;

  int id() const { return id_; }
  bool valid() const { return valid_; }
  const std::string& pattern() const { return pattern_; }
  int syntax() const { return syntax_; }

private:
  int id_;
  std::string pattern_;
  int syntax_ = 1;
  bool valid_ = false;
  std::optional<std::regex> compiled_;
};

// The registry that Init creates: expressions by id, under one mutex.
class RegexRegistry {
public:
  RegexRegistry() = default;
  RegexRegistry(const RegexRegistry&) = delete;
  RegexRegistry& operator=(const RegexRegistry&) = delete;

  int Add(const char* pattern, int syntax, int* outId);
  int Match(int id, const char* text, int* start, int* end);
  int Remove(int id);

private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<VkxRegex>> expressions_;
};
