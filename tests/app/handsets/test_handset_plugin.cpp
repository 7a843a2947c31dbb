// A handset plug-in for tests: it records every call the host makes, and fires the events a
// test asks for from a thread of its own, as a real handset plug-in does. Built twice: whole,
// and (VKX_LEAVE_OUT_TALKING_MSG) without one required export. It has no SetAccountState.
#include "edp_interface.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#define VKX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Fired {
  std::int32_t Event;
  std::intptr_t Param1;
  std::u16string Text;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::string g_calls;
std::deque<Fired> g_queue;
bool g_open = false, g_stop = false;
int g_fired = 0;
TEDPEventCallback g_callback = nullptr;
void* g_context = nullptr;
std::thread g_thread;
std::thread::id g_thread_id;

void Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls += call + ";";
}

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; text && *text; ++text) {
    out += *text < 128 ? static_cast<char>(*text) : '?';
  }
  return out;
}

void Run() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_thread_id = std::this_thread::get_id();
  for (;;) {
    g_cv.wait(lock, [] { return g_stop || !g_queue.empty(); });
    if (g_stop) {
      return;
    }
    Fired f = std::move(g_queue.front());
    g_queue.pop_front();
    lock.unlock();
    std::intptr_t param1 = f.Param1;
    if (f.Event == vkx::edp::EDP_EVENT_INPUT_BUFFER_CHANGED) {
      param1 = reinterpret_cast<std::intptr_t>(f.Text.c_str());
    }
    g_callback(f.Event, param1, 0, g_context);
    // The text was the host's only during the call.
    std::fill(f.Text.begin(), f.Text.end(), u'#');
    lock.lock();
    ++g_fired;
    g_cv.notify_all();
  }
}

} // namespace

VKX_EXPORT const char16_t* GetName() {
  return u"Test handset";
}
VKX_EXPORT double GetVersion() {
  return 2.5;
}
VKX_EXPORT std::int32_t OpenDevice(TEDPEventCallback callback, void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_open) {
    return vkx::edp::kNotOpen;
  }
  g_calls += "OpenDevice;";
  g_open = true;
  g_stop = false;
  g_callback = callback;
  g_context = context;
  g_thread = std::thread(Run);
  return 0;
}
VKX_EXPORT std::int32_t CloseDevice() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_open) {
      return vkx::edp::kNotOpen;
    }
    g_calls += "CloseDevice;";
    g_stop = true;
    g_open = false;
  }
  g_cv.notify_all();
  g_thread.join();
  return 0;
}
VKX_EXPORT std::int32_t Poll() {
  return 0; // polled twice a second: not recorded
}
VKX_EXPORT std::int32_t SetOnHook(std::uint8_t onHook) {
  Record("SetOnHook " + std::to_string(onHook));
  return 0;
}
VKX_EXPORT std::int32_t Dial() {
  return 0;
}
VKX_EXPORT std::int32_t Hangup() {
  return 0;
}
VKX_EXPORT std::int32_t Flash() {
  return 0;
}
VKX_EXPORT std::int32_t SetHold(std::uint8_t hold, const char16_t* text) {
  Record("SetHold " + std::to_string(hold) + " " + Narrow(text));
  return 0;
}
VKX_EXPORT std::int32_t SelectLine(std::int32_t line) {
  Record("SelectLine " + std::to_string(line));
  return 7; // a result the host passes on for one plug-in
}
VKX_EXPORT std::int32_t SetSpeakerPhone(std::uint8_t) {
  return 0;
}
VKX_EXPORT std::int32_t SetRing(std::uint8_t ring) {
  Record("SetRing " + std::to_string(ring));
  return 0;
}
VKX_EXPORT std::int32_t SetDialTone(std::uint8_t on) {
  Record("SetDialTone " + std::to_string(on));
  return 0;
}
VKX_EXPORT std::int32_t SetMute(std::uint8_t) {
  return 0;
}
VKX_EXPORT std::int32_t CallPickup() {
  Record("CallPickup");
  return 0;
}
VKX_EXPORT std::int32_t SetMsg(const char16_t* text) {
  Record("SetMsg " + Narrow(text));
  return 0;
}
VKX_EXPORT std::int32_t SetCallerMsg(const char16_t* text) {
  Record("SetCallerMsg " + Narrow(text));
  return 0;
}
VKX_EXPORT std::int32_t SetFailedMsg(const char16_t*) {
  return 0;
}
VKX_EXPORT std::int32_t SetWaitforAnswerMsg(const char16_t* text) {
  Record("SetWaitforAnswerMsg " + Narrow(text));
  return 0;
}
#ifndef VKX_LEAVE_OUT_TALKING_MSG
VKX_EXPORT std::int32_t SetTalkingMsg(const char16_t* text) {
  Record("SetTalkingMsg " + Narrow(text));
  return 0;
}
#endif

// The test's side.
VKX_EXPORT void TestFire(std::int32_t event, std::intptr_t param1, const char16_t* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_queue.push_back({event, param1, text ? std::u16string(text) : std::u16string()});
  g_cv.notify_all();
}
// Waits until `count` events were fired in all and answers whether that happened in time.
VKX_EXPORT bool TestWaitFired(int count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [count] { return g_fired >= count; });
}
// Copies the calls recorded so far ("Name args;" each) and forgets them.
VKX_EXPORT void TestTakeCalls(char* buffer, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::strncpy(buffer, g_calls.c_str(), size - 1);
  buffer[size - 1] = 0;
  g_calls.clear();
}
// Whether the calling thread is the plug-in's own event thread.
VKX_EXPORT bool TestOnEventThread() {
  return std::this_thread::get_id() == g_thread_id;
}
