/*
 * Keeps the state of one call and decides which signalling events are allowed in it. An event
 * method checks the current state, answers -2 if the event does not fit, and otherwise records the
 * new state and switches the audio flags. While the call is in a conference, hold and unhold
 * change the state but leave the audio alone, and hanging up goes through the conference. A
 * recording runs beside this with its own order: open, start, stop, close.
 */
#include "call.h"

#include "file_media_stream_source.h"

#include "codec_table.h"
#include "log.h"
#include "user.h"

// A null account is accepted: the call then carries user id -1 and an empty user name.
Call::Call(User* account, int callId, ApplEventQueue* queue)
    : queue_(queue), userId_(account ? account->GetId() : -1), callId_(callId), user_(account),
      userName_(account ? account->GetUserName() : std::string()) {}

// Detaches from the conference first, then stops a running recording before destroying it, so
// neither outlives the call in use.
Call::~Call() {
  if (conferenced_ && conference_) {
    conference_->RemoveCall(callId_);
    conferenced_ = false;
  }
  if (recording_) {
    if (recordingRunning_) {
      recording_->Stop();
    }
    recording_->Destroy();
  }
}

// Checks nothing and cannot fail; callers must test the state beforehand. Only one earlier state
// is remembered.
bool Call::Transition(int newState) {
  previousState_ = state_;
  state_ = newState;
  return true;
}

void Call::SetAudioUnlessConferenced(bool on) {
  if (!conferenced_) {
    setAudio(on);
  }
}

void Call::SetState(int newState) {
  VKX_DEBUG("call", "Call " << callId_ << " state " << state_ << " -> " << newState);
  previousState_ = state_;
  state_ = newState;
}

int Call::SetIncoming(const char* peer) {
  if (state_ != kCallIdle || !peer) {
    return -2;
  }
  previousState_ = 0;
  peer_ = peer;
  state_ = kCallIncomingOffered;
  return 0;
}

int Call::Ring() {
  if (state_ != kCallIdle && state_ != kCallIncomingOffered) {
    return -2;
  }
  Transition(kCallIncomingRinging);
  return 0;
}

int Call::Reject() {
  if (state_ != kCallIdle && state_ != kCallIncomingOffered && state_ != kCallIncomingRinging) {
    return -2;
  }
  Transition(kCallIncomingRejected);
  return 0;
}

// Needs a codec chosen beforehand and a call outside any conference; both are tested before the
// state, so a refusal changes nothing.
int Call::Accept() {
  if (codec_ == kNoCodec || conferenced_) {
    return -2;
  }
  switch (state_) {
  case kCallIdle:
  case kCallIncomingOffered:
  case kCallIncomingRinging:
  case kCallReplacing:
  case kCallAcceptedWithoutOffer:
    setAudio(true);
    Transition(kCallConnected);
    return 0;
  default:
    return -2;
  }
}

int Call::Dial(const char* target) {
  if (state_ != kCallIdle || !target) {
    return -2;
  }
  peer_ = target;
  Transition(kCallDialling);
  return 0;
}

int Call::RemoteRinging() {
  if (state_ != kCallIdle && state_ != kCallDialling) {
    return -2;
  }
  Transition(kCallRemoteRinging);
  return 0;
}

int Call::EarlyMedia() {
  if (state_ != kCallIdle && state_ != kCallDialling) {
    // For example, a held call passes through kCallRemoteRinging here, so previousState_ ends up
    // as that and not as kCallHeld.
    state_ = kCallRemoteRinging; // early media after another state counts as ringing first
  }
  if (conferenced_) {
    return -2;
  }
  Transition(kCallEarlyMedia);
  audioOut_ = true;
  return 0;
}

int Call::RemoteRejected() {
  const bool allowed = state_ == kCallIdle || state_ == kCallDialling ||
                       state_ == kCallRemoteRinging || state_ == kCallEarlyMedia;
  if (!allowed || conferenced_) {
    return -2;
  }
  if (state_ == kCallEarlyMedia) {
    setAudio(false);
  }
  Transition(kCallOutgoingRejected);
  return 0;
}

int Call::RemoteAccepted() {
  const bool allowed = state_ == kCallIdle || state_ == kCallDialling ||
                       state_ == kCallRemoteRinging || state_ == kCallEarlyMedia;
  if (!allowed || conferenced_) {
    return -2;
  }
  setAudio(true);
  Transition(kCallConnected);
  return 0;
}

int Call::Hold() {
  if (state_ != kCallConnected) {
    return -2;
  }
  Transition(kCallHeld);
  SetAudioUnlessConferenced(false);
  holdPending_ = false;
  return 0;
}

int Call::Unhold() {
  if (state_ != kCallHeld && state_ != kCallTransferring) {
    return -2;
  }
  Transition(kCallConnected);
  SetAudioUnlessConferenced(true);
  return 0;
}

// Outside a conference the call ends up terminated whatever its state was; the result only tells
// whether there was something to hang up. A second hangup therefore returns -2 and leaves
// previousState_ at kCallTerminated as well.
int Call::Hangup() {
  if (conferenced_) {
    // The state changes before RemoveCall, so the call already counts as terminated when the
    // conference drops it.
    Transition(kCallTerminated);
    const int result = conference_ ? conference_->RemoveCall(callId_) : -2;
    conferenced_ = false;
    return result;
  }
  int result = -2;
  switch (state_) {
  case kCallEarlyMedia:
  case kCallConnected:
  case kCallHeld:
  case kCallTransferring:
  case kCallHeldByPeer:
  case kCallMediaReleased:
  case kCallReceivingFax:
  case kCallSendingFax:
    setAudio(false);
    result = 0;
    break;
  // These states have no audio to switch off here, so they only report success.
  case kCallIncomingOffered:
  case kCallDialling:
  case kCallIncomingRinging:
  case kCallRemoteRinging:
  case kCallT38Offered:
  case kCallT38ReinviteSent:
    result = 0;
    break;
  default:
    break;
  }
  Transition(kCallTerminated);
  return result;
}

int Call::TransferStart(int flag) {
  if ((state_ != kCallConnected && state_ != kCallHeld) || flag == 0) {
    return -2;
  }
  Transition(kCallTransferring);
  return 0;
}

// Unlike TransferStart this accepts any state, and it also silences a call that is not in a
// conference.
int Call::TransferStarted(int /*value*/) {
  SetAudioUnlessConferenced(false);
  Transition(kCallTransferring);
  return 0;
}

int Call::IncomingHold() {
  if (state_ != kCallConnected) {
    return -2;
  }
  Transition(kCallHeldByPeer);
  SetAudioUnlessConferenced(false);
  return 0;
}

int Call::IncomingUnhold() {
  if (state_ != kCallHeldByPeer && state_ != kCallMediaReleased) {
    return -2;
  }
  Transition(kCallConnected);
  SetAudioUnlessConferenced(true);
  return 0;
}

int Call::ReleaseMedia() {
  if (state_ != kCallConnected && state_ != kCallHeldByPeer) {
    return -2;
  }
  Transition(kCallMediaReleased);
  return 0;
}

std::shared_ptr<CallRecording> Call::MakeRecording(const std::string& file) {
  try {
    return std::make_shared<VkxMedia::FileMediaStreamSource>(file.c_str());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Holds one recording at a time. If Create fails, its result is returned but the recording stays
// set, so CloseRecording must come before another open.
int Call::OpenRecording(const char* file, int mode) {
  if (recording_ || !file) {
    return -2;
  }
  recordingFile_ = std::make_unique<std::string>(file);
  if (codec_ >= kCodecCount) {
    recordingFile_.reset();
    return -2;
  }
  recording_ = MakeRecording(*recordingFile_);
  if (!recording_) {
    recordingFile_.reset();
    return -2;
  }
  recordingMode_ = mode;
  return recording_->Create();
}

int Call::StartRecording() {
  if (!recording_ || recordingRunning_) {
    return -2;
  }
  const int result = recording_->Start();
  // Set whatever Start returned, so a later stop, close or destructor still calls Stop.
  recordingRunning_ = true;
  return result;
}

int Call::StopRecording() {
  if (!recordingRunning_ || !recording_) {
    return -2;
  }
  const int result = recording_->Stop();
  recordingRunning_ = false;
  return result;
}

int Call::CloseRecording() {
  if (!recording_) {
    return -2;
  }
  if (recordingRunning_) {
    recording_->Stop(); // never leave a running writer behind a closed recording
    recordingRunning_ = false;
  }
  const int result = recording_->Destroy();
  recording_.reset();
  recordingFile_.reset();
  return result;
}

int Call::AttachToConference(int conferenceId, ConferenceLink* conference) {
  if (conferenced_ || !conference) {
    return -2;
  }
  conferenceId_ = conferenceId;
  conference_ = conference;
  conferenced_ = true;
  return 0;
}

// Clears only the flag and does not call RemoveCall; after this, Hangup and the destructor no
// longer contact the conference, and audio switching works again.
int Call::LeaveConference() {
  if (!conferenced_) {
    return -2;
  }
  conferenced_ = false;
  return 0;
}
