/*
 * Binds the program to the voice core, a shared library loaded at run time. Open finds and opens
 * the library, Load passes the record to its LoadWrapperContext function, and CopyBoundEntries
 * turns the numbered slots into the typed function pointers that the rest of the program calls.
 * The opening can be started early on a thread with StartLoad; Load then waits for that thread and
 * takes over its result, so the thread and the caller never use ahead_ at the same time. The
 * remaining functions locate the program's folders, translate hangup causes and codec numbers into
 * names, and compute interpolation filters for resampling.
 */
#include "core_binding.h"

#include "quiet_thread.h"

#include <cmath>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <pthread.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vkx::app {

namespace {

// Fn is deduced from the destination, so each pointer gets its declared signature by a cast the
// compiler cannot check. The slot number is the only link between a function and its pointer: a
// wrong number still compiles and calls a different function with the wrong arguments.
template <typename Fn> void Copy(const WrapperContextRecord& record, int n, Fn& variable) {
  variable = reinterpret_cast<Fn>(record[static_cast<std::size_t>(n)]);
}

// The numbers are fixed positions in the record, not a running count, and have gaps: 2, 15, 16, 33
// and others are left unbound. A slot still at zero after loading gives a null pointer, which is
// why callers such as ScramblePassword test the entry before using it. The highest slot is 223, so
// the record needs at least 224 elements. BoundEntries lists the same numbers, and a change here
// has to be made there too.
void CopyBoundEntries(const WrapperContextRecord& record, VoipEntries& e) {
  Copy(record, 1, e.GetRevision);
  Copy(record, 3, e.CreateCallbacks);
  Copy(record, 4, e.FreeCallbacks);
  Copy(record, 5, e.Init);
  Copy(record, 6, e.Shutdown);
  Copy(record, 7, e.AddDefaultCodec);
  Copy(record, 8, e.ClearDefaultCodecs);
  Copy(record, 9, e.UserAddCodec);
  Copy(record, 10, e.UserClearCodecs);
  Copy(record, 11, e.AddUser);
  Copy(record, 12, e.RemoveUser);
  Copy(record, 13, e.RegisterUser);
  Copy(record, 14, e.UnregisterUser);
  Copy(record, 17, e.SetUserTransport);
  Copy(record, 18, e.SetUserAuthUsername);
  Copy(record, 19, e.CallCreate);
  Copy(record, 20, e.CallRing);
  Copy(record, 21, e.CallAccept);
  Copy(record, 22, e.CallReject);
  Copy(record, 23, e.CallHold);
  Copy(record, 24, e.CallUnhold);
  Copy(record, 25, e.CallTransfer);
  Copy(record, 26, e.CallAttendedTransfer);
  Copy(record, 27, e.CallHangup);
  Copy(record, 28, e.CallSendDtmf);
  Copy(record, 29, e.CallOpenRecording);
  Copy(record, 30, e.CallStartRecording);
  Copy(record, 31, e.CallStopRecording);
  Copy(record, 32, e.CallCloseRecording);
  Copy(record, 34, e.SetInputMute);
  Copy(record, 35, e.SetOutputMute);
  Copy(record, 36, e.SetRtpPort);
  Copy(record, 37, e.SetRtpSessionName);
  Copy(record, 38, e.SetRtpIntOption1);
  Copy(record, 39, e.SetRtpIntOption2);
  Copy(record, 40, e.SetRtpUsername);
  Copy(record, 41, e.SetRtpUrl);
  Copy(record, 42, e.SetRtpEmail);
  Copy(record, 43, e.SetInputDevice);
  Copy(record, 44, e.SetOutputDevice);
  Copy(record, 45, e.SetRingingDevice);
  Copy(record, 46, e.GetInputDevice);
  Copy(record, 47, e.GetOutputDevice);
  Copy(record, 49, e.GetDeviceCount);
  Copy(record, 50, e.GetDefaultInputDevice);
  Copy(record, 51, e.GetDefaultOutputDevice);
  Copy(record, 52, e.GetDeviceInfo);
  Copy(record, 53, e.GetDeviceDirection);
  Copy(record, 54, e.GetDtmfToneSamples);
  Copy(record, 55, e.GetDualToneSamples);
  Copy(record, 56, e.PollEvents);
  Copy(record, 57, e.CreateStunServer);
  Copy(record, 58, e.DestroyStunServer);
  Copy(record, 59, e.SetUserStunServer);
  Copy(record, 60, e.SetDefaultStunServer);
  Copy(record, 61, e.SetStunServerHost);
  Copy(record, 62, e.SetStunServerPort);
  Copy(record, 63, e.SetStunRefreshPeriod);
  Copy(record, 64, e.StartStunServer);
  Copy(record, 65, e.StopStunServer);
  Copy(record, 66, e.GetStunServerHost);
  Copy(record, 67, e.GetStunServerPort);
  Copy(record, 68, e.GetStunMappedAddress);
  Copy(record, 69, e.GetStunMappedPort);
  Copy(record, 70, e.GetStunServerState);
  Copy(record, 71, e.GetStunServerBusy);
  Copy(record, 72, e.GetStunServerFlags);
  Copy(record, 73, e.ResolvePort);
  Copy(record, 74, e.SoundCreate);
  Copy(record, 75, e.SoundPlay);
  Copy(record, 76, e.SoundStop);
  Copy(record, 77, e.SoundDestroy);
  Copy(record, 78, e.SetLevelChangeThreshold);
  Copy(record, 79, e.GetLevelChangeThreshold);
  Copy(record, 80, e.SetInputVolume);
  Copy(record, 81, e.SetOutputVolume);
  Copy(record, 82, e.SetMicBoost);
  Copy(record, 83, e.GetInputVolume);
  Copy(record, 84, e.GetOutputVolume);
  Copy(record, 85, e.GetMicBoost);
  Copy(record, 86, e.SetEchoCancellation);
  Copy(record, 87, e.ConferenceCreate);
  Copy(record, 88, e.ConferenceDestroy);
  Copy(record, 89, e.ConferenceStart);
  Copy(record, 90, e.ConferenceStop);
  Copy(record, 91, e.ConferenceHold);
  Copy(record, 92, e.ConferenceUnhold);
  Copy(record, 93, e.ConferenceAddCall);
  Copy(record, 94, e.ConferenceRemoveCall);
  Copy(record, 95, e.ConferenceMuteCall);
  Copy(record, 96, e.ConferenceUnmuteCall);
  Copy(record, 97, e.ConferenceSetOutputDevice);
  Copy(record, 98, e.ConferenceSetInputDevice);
  Copy(record, 99, e.ConferenceHasCall);
  Copy(record, 100, e.ConferenceGetPeerCount);
  Copy(record, 101, e.GetSipPort);
  Copy(record, 102, e.SetAgcAndNoiseSuppression);
  Copy(record, 103, e.SetInitExtEC);
  Copy(record, 104, e.SetGetExtECVersion);
  Copy(record, 105, e.SetExtECProcessSpkrBlock);
  Copy(record, 106, e.SetExtECProcessMicBlock);
  Copy(record, 107, e.SetCloseExtEC);
  Copy(record, 108, e.SetEchoLevelNear);
  Copy(record, 109, e.SetEchoLevelFar);
  Copy(record, 110, e.SetEchoLevelSingle);
  Copy(record, 111, e.RedetectDevices);
  Copy(record, 113, e.SetSipTcpPort);
  Copy(record, 114, e.SetSipTlsPort);
  Copy(record, 115, e.StartDebugLog);
  Copy(record, 116, e.StopDebugLog);
  Copy(record, 117, e.SetSipFaxEnabled);
  Copy(record, 118, e.SetFaxParameters);
  Copy(record, 119, e.FaxAccept);
  Copy(record, 120, e.FaxReject);
  Copy(record, 121, e.CallCreateFax);
  Copy(record, 122, e.FaxImageStart);
  Copy(record, 123, e.FaxImageStop);
  Copy(record, 124, e.WriteLog);
  Copy(record, 125, e.CallTransferAccept);
  Copy(record, 126, e.CallTransferReject);
  Copy(record, 129, e.SetUserDtmfMode);
  Copy(record, 130, e.SetUserSrtp);
  Copy(record, 131, e.SetSignalingDscp);
  Copy(record, 132, e.SetMediaDscp);
  Copy(record, 133, e.SetProductName);
  Copy(record, 134, e.SetUserRegistrationExpiry);
  Copy(record, 135, e.UserSubscribeMwi);
  Copy(record, 136, e.GetTiffDocumentInfo);
  Copy(record, 144, e.CallDisableVideo);
  Copy(record, 162, e.SetUserRport);
  Copy(record, 163, e.SetUserRportMedia);
  Copy(record, 165, e.PlaybackStart);
  Copy(record, 166, e.PlaybackStop);
  Copy(record, 168, e.SetUserKeepAlive);
  Copy(record, 170, e.SetUserKpml);
  Copy(record, 171, e.OpenSealedData);
  Copy(record, 173, e.EncryptToBase64);
  Copy(record, 174, e.DecryptFromBase64);
  Copy(record, 175, e.DecryptLineFromBase64);
  Copy(record, 176, e.DigestFile);
  Copy(record, 177, e.DigestBuffer);
  Copy(record, 178, e.PrivateKeyOperation);
  Copy(record, 179, e.SetUserForceRfc3264);
  Copy(record, 180, e.RegexAdd);
  Copy(record, 181, e.RegexMatch);
  Copy(record, 182, e.RegexRemove);
  Copy(record, 183, e.ParseSipUri);
  Copy(record, 184, e.SetUserCallOption1);
  Copy(record, 185, e.AddContactWithFlags);
  Copy(record, 186, e.AddCustomTimer);
  Copy(record, 187, e.SetUserCiscoDevice);
  Copy(record, 188, e.SetUseTimeGetTime);
  Copy(record, 194, e.SetUserRegistrationOption);
  Copy(record, 195, e.SetUserCustomHeader);
  Copy(record, 196, e.ClearUserCustomHeader);
  Copy(record, 197, e.GetTcpPort);
  Copy(record, 198, e.GetTlsPort);
  Copy(record, 199, e.GetIaxPort);
  Copy(record, 200, e.InitTls);
  Copy(record, 201, e.SetUserCertificate);
  Copy(record, 202, e.SetTlsOption);
  Copy(record, 203, e.SetAudioOption);
  Copy(record, 204, e.SetSoundVolume);
  Copy(record, 205, e.GetSoundVolume);
  Copy(record, 206, e.SetSoundPaused);
  Copy(record, 207, e.SetPlaybackPaused);
  Copy(record, 208, e.StartPcmDump);
  Copy(record, 209, e.StopPcmDump);
  Copy(record, 210, e.SetExtendedErrors);
  Copy(record, 211, e.EchoByte);
  Copy(record, 212, e.GetExtendedError);
  Copy(record, 213, e.GetExtendedErrorCode);
  Copy(record, 214, e.DeleteExtendedError);
  Copy(record, 215, e.CreateExtendedError);
  Copy(record, 216, e.AddProtocol);
  Copy(record, 217, e.GetProtocolPort);
  Copy(record, 218, e.Reserved218);
  Copy(record, 219, e.Reserved219);
  Copy(record, 220, e.Reserved220);
  Copy(record, 221, e.StartProbe);
  Copy(record, 222, e.SetAgc);
  Copy(record, 223, e.SetNoiseSuppression);
}

} // namespace

// The local static is created on first use, and C++ makes that creation thread-safe, so every
// caller shares one loaded core.
VoipLibrary& VoipLibrary::Instance() {
  static VoipLibrary library;
  return library;
}

VoipLibrary::VoipLibrary() {
  Reset();
}

// The loader thread writes into ahead_, a member of this object, so it has to finish before the
// members go. The library itself is not closed here and stays mapped until the process ends.
VoipLibrary::~VoipLibrary() {
  WaitForLoad();
}

// Slot 0 carries the interface version to the core, so it must be set before LoadWrapperContext
// gets the record. Zeroing the other slots and the entries makes sure that no address from an
// earlier load remains.
void VoipLibrary::Reset() {
  record_.fill(0);
  record_[0] = kWrapperInterfaceVersion;
  entries_ = VoipEntries{};
}

namespace {

// A null handle is treated like a missing symbol, so a lookup before the library is loaded throws
// instead of letting dlsym search the whole program.
void* ProcOf(void* handle, const char* name) {
  void* proc = handle ? dlsym(handle, name) : nullptr;
  if (!proc) {
    throw std::runtime_error(std::string("Failed GetProcAddress of ") + name);
  }
  return proc;
}

} // namespace

// Works only between a successful Load and UnloadForTests; outside that span handle_ is null and
// the call throws.
void* VoipLibrary::GetLibraryProc(const char* name) const {
  return ProcOf(handle_, name);
}

// Works only on the Opened object it is given and touches no member, which allows it to run on the
// loader thread as well as inside Load. Failure is reported through ErrorText with Handle left
// null, never by an exception from the symbol lookup.
void VoipLibrary::Open(Opened& opened) {
  // An empty Path means the default library beside the installation. If the program's folder
  // cannot be determined, the name stays the bare "libwrapper.so" and is refused by the check for
  // an absolute path.
  const std::string file =
      opened.Path.empty() ? LibraryFolderOf(ExecutableFolder()) + "libwrapper.so" : opened.Path;
  // Loaded by absolute path only: the search path must not decide which core the program runs.
  if (file.empty() || file[0] != '/') {
    opened.ErrorText = "Cannot load library. GetLastError = not an absolute path: " + file;
    return;
  }
  // RTLD_NOW resolves all undefined functions at once, so an unsatisfied dependency shows up here
  // as an error and not later in the middle of a call. RTLD_LOCAL keeps the core's symbols from
  // being used to resolve those of libraries loaded afterwards.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so it is called once and the result kept; a second
    // call would return null.
    const char* why = dlerror();
    opened.ErrorText =
        std::string("Cannot load library. GetLastError = ") + (why ? why : "unknown");
    return;
  }
  try {
    // The function is only looked up here, not called. Load calls it, so the core's context is set
    // up on the thread of whoever calls Load, even when the file was opened ahead of time.
    opened.LoadContext = ProcOf(handle, "LoadWrapperContext");
  } catch (const std::exception& error) {
    opened.ErrorText = std::string(error.what()) + "; Code(0)";
    dlclose(handle);
    return;
  }
  // Set last, because Load takes a non-null handle as proof that LoadContext was found as well.
  opened.Handle = handle;
}

// Does nothing when the core is loaded or an early load has already been started, so there is at
// most one loader thread.
void VoipLibrary::StartLoad(const std::string& path) {
  if (handle_ || ahead_) {
    return;
  }
  // The thread keeps a reference to the object inside ahead_. Whoever resets or moves from ahead_
  // must call WaitForLoad first, as Load and UnloadForTests do. The path is stored before the
  // thread starts, so the thread sees it without a lock.
  Opened& opened = ahead_.emplace();
  opened.Path = path;
  loader_ = StartQuietThread("vkx-coreload", [&opened] { Open(opened); });
  if (!loader_.joinable()) {
    ahead_.reset(); // no thread: Load does the work itself
  }
}

// Joining also makes everything the thread wrote to ahead_ visible to the caller. Afterwards the
// thread is no longer joinable, so repeated calls return at once.
void VoipLibrary::WaitForLoad() {
  if (loader_.joinable()) {
    loader_.join();
  }
}

// Once the core is loaded, further calls return true without looking at path. On failure errorText
// is filled and handle_ stays null, so a later call can try again; on success errorText is left
// alone.
bool VoipLibrary::Load(const std::string& path, std::string& errorText) {
  if (handle_) {
    return true;
  }
  WaitForLoad();
  Opened opened;
  // The early result is taken only if it was made for the same path, failures included: the error
  // found by the thread is then reported without a second attempt.
  if (ahead_ && ahead_->Path == path) {
    opened = std::move(*ahead_);
  } else {
    // An early load of another library is of no use here, and its handle is closed because nothing
    // else would still refer to it.
    if (ahead_ && ahead_->Handle) {
      dlclose(ahead_->Handle);
    }
    opened.Path = path;
    Open(opened);
  }
  ahead_.reset();
  if (!opened.Handle) {
    errorText = opened.ErrorText;
    return false;
  }
  handle_ = opened.Handle;
  // The order is fixed: clear the record and set the version, let the core work on it, and only
  // then copy the slots into the entries.
  Reset();
  using LoadFn = int (*)(void*);
  reinterpret_cast<LoadFn>(opened.LoadContext)(record_.data());
  CopyBoundEntries(record_, entries_);
  return true;
}

// Function pointers that callers copied out of the entries become invalid with dlclose. Reset
// clears the entries themselves, and with handle_ null the next Load starts from the beginning.
void VoipLibrary::UnloadForTests() {
  WaitForLoad();
  if (ahead_ && ahead_->Handle) {
    dlclose(ahead_->Handle);
  }
  ahead_.reset();
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
  Reset();
}

// Gives slot number and entry name in the order of CopyBoundEntries, so the bound slots can be
// inspected by name. Nothing here affects the binding itself; the two lists have to be kept in
// step by hand.
const std::vector<VoipLibrary::BoundEntry>& VoipLibrary::BoundEntries() {
  static const std::vector<BoundEntry> entries = {
      {1, "GetRevision"},
      {3, "CreateCallbacks"},
      {4, "FreeCallbacks"},
      {5, "Init"},
      {6, "Shutdown"},
      {7, "AddDefaultCodec"},
      {8, "ClearDefaultCodecs"},
      {9, "UserAddCodec"},
      {10, "UserClearCodecs"},
      {11, "AddUser"},
      {12, "RemoveUser"},
      {13, "RegisterUser"},
      {14, "UnregisterUser"},
      {17, "SetUserTransport"},
      {18, "SetUserAuthUsername"},
      {19, "CallCreate"},
      {20, "CallRing"},
      {21, "CallAccept"},
      {22, "CallReject"},
      {23, "CallHold"},
      {24, "CallUnhold"},
      {25, "CallTransfer"},
      {26, "CallAttendedTransfer"},
      {27, "CallHangup"},
      {28, "CallSendDtmf"},
      {29, "CallOpenRecording"},
      {30, "CallStartRecording"},
      {31, "CallStopRecording"},
      {32, "CallCloseRecording"},
      {34, "SetInputMute"},
      {35, "SetOutputMute"},
      {36, "SetRtpPort"},
      {37, "SetRtpSessionName"},
      {38, "SetRtpIntOption1"},
      {39, "SetRtpIntOption2"},
      {40, "SetRtpUsername"},
      {41, "SetRtpUrl"},
      {42, "SetRtpEmail"},
      {43, "SetInputDevice"},
      {44, "SetOutputDevice"},
      {45, "SetRingingDevice"},
      {46, "GetInputDevice"},
      {47, "GetOutputDevice"},
      {49, "GetDeviceCount"},
      {50, "GetDefaultInputDevice"},
      {51, "GetDefaultOutputDevice"},
      {52, "GetDeviceInfo"},
      {53, "GetDeviceDirection"},
      {54, "GetDtmfToneSamples"},
      {55, "GetDualToneSamples"},
      {56, "PollEvents"},
      {57, "CreateStunServer"},
      {58, "DestroyStunServer"},
      {59, "SetUserStunServer"},
      {60, "SetDefaultStunServer"},
      {61, "SetStunServerHost"},
      {62, "SetStunServerPort"},
      {63, "SetStunRefreshPeriod"},
      {64, "StartStunServer"},
      {65, "StopStunServer"},
      {66, "GetStunServerHost"},
      {67, "GetStunServerPort"},
      {68, "GetStunMappedAddress"},
      {69, "GetStunMappedPort"},
      {70, "GetStunServerState"},
      {71, "GetStunServerBusy"},
      {72, "GetStunServerFlags"},
      {73, "ResolvePort"},
      {74, "SoundCreate"},
      {75, "SoundPlay"},
      {76, "SoundStop"},
      {77, "SoundDestroy"},
      {78, "SetLevelChangeThreshold"},
      {79, "GetLevelChangeThreshold"},
      {80, "SetInputVolume"},
      {81, "SetOutputVolume"},
      {82, "SetMicBoost"},
      {83, "GetInputVolume"},
      {84, "GetOutputVolume"},
      {85, "GetMicBoost"},
      {86, "SetEchoCancellation"},
      {87, "ConferenceCreate"},
      {88, "ConferenceDestroy"},
      {89, "ConferenceStart"},
      {90, "ConferenceStop"},
      {91, "ConferenceHold"},
      {92, "ConferenceUnhold"},
      {93, "ConferenceAddCall"},
      {94, "ConferenceRemoveCall"},
      {95, "ConferenceMuteCall"},
      {96, "ConferenceUnmuteCall"},
      {97, "ConferenceSetOutputDevice"},
      {98, "ConferenceSetInputDevice"},
      {99, "ConferenceHasCall"},
      {100, "ConferenceGetPeerCount"},
      {101, "GetSipPort"},
      {102, "SetAgcAndNoiseSuppression"},
      {103, "SetInitExtEC"},
      {104, "SetGetExtECVersion"},
      {105, "SetExtECProcessSpkrBlock"},
      {106, "SetExtECProcessMicBlock"},
      {107, "SetCloseExtEC"},
      {108, "SetEchoLevelNear"},
      {109, "SetEchoLevelFar"},
      {110, "SetEchoLevelSingle"},
      {111, "RedetectDevices"},
      {113, "SetSipTcpPort"},
      {114, "SetSipTlsPort"},
      {115, "StartDebugLog"},
      {116, "StopDebugLog"},
      {117, "SetSipFaxEnabled"},
      {118, "SetFaxParameters"},
      {119, "FaxAccept"},
      {120, "FaxReject"},
      {121, "CallCreateFax"},
      {122, "FaxImageStart"},
      {123, "FaxImageStop"},
      {124, "WriteLog"},
      {125, "CallTransferAccept"},
      {126, "CallTransferReject"},
      {129, "SetUserDtmfMode"},
      {130, "SetUserSrtp"},
      {131, "SetSignalingDscp"},
      {132, "SetMediaDscp"},
      {133, "SetProductName"},
      {134, "SetUserRegistrationExpiry"},
      {135, "UserSubscribeMwi"},
      {136, "GetTiffDocumentInfo"},
      {144, "CallDisableVideo"},
      {162, "SetUserRport"},
      {163, "SetUserRportMedia"},
      {165, "PlaybackStart"},
      {166, "PlaybackStop"},
      {168, "SetUserKeepAlive"},
      {170, "SetUserKpml"},
      {171, "OpenSealedData"},
      {173, "EncryptToBase64"},
      {174, "DecryptFromBase64"},
      {175, "DecryptLineFromBase64"},
      {176, "DigestFile"},
      {177, "DigestBuffer"},
      {178, "PrivateKeyOperation"},
      {179, "SetUserForceRfc3264"},
      {180, "RegexAdd"},
      {181, "RegexMatch"},
      {182, "RegexRemove"},
      {183, "ParseSipUri"},
      {184, "SetUserCallOption1"},
      {185, "AddContactWithFlags"},
      {186, "AddCustomTimer"},
      {187, "SetUserCiscoDevice"},
      {188, "SetUseTimeGetTime"},
      {194, "SetUserRegistrationOption"},
      {195, "SetUserCustomHeader"},
      {196, "ClearUserCustomHeader"},
      {197, "GetTcpPort"},
      {198, "GetTlsPort"},
      {199, "GetIaxPort"},
      {200, "InitTls"},
      {201, "SetUserCertificate"},
      {202, "SetTlsOption"},
      {203, "SetAudioOption"},
      {204, "SetSoundVolume"},
      {205, "GetSoundVolume"},
      {206, "SetSoundPaused"},
      {207, "SetPlaybackPaused"},
      {208, "StartPcmDump"},
      {209, "StopPcmDump"},
      {210, "SetExtendedErrors"},
      {211, "EchoByte"},
      {212, "GetExtendedError"},
      {213, "GetExtendedErrorCode"},
      {214, "DeleteExtendedError"},
      {215, "CreateExtendedError"},
      {216, "AddProtocol"},
      {217, "GetProtocolPort"},
      {218, "Reserved218"},
      {219, "Reserved219"},
      {220, "Reserved220"},
      {221, "StartProbe"},
      {222, "SetAgc"},
      {223, "SetNoiseSuppression"},
  };
  return entries;
}

// The empty path selects the default library in Open. It also has to equal the path of an early
// load for that result to be used.
bool LoadVoipLibrary(std::string& errorText) {
  return VoipLibrary::Instance().Load({}, errorText);
}

// The object spans the early load: creating it starts the thread, and destroying it waits for the
// end, so the thread cannot outlive the scope. The opened library is not closed by that; it stays
// in ahead_ until Load takes it.
TCoreLoadAhead::TCoreLoadAhead() {
  VoipLibrary::Instance().StartLoad();
}

TCoreLoadAhead::~TCoreLoadAhead() {
  VoipLibrary::Instance().WaitForLoad();
}

// The result ends in a slash, so a file name can be appended directly: "/opt/x/bin/prog" gives
// "/opt/x/bin/". It is empty when the link cannot be read.
std::string ExecutableFolder() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    return {};
  }
  // readlink does not write a terminating zero, so the length has to come from its return value.
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

// With "../lib/x" as the configured folder, "/usr/bin/" becomes "/usr/bin/../lib/x", folds to
// "/usr/lib/x" and is returned as "/usr/lib/x/" if that folder exists. Otherwise the library is
// expected beside the program. Except for an empty input, the result is meant to be joined with a
// file name, hence the added slash.
std::string LibraryFolderOf(const std::string& programFolder) {
  if (programFolder.empty()) {
    return {};
  }
  // Made by the build from the install layout: the library folder as seen from the bin folder.
  // The program's folder is the canonical one the kernel names, so ".." may be folded away.
  const std::string installed =
      (std::filesystem::path(programFolder) / VKX_INSTALLED_LIBRARY_FOLDER).lexically_normal();
  struct stat st {};
  if (stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return installed.back() == '/' ? installed : installed + '/';
  }
  return programFolder;
}

// The index is the tone number: 0 to 9 are the digits, 10 is "*", 11 is "#" and 12 to 15 are A to
// D. The last three places have no symbol but hold empty strings, so a lookup up to 18 never meets
// a null pointer.
const std::array<const char*, 19> DtmfSymbols = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                 "*", "#", "A", "B", "C", "D", "",  "",  ""};

const std::vector<int>& HangupCauseNumbers() {
  static const std::vector<int> causes = {1,  2,  3,  6,  7,  16,  17,  18,  19,  21,  22,  27,
                                          28, 29, 30, 31, 34, 38,  41,  42,  43,  44,  45,  47,
                                          50, 52, 54, 57, 58, 63,  65,  66,  69,  79,  81,  88,
                                          95, 96, 97, 98, 99, 100, 101, 102, 103, 111, 127, 200};
  return causes;
}

// The key is formed only for listed numbers: 16 gives "cause_code_16", while 4 is not in the list
// and gives "unknown".
std::string HangupCauseToKey(std::uint8_t cause) {
  for (int number : HangupCauseNumbers()) {
    if (number == cause) {
      return "cause_code_" + std::to_string(number);
    }
  }
  return "unknown";
}

std::string CodecIdToName(int id) {
  // The position is the codec number, so entries may not be reordered: 0 is "u-law", 16 is "G729"
  // and 34, the last, is "COUNT". The array size must equal the number of names, since an unfilled
  // place would be null and could not be turned into a string.
  static const std::array<const char*, 35> names = {
      "u-law",    "GSM",      "G723",    "DVI4_8K", "DVI4_16K",   "LPC",         "a-law",
      "G722",     "L16_2CH",  "L16_1CH", "QCELP",   "CN",         "MPA",         "G728",
      "DVI4_11K", "DVI4_22K", "G729",    "CELB",    "JPEG",       "NV",          "H261",
      "MPV",      "MP2T",     "H263",    "Speex",   "Speex wide", "SPEEX_ULTRA", "iLBC 30",
      "iLBC 20",  "G726",     "H263+",   "VP8",     "H264",       "TEL_EVENT",   "COUNT"};
  if (id < 0 || id >= static_cast<int>(names.size())) {
    return "Unknown";
  }
  return names[static_cast<std::size_t>(id)];
}

namespace {

// A polyphase low-pass interpolation filter: a Blackman-windowed sinc with its cut-off at the
// lower rate's Nyquist frequency, 20 taps per phase, each phase scaled to unity gain.
ResamplingTable MakeTable(int factor) {
  constexpr int kTapsPerPhase = 20;
  const int length = kTapsPerPhase * factor;
  std::vector<double> h(static_cast<std::size_t>(length));
  // The filter is symmetric about this point. The length is a multiple of 20 and so even, which
  // puts the centre between two samples: factor 2 gives 40 taps and centre 19.5.
  const double centre = (length - 1) / 2.0;
  for (int i = 0; i < length; ++i) {
    // x counts in samples of the lower rate, so the sinc crosses zero every factor taps. For
    // factor 2, taps 19 and 20 lie at x = -0.25 and 0.25 and both get a sinc of about 0.90. The
    // test for zero guards the division.
    const double x = (i - centre) / factor;
    const double sinc = x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    // The window is 0.42 - 0.5 + 0.08 = 0 at both ends and close to 1 in the middle, which fades
    // the cut-off sinc out smoothly.
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (length - 1)) +
                     0.08 * std::cos(4 * M_PI * i / (length - 1));
    h[static_cast<std::size_t>(i)] = sinc * w;
  }
  ResamplingTable table{factor, std::vector<float>(static_cast<std::size_t>(length))};
  // The taps of one phase lie factor places apart: for factor 3, phase 1 uses coefficients 1, 4, 7
  // up to 58. Each phase yields one of the output samples between two inputs. Dividing by the
  // phase's own sum makes a constant input come out at the same level in every phase; otherwise
  // the output would ripple at the input rate. Sums are taken in double and only the result is
  // stored as float.
  for (int phase = 0; phase < factor; ++phase) {
    double sum = 0;
    for (int tap = 0; tap < kTapsPerPhase; ++tap) {
      sum += h[static_cast<std::size_t>(tap * factor + phase)];
    }
    for (int tap = 0; tap < kTapsPerPhase; ++tap) {
      const auto k = static_cast<std::size_t>(tap * factor + phase);
      table.Coefficients[k] = static_cast<float>(h[k] / sum);
    }
  }
  return table;
}

} // namespace

const std::array<ResamplingTable, 8>& ResamplingTables() {
  // The position is not the factor, and factors 7 and 2 occur twice: index 3 holds the table for
  // factor 5. All eight are computed on the first call and shared afterwards; the one for factor 9
  // has 180 coefficients.
  static const std::array<ResamplingTable, 8> tables = {MakeTable(9), MakeTable(8), MakeTable(7),
                                                        MakeTable(5), MakeTable(7), MakeTable(2),
                                                        MakeTable(2), MakeTable(3)};
  return tables;
}

} // namespace vkx::app
