#include "vkx_regex.h"

#include "object_id.h"

VkxRegex::VkxRegex(const std::string& pattern, int syntax) : id_(vkx::NextObjectId()) {
  SetPattern(pattern, syntax);
}

VkxRegex::VkxRegex(const std::pair<std::string, int>& stored)
    : VkxRegex(stored.first, stored.second) {}

bool VkxRegex::SetPattern(const std::string& pattern, int syntax) {
  valid_ = true;
  pattern_ = pattern;
  syntax_ = syntax;
  compiled_.reset();
  try {
    compiled_.emplace(pattern, syntax == 1 ? std::regex::ECMAScript : std::regex::basic);
  } catch (const std::regex_error&) {
    valid_ = false;
  }
  return valid_;
}

bool VkxRegex::Match(const char* text, int* start, int* end) const {
  if (!valid_ || !compiled_ || !text) {
    return false;
  }
  std::cmatch match;
  bool found = false;
  try {
    found = std::regex_search(text, match, *compiled_);
  } catch (const std::regex_error&) {
    return false; // e.g. a pathological pattern that exhausts the engine's stack
  }
  if (found && start && end) {
    *start = static_cast<int>(match.position(0));
    *end = *start + static_cast<int>(match.length(0));
  }
  return found;
}

int RegexRegistry::Add(const char* pattern, int syntax, int* outId) {
  if (!pattern || !outId) {
    return -1;
  }
  auto expression = std::make_shared<VkxRegex>(pattern, syntax);
  if (!expression->valid()) {
    return -2;
  }
  *outId = expression->id();
  std::lock_guard lock(mutex_);
  expressions_[expression->id()] = std::move(expression);
  return 0;
}

int RegexRegistry::Match(int id, const char* text, int* start, int* end) {
  if (!text || !start || !end) {
    return -1;
  }
  std::lock_guard lock(mutex_);
  auto it = expressions_.find(id);
  if (it == expressions_.end()) {
    return -2;
  }
  return it->second->Match(text, start, end) ? 0 : -2;
}

int RegexRegistry::Remove(int id) {
  std::lock_guard lock(mutex_);
  return expressions_.erase(id) ? 0 : -2;
}
