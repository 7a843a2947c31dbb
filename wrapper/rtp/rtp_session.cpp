/*
 * Runs one RTP session: it numbers and sends our packets, sorts received ones into a table of
 * sources, and answers with RTCP on a randomised timer. PollOnce drives the receiving side. It
 * holds sourcesMutex_ while the transmitter hands raw packets back through OnRawPackets, then
 * decides whether a report is due, and only after unlocking runs OnPacketsQueued and sends the
 * report. Sending has its own sendMutex_, so a sender does not wait for a receive pass to end.
 * Code that needs both locks takes sourcesMutex_ first or uses std::scoped_lock, and neither lock
 * is recursive.
 */
#include "rtp_session.h"

#include "rtcp_compound.h"
#include "rtp_errors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace vkxrtp {
namespace {

// An IPv4 header of 20 bytes plus a UDP header of 8, added to each RTCP packet's size in the
// running average, since the bandwidth share is counted on the wire.
constexpr double kUdpIpOverhead = 28.0;
constexpr double kByeTimeout = 1.0; // seconds a BYE'd source lingers
constexpr int kMemberTimeoutIntervals = 5;
// Idle received packets kept for reuse: more than a stream holds between two takes.
constexpr std::size_t kPooledPackets = 64;

// An unset or empty USER and a failed gethostname each fall back to a fixed name, so neither side
// of the "@" is empty. The length passed is one short of the zeroed buffer, which keeps a
// terminator even when the name is cut.
std::string DefaultCname() {
  const char* user = std::getenv("USER");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    host[0] = 0;
  }
  return std::string(user && *user ? user : "vokira") + "@" + (host[0] ? host : "localhost");
}

} // namespace

RTPSession::RTPSession() : random_(std::random_device{}()) {}

// By now the derived part of the object is gone, so OnRemoveSource resolves to the empty version
// here. A derived class that wants the hook, or whose hooks touch its own members, calls Destroy
// in its own destructor.
RTPSession::~RTPSession() {
  Destroy();
}

// Draws until the value is neither 0 nor the SSRC of a known source. It reads sources_ and
// advances random_, so the caller holds both locks.
std::uint32_t RTPSession::NewSsrc() {
  std::uint32_t s = 0;
  do {
    s = static_cast<std::uint32_t>(random_());
  } while (s == 0 || sources_.count(s) != 0);
  return s;
}

// The checks come before any change, so a refused call leaves the session as it was; the
// transmitter passed in is then destroyed with the argument.
int RTPSession::Create(const RTPSessionParams& params,
                       std::unique_ptr<RTPTransmitter> transmitter) {
  if (created_) {
    return kRtpErrAlreadyCreated;
  }
  if (!transmitter || params.GetOwnTimestampUnit() <= 0) {
    return kRtpErrBadArgument;
  }
  params_ = params;
  // The smaller of the two limits wins: 1400 in the parameters and 1200 in the transmitter give
  // 1200. SendPacket and the packet buffer both go by this result.
  if (params_.GetMaximumPacketSize() > transmitter->GetMaximumPacketSize()) {
    params_.SetMaximumPacketSize(transmitter->GetMaximumPacketSize());
  }
  transmitter_ = std::move(transmitter);
  {
    std::scoped_lock lock(sendMutex_, sourcesMutex_);
    sources_.clear();
    lastSource_ = nullptr;
    currentInfo_ = nullptr;
    ownerReads_ = false; // a new transmitter's wait counts RTP
    if (!packetPool_) {
      packetPool_ = RTPPacketPool::Create(kPooledPackets, params_.GetMaximumPacketSize());
    }
    ssrc_ = NewSsrc();
    ownSsrc_ = ssrc_;
    ownSource_ = RTPSourceData(ssrc_);
    sequence_ = static_cast<std::uint16_t>(random_());
    timestamp_ = static_cast<std::uint32_t>(random_());
    packetsSent_ = octetsSent_ = 0;
    // Two or more means "not sending": ComputeRtcpInterval and BuildReport both test for less than
    // 2, so a session that has sent nothing starts as a receiver.
    sentSinceReport_ = 2;
    everSent_ = false;
    packetBuffer_.reserve(params_.GetMaximumPacketSize());
    cname_ = params_.GetCNAME().empty() ? DefaultCname() : params_.GetCNAME();
    const RTPTime now = RTPTime::CurrentTime();
    lastSendTime_ = now;
    lastSendTimestamp_ = timestamp_;
    // Seeds the average before any RTCP has passed, because ComputeRtcpInterval scales with it. An
    // 11-character CNAME gives 34 + 11 + 28 = 73 bytes. It has to follow cname_ and precede the
    // first interval.
    avgRtcpSize_ = 8 + 20 + 4 + 2 + cname_.size() + kUdpIpOverhead; // our own first report
    // Set before the interval is drawn, as it halves the minimum: the default 5 s becomes 2.5 s,
    // and the first report falls about 1.0 to 3.1 s from now.
    initialRtcp_ = true;
    previousRtcp_ = now;
    nextRtcp_ = now + RTPTime(ComputeRtcpInterval());
  }
  // Both flags are set before the thread starts: PollOnce refuses to work while created_ is false,
  // and an earlier Destroy leaves stopPoll_ true, which would end the loop at once.
  created_ = true;
  stopPoll_ = false;
  if (params_.IsUsingPollThread()) {
    try {
      pollThread_ = std::thread(&RTPSession::PollThreadMain, this);
    } catch (...) {
      // std::thread throws when no thread can be started. Undoing these two lets a later Create
      // try again.
      created_ = false;
      transmitter_.reset();
      return kRtpErrThread;
    }
  }
  return kRtpOk;
}

// The exchange lets one caller through; later or concurrent calls return at once. It must not run
// on the poll thread, for instance from a hook, because that thread would then join itself.
void RTPSession::Destroy() {
  if (!created_.exchange(false)) {
    return;
  }
  // The flag is raised before the wait is broken, so the woken thread sees it. The join comes
  // before the locks, since the thread may need sourcesMutex_ to finish its pass.
  stopPoll_ = true;
  if (transmitter_) {
    transmitter_->AbortWait();
  }
  if (pollThread_.joinable()) {
    pollThread_.join();
  }
  std::scoped_lock lock(sendMutex_, sourcesMutex_);
  for (auto& [ssrc, src] : sources_) {
    OnRemoveSource(src.get());
  }
  sources_.clear();
  lastSource_ = nullptr;
  currentInfo_ = nullptr;
  // Freed under the data lock, where PollOnce tests the pointer again after its unlocked look at
  // created_.
  transmitter_.reset();
}

void RTPSession::BYEDestroy(const RTPTime& /*maxWait*/, const std::string& reason) {
  if (!created_) {
    return;
  }
  // The poll thread ends first, so it sends no regular report after the BYE. created_ stays true
  // until Destroy, which would otherwise return without cleaning up.
  stopPoll_ = true;
  transmitter_->AbortWait();
  if (pollThread_.joinable()) {
    pollThread_.join();
  }
  std::vector<std::uint8_t> bye;
  {
    std::scoped_lock lock(sendMutex_, sourcesMutex_);
    bye = BuildReport(RTPTime::CurrentTime(), true, reason, ssrc_);
  }
  transmitter_->SendRTCPData(bye.data(), bye.size());
  Destroy();
}

std::uint32_t RTPSession::GetLocalSSRC() const {
  // Relaxed order is enough because the value is used alone: no other data is read on the strength
  // of it.
  return ownSsrc_.load(std::memory_order_relaxed);
}

int RTPSession::AddDestination(const RTPIPv4Address& address) {
  return created_ ? transmitter_->AddDestination(address) : kRtpErrNotCreated;
}

void RTPSession::ClearDestinations() {
  if (created_) {
    transmitter_->ClearDestinations();
  }
}

int RTPSession::SetDefaultPayloadType(std::uint8_t pt) {
  // The RTP header gives the payload type 7 bits; the eighth bit of that byte is the marker.
  if (pt > 127) {
    return kRtpErrBadArgument;
  }
  std::lock_guard lock(sendMutex_);
  defaultPt_ = pt;
  defaultPtSet_ = true;
  return kRtpOk;
}

int RTPSession::SetDefaultMark(bool mark) {
  std::lock_guard lock(sendMutex_);
  defaultMark_ = mark;
  return kRtpOk;
}

int RTPSession::SetDefaultTimestampIncrement(std::uint32_t increment) {
  std::lock_guard lock(sendMutex_);
  defaultIncrement_ = increment;
  return kRtpOk;
}

// Copies the defaults and lets the lock go before calling the other overload, which takes the same
// mutex. Fails until a payload type has been set; the mark and increment start as false and 0.
int RTPSession::SendPacket(const void* data, std::size_t length) {
  std::uint8_t pt;
  bool mark;
  std::uint32_t inc;
  {
    std::lock_guard lock(sendMutex_);
    if (!defaultPtSet_) {
      return kRtpErrBadArgument;
    }
    pt = defaultPt_;
    mark = defaultMark_;
    inc = defaultIncrement_;
  }
  return SendPacket(data, length, pt, mark, inc);
}

int RTPSession::SendPacket(const void* data, std::size_t length, std::uint8_t pt, bool mark,
                           std::uint32_t timestampIncrement) {
  if (!created_) {
    return kRtpErrNotCreated;
  }
  if (pt > 127) {
    return kRtpErrBadArgument;
  }
  // Held through the send as well, so packets reach the transmitter in sequence order and
  // packetBuffer_ is not rebuilt while it is being read.
  std::lock_guard lock(sendMutex_);
  if (kRtpHeaderSize + length > params_.GetMaximumPacketSize()) {
    return kRtpErrPacketTooBig;
  }
  BuildRtpPacket(packetBuffer_, pt, mark, sequence_, timestamp_, ssrc_, data, length);
  const int rc = transmitter_->SendRTPData(packetBuffer_.data(), packetBuffer_.size());
  // The sequence number and, below, the timestamp move on even when the send failed: receivers see
  // an ordinary loss and the media clock keeps its pace. The number wraps from 65535 to 0.
  ++sequence_;
  // Sender reports count only packets the transmitter accepted, and octets are payload without
  // headers. The send time and timestamp are stored as a pair, before the increment, because
  // BuildReport extrapolates from them.
  if (rc >= 0) {
    ++packetsSent_;
    octetsSent_ += static_cast<std::uint32_t>(length);
    lastSendTime_ = RTPTime::CurrentTime();
    lastSendTimestamp_ = timestamp_;
    sentSinceReport_ = 0;
    everSent_ = true;
  }
  timestamp_ += timestampIncrement;
  return rc < 0 ? rc : kRtpOk;
}

// Moves the media clock without sending, as for a silent stretch; the sum wraps modulo 2^32.
int RTPSession::IncrementTimestamp(std::uint32_t increment) {
  std::lock_guard lock(sendMutex_);
  timestamp_ += increment;
  return kRtpOk;
}

int RTPSession::IncrementTimestampDefault() {
  std::lock_guard lock(sendMutex_);
  timestamp_ += defaultIncrement_;
  return kRtpOk;
}

int RTPSession::SetReceiveMode(RTPReceiveMode mode) {
  return created_ ? transmitter_->SetReceiveMode(mode) : kRtpErrNotCreated;
}
int RTPSession::AddToAcceptList(const RTPIPv4Address& address) {
  return created_ ? transmitter_->AddToAcceptList(address) : kRtpErrNotCreated;
}
int RTPSession::AddToIgnoreList(const RTPIPv4Address& address) {
  return created_ ? transmitter_->AddToIgnoreList(address) : kRtpErrNotCreated;
}
void RTPSession::ClearAcceptList() {
  if (created_) {
    transmitter_->ClearAcceptList();
  }
}
void RTPSession::ClearIgnoreList() {
  if (created_) {
    transmitter_->ClearIgnoreList();
  }
}

// Sources come in ascending SSRC order. The caller holds the data lock for the whole iteration,
// since a receive pass can add or erase sources.
bool RTPSession::GotoFirstSource() {
  currentInfo_ = sources_.empty() ? nullptr : sources_.begin()->second.get();
  return currentInfo_ != nullptr;
}

bool RTPSession::GotoNextSource() {
  if (!currentInfo_) {
    return false;
  }
  // Searches by SSRC instead of keeping an iterator: with sources 10, 20 and 30 and 20 current,
  // the next is 30. Erasing the current source clears currentInfo_, which ends the iteration.
  auto it = sources_.upper_bound(currentInfo_->GetSSRC());
  currentInfo_ = it == sources_.end() ? nullptr : it->second.get();
  return currentInfo_ != nullptr;
}

bool RTPSession::GotoFirstSourceWithData() {
  for (bool ok = GotoFirstSource(); ok; ok = GotoNextSource()) {
    if (currentInfo_->HasData()) {
      return true;
    }
  }
  return false;
}

bool RTPSession::GotoNextSourceWithData() {
  for (bool ok = GotoNextSource(); ok; ok = GotoNextSource()) {
    if (currentInfo_->HasData()) {
      return true;
    }
  }
  return false;
}

RTPSourceData* RTPSession::GetCurrentSourceInfo() {
  return currentInfo_;
}

// Stays on the current source, so a caller repeats it until null and then moves to the next one.
RTPPacketPtr RTPSession::GetNextPacket() {
  RTPSourceData* src = GetCurrentSourceInfo();
  if (!src || !src->HasData()) {
    return nullptr;
  }
  return src->packets_.pop_front();
}

std::size_t RTPSession::GetSourceCount() {
  return sources_.size();
}

// OnNewSource runs once the source is in the table and OnRemoveSource just before it leaves, so
// the pointer is valid in both. Hooks run under the data lock must not call BeginDataAccess or
// Poll, which would lock it again.
void RTPSession::OnNewSource(RTPSourceData*) {}
void RTPSession::OnSSRCCollision(RTPSourceData*, const RTPIPv4Address&, bool) {}
void RTPSession::OnBYEPacket(RTPSourceData*) {}
void RTPSession::OnRemoveSource(RTPSourceData*) {}

void RTPSession::PollThreadMain() {
  // Linux limits a thread name to 15 characters and a terminator; this one has 12.
  pthread_setname_np(pthread_self(), "vkx-rtp-poll");
  RTPTime wait;
  {
    std::lock_guard lock(sourcesMutex_);
    wait = nextRtcp_ - RTPTime::CurrentTime();
  }
  while (!stopPoll_) {
    // An overdue report makes the wait negative, so it is raised to 0; the upper bound has the
    // loop look at its state at least every half second.
    wait = std::clamp(wait, RTPTime(0.0), RTPTime(0.5));
    {
      std::lock_guard lock(sourcesMutex_);
      if (ownerReads_) {
        // With a look every 0.2 s and 0.06 s of allowed silence, the socket returns to this thread
        // about 0.26 s after the owner's last read at the latest, once the shorter wait is in
        // force.
        if (RTPTime::CurrentTime() - lastOwnerRead_ > RTPTime(kOwnerQuietSeconds)) {
          // The owner went quiet without saying so: the packets are ours again.
          ownerReads_ = false;
          transmitter_->WatchRtp(true);
          wait = RTPTime(0.0); // what waits already
        } else {
          wait = std::min(wait, RTPTime(kOwnerLookoutSeconds));
        }
      }
    }
    // Waits without the data lock, so an owner's pass or a consumer is not held up meanwhile.
    transmitter_->WaitForIncomingData(wait);
    if (stopPoll_) {
      break;
    }
    PollOnce(&wait);
  }
}

int RTPSession::Poll() {
  return PollOnce(nullptr);
}

// Without a poll thread this equals Poll and handles RTCP too, as nobody else would.
int RTPSession::PollAsOwner() {
  return PollOnce(nullptr, true);
}

void RTPSession::ReleaseOwnerReads() {
  std::lock_guard lock(sourcesMutex_);
  // Repeated calls, and calls after Destroy, do nothing.
  if (ownerReads_ && transmitter_) {
    ownerReads_ = false;
    transmitter_->WatchRtp(true);
  }
}

int RTPSession::PollOnce(RTPTime* wait, bool owner) {
  if (!created_) {
    return kRtpErrNotCreated;
  }
  std::vector<std::uint8_t> report;
  bool queued = false;
  int rc = kRtpOk;
  {
    // The data lock is held while the transmitter reads, so every batch it hands over is
    // processed under one lock (sources, then the transmitter's reader, as sends take them).
    std::lock_guard lock(sourcesMutex_);
    if (!transmitter_) {
      return kRtpErrNotCreated; // destroyed meanwhile (a pass from another thread than ours)
    }
    if (owner && params_.IsUsingPollThread()) {
      lastOwnerRead_ = RTPTime::CurrentTime();
      // The transmitter is told only when ownership changes, while the read time above is renewed
      // on every owner pass.
      if (!ownerReads_) {
        ownerReads_ = true;
        transmitter_->WatchRtp(false);
      }
    }
    queuedThisPass_ = false;
    // The owner's pass takes RTP alone: RTCP, received and sent, stays on the poll thread,
    // which wakes for it anyway (and the owner's thread, the audio clock's, allocates nothing).
    const bool rtcp = !owner || !params_.IsUsingPollThread();
    // The transmitter calls OnRawPackets from inside this call, so the sources and queuedThisPass_
    // are up to date when it returns.
    rc = rtcp ? transmitter_->Poll(*this) : transmitter_->PollRtp(*this);
    // Copied under the lock, because another thread's pass may reset the member before it is
    // tested below.
    queued = queuedThisPass_;
    const RTPTime now = RTPTime::CurrentTime();
    if (rtcp && now >= nextRtcp_) {
      // Timer reconsideration (RFC 3550 6.3.6). The interval reads what the sending side
      // keeps: under its lock too (sources, then send, as below).
      double interval = 0;
      {
        std::lock_guard sendLock(sendMutex_);
        interval = ComputeRtcpInterval();
      }
      // A fresh interval is drawn from the last report when the timer fires. If that report was at
      // 0 s and the timer fires at 3 s, a draw of 2.5 sends now, while a draw of 4 moves the timer
      // to 4 s. This holds reports back when many members join at once.
      const RTPTime due = previousRtcp_ + RTPTime(interval);
      if (due <= now) {
        std::lock_guard sendLock(sendMutex_);
        report = BuildReport(now, false, {}, ssrc_);
        // Each packet weighs one sixteenth: an average of 80 and a report of 132 + 28 = 160 bytes
        // give 75 + 10 = 85. ProcessRtcp feeds received packets into the same average.
        avgRtcpSize_ = avgRtcpSize_ * 15.0 / 16.0 + (report.size() + kUdpIpOverhead) / 16.0;
        previousRtcp_ = now;
        // Cleared before the next interval is computed, so that one uses the full minimum.
        initialRtcp_ = false;
        const double next = ComputeRtcpInterval();
        nextRtcp_ = now + RTPTime(next);
        RemoveTimedOutSources(now, next);
      } else {
        nextRtcp_ = due;
      }
    }
    if (wait) {
      *wait = nextRtcp_ - now;
    }
  }
  // Runs unlocked, so the hook or a consumer it wakes can take the data lock and fetch the
  // packets.
  if (queued) {
    OnPacketsQueued();
  }
  if (!report.empty()) {
    transmitter_->SendRTCPData(report.data(), report.size());
  }
  return rc;
}

void RTPSession::OnRawPackets(const RTPRawPacket* packets, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ProcessRaw(packets[i]);
  }
}

void RTPSession::ProcessRaw(const RTPRawPacket& raw) {
  // RTCP may share the RTP socket and is then told apart by its content. What arrives on the other
  // socket is parsed as RTCP without that test.
  if (raw.isRtp && !LooksLikeRtcp(raw.data, raw.length)) {
    ProcessRtp(raw);
  } else {
    ProcessRtcp(raw);
  }
}

RTPSourceData* RTPSession::FindOrCreateSource(std::uint32_t ssrc, bool* created) {
  // The cached pointer stays valid while others are inserted, because the map holds each source
  // through its own heap allocation; EraseSource clears it. Only ProcessRtp sets it, so RTCP in
  // between does not displace the stream.
  if (lastSource_ && lastSource_->ssrc_ == ssrc) {
    *created = false;
    return lastSource_;
  }
  auto it = sources_.find(ssrc);
  *created = it == sources_.end();
  if (!*created) {
    return it->second.get();
  }
  // Room is made before inserting, so the table does not pass its limit even briefly.
  if (sources_.size() >= params_.GetMaximumSources()) {
    EvictSource();
  }
  auto src = std::make_unique<RTPSourceData>(ssrc);
  RTPSourceData* raw = src.get();
  sources_.emplace(ssrc, std::move(src));
  return raw;
}

void RTPSession::EvictSource() {
  // A source that delivered media (validated by its RTP) goes only when every other one did
  // too: a spray of one packet per SSRC, or of RTCP, never pushes the peer's stream out.
  auto victim = sources_.end();
  bool victimDelivered = true;
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    const RTPSourceData& src = *it->second;
    // RTCP alone also sets validated_, so the RTP address is what shows that media came.
    const bool delivered = src.validated_ && src.rtpAddress_.has_value();
    // Undelivered beats delivered, then the longest silent wins. With A delivered and heard at 5,
    // B undelivered at 9 and C undelivered at 7, B replaces A, C replaces B, and C goes although A
    // was silent longest.
    if (victim == sources_.end() || (victimDelivered && !delivered) ||
        (delivered == victimDelivered && src.lastHeard_ < victim->second->lastHeard_)) {
      victim = it;
      victimDelivered = delivered;
    }
  }
  if (victim != sources_.end()) {
    EraseSource(victim);
  }
}

// The hook sees the source whole; then the two raw pointers that may refer to it are cleared
// before it is freed. The iterator is invalid afterwards.
void RTPSession::EraseSource(std::map<std::uint32_t, std::unique_ptr<RTPSourceData>>::iterator it) {
  RTPSourceData* src = it->second.get();
  OnRemoveSource(src);
  if (lastSource_ == src) {
    lastSource_ = nullptr;
  }
  if (currentInfo_ == src) {
    currentInfo_ = nullptr;
  }
  sources_.erase(it);
}

void RTPSession::HandleOwnCollision(const RTPIPv4Address& sender, bool isRtp) {
  // Another participant uses our SSRC: leave with a BYE under the old one and take a new one.
  OnSSRCCollision(&ownSource_, sender, isRtp);
  std::vector<std::uint8_t> bye;
  {
    // The caller already holds sourcesMutex_, which NewSsrc and BuildReport need too. The BYE is
    // built before ssrc_ changes, and ssrc_, ownSsrc_ and ownSource_ change together.
    std::lock_guard lock(sendMutex_);
    const std::uint32_t old = ssrc_;
    bye = BuildReport(RTPTime::CurrentTime(), true, "SSRC collision", old);
    ssrc_ = NewSsrc();
    ownSsrc_ = ssrc_;
    ownSource_ = RTPSourceData(ssrc_);
  }
  transmitter_->SendRTCPData(bye.data(), bye.size());
}

void RTPSession::ProcessRtp(const RTPRawPacket& raw) {
  RTPPacketPtr packet = packetPool_->Parse(raw.data, raw.length, raw.receiveTime);
  if (!packet) {
    return;
  }
  const std::uint32_t ssrc = packet->GetSSRC();
  if (ssrc == GetLocalSSRC()) {
    // Our own SSRC from our own address is a packet looped back, not a collision. When accepted,
    // it goes on like one from any other source.
    if (transmitter_->ComesFromThisTransmitter(raw.sender)) {
      if (!params_.AcceptOwnPackets()) {
        return;
      }
    } else {
      HandleOwnCollision(raw.sender, true);
      return;
    }
  }
  bool isNew = false;
  RTPSourceData* src = FindOrCreateSource(ssrc, &isNew);
  lastSource_ = src;
  if (isNew) {
    src->rtpAddress_ = raw.sender;
    src->probation_ = 2;
    // One behind the first packet, so that packet itself counts as the next in sequence; for
    // number 0 this is 65535.
    src->maxSeq_ = static_cast<std::uint16_t>(packet->GetSequenceNumber() - 1);
    OnNewSource(src);
  } else if (!src->rtpAddress_) {
    // The source was known from RTCP only; its first RTP packet fixes the address that later ones
    // must match.
    src->rtpAddress_ = raw.sender;
  } else if (!(*src->rtpAddress_ == raw.sender)) {
    // The address heard first keeps the SSRC; the packet from the other one is reported and
    // dropped.
    OnSSRCCollision(src, raw.sender, true);
    return;
  }
  src->lastHeard_ = raw.receiveTime;
  // Both values are read before UpdateSequence changes them: the run check below compares with the
  // old maximum.
  const bool wasInProbation = src->probation_ > 0;
  const std::uint16_t oldMax = src->maxSeq_;
  const bool counted = src->UpdateSequence(packet->GetSequenceNumber());
  if (src->probation_ > 0) {
    // Still on probation: hold the packets of the current sequential run only.
    if (packet->GetSequenceNumber() != static_cast<std::uint16_t>(oldMax + 1)) {
      // With an old maximum of 100, packet 105 is not 101, so the packets held so far go and 105
      // starts the queue anew. The cast makes 0 follow 65535.
      src->packets_.clear();
    }
  } else if (!counted) {
    return;
  } else if (wasInProbation) {
    src->validated_ = true;
  }
  if (!src->validated_ && src->probation_ == 0) {
    src->validated_ = true;
  }
  // Extend the sequence number; a packet from before the last wrap belongs to the previous cycle.
  std::uint32_t ext = src->cycles_ + packet->GetSequenceNumber();
  // With cycles_ at 65536 and a maximum of 3, a late packet 65534 first becomes 131070, and being
  // more than half the range ahead is put back to 65534. Packet 4 stays 65540. The last test keeps
  // the subtraction from going below zero in the first cycle.
  if (packet->GetSequenceNumber() > src->maxSeq_ &&
      packet->GetSequenceNumber() - src->maxSeq_ > 0x8000 && ext >= 65536) {
    ext -= 65536;
  }
  packet->SetExtendedSequenceNumber(ext);
  // The arrival time is turned into timestamp units so that both arguments share a scale: 2 s at a
  // unit of 1/8000 s is 16000.
  src->UpdateJitter(packet->GetTimestamp(),
                    raw.receiveTime.GetDouble() / params_.GetOwnTimestampUnit());
  // Marks RTP heard since the last report; BuildReport clears it again.
  src->isSender_ = true;
  // The oldest go first when nobody takes them (dropped before the newest is queued, so the
  // queue never grows past the limit).
  const std::size_t limit = params_.GetMaximumQueuedPackets();
  while (!src->packets_.empty() && src->packets_.size() >= limit) {
    src->packets_.pop_front();
  }
  // With a limit of 0 the loop above empties the queue and the packet is dropped, though its
  // statistics have been counted.
  if (limit > 0) {
    src->packets_.push_back(std::move(packet));
  }
  // Set for packets held on probation and with a limit of 0 too, so a consumer that is woken must
  // cope with finding nothing to take.
  queuedThisPass_ = true;
}

void RTPSession::ProcessRtcp(const RTPRawPacket& raw) {
  std::optional<RTCPCompound> compound = ParseRtcpCompound(raw.data, raw.length);
  if (!compound) {
    return;
  }
  avgRtcpSize_ = avgRtcpSize_ * 15.0 / 16.0 + (raw.length + kUdpIpOverhead) / 16.0;
  const std::uint32_t own = GetLocalSSRC();
  // Finds or creates the source for an SSRC in this compound. Null means that the part is to be
  // skipped: it bears our own SSRC, or came from another address than the source's earlier RTCP.
  auto source = [&](std::uint32_t ssrc) -> RTPSourceData* {
    if (ssrc == own) {
      if (!transmitter_->ComesFromThisTransmitter(raw.sender)) {
        HandleOwnCollision(raw.sender, false);
      }
      return nullptr;
    }
    bool isNew = false;
    RTPSourceData* src = FindOrCreateSource(ssrc, &isNew);
    if (isNew) {
      src->rtcpAddress_ = raw.sender;
      // A source first met through RTCP skips probation and counts as a member at once.
      src->validated_ = true;
      OnNewSource(src);
    } else if (!src->rtcpAddress_) {
      src->rtcpAddress_ = raw.sender;
    } else if (!(*src->rtcpAddress_ == raw.sender)) {
      OnSSRCCollision(src, raw.sender, false);
      return nullptr;
    }
    src->lastHeard_ = raw.receiveTime;
    return src;
  };
  for (const auto& report : compound->reports) {
    if (RTPSourceData* src = source(report.ssrc); src && report.senderInfo) {
      src->senderInfo_ = report.senderInfo;
      src->senderInfoTime_ = raw.receiveTime;
    }
  }
  for (const auto& sdes : compound->sdes) {
    if (RTPSourceData* src = source(sdes.ssrc); src && !sdes.cname.empty()) {
      src->cname_ = sdes.cname;
    }
  }
  for (std::uint32_t ssrc : compound->bye) {
    // A BYE does not create a source, and only the first one sets the time, so repeats do not
    // prolong the stay. The source remains until RemoveTimedOutSources, which leaves time to take
    // its packets.
    auto it = sources_.find(ssrc);
    if (it != sources_.end() && !it->second->byeReceived_) {
      it->second->byeReceived_ = true;
      it->second->byeTime_ = raw.receiveTime;
      OnBYEPacket(it->second.get());
    }
  }
}

double RTPSession::ComputeRtcpInterval() {
  // We are a member ourselves, and a sender if fewer than two reports have gone out since our last
  // RTP packet.
  int members = 1;
  int senders = sentSinceReport_ < 2 ? 1 : 0;
  const bool weSent = senders != 0;
  for (const auto& [ssrc, src] : sources_) {
    if (src->validated_ && !src->byeReceived_) {
      ++members;
      if (src->isSender_ || src->senderInfo_) {
        ++senders;
      }
    }
  }
  const double rtcpBw = 0.05 * params_.GetSessionBandwidth();
  double minInterval = params_.GetMinimumRTCPTransmissionInterval().GetDouble();
  if (initialRtcp_) {
    minInterval /= 2;
  }
  double n = members;
  double c = avgRtcpSize_ / rtcpBw;
  // When at most a quarter of the members send, senders share 25 % of the RTCP bandwidth and
  // receivers 75 %. At the default 10000 bytes/s RTCP has 500, so 7 receivers with 100-byte
  // packets need 7 * 100 / 375 = 1.9 s, and the 5 s minimum decides.
  if (senders <= members * 0.25) {
    if (weSent) {
      c = avgRtcpSize_ / (0.25 * rtcpBw);
      n = senders;
    } else {
      c = avgRtcpSize_ / (0.75 * rtcpBw);
      n = members - senders;
    }
  }
  double t = std::max(n * c, minInterval);
  std::uniform_real_distribution<double> factor(0.5, 1.5);
  // The random factor keeps members from reporting in step, and the divisor of about 1.218 offsets
  // the lengthening effect of timer reconsideration. A base of 5 s gives roughly 2.1 to 6.2 s.
  return t * factor(random_) / (std::exp(1.0) - 1.5);
}

// Not a plain read: it clears isSender_ on the reported sources and counts the report in
// sentSinceReport_, so it is called once per report sent.
std::vector<std::uint8_t> RTPSession::BuildReport(const RTPTime& now, bool withBye,
                                                  const std::string& reason, std::uint32_t ssrc) {
  std::vector<RTCPReportBlock> blocks;
  for (auto& [id, src] : sources_) {
    if (src->validated_ && src->isSender_ && src->rtpAddress_) {
      blocks.push_back(src->MakeReportBlock(now));
      src->isSender_ = false;
    }
  }
  RTCPCompoundBuilder builder;
  // The two reports after our last packet still carry sender info; by the third the count is 2 and
  // we report as a receiver.
  if (sentSinceReport_ < 2 && everSent_) {
    RTCPSenderInfo info;
    info.ntpSeconds = now.GetNTPSeconds();
    info.ntpFraction = now.GetNTPFraction();
    const double elapsed = (now - lastSendTime_).GetDouble();
    // The RTP timestamp must name the same instant as the NTP time, so the last one sent is
    // carried forward: 16000 sent 0.25 s ago at 1/8000 s per unit gives 18000.
    info.rtpTimestamp =
        lastSendTimestamp_ +
        static_cast<std::uint32_t>(std::llround(elapsed / params_.GetOwnTimestampUnit()));
    info.packetCount = packetsSent_;
    info.octetCount = octetsSent_;
    builder.AddReport(ssrc, &info, blocks);
  } else {
    builder.AddReport(ssrc, nullptr, blocks);
  }
  builder.AddSdesCname(ssrc, cname_);
  if (withBye) {
    builder.AddBye(ssrc, reason);
  }
  ++sentSinceReport_;
  return builder.Data();
}

void RTPSession::RemoveTimedOutSources(const RTPTime& now, double interval) {
  // The floor of 5 s guards against a short random interval: 3 s still allows 25 s of silence,
  // while 8 s allows 40.
  const double memberTimeout = kMemberTimeoutIntervals * std::max(interval, 5.0);
  for (auto it = sources_.begin(); it != sources_.end();) {
    RTPSourceData* src = it->second.get();
    // Checked only when a report goes out, so a source that said BYE may stay longer than the one
    // second.
    const bool byeGone = src->byeReceived_ && (now - src->byeTime_).GetDouble() > kByeTimeout;
    const bool silent = (now - src->lastHeard_).GetDouble() > memberTimeout;
    // Packets of a source that never passed probation are nobody's: they do not keep it.
    if ((byeGone || silent) && (src->packets_.empty() || !src->validated_)) {
      // The increment steps past the element before it is erased; erasing from a std::map leaves
      // other iterators valid.
      EraseSource(it++);
    } else {
      ++it;
    }
  }
}

} // namespace vkxrtp
