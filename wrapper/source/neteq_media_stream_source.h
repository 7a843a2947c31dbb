// The network half of a call's audio: a stream source that the mixer reads decoded audio from
// and writes captured audio into, with a jitter buffer on the receive side and an encoder on
// the send side. Its media thread runs three tasks: take received packets (ProcessReceived),
// cut captured audio into encoded frames (SendFrame) and feed a recording. Between passes it
// sleeps until the earliest due time or until it is woken (packets arrived, captured audio
// for a send that waits for it, a stop), so an idle stream costs no wake-ups. A source may
// let the thread that captures send its frames (SendFromCapture): a frame whose audio arrives
// when it is due then leaves at once, without a hand-off to the media thread.
// The class itself talks to no network: derived classes supply SendFrame and ProcessReceived.
#pragma once

#include "audio_codec.h"
#include "jitter_kit.h"
#include "media_stream_source.h"
#include "vkx_ring_buffer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ApplEventQueue;

namespace vkxrtp {
class RTPPacket;
}

namespace VkxMedia {

class G711KitConcealer;

class NetEqMediaStreamSource : public MediaStreamSource {
public:
  static constexpr std::uint32_t kUnscheduled = 0x7FFFFFFF;
  static constexpr std::int32_t kRingBytes = 4096;
  static constexpr int kRecordMixed = 0;
  static constexpr int kRecordLocal = 1;
  static constexpr int kRecordRemote = 2;

  NetEqMediaStreamSource(StreamDirection direction, int callId, ApplEventQueue* eventQueue,
                         int sampleRate);
  ~NetEqMediaStreamSource() override;
  NetEqMediaStreamSource(const NetEqMediaStreamSource&) = delete;
  NetEqMediaStreamSource& operator=(const NetEqMediaStreamSource&) = delete;

  // The kit's decoder id for a codec id; -1 when the kit has none.
  static int KitDecoderFor(int codecId);

  // Both before Create. 0, or -2 for an unknown codec or a payload type already taken.
  int AddDecoder(int codecId, int payloadType);
  int SetEncoder(int codecId);

  int Create() override;
  int Destroy() override;
  int Start() override;
  int Stop() override;
  int Read(void* buffer, std::uint16_t* bytes) override;
  int Write(const void* buffer, std::uint16_t bytes) override;
  // Whole 10 ms blocks out of the jitter buffer; silence without one or while muted.
  int ReadDecoded(void* buffer, std::uint16_t* bytes) override;
  // Captured audio for the send ring and the recording.
  int WriteCaptured(const void* buffer, std::uint16_t bytes) override;

  int InsertRtpPacket(const vkxrtp::RTPPacket& packet);
  // A frame without an RTP header (IAX2 voice), inserted as payload type 100.
  int InsertFrame(std::uint32_t timestamp, std::uint16_t sequence, const std::uint8_t* payload,
                  int length);

  // mode: kRecordMixed, kRecordLocal or kRecordRemote; any other records nothing.
  void StartRecording(int mode, std::shared_ptr<MediaStreamSource> sink);
  void StopRecording();

  // Media-loop hooks. SendFrame gets one encoded frame; ProcessReceived handles what arrived
  // and answers when it wants to run next (31-bit core-clock milliseconds).
  virtual int SendFrame(std::uint32_t nowMs, std::uint32_t timestamp, const std::uint8_t* bytes,
                        int length);
  virtual std::uint32_t ProcessReceived(std::uint32_t nowMs);

  std::uint32_t playedSamples() const { return playedSamples_.load(); }
  // Passes of the media loop since Start (each one a wake-up of the media thread).
  std::uint64_t mediaWakeups() const { return mediaWakeups_.load(); }
  // The kit's counters (zeroes before Create).
  vkxjb::NetworkStatistics JitterStatistics();

protected:
  int callId() const { return callId_; }
  ApplEventQueue* eventQueue() const { return eventQueue_; }
  bool Sends() const {
    return direction() == StreamDirection::Consumes || direction() == StreamDirection::Both;
  }
  void SchedulePoll(std::uint32_t dueMs) {
    nextPollMs_ = dueMs;
    WakeMediaThread();
  }
  // Makes the media thread run a pass now (it may be asleep until its next due time).
  void WakeMediaThread();
  // Before Start: a WriteCaptured that completes a due frame sends it itself (encode and
  // SendFrame on the caller's thread) instead of waking the media thread. Only for sources
  // whose SendFrame takes no lock that a caller of WriteCaptured may hold.
  void SendFromCapture(bool on) { sendFromCapture_ = on; }
  // Makes the next pass run ProcessReceived whatever its due time: received data waits.
  void RequestPoll() {
    pollRequested_ = true;
    WakeMediaThread();
  }
  // Asks the media thread to end and waits for it; derived destructors call it first so the
  // thread never runs a hook of a half-destroyed object.
  void StopMediaThread();
  // One pass of the media loop at `nowMs`.
  void RunMediaTasks(std::uint32_t nowMs);

private:
  struct DecoderEntry {
    int kitCodec = 0;
    int codecIndex = 255;
    std::shared_ptr<AudioCodec> decoder;
    vkxjb::CodecDefinition definition;
    int maxDecodeSamples = 0;
  };

  static int DecodeCallback(void* state, const std::uint8_t* payload, int length, std::int16_t* out,
                            std::int16_t* speechType);
  static int InitCallback(void* state);

  void MediaLoop();
  std::uint32_t SendTask(std::uint32_t nowMs);
  // The send task run by a WriteCaptured; false when it is the media thread's to run.
  bool SendCaptured();
  // Milliseconds the media thread may sleep after a pass at `nowMs`.
  std::uint32_t SleepAfterPass(std::uint32_t nowMs, std::uint32_t recordBefore) const;
  std::uint32_t RecordTask();
  void LogKitError();
  // Tells the log (warning) and the program (CallCodecInfo: the call id and the codec id of
  // the stream) once that the sender's packets are too large to be played.
  void ReportUnplayable(int payloadType, std::size_t length);
  void FreeKit();

  int callId_;
  ApplEventQueue* eventQueue_;

  std::mutex jbLock_;
  void* jitterBuffer_ = nullptr;
  std::unique_ptr<std::max_align_t[]> jbMemory_;
  std::unique_ptr<std::max_align_t[]> packetMemory_;
  std::unique_ptr<G711KitConcealer> kitConcealer_;
  std::map<int, DecoderEntry> decoders_;
  std::atomic<std::uint32_t> playedSamples_{0};
  std::int32_t fsMult_;
  std::int32_t samplesPer10Ms_;
  std::int32_t maxDecodeSamples_;
  bool unplayableReported_ = false; // under jbLock
  std::int32_t networkType_ = 2;
  std::int32_t eventPlayout_ = 1;
  std::vector<std::int16_t> spareBlock_; // a read that ends inside a 10 ms block

  std::atomic<std::uint32_t> nextPollMs_{kUnscheduled};
  std::atomic<std::uint32_t> nextSendMs_{kUnscheduled};
  std::atomic<std::uint32_t> nextRecordMs_{kUnscheduled};

  VkxRingBuffer sendRing_{kRingBytes};
  std::atomic<bool> capturing_{false};
  int encoderIndex_ = 255;
  std::shared_ptr<AudioCodec> encoder_;
  std::int32_t packetMs_ = 3600000;
  std::int32_t packetBytes_ = 8192;
  std::vector<std::uint8_t> pcmBuffer_;
  std::vector<std::uint8_t> encodedBuffer_;
  std::uint32_t sendTimestamp_ = 0;
  // Held while the send task runs, on whichever thread; sendOpen_ (under it) from Start to
  // Stop, so a capture never sends for a stopped or destroyed stream.
  std::mutex sendLock_;
  bool sendOpen_ = false;
  bool sendFromCapture_ = false;

  std::mutex recordLock_;
  std::shared_ptr<MediaStreamSource> recordSink_;
  std::shared_ptr<VkxRingBuffer> remoteRing_;
  std::shared_ptr<VkxRingBuffer> localRing_;
  int recordMode_ = kRecordMixed;
  std::vector<std::int16_t> remoteBlock_;
  std::vector<std::int16_t> localBlock_;
  std::vector<std::int16_t> mixBlock_;

  std::thread mediaThread_;
  std::atomic<bool> stopRequested_{false};
  // The send task found too little captured audio: the next WriteCaptured that completes a
  // packet wakes the thread instead of a timer.
  std::atomic<bool> sendStalled_{false};
  std::atomic<bool> pollRequested_{false};
  std::mutex wakeMutex_;
  std::condition_variable wakeCv_;
  bool wakePending_ = false;
  std::atomic<std::uint64_t> mediaWakeups_{0};
};

} // namespace VkxMedia
