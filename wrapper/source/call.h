// The protocol-independent part of a SIP call: ids, owner, peer texts, codec, the call state
// machine, the conference link and the call recording.
#pragma once

#include <memory>
#include <string>

class ApplEventQueue;
class User;

namespace VkxMedia {
class MediaStreamSource;
}

enum CallState {
  kCallIdle = 0,
  kCallIncomingOffered = 1,
  kCallDialling = 2,
  kCallIncomingRinging = 3,
  kCallRemoteRinging = 4,
  kCallIncomingRejected = 5,
  kCallOutgoingRejected = 6,
  kCallEarlyMedia = 7,
  kCallConnected = 8,
  kCallHeld = 9,
  kCallTransferring = 10,
  kCallHeldByPeer = 11,
  kCallMediaReleased = 12,
  kCallReplacing = 13,
  kCallAcceptedWithoutOffer = 14,
  kCallT38Offered = 15,
  kCallReceivingFax = 16,
  kCallT38ReinviteSent = 17,
  kCallSendingFax = 18,
  kCallTerminated = 21,
};

// What a call needs of the local conference it is attached to.
class ConferenceLink {
public:
  virtual ~ConferenceLink() = default;
  virtual int RemoveCall(int callId) = 0;
  // Stores `source` into the call's stream-source member `slot`, which the conference's
  // mixing thread reads; the conference does it under its mixing lock so that the thread
  // never reads a source the call is about to free.
  virtual void ReplaceSource(VkxMedia::MediaStreamSource** slot,
                             VkxMedia::MediaStreamSource* source) {
    *slot = source;
  }
};

// What a call needs of its recording (a WAV file written from the call's audio).
class CallRecording {
public:
  virtual ~CallRecording() = default;
  virtual int Create() = 0;
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int Destroy() = 0;
};

class Call {
public:
  Call(User* account, int callId, ApplEventQueue* queue);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  virtual ~Call();

  virtual int SetIncoming(const char* peer);
  virtual int Ring();
  virtual int Reject();
  virtual int Accept();
  virtual int Dial(const char* target);
  virtual int RemoteRinging();
  virtual int EarlyMedia();
  virtual int RemoteRejected();
  virtual int RemoteAccepted();
  virtual int Hold();
  virtual int Unhold();
  virtual int Hangup();
  virtual int TransferStart(int flag);
  virtual int TransferStarted(int value);
  virtual int IncomingHold();
  virtual int IncomingUnhold();
  virtual int ReleaseMedia();
  virtual int OpenRecording(const char* file, int mode);
  virtual int StartRecording();
  virtual int StopRecording();
  virtual int CloseRecording();
  virtual void RestartMedia() {}
  virtual int GetState() const { return state_; }
  virtual int GetPreviousState() const { return previousState_; }
  virtual int GetMode() const { return mode_; }
  virtual int GetUserId() const { return userId_; }
  virtual int GetCallId() const { return callId_; }
  virtual const std::string& GetPeer() const { return peer_; }
  virtual const std::string& GetUserName() const { return userName_; }
  virtual int GetCodec() const { return codec_; }
  virtual User* GetUser() const { return user_; }
  virtual bool GetHoldPending() const { return holdPending_; }
  virtual const std::string& GetPeerText2() const { return peerText2_; }
  virtual const std::string& GetPeerText3() const { return peerText3_; }
  virtual const std::string& GetPeerText4() const { return peerText4_; }
  virtual int GetDtmfMode() const { return dtmfMode_; }
  virtual void SetCodec(int codec) { codec_ = codec; }
  virtual void SetState(int newState);
  virtual void SetMode(int mode) { mode_ = mode; }
  virtual void SetPeer(const std::string& text) { peer_ = text; }
  virtual void SetUserName(const std::string& text) { userName_ = text; }
  virtual void SetPeerText2(const std::string& text) { peerText2_ = text; }
  virtual void SetPeerText3(const std::string& text) { peerText3_ = text; }
  virtual void SetPeerText4(const std::string& text) { peerText4_ = text; }
  virtual void SetDtmfMode(int mode) { dtmfMode_ = mode; }
  virtual bool* GetFlagAAddress() { return &flagA_; }
  virtual int AttachToConference(int conferenceId, ConferenceLink* conference);
  virtual int LeaveConference();

  bool audioOut() const { return audioOut_; }
  bool audioIn() const { return audioIn_; }
  bool conferenced() const { return conferenced_; }
  int conferenceId() const { return conferenceId_; }
  int recordingMode() const { return recordingMode_; }
  bool recordingRunning() const { return recordingRunning_; }
  ApplEventQueue* queue() const { return queue_; }
  void setHoldPending(bool pending) { holdPending_ = pending; }
  int extraA() const { return extraA_; }
  int extraB() const { return extraB_; }
  void setDscp(int signalling, int media) {
    extraA_ = signalling;
    extraB_ = media;
  }

protected:
  // Builds the recording of `file`; the media engine provides the WAV writer. Null when the
  // recording cannot be made.
  virtual std::shared_ptr<CallRecording> MakeRecording(const std::string& file);
  void setAudio(bool on) { audioOut_ = audioIn_ = on; }
  const std::shared_ptr<CallRecording>& recording() const { return recording_; }
  // The conference the call takes part in; null when it takes part in none.
  ConferenceLink* conferenceLink() const { return conferenced_ ? conference_ : nullptr; }

private:
  bool Transition(int newState);
  void SetAudioUnlessConferenced(bool on);

  bool audioOut_ = false;
  bool audioIn_ = false;
  std::unique_ptr<std::string> recordingFile_;
  std::shared_ptr<CallRecording> recording_;
  int recordingMode_ = 255;
  bool recordingRunning_ = false;
  int codec_ = 255;
  ApplEventQueue* queue_;
  bool conferenced_ = false;
  int conferenceId_ = -1;
  ConferenceLink* conference_ = nullptr;
  int previousState_ = 0;
  bool holdPending_ = false;
  bool flagA_ = false;
  int userId_;
  int callId_;
  User* user_;
  int state_ = 0;
  int mode_ = 255;
  std::string peer_;
  std::string peerText2_;
  std::string peerText3_;
  std::string peerText4_;
  std::string userName_;
  int dtmfMode_ = 1;
  int extraA_ = -1;
  int extraB_ = -1;
};
