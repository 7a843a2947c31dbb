// Entry functions for the sound devices, tones, sounds, playback, microphone recordings,
// volumes and voice processing, and local conferences. Each checks the initialised flag and
// its arguments and hands the request to the media engine.
#pragma once

struct PaDeviceInfo;

namespace entries {

int SetInputMute(int ignored, int flag);
int SetOutputMute(int ignored, int flag);
int SetInputDevice(int index);
int SetOutputDevice(int index);
int SetRingingDevice(int index);
int GetInputDevice();
int GetOutputDevice();
int GetRingingDevice();
int GetDeviceCount();
int GetDefaultInputDevice();
int GetDefaultOutputDevice();
const PaDeviceInfo* GetDeviceInfo(int index);
int GetDeviceDirection(const PaDeviceInfo* device);
int RedetectDevices();
int SetAudioOption(int value);

void GetDtmfToneSamples(unsigned key, int ms, short* out);
int GetDualToneSamples(int freq1, int freq2, short* out, int count);

int SoundCreate(const void* pcm, int length, int bytesPerSample, short sampleRate, int loop,
                int gapMs);
int SoundPlay(int soundId, int row);
int SoundStop(int soundId, int row);
int SoundDestroy(int soundId);
int PlaybackStart(int soundId, int device);
int PlaybackStop();
int SetSoundVolume(int percent);
int GetSoundVolume(int* out);
int SetSoundPaused(int soundId, int flag);
int SetPlaybackPaused(int flag);
int StartPcmDump();
int StopPcmDump();
int RecordingCreate(int lengthMs, int* outId);
int RecordingStart(int recordingId);
int RecordingStop(int recordingId);
int RecordingGetData(int recordingId, short** data, int* samples);
int RecordingToSound(int recordingId, int* outSoundId);
int RecordingDestroy(int recordingId);

void SetLevelChangeThreshold(double value);
double GetLevelChangeThreshold();
int SetInputVolume(double volume);
int SetOutputVolume(double volume);
int SetMicBoost(int flag);
double GetInputVolume();
double GetOutputVolume();
int GetMicBoost();
int SetEchoCancellation(int flag);
int SetAgcAndNoiseSuppression(int flag);
int SetAgc(int flag);
int SetNoiseSuppression(int flag);
int SetInitExtEC(void* fn);
int SetGetExtECVersion(void* fn);
int SetExtECProcessSpkrBlock(void* fn);
int SetExtECProcessMicBlock(void* fn);
int SetCloseExtEC(void* fn);

int ConferenceCreate(int inputDevice, int outputDevice);
int ConferenceDestroy(int conferenceId);
int ConferenceStart(int conferenceId);
int ConferenceStop(int conferenceId);
int ConferenceHold(int conferenceId);
int ConferenceUnhold(int conferenceId);
int ConferenceAddCall(int conferenceId, int callId);
int ConferenceRemoveCall(int conferenceId, int callId);
int ConferenceMuteCall(int conferenceId, int callId);
int ConferenceUnmuteCall(int conferenceId, int callId);
int ConferenceSetOutputDevice(int conferenceId, int device);
int ConferenceSetInputDevice(int conferenceId, int device);
int ConferenceHasCall(int callId, int conferenceId);
int ConferenceGetPeerCount(int conferenceId, char* out);

// The tone synthesis of entries 54 and 55: n samples of two sines at 8000 Hz, summed at full
// scale each and clipped to the 16-bit range.
void DualTone(unsigned freq1, unsigned freq2, short* out, unsigned count);

} // namespace entries
