// An RTP/RTCP session (RFC 3550) over a transmitter: one own SSRC that sends, the sources it
// hears with their probation and statistics, RTCP reports on the RFC's randomised schedule,
// and a poll thread that receives. The data lock (BeginDataAccess / EndDataAccess) guards the
// source table; the notification hooks run on the poll thread with that lock held.
#pragma once

#include "rtp_address.h"
#include "rtp_packet.h"
#include "rtp_packet_pool.h"
#include "rtp_source_data.h"
#include "rtp_time.h"
#include "rtp_transmitter.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vkxrtp {

class RTPSessionParams {
public:
  void SetOwnTimestampUnit(double secondsPerUnit) { timestampUnit_ = secondsPerUnit; }
  double GetOwnTimestampUnit() const { return timestampUnit_; }
  void SetUsePollThread(bool on) { usePollThread_ = on; }
  bool IsUsingPollThread() const { return usePollThread_; }
  void SetMaximumPacketSize(std::size_t bytes) { maxPacketSize_ = bytes; }
  std::size_t GetMaximumPacketSize() const { return maxPacketSize_; }
  void SetAcceptOwnPackets(bool on) { acceptOwnPackets_ = on; }
  bool AcceptOwnPackets() const { return acceptOwnPackets_; }
  // Session bandwidth in bytes per second; RTCP takes 5 % of it.
  void SetSessionBandwidth(double bytesPerSecond) { sessionBandwidth_ = bytesPerSecond; }
  double GetSessionBandwidth() const { return sessionBandwidth_; }
  void SetMinimumRTCPTransmissionInterval(const RTPTime& t) { minRtcpInterval_ = t; }
  const RTPTime& GetMinimumRTCPTransmissionInterval() const { return minRtcpInterval_; }
  // Empty: "user@host" from the environment.
  void SetCNAME(const std::string& cname) { cname_ = cname; }
  const std::string& GetCNAME() const { return cname_; }
  // Packets kept per source when nobody takes them; the oldest go first.
  void SetMaximumQueuedPackets(std::size_t n) { maxQueued_ = n; }
  std::size_t GetMaximumQueuedPackets() const { return maxQueued_; }
  // Sources kept at once (at least 1). A new SSRC beyond it takes the place of the source
  // heard least recently, preferring one that never delivered media, so anybody who can reach
  // the port with new SSRCs costs a bounded amount of memory.
  void SetMaximumSources(std::size_t n) { maxSources_ = n < 1 ? 1 : n; }
  std::size_t GetMaximumSources() const { return maxSources_; }

private:
  double timestampUnit_ = 0; // must be set before Create
  bool usePollThread_ = true;
  std::size_t maxPacketSize_ = 1400;
  bool acceptOwnPackets_ = false;
  double sessionBandwidth_ = 10000.0;
  RTPTime minRtcpInterval_{5.0};
  std::string cname_;
  std::size_t maxQueued_ = 4096;
  std::size_t maxSources_ = 8;
};

class RTPSession : private RTPRawPacketSink {
public:
  RTPSession();
  virtual ~RTPSession();
  RTPSession(const RTPSession&) = delete;
  RTPSession& operator=(const RTPSession&) = delete;

  // Takes ownership of a created transmitter and starts the poll thread.
  int Create(const RTPSessionParams& params, std::unique_ptr<RTPTransmitter> transmitter);
  // Stops the poll thread and frees the transmitter; nothing is sent.
  void Destroy();
  // Sends a BYE (with a final report) and destroys the session. The BYE leaves at once; the
  // waiting time only bounds how long that may take.
  void BYEDestroy(const RTPTime& maxWait, const std::string& reason);
  bool IsActive() const { return created_; }

  std::uint32_t GetLocalSSRC() const;
  RTPTransmitter* GetTransmitter() { return transmitter_.get(); }

  int AddDestination(const RTPIPv4Address& address);
  void ClearDestinations();

  int SetDefaultPayloadType(std::uint8_t pt);
  int SetDefaultMark(bool mark);
  int SetDefaultTimestampIncrement(std::uint32_t increment);
  int SendPacket(const void* data, std::size_t length);
  int SendPacket(const void* data, std::size_t length, std::uint8_t pt, bool mark,
                 std::uint32_t timestampIncrement);
  int IncrementTimestamp(std::uint32_t increment);
  int IncrementTimestampDefault();

  int SetReceiveMode(RTPReceiveMode mode);
  int AddToAcceptList(const RTPIPv4Address& address);
  int AddToIgnoreList(const RTPIPv4Address& address);
  void ClearAcceptList();
  void ClearIgnoreList();

  // The data lock around iteration over sources and their packets.
  void BeginDataAccess() { sourcesMutex_.lock(); }
  void EndDataAccess() { sourcesMutex_.unlock(); }
  bool GotoFirstSource();
  bool GotoNextSource();
  bool GotoFirstSourceWithData();
  bool GotoNextSourceWithData();
  RTPSourceData* GetCurrentSourceInfo();
  // The oldest waiting packet of the current source; null when none. Dropping it gives its
  // memory back to the session for the packets that follow (it may outlive the session).
  RTPPacketPtr GetNextPacket();
  std::size_t GetSourceCount();

  // One receive-and-schedule pass (what the poll thread does); for sessions without it.
  int Poll();
  // The same pass for a reader that takes the RTP packets on a clock of its own (the audio
  // clock's tick, which plays them). While such reads keep coming, the poll thread leaves the
  // RTP socket to them and waits only for RTCP, its reports and a look every
  // kOwnerLookoutSeconds: a packet costs no wake-up of its own. Reads that stop for longer than
  // kOwnerQuietSeconds hand the socket back to the poll thread at its next look.
  int PollAsOwner();
  // Hands the RTP socket back to the poll thread at once (the reader stops reading).
  void ReleaseOwnerReads();
  static constexpr double kOwnerLookoutSeconds = 0.2;
  static constexpr double kOwnerQuietSeconds = 0.06;

protected:
  // Hooks, run on the poll thread with the data lock held.
  virtual void OnNewSource(RTPSourceData* source);
  virtual void OnSSRCCollision(RTPSourceData* source, const RTPIPv4Address& senderAddress,
                               bool isRtp);
  virtual void OnBYEPacket(RTPSourceData* source);
  virtual void OnRemoveSource(RTPSourceData* source);
  // Runs after a pass that queued RTP packets (on the poll thread, or on the thread of
  // PollAsOwner), without the data lock, so a consumer can wait for packets instead of looking
  // for them.
  virtual void OnPacketsQueued() {}

private:
  void PollThreadMain();
  // A pass of Poll; `wait` (when given) is how long until the next report is due. `owner`:
  // the pass of PollAsOwner, which takes the RTP socket from the poll thread's wait.
  int PollOnce(RTPTime* wait, bool owner = false);
  // The transmitter's batches, with the data lock held by PollOnce.
  void OnRawPackets(const RTPRawPacket* packets, std::size_t count) override;
  void ProcessRaw(const RTPRawPacket& raw);
  void ProcessRtp(const RTPRawPacket& raw);
  void ProcessRtcp(const RTPRawPacket& raw);
  RTPSourceData* FindOrCreateSource(std::uint32_t ssrc, bool* created);
  // Makes room for one more source when the table is full.
  void EvictSource();
  void EraseSource(std::map<std::uint32_t, std::unique_ptr<RTPSourceData>>::iterator it);
  void HandleOwnCollision(const RTPIPv4Address& sender, bool isRtp);
  void ScheduleRtcp(const RTPTime& now);
  // The caller holds sourcesMutex_ and sendMutex_.
  double ComputeRtcpInterval();
  std::vector<std::uint8_t> BuildReport(const RTPTime& now, bool withBye, const std::string& reason,
                                        std::uint32_t ssrc);
  void RemoveTimedOutSources(const RTPTime& now, double interval);
  std::uint32_t NewSsrc();

  RTPSessionParams params_;
  std::unique_ptr<RTPTransmitter> transmitter_;
  std::atomic<bool> created_{false};
  std::atomic<bool> stopPoll_{false};
  std::thread pollThread_;
  // An owner reads the RTP socket (under sourcesMutex_), and when it last did.
  bool ownerReads_ = false;
  RTPTime lastOwnerRead_;
  std::mt19937 random_;

  // Own sending state.
  mutable std::mutex sendMutex_;
  std::uint32_t ssrc_ = 0;
  // ssrc_ for readers without the send lock (every received packet is compared with it);
  // written with ssrc_.
  std::atomic<std::uint32_t> ownSsrc_{0};
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
  std::uint8_t defaultPt_ = 0;
  bool defaultPtSet_ = false;
  bool defaultMark_ = false;
  std::uint32_t defaultIncrement_ = 0;
  std::uint32_t packetsSent_ = 0;
  std::uint32_t octetsSent_ = 0;
  RTPTime lastSendTime_;
  std::uint32_t lastSendTimestamp_ = 0;
  int sentSinceReport_ = 0; // reports since the last RTP packet; 0 = sent in this interval
  bool everSent_ = false;
  std::string cname_;
  // Where a packet is built: sized for the largest at Create, so a send allocates nothing.
  std::vector<std::uint8_t> packetBuffer_;

  // Sources and RTCP schedule: the data lock.
  std::mutex sourcesMutex_;
  std::map<std::uint32_t, std::unique_ptr<RTPSourceData>> sources_;
  RTPSourceData* currentInfo_ = nullptr; // the iteration's current source; null: none
  // The source of the last RTP packet: a stream's packets find their source without a lookup.
  RTPSourceData* lastSource_ = nullptr;
  // Received packets are parsed into recycled packets (made at the first Create).
  RTPPacketPool::Handle packetPool_;
  bool queuedThisPass_ = false;
  RTPSourceData ownSource_{0};
  RTPTime previousRtcp_;
  RTPTime nextRtcp_;
  bool initialRtcp_ = true;
  double avgRtcpSize_ = 0;
};

} // namespace vkxrtp
