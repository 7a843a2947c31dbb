#include "sip_kpml_handler.h"

#include "log.h"

namespace {
constexpr const char* kLog = "sip_kpml";
}

void SipKpmlHandler::ProcessTimers(double) {}

char SipKpmlHandler::KeyOf(int code) {
  if (code >= 0 && code <= 9) {
    return static_cast<char>('0' + code);
  }
  switch (code) {
  case 10:
    return '*';
  case 11:
    return '#';
  case 12:
  case 13:
  case 14:
  case 15:
    return static_cast<char>('A' + code - 12);
  case 16:
    return kBackspace;
  default:
    return 0;
  }
}

void SipKpmlHandler::AddCall(int callId, const std::string& dialogId) {
  VKX_DEBUG(kLog, "Adding call " << callId << ", " << dialogId);
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    if (dialogs_.count(dialogId)) {
      VKX_DEBUG(kLog, "Adding call failed (dialog exists): " << dialogId);
      return;
    }
    auto call = std::make_shared<KpmlCall>(callId, dialogId);
    dialogs_[dialogId] = call;
    calls_[callId] = call;
    return;
  }
  KpmlCall& call = *it->second;
  if (call.dialogId == dialogId) {
    VKX_DEBUG(kLog, "Adding call failed (id/dlg are the same): " << callId << ", " << dialogId);
    return;
  }
  VKX_DEBUG(kLog, "Adding call " << callId << ": updating dialog " << call.dialogId << " -> "
                                 << dialogId);
  dialogs_.erase(call.dialogId);
  call.dialogId = dialogId;
  dialogs_[dialogId] = it->second;
}

void SipKpmlHandler::RemoveCall(int callId) {
  VKX_DEBUG(kLog, "Removing call " << callId);
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    VKX_DEBUG(kLog, "Removing call failed (call not found) " << callId);
    return;
  }
  dialogs_.erase(it->second->dialogId);
  calls_.erase(it);
}

void SipKpmlHandler::KeyPress(int callId, char key) {
  VKX_DEBUG(kLog, "Key press for " << callId << ", " << (key == kBackspace ? '<' : key));
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    VKX_DEBUG(kLog, "Key press failed (call not found): " << callId);
    return;
  }
  KpmlCall& call = *it->second;
  std::lock_guard keyLock(call.keyMutex);
  // No subscription is bound yet: the key waits for one.
  if (key == kBackspace && !call.bufferedKeys.empty()) {
    call.bufferedKeys.pop_back();
  } else {
    call.bufferedKeys.push_back(key);
  }
}

std::string SipKpmlHandler::BufferedKeys(int callId) {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(callId);
  if (it == calls_.end()) {
    return {};
  }
  std::lock_guard keyLock(it->second->keyMutex);
  return it->second->bufferedKeys;
}
