// Numbered regular expressions offered to the caller.
#pragma once

#include <map>
#include <memory>
#include <mutex>

class VkxRegex;

// The registry the core creates at Init: expressions by id, under one mutex.
class VkxRegexRegistry {
public:
  VkxRegexRegistry() = default;
  VkxRegexRegistry(const VkxRegexRegistry&) = delete;
  VkxRegexRegistry& operator=(const VkxRegexRegistry&) = delete;

  std::mutex& mutex() { return mutex_; }
  std::map<int, std::shared_ptr<VkxRegex>>& expressions() { return expressions_; }

private:
  std::mutex mutex_;
  std::map<int, std::shared_ptr<VkxRegex>> expressions_;
};
