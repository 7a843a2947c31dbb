// A stand-in core library with the real entry record: every entry answers -2 unless it is one
// the tests drive; calls are recorded in order, and log lines can be injected to come back
// through the handler record at the next poll.
#include "../fake_core_support.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <portaudio.h>
#include <set>
#include <string>
#include <tiffio.h>
#include <vector>

namespace {

using fakecore::Record;

std::vector<std::string> g_pending_lines;
std::intptr_t* g_callbacks = nullptr;
bool g_initialised = false;
int g_refused_codec = -1;

void NoOpHandler() {}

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
int FreeCallbacks(void* record) {
  if (!record) {
    return -1;
  }
  delete[] static_cast<std::intptr_t*>(record);
  Record("FreeCallbacks");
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
    std::lock_guard<std::mutex> lock(fakecore::CallsMutex());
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
// Option activation: every setter is recorded with its values.
std::string I(int v) {
  return std::to_string(v);
}
#define RECORD_INT(Name)                                                                           \
  int Name(int v) {                                                                                \
    Record(#Name " " + I(v));                                                                      \
    return 0;                                                                                      \
  }
RECORD_INT(SetSignalingDscp)
RECORD_INT(SetMediaDscp)
RECORD_INT(SetSipFaxEnabled)
RECORD_INT(RegexRemove)
RECORD_INT(SetDefaultStunServer)
RECORD_INT(StartStunServer)
RECORD_INT(SetAudioOption)
RECORD_INT(SetMicBoost)
RECORD_INT(SetEchoCancellation)
RECORD_INT(SetAgc)
RECORD_INT(SetNoiseSuppression)
RECORD_INT(SetInputDevice)
RECORD_INT(SetRingingDevice)
RECORD_INT(RegisterUser)
RECORD_INT(UnregisterUser)
int SetUserStunServer(int stun, int user) {
  Record("SetUserStunServer " + I(stun) + " " + I(user));
  return 0;
}
int g_refused_output_device = -1;
int SetOutputDevice(int v) {
  Record("SetOutputDevice " + I(v));
  return v == g_refused_output_device ? -2 : 0;
}
int RegexAdd(const char* text, int syntax, int* id) {
  Record(std::string("RegexAdd ") + text + " " + I(syntax));
  // An expression with an unbalanced bracket is refused, as a regex compiler would.
  if (std::strchr(text, '[') && !std::strchr(text, ']')) {
    return -2;
  }
  *id = 7;
  return 0;
}
int g_stun_calls = 0;
int CreateStunServer(int* id) {
  // The first eight calls hand over the resampling tables, as in the real core.
  if (++g_stun_calls <= 8) {
    return -2;
  }
  Record("CreateStunServer");
  *id = 3;
  return 0;
}
int SetStunServerHost(int id, const char* host) {
  Record("SetStunServerHost " + I(id) + " " + host);
  return 0;
}
int SetStunServerPort(int id, int port) {
  Record("SetStunServerPort " + I(id) + " " + I(port));
  return 0;
}
int SetStunRefreshPeriod(int id, int seconds) {
  Record("SetStunRefreshPeriod " + I(id) + " " + I(seconds));
  return 0;
}
double GetInputVolume() {
  return 0.75;
}
double GetOutputVolume() {
  return 0.25;
}
int Zero() {
  return 0;
}
int RedetectDevices() {
  Record("RedetectDevices");
  return 0;
}
int AddUser(int tech, const char* user, const char*, const char* host, const char* domain,
            const char*, int) {
  static int next = 20;
  Record("AddUser " + I(tech) + " " + user + " " + host + " " + domain);
  return next++;
}
// The core's devices: "default" and a duplex device play and capture (direction 2).
PaDeviceInfo g_devices[] = {
    {2, "default", 0, 2, 2, 0, 0, 0, 0, 8000},   {2, "Mic A", 0, 1, 0, 0, 0, 0, 0, 8000},
    {2, "Speaker B", 0, 0, 2, 0, 0, 0, 0, 8000}, {2, "Headset C", 0, 0, 2, 0, 0, 0, 0, 8000},
    {2, "Duplex D", 0, 2, 2, 0, 0, 0, 0, 8000},  {2, "Mic E", 0, 1, 0, 0, 0, 0, 0, 8000},
};
int GetDeviceCount() {
  return 6;
}
const PaDeviceInfo* GetDeviceInfo(int i) {
  return i >= 0 && i < 6 ? &g_devices[i] : nullptr;
}
int GetDeviceDirection(const PaDeviceInfo* d) {
  if (!d) {
    return -1;
  }
  if (d->maxInputChannels > 0 && d->maxOutputChannels > 0) {
    return 2;
  }
  return d->maxInputChannels > 0 ? 0 : 1;
}
int DefaultInput() {
  return 0;
}
int DefaultOutput() {
  return 0;
}

// Transfers are recorded; a target of "refuse" is refused as a core would refuse a bad target.
int CallTransfer(int call, const char* target) {
  Record("CallTransfer " + I(call) + " " + (target ? target : "(null)"));
  return target && std::strcmp(target, "refuse") == 0 ? -2 : 0;
}
int CallAttendedTransfer(int call, int other) {
  Record("CallAttendedTransfer " + I(call) + " " + I(other));
  return 0;
}
// Recording: an empty file is made where the core would write; a call id of 99 refuses to
// record.
int CallOpenRecording(int call, const char* file, int) {
  Record("CallOpenRecording " + I(call) + (file && *file ? " file" : " (none)"));
  if (call == 99 || !file) {
    return -2;
  }
  if (FILE* f = std::fopen(file, "wb")) {
    std::fclose(f);
  }
  return 0;
}
int CallStartRecording(int call) {
  Record("CallStartRecording " + I(call));
  return 0;
}
int CallStopRecording(int call) {
  Record("CallStopRecording " + I(call));
  return 0;
}
int CallCloseRecording(int call) {
  Record("CallCloseRecording " + I(call));
  return 0;
}

int WriteLog(const char* text) {
  Record(std::string("WriteLog ") + (text ? text : "(null)"));
  return 0;
}

// Fax documents: page count and name of a TIFF file, read as the real core reads them.
int GetTiffDocumentInfo(const char* file, char* name, int length, int* pages) {
  if (!file || !name || !pages || length < 2) {
    return -1;
  }
  Record(std::string("GetTiffDocumentInfo ") + file);
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(file, "r");
  if (!tif) {
    return -2;
  }
  int count = 0;
  std::string title;
  while (TIFFSetDirectory(tif, static_cast<tdir_t>(count))) {
    const char* documentName = nullptr;
    if (title.empty() && TIFFGetField(tif, TIFFTAG_DOCUMENTNAME, &documentName) == 1 &&
        documentName) {
      title = documentName;
    }
    ++count;
  }
  TIFFClose(tif);
  *pages = count;
  std::strncpy(name, title.c_str(), static_cast<std::size_t>(length - 1));
  name[length - 1] = '\0';
  return 0;
}

// Voice calls: refused (-2) without a trace unless a test lets them be made; then recorded with
// the call id handed out.
bool g_accept_calls = false;
int g_next_call = 501;
int CallCreate(int user, const char* target, int* callId) {
  if (!g_accept_calls || !callId) {
    return -2;
  }
  *callId = g_next_call++;
  Record("CallCreate " + I(user) + " " + (target ? target : "") + " -> " + I(*callId));
  return 0;
}
int CallHangup(int call) {
  if (!g_accept_calls) {
    return -2;
  }
  Record("CallHangup " + I(call));
  return 0;
}

// Fax images for sending: refused (-2, as a core without the fax engine answers) unless a test
// lets them load.
bool g_accept_fax_images = false;
int g_next_fax_image = 1;
int g_next_fax_call = 700;
int FaxImageStart(const char* path, float, float, int* id, int) {
  Record(std::string("FaxImageStart ") + (path ? path : "(null)"));
  if (!g_accept_fax_images || !path || !id) {
    return -2;
  }
  *id = g_next_fax_image++;
  return 0;
}
int FaxImageStop(int id) {
  Record("FaxImageStop " + I(id));
  return 0;
}
int CallCreateFax(int user, const char* target, int image, int* callId) {
  Record("CallCreateFax " + I(user) + " " + (target ? target : "") + " " + I(image));
  *callId = g_next_fax_call++;
  return 0;
}

// The local conference: members and muted members per conference id.
struct FakeConference {
  std::set<int> calls, muted;
  bool held = false;
};
std::map<int, FakeConference> g_conferences;
int g_next_conference = 1;
int ConferenceCreate(int input, int output) {
  const int id = g_next_conference++;
  g_conferences[id] = {};
  Record("ConferenceCreate " + I(input) + " " + I(output) + " -> " + I(id));
  return id;
}
int ConferenceDestroy(int id) {
  Record("ConferenceDestroy " + I(id));
  return g_conferences.erase(id) ? 0 : -2;
}
int ConferenceStart(int id) {
  Record("ConferenceStart " + I(id));
  return g_conferences.count(id) ? 0 : -2;
}
int ConferenceStop(int id) {
  Record("ConferenceStop " + I(id));
  return g_conferences.count(id) ? 0 : -2;
}
int ConferenceHold(int id) {
  Record("ConferenceHold " + I(id));
  auto it = g_conferences.find(id);
  return it == g_conferences.end() ? -2 : (it->second.held = true, 0);
}
int ConferenceUnhold(int id) {
  Record("ConferenceUnhold " + I(id));
  auto it = g_conferences.find(id);
  return it == g_conferences.end() ? -2 : (it->second.held = false, 0);
}
int ConferenceAddCall(int id, int call) {
  Record("ConferenceAddCall " + I(id) + " " + I(call));
  auto it = g_conferences.find(id);
  return it == g_conferences.end() || !it->second.calls.insert(call).second ? -2 : 0;
}
int ConferenceRemoveCall(int id, int call) {
  Record("ConferenceRemoveCall " + I(id) + " " + I(call));
  auto it = g_conferences.find(id);
  if (it == g_conferences.end() || !it->second.calls.erase(call)) {
    return -2;
  }
  it->second.muted.erase(call);
  return 0;
}
int ConferenceMuteCall(int id, int call) {
  Record("ConferenceMuteCall " + I(id) + " " + I(call));
  auto it = g_conferences.find(id);
  return it == g_conferences.end() || !it->second.calls.count(call)
             ? -2
             : (it->second.muted.insert(call), 0);
}
int ConferenceUnmuteCall(int id, int call) {
  Record("ConferenceUnmuteCall " + I(id) + " " + I(call));
  auto it = g_conferences.find(id);
  return it == g_conferences.end() ? -2 : (it->second.muted.erase(call), 0);
}
// The call comes first here, as in the real core.
int ConferenceHasCall(int call, int id) {
  auto it = g_conferences.find(id);
  if (it == g_conferences.end()) {
    return -1;
  }
  return it->second.calls.count(call) ? 1 : 0;
}
int ConferenceGetPeerCount(int id, char* out) {
  auto it = g_conferences.find(id);
  if (it == g_conferences.end() || !out) {
    return -2;
  }
  *out = static_cast<char>(it->second.calls.size());
  return 0;
}
} // namespace

extern "C" {

int LoadWrapperContext(std::intptr_t* record) {
  if (!record) {
    return -1;
  }
  fakecore::EntryRecord entries(record);
  auto set = [&entries](int n, auto fn) { entries.Set(n, fn); };
  set(1, &GetRevision);
  set(3, &CreateCallbacks);
  set(4, &FreeCallbacks);
  set(5, &Init);
  set(6, &Shutdown);
  set(7, &AddDefaultCodec);
  set(8, &ClearDefaultCodecs);
  set(9, &UserAddCodec);
  set(10, &UserClearCodecs);
  set(19, &CallCreate);
  set(27, &CallHangup);
  set(25, &CallTransfer);
  set(26, &CallAttendedTransfer);
  set(29, &CallOpenRecording);
  set(30, &CallStartRecording);
  set(31, &CallStopRecording);
  set(32, &CallCloseRecording);
  set(56, &PollEvents);
  set(124, &WriteLog);
  set(11, &AddUser);
  set(13, &RegisterUser);
  set(14, &UnregisterUser);
  set(17, &Zero);
  set(43, &SetInputDevice);
  set(44, &SetOutputDevice);
  set(45, &SetRingingDevice);
  set(49, &GetDeviceCount);
  set(50, &DefaultInput);
  set(51, &DefaultOutput);
  set(52, &GetDeviceInfo);
  set(53, &GetDeviceDirection);
  set(57, &CreateStunServer);
  set(59, &SetUserStunServer);
  set(60, &SetDefaultStunServer);
  set(61, &SetStunServerHost);
  set(62, &SetStunServerPort);
  set(63, &SetStunRefreshPeriod);
  set(64, &StartStunServer);
  set(82, &SetMicBoost);
  set(83, &GetInputVolume);
  set(84, &GetOutputVolume);
  set(86, &SetEchoCancellation);
  set(111, &RedetectDevices);
  set(117, &SetSipFaxEnabled);
  set(131, &SetSignalingDscp);
  set(132, &SetMediaDscp);
  set(134, &Zero);
  set(180, &RegexAdd);
  set(182, &RegexRemove);
  set(203, &SetAudioOption);
  set(222, &SetAgc);
  set(223, &SetNoiseSuppression);
  set(136, &GetTiffDocumentInfo);
  set(121, &CallCreateFax);
  set(122, &FaxImageStart);
  set(123, &FaxImageStop);
  set(87, &ConferenceCreate);
  set(88, &ConferenceDestroy);
  set(89, &ConferenceStart);
  set(90, &ConferenceStop);
  set(91, &ConferenceHold);
  set(92, &ConferenceUnhold);
  set(93, &ConferenceAddCall);
  set(94, &ConferenceRemoveCall);
  set(95, &ConferenceMuteCall);
  set(96, &ConferenceUnmuteCall);
  set(99, &ConferenceHasCall);
  set(100, &ConferenceGetPeerCount);
  g_accept_fax_images = false;
  g_accept_calls = false;
  g_conferences.clear();
  g_stun_calls = 0;
  return 0;
}

// Takes the recorded calls, one per line.
int FakeCoreTakeCalls(char* buffer, int size) {
  return fakecore::TakeCalls(buffer, size);
}

// A core log line delivered through handler slot 33 at the next poll.
void FakeCoreInjectLogLine(const char* line) {
  std::lock_guard<std::mutex> lock(fakecore::CallsMutex());
  g_pending_lines.emplace_back(line);
}

// The device index that the output-device entry refuses (-1: none).
void FakeCoreRefuseOutputDevice(int index) {
  g_refused_output_device = index;
}

// Whether fax images load (else the fax entries answer -2 as a core without faxes does).
void FakeCoreAcceptFaxImages(int on) {
  g_accept_fax_images = on != 0;
}

// Whether voice calls are made (else the call entries answer -2).
void FakeCoreAcceptCalls(int on) {
  g_accept_calls = on != 0;
}

// A call ended: like the real core, it leaves every conference it was in.
void FakeCoreEndCall(int callId) {
  for (auto& [id, conference] : g_conferences) {
    conference.calls.erase(callId);
    conference.muted.erase(callId);
  }
}

// The members of a conference, muted ones marked "m", in call id order ("" when none).
int FakeCoreConferenceMembers(int id, char* buffer, int size) {
  std::string all;
  auto it = g_conferences.find(id);
  if (it != g_conferences.end()) {
    for (int call : it->second.calls) {
      all += (all.empty() ? "" : " ") + std::to_string(call) +
             (it->second.muted.count(call) ? "m" : "");
    }
    all += it->second.held ? " held" : "";
  }
  if (!buffer || size <= 0) {
    return -1;
  }
  std::strncpy(buffer, all.c_str(), static_cast<std::size_t>(size - 1));
  buffer[size - 1] = '\0';
  return it == g_conferences.end() ? -1 : 0;
}

// The codec id that the codec entries refuse (-1: none).
void FakeCoreRefuseCodec(int id) {
  g_refused_codec = id;
}

} // extern "C"
