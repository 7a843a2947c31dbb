// A stand-in core library with the real entry record: every entry answers -2 unless it is one
// the tests drive; calls are recorded in order, and log lines can be injected to come back
// through the handler record at the next poll.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
std::vector<std::string> g_calls;
std::vector<std::string> g_pending_lines;
std::intptr_t* g_callbacks = nullptr;
bool g_initialised = false;
int g_refused_codec = -1;

void Record(std::string call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(call));
}

void NoOpHandler() {}

int Unavailable() {
  return -2;
}
const char* GetRevision() {
  return "4242";
}
int CreateCallbacks(int version, std::intptr_t** out) {
  if (!out) {
    return -1;
  }
  auto* record = new std::intptr_t[80];
  record[0] = version;
  for (int i = 1; i < 80; ++i) {
    record[i] = reinterpret_cast<std::intptr_t>(&NoOpHandler);
  }
  *out = record;
  Record("CreateCallbacks " + std::to_string(version));
  return 0;
}
int Init(std::intptr_t* callbacks, int sipPort, short iaxPort) {
  if (g_initialised) {
    return -2;
  }
  g_initialised = true;
  g_callbacks = callbacks;
  Record("Init " + std::to_string(sipPort) + " " + std::to_string(iaxPort));
  return 0;
}
int Shutdown() {
  Record("Shutdown");
  const bool was = g_initialised;
  g_initialised = false;
  return was ? 0 : -2;
}
void PollEvents() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    lines.swap(g_pending_lines);
  }
  for (const std::string& line : lines) {
    using Handler = void (*)(const char*);
    if (g_callbacks) {
      reinterpret_cast<Handler>(g_callbacks[33])(line.c_str());
    }
  }
}
int AddDefaultCodec(int id) {
  Record("AddDefaultCodec " + std::to_string(id));
  return id == g_refused_codec ? -2 : 0;
}
int ClearDefaultCodecs() {
  Record("ClearDefaultCodecs");
  return 0;
}
int UserAddCodec(int user, int id) {
  Record("UserAddCodec " + std::to_string(user) + " " + std::to_string(id));
  return id == g_refused_codec ? -2 : 0;
}
int UserClearCodecs(int user) {
  Record("UserClearCodecs " + std::to_string(user));
  return 0;
}
int WriteLog(const char* text) {
  Record(std::string("WriteLog ") + (text ? text : "(null)"));
  return 0;
}

} // namespace

extern "C" {

int LoadWrapperContext(std::intptr_t* record) {
  if (!record) {
    return -1;
  }
  for (int n = 1; n < 224; ++n) {
    record[n] = reinterpret_cast<std::intptr_t>(&Unavailable);
  }
  auto set = [record](int n, auto fn) { record[n] = reinterpret_cast<std::intptr_t>(fn); };
  set(1, &GetRevision);
  set(3, &CreateCallbacks);
  set(5, &Init);
  set(6, &Shutdown);
  set(7, &AddDefaultCodec);
  set(8, &ClearDefaultCodecs);
  set(9, &UserAddCodec);
  set(10, &UserClearCodecs);
  set(56, &PollEvents);
  set(124, &WriteLog);
  return 0;
}

// Takes the recorded calls, one per line.
int FakeCoreTakeCalls(char* buffer, int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string all;
  for (const std::string& call : g_calls) {
    all += call + "\n";
  }
  g_calls.clear();
  if (!buffer || size <= 0) {
    return -1;
  }
  std::strncpy(buffer, all.c_str(), static_cast<std::size_t>(size - 1));
  buffer[size - 1] = '\0';
  return static_cast<int>(all.size());
}

// A core log line delivered through handler slot 33 at the next poll.
void FakeCoreInjectLogLine(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pending_lines.emplace_back(line);
}

// The codec id that the codec entries refuse (-1: none).
void FakeCoreRefuseCodec(int id) {
  g_refused_codec = id;
}

} // extern "C"
