// The registry of local audio conferences.
#pragma once

class ConferenceManager {
public:
  ConferenceManager() = default;
  ConferenceManager(const ConferenceManager&) = delete;
  ConferenceManager& operator=(const ConferenceManager&) = delete;
};
