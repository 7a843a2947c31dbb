// Binding of the core library libwrapper.so: the entry record it fills, the function variables
// through which every other unit calls the core, and the small constant tables the program uses
// to talk about the core's values (result codes, DTMF symbols, cause keys, codec names).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vkx::app {

// The record of event handlers that the core allocates (entry 3): word 0 is the interface
// version, word n is handler slot n. Pointer-sized words.
struct CoreEventCallbacks {
  std::intptr_t Version;
  void* Slots[79];

  void SetSlot(int n, void* handler) { Slots[n - 1] = handler; }
  void* Slot(int n) const { return Slots[n - 1]; }
};

inline constexpr int kWrapperContextWords = 224;
inline constexpr int kWrapperInterfaceVersion = 18;
inline constexpr int kCallbackInterfaceVersion = 10;

// Word 0 is the interface version the program understands; word n (1 to 223) entry n.
using WrapperContextRecord = std::array<std::intptr_t, kWrapperContextWords>;

inline constexpr int VOIP_OK = 0;
inline constexpr int VOIP_INVALID_ID = -1;

// The entries the program binds, one function variable per entry (the comment is its number).
struct VoipEntries {
  const char* (*GetRevision)() = nullptr;                      // 1
  int (*CreateCallbacks)(int, CoreEventCallbacks**) = nullptr; // 3
  int (*FreeCallbacks)(void*) = nullptr;                       // 4
  int (*Init)(CoreEventCallbacks*, int, short) = nullptr;      // 5
  int (*Shutdown)() = nullptr;                                 // 6
  int (*AddDefaultCodec)(int) = nullptr;                       // 7
  int (*ClearDefaultCodecs)() = nullptr;                       // 8
  int (*UserAddCodec)(int, int) = nullptr;                     // 9
  int (*UserClearCodecs)(int) = nullptr;                       // 10
  int (*AddUser)(int, const char*, const char*, const char*, const char*, const char*,
                 int) = nullptr;                                        // 11
  int (*RemoveUser)(int) = nullptr;                                     // 12
  int (*RegisterUser)(int) = nullptr;                                   // 13
  int (*UnregisterUser)(int) = nullptr;                                 // 14
  int (*SetUserTransport)(int, int) = nullptr;                          // 17
  int (*SetUserAuthUsername)(int, const char*) = nullptr;               // 18
  int (*CallCreate)(int, const char*, int*) = nullptr;                  // 19
  int (*CallRing)(int) = nullptr;                                       // 20
  int (*CallAccept)(int) = nullptr;                                     // 21
  int (*CallReject)(int) = nullptr;                                     // 22
  int (*CallHold)(int) = nullptr;                                       // 23
  int (*CallUnhold)(int) = nullptr;                                     // 24
  int (*CallTransfer)(int, const char*) = nullptr;                      // 25
  int (*CallAttendedTransfer)(int, int) = nullptr;                      // 26
  int (*CallHangup)(int) = nullptr;                                     // 27
  int (*CallSendDtmf)(int, int) = nullptr;                              // 28
  int (*CallOpenRecording)(int, const char*, int) = nullptr;            // 29
  int (*CallStartRecording)(int) = nullptr;                             // 30
  int (*CallStopRecording)(int) = nullptr;                              // 31
  int (*CallCloseRecording)(int) = nullptr;                             // 32
  int (*SetInputMute)(int, int) = nullptr;                              // 34
  int (*SetOutputMute)(int, int) = nullptr;                             // 35
  int (*SetRtpPort)(int) = nullptr;                                     // 36
  int (*SetRtpSessionName)(const char*) = nullptr;                      // 37
  int (*SetRtpIntOption1)(int) = nullptr;                               // 38
  int (*SetRtpIntOption2)(int) = nullptr;                               // 39
  int (*SetRtpUsername)(const char*) = nullptr;                         // 40
  int (*SetRtpUrl)(const char*) = nullptr;                              // 41
  int (*SetRtpEmail)(const char*) = nullptr;                            // 42
  int (*SetInputDevice)(int) = nullptr;                                 // 43
  int (*SetOutputDevice)(int) = nullptr;                                // 44
  int (*SetRingingDevice)(int) = nullptr;                               // 45
  int (*GetInputDevice)() = nullptr;                                    // 46
  int (*GetOutputDevice)() = nullptr;                                   // 47
  int (*GetDeviceCount)() = nullptr;                                    // 49
  int (*GetDefaultInputDevice)() = nullptr;                             // 50
  int (*GetDefaultOutputDevice)() = nullptr;                            // 51
  const void* (*GetDeviceInfo)(int) = nullptr;                          // 52
  int (*GetDeviceDirection)(const void*) = nullptr;                     // 53
  void (*GetDtmfToneSamples)(unsigned, int, short*) = nullptr;          // 54
  int (*GetDualToneSamples)(int, int, short*, int) = nullptr;           // 55
  void (*PollEvents)() = nullptr;                                       // 56
  int (*CreateStunServer)(int*) = nullptr;                              // 57
  int (*DestroyStunServer)(int) = nullptr;                              // 58
  int (*SetUserStunServer)(int, int) = nullptr;                         // 59
  int (*SetDefaultStunServer)(int) = nullptr;                           // 60
  int (*SetStunServerHost)(int, const char*) = nullptr;                 // 61
  int (*SetStunServerPort)(int, int) = nullptr;                         // 62
  int (*SetStunRefreshPeriod)(int, int) = nullptr;                      // 63
  int (*StartStunServer)(int) = nullptr;                                // 64
  int (*StopStunServer)(int) = nullptr;                                 // 65
  const char* (*GetStunServerHost)(int) = nullptr;                      // 66
  unsigned short (*GetStunServerPort)(int) = nullptr;                   // 67
  int (*GetStunMappedAddress)(int) = nullptr;                           // 68
  unsigned short (*GetStunMappedPort)(int) = nullptr;                   // 69
  int (*GetStunServerState)(int) = nullptr;                             // 70
  int (*GetStunServerBusy)(int) = nullptr;                              // 71
  int (*GetStunServerFlags)(int) = nullptr;                             // 72
  int (*ResolvePort)(int, int) = nullptr;                               // 73
  int (*SoundCreate)(const void*, int, int, short, int, int) = nullptr; // 74
  int (*SoundPlay)(int, int) = nullptr;                                 // 75
  int (*SoundStop)(int, int) = nullptr;                                 // 76
  int (*SoundDestroy)(int) = nullptr;                                   // 77
  void (*SetLevelChangeThreshold)(double) = nullptr;                    // 78
  double (*GetLevelChangeThreshold)() = nullptr;                        // 79
  int (*SetInputVolume)(double) = nullptr;                              // 80
  int (*SetOutputVolume)(double) = nullptr;                             // 81
  int (*SetMicBoost)(int) = nullptr;                                    // 82
  double (*GetInputVolume)() = nullptr;                                 // 83
  double (*GetOutputVolume)() = nullptr;                                // 84
  int (*GetMicBoost)() = nullptr;                                       // 85
  int (*SetEchoCancellation)(int) = nullptr;                            // 86
  int (*ConferenceCreate)(int, int) = nullptr;                          // 87
  int (*ConferenceDestroy)(int) = nullptr;                              // 88
  int (*ConferenceStart)(int) = nullptr;                                // 89
  int (*ConferenceStop)(int) = nullptr;                                 // 90
  int (*ConferenceHold)(int) = nullptr;                                 // 91
  int (*ConferenceUnhold)(int) = nullptr;                               // 92
  int (*ConferenceAddCall)(int, int) = nullptr;                         // 93
  int (*ConferenceRemoveCall)(int, int) = nullptr;                      // 94
  int (*ConferenceMuteCall)(int, int) = nullptr;                        // 95
  int (*ConferenceUnmuteCall)(int, int) = nullptr;                      // 96
  int (*ConferenceSetOutputDevice)(int, int) = nullptr;                 // 97
  int (*ConferenceSetInputDevice)(int, int) = nullptr;                  // 98
  int (*ConferenceHasCall)(int, int) = nullptr;                         // 99
  int (*ConferenceGetPeerCount)(int, char*) = nullptr;                  // 100
  int (*GetSipPort)() = nullptr;                                        // 101
  int (*SetAgcAndNoiseSuppression)(int) = nullptr;                      // 102
  int (*SetInitExtEC)(void*) = nullptr;                                 // 103
  int (*SetGetExtECVersion)(void*) = nullptr;                           // 104
  int (*SetExtECProcessSpkrBlock)(void*) = nullptr;                     // 105
  int (*SetExtECProcessMicBlock)(void*) = nullptr;                      // 106
  int (*SetCloseExtEC)(void*) = nullptr;                                // 107
  int (*SetEchoLevelNear)(float) = nullptr;                             // 108
  int (*SetEchoLevelFar)(float) = nullptr;                              // 109
  int (*SetEchoLevelSingle)(float) = nullptr;                           // 110
  int (*RedetectDevices)() = nullptr;                                   // 111
  int (*SetSipTcpPort)(int) = nullptr;                                  // 113
  int (*SetSipTlsPort)(int) = nullptr;                                  // 114
  int (*StartDebugLog)(const char*) = nullptr;                          // 115
  int (*StopDebugLog)() = nullptr;                                      // 116
  int (*SetSipFaxEnabled)(int) = nullptr;                               // 117
  int (*SetFaxParameters)(int, void*) = nullptr;                        // 118
  int (*FaxAccept)(int, const char*, int) = nullptr;                    // 119
  int (*FaxReject)(int) = nullptr;                                      // 120
  int (*CallCreateFax)(int, const char*, int, int*) = nullptr;          // 121
  int (*FaxImageStart)(const char*, float, float, int*, int) = nullptr; // 122
  int (*FaxImageStop)(int) = nullptr;                                   // 123
  int (*WriteLog)(const char*) = nullptr;                               // 124
  int (*CallTransferAccept)(int, int*) = nullptr;                       // 125
  int (*CallTransferReject)(int, int) = nullptr;                        // 126
  int (*SetUserDtmfMode)(int, int) = nullptr;                           // 129
  int (*SetUserSrtp)(int, int) = nullptr;                               // 130
  int (*SetSignalingDscp)(int) = nullptr;                               // 131
  int (*SetMediaDscp)(int) = nullptr;                                   // 132
  int (*SetProductName)(const char*) = nullptr;                         // 133
  int (*SetUserRegistrationExpiry)(int, int) = nullptr;                 // 134
  int (*UserSubscribeMwi)(int, int) = nullptr;                          // 135
  int (*GetTiffDocumentInfo)(const char*, char*, int, int*) = nullptr;  // 136
  int (*CallDisableVideo)(int) = nullptr;                               // 144
  int (*SetUserRport)(int, int) = nullptr;                              // 162
  int (*SetUserRportMedia)(int, int) = nullptr;                         // 163
  int (*PlaybackStart)(int, int) = nullptr;                             // 165
  int (*PlaybackStop)() = nullptr;                                      // 166
  int (*SetUserKeepAlive)(int, int) = nullptr;                          // 168
  int (*SetUserKpml)(int, int) = nullptr;                               // 170
  int (*OpenSealedData)(const char*, void*, unsigned, const char*, int, const char*,
                        int*) = nullptr;                                                  // 171
  int (*EncryptToBase64)(const void*, char*, int, const void*, int, int) = nullptr;       // 173
  int (*DecryptFromBase64)(const char*, void*, int, const void*, int, int) = nullptr;     // 174
  int (*DecryptLineFromBase64)(const char*, void*, int, const void*, int, int) = nullptr; // 175
  int (*DigestFile)(const char*, int, unsigned char*, unsigned*) = nullptr;               // 176
  int (*DigestBuffer)(const void*, int, int, unsigned char*, unsigned*) = nullptr;        // 177
  int (*PrivateKeyOperation)(const void*, int, const char*, int, const char*, void*, int*,
                             int) = nullptr;                                   // 178
  int (*SetUserForceRfc3264)(int, int) = nullptr;                              // 179
  int (*RegexAdd)(const char*, int, int*) = nullptr;                           // 180
  int (*RegexMatch)(int, const char*, int*, int*) = nullptr;                   // 181
  int (*RegexRemove)(int) = nullptr;                                           // 182
  int (*ParseSipUri)(const char*, char*, int, char*, int) = nullptr;           // 183
  int (*SetUserCallOption1)(int, int) = nullptr;                               // 184
  int (*AddContactWithFlags)(int, const char*, int*, int, int, int) = nullptr; // 185
  int (*AddCustomTimer)(void (*)(int), int, int) = nullptr;                    // 186
  int (*SetUserCiscoDevice)(int, int, const char*) = nullptr;                  // 187
  int (*SetUseTimeGetTime)(int) = nullptr;                                     // 188
  int (*SetUserRegistrationOption)(int, int) = nullptr;                        // 194
  int (*SetUserCustomHeader)(int, const char*, const char*) = nullptr;         // 195
  int (*ClearUserCustomHeader)(int, const char*) = nullptr;                    // 196
  int (*GetTcpPort)(int*) = nullptr;                                           // 197
  int (*GetTlsPort)(int*) = nullptr;                                           // 198
  int (*GetIaxPort)(int*) = nullptr;                                           // 199
  int (*InitTls)(int, int, const char*, const char*, const char*) = nullptr;   // 200
  int (*SetUserCertificate)(int, const char*, const char*) = nullptr;          // 201
  int (*SetTlsOption)(int) = nullptr;                                          // 202
  int (*SetAudioOption)(int) = nullptr;                                        // 203
  int (*SetSoundVolume)(int) = nullptr;                                        // 204
  int (*GetSoundVolume)(int*) = nullptr;                                       // 205
  int (*SetSoundPaused)(int, int) = nullptr;                                   // 206
  int (*SetPlaybackPaused)(int) = nullptr;                                     // 207
  int (*StartPcmDump)() = nullptr;                                             // 208
  int (*StopPcmDump)() = nullptr;                                              // 209
  int (*SetExtendedErrors)(int) = nullptr;                                     // 210
  unsigned (*EchoByte)(unsigned) = nullptr;                                    // 211
  int (*GetExtendedError)(int, int*, int*, int*, int*, const char**, const char**, int*,
                          const char**, int*) = nullptr;  // 212
  int (*GetExtendedErrorCode)(int, int*, int*) = nullptr; // 213
  int (*DeleteExtendedError)(int, int) = nullptr;         // 214
  int (*CreateExtendedError)(int*, int, int, int, int, const char*, int, int, const char*, int,
                             const char*, int) = nullptr; // 215
  int (*AddProtocol)(int, int) = nullptr;                 // 216
  int (*GetProtocolPort)(int, int*) = nullptr;            // 217
  int (*Reserved218)() = nullptr;                         // 218
  int (*Reserved219)() = nullptr;                         // 219
  int (*Reserved220)() = nullptr;                         // 220
  int (*StartProbe)(const char*, const char*, const char*, const char*, const char*,
                    int*) = nullptr;         // 221
  int (*SetAgc)(int) = nullptr;              // 222
  int (*SetNoiseSuppression)(int) = nullptr; // 223
};

// The process-wide binding: the record and the function variables copied out of it.
class VoipLibrary {
public:
  static VoipLibrary& Instance();

  // Loads the core library by absolute path (from the program's library folder when `path` is
  // empty), has it
  // fill the record and copies the bound entries. False with `errorText` set on failure. A
  // second call after success does nothing and answers true.
  // When StartLoad began loading the same library, waits for it and binds what it found, with
  // the answer and the error text a load of its own would give.
  bool Load(const std::string& path, std::string& errorText);
  bool Loaded() const { return handle_ != nullptr; }

  // Starts the loader's part of Load (the library file, the libraries it needs and the address
  // of its export; nothing in the core is called) on a thread of its own, so that it goes on
  // while the program builds its windows. Does nothing when the core is bound or a load was
  // started already. The thread takes no signal: they stay with the program's threads.
  void StartLoad(const std::string& path = {});
  // Waits until the thread StartLoad began has ended; what it found waits for the next Load.
  void WaitForLoad();
  const VoipEntries& Entries() const { return entries_; }
  const WrapperContextRecord& Record() const { return record_; }

  // The named export of the loaded library; throws std::runtime_error with
  // "Failed GetProcAddress of " + name when it is missing.
  void* GetLibraryProc(const char* name) const;

  // The numbers and names of the bound entries, in number order.
  struct BoundEntry {
    int Number;
    const char* Name;
  };
  static const std::vector<BoundEntry>& BoundEntries();

  // Forgets the binding (tests only: the running program never unloads the core).
  void UnloadForTests();

private:
  // What the loader found for one requested path: the library and its export, or why not.
  struct Opened {
    std::string Path;
    void* Handle = nullptr;
    void* LoadContext = nullptr;
    std::string ErrorText;
  };

  VoipLibrary();
  ~VoipLibrary();
  void Reset();
  static void Open(Opened& opened);

  std::thread loader_;
  // Filled by loader_ alone until it has been joined.
  std::optional<Opened> ahead_;
  void* handle_ = nullptr;
  WrapperContextRecord record_{};
  VoipEntries entries_{};
};

// Shorthand for the bound entries: Voip().Init(...).
inline const VoipEntries& Voip() {
  return VoipLibrary::Instance().Entries();
}

// LoadVoipLibrary: binds libwrapper.so from the program's library folder.
bool LoadVoipLibrary(std::string& errorText);

// Loads libwrapper.so ahead, beside the program's own start-up, for as long as it lives
// (VoipLibrary::StartLoad); the program never ends with that load still at work.
class TCoreLoadAhead {
public:
  TCoreLoadAhead();
  ~TCoreLoadAhead();
  TCoreLoadAhead(const TCoreLoadAhead&) = delete;
  TCoreLoadAhead& operator=(const TCoreLoadAhead&) = delete;
};

// The folder of the running executable, with a trailing '/'.
std::string ExecutableFolder();

// The folder of the program's own libraries (the core, the echo canceller, the Plugins folder),
// with a trailing '/', for a program in `programFolder`: an installed program keeps them in the
// private library folder of its prefix (lib/mervak beside its bin folder) whenever that folder
// exists; a program run from its build folder keeps them beside itself.
std::string LibraryFolderOf(const std::string& programFolder);

// DTMF symbols by event number: "0".."9", "*", "#", "A".."D", then three empty texts.
extern const std::array<const char*, 19> DtmfSymbols;

// The cause numbers that have a text key, and their keys (cause_code_N).
const std::vector<int>& HangupCauseNumbers();
// The text key of a release cause; only the low 8 bits are looked up; "unknown" when absent.
std::string HangupCauseToKey(std::uint8_t cause);
// The display name of a codec identifier; "Unknown" outside 0..34.
std::string CodecIdToName(int id);

// The resampling filter tables handed to the core before Init, in hand-over order.
struct ResamplingTable {
  int Factor;
  std::vector<float> Coefficients; // 20 taps per phase; they sum to Factor
};
const std::array<ResamplingTable, 8>& ResamplingTables();

} // namespace vkx::app
