// One IAX2 call leg: an outgoing call dialled through the account's server or an incoming NEW
// that the IAX2 manager handed over, driven by the events of its own engine client, with its
// audio, hold, DTMF, recording and the three transfers.
#pragma once

#include "call2_base.h"
#include "dns_result.h"
#include "iax2_dispatcher.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct Iax2Cause;
struct Iax2Cdsc;
struct Iax2Clock;

namespace VkxMedia {
class FileMediaStreamSource;
}

namespace vkx {

class IEvent;
class Iax2AudioMedia;
class Iax2Client;
class Iax2Manager;
class Iax2User;

class Iax2Call final : public Call2Base,
                       public VkxDnsHandler,
                       public Iax2QueueHandler,
                       public std::enable_shared_from_this<Iax2Call> {
public:
  enum State {
    kNew = 0,
    kResolving = 1,
    kCalling = 2,
    kAccepted = 3,
    kEarlyMedia = 4,
    kOffered = 5,
    kIncomingAccepted = 6,
    kRefused = 7,
    kConnected = 8,
    kTransferring = 9,
    kTransferRequested = 10,
    kOptimizingFirst = 11,
    kOptimizingSecond = 12,
    kClosing = 13,
    kClosed = 14
  };

  explicit Iax2Call(Iax2Manager* manager);
  ~Iax2Call() override;

  void Shutdown() override;
  void Destroy() override;
  int AddMedia(const std::shared_ptr<Media>& media) override;
  int Dial(const char* target) override;
  int Hangup() override;
  int Ring() override;
  int Hold() override;
  int Unhold() override;
  int SendDTMF(int key) override;
  int Reject() override;
  int Accept() override;
  int UnattendedTransfer(const char* target) override;
  int AttendedTransfer(const std::shared_ptr<Call2>& other) override;
  int TransferAccept(int* newCallId) override;
  int TransferReject(int value) override;
  // The protocol-neutral form: `a` carries the file name's address as a 32-bit word.
  int OpenRecording(int a, int b) override;
  // Records the call into the WAV file `path`; `type` 0 both sides, 1 ours, 2 the peer's.
  int OpenRecordingFile(const char* path, int type) override;
  int StartRecording() override;
  int StopRecording() override;
  int CloseRecording() override;
  std::recursive_mutex* GetMutex() override { return &mutex_; }
  void onUserAssigned() override;

  // Takes over an incoming NEW: its texts, auto-answer (0, or -1 when not asked), and the
  // descriptor and clock that the terminating client takes.
  int Incoming(const std::string& callingNumber, const std::string& callingName,
               const std::string& third, const std::string& dnid, int autoAnswer, Iax2Cdsc* cdsc,
               Iax2Clock* clock);
  // Posts the peer's codecs of `mask` as the remote codec list.
  void PostRemoteCodecs(std::uint32_t mask);

  void onDnsResult(VkxDnsResult* result) override;
  void onDnsFailed(VkxDnsResult* result) override;
  void HandleIax2Event(Iax2Datum& datum) override;

  int state();
  // The account as an IAX2 account (null before AssignUser).
  std::shared_ptr<Iax2User> account() const;

private:
  void SetState(int state);
  void Post(IEvent* event);
  int Report(int index, int line);
  int ReportCause(const Iax2Datum* datum, int line);
  bool AutoMedia();
  bool EnsureQueue();
  void DoDial();
  int RunIncoming();
  int RunIncomingReject();
  int DoHangup(int cause);
  void DoTerminate();
  void Finish(int code);
  void DoFail(int index, const Iax2Datum* datum, int line);
  int DoHold();
  int DoUnhold();
  // Whether hold or resume (`name`, for the log) acts now: -2 in a state they do not handle, 0
  // once the call is closing (nothing to do), 1 to go on.
  int HoldApplies(const char* name) const;
  int DoRemoteUnhold();
  void CheckQuelch();
  void StartMedia();
  void StopMedia();
  void DoFailTransfer(int index, const Iax2Datum* datum, int line);
  void HandleTxReady(const Iax2Datum& datum);
  void HandleCtrl(Iax2Datum& datum);
  void HandleVoice(Iax2Datum& datum);
  void ResendAfterGlare(int event);
  void AppendToQueue(const std::shared_ptr<Iax2Queue>& queue, int event);
  int codec() const;

  std::recursive_mutex mutex_;
  int state_ = kNew;
  Iax2Manager* manager_;
  std::uint32_t peerAddress_ = 0;
  std::uint16_t peerPort_ = 0;
  std::string number_, callingName_, third_, dnid_;
  bool quelchPending_ = false, localHold_ = false, remoteHold_ = false;
  int hangupCause_ = 16;
  std::string transferNumber_, transferContext_;
  std::shared_ptr<Iax2AudioMedia> media_;
  std::shared_ptr<VkxDnsResult> query_;
  std::shared_ptr<Iax2Client> client_;
  std::shared_ptr<Iax2Queue> queue_;
  std::shared_ptr<VkxMedia::FileMediaStreamSource> recording_;
  int recordingType_ = 0;
  bool recordingOn_ = false;
  // Attended transfer: the leg's own peer sent TXREADY.
  bool transferReady_ = false;
  // Both legs were told to leave (TXREL sent); the leg ends once its peer acknowledges that.
  bool transferReleased_ = false;
  std::shared_ptr<Iax2Call> optimizePeer_;
  std::shared_ptr<Iax2Queue> optimizeQueue_;
  std::shared_ptr<Iax2Call> transferMaster_;
};

} // namespace vkx
