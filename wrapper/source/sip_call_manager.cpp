#include "sip_call_manager.h"

SipCallManager::SipCallManager(CoreEventCallbacks* callbacks, const std::string& userAgent,
                               int sipPort)
    : queue_(callbacks), userAgent_(userAgent), sipPort_(sipPort & 0xFFFF) {}

SipCallManager::~SipCallManager() = default;
