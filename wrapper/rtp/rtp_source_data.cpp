/*
 * Turns arriving sequence numbers and timestamps into loss and jitter figures for one source.
 * UpdateSequence decides whether a packet counts and extends the 16-bit number with a wrap count;
 * InitSequence resets those counters when a run begins. MakeReportBlock derives loss from the
 * totals and moves the interval baselines forward, so building a block also starts the next
 * interval.
 */
#include "rtp_source_data.h"

#include <cmath>

namespace vkxrtp {
namespace {
constexpr int kMinSequential = 2;
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 100;
constexpr std::uint32_t kSeqMod = 1u << 16;
} // namespace

void RTPSourceData::InitSequence(std::uint16_t seq) {
  baseSeq_ = seq;
  maxSeq_ = seq;
  // Lies above every 16-bit value, so no packet can match it until a jump sets it.
  badSeq_ = kSeqMod + 1;
  cycles_ = 0;
  received_ = 0;
  receivedPrior_ = 0;
  expectedPrior_ = 0;
}

bool RTPSourceData::UpdateSequence(std::uint16_t seq) {
  const std::uint16_t delta = static_cast<std::uint16_t>(seq - maxSeq_);
  if (probation_ > 0) {
    if (seq == static_cast<std::uint16_t>(maxSeq_ + 1)) {
      --probation_;
      maxSeq_ = seq;
      if (probation_ == 0) {
        InitSequence(seq);
        ++received_;
        return true;
      }
    } else {
      // The packet that broke the run counts as the first of a new one, so one more in sequence
      // completes it.
      probation_ = kMinSequential - 1;
      maxSeq_ = seq;
    }
    return false;
  }
  // The 16-bit difference survives the wrap: from 65535 to 2 it is 3, and seq below maxSeq_ then
  // marks a new cycle. A repeat of the newest packet gives 0 and is counted here too.
  if (delta < kMaxDropout) {
    if (seq < maxSeq_) {
      cycles_ += kSeqMod;
    }
    maxSeq_ = seq;
  } else if (delta <= kSeqMod - kMaxMisorder) {
    // A large jump: accept it only when the next packet follows it (the sender restarted).
    if (seq == badSeq_) {
      InitSequence(seq);
    } else {
      badSeq_ = (static_cast<std::uint32_t>(seq) + 1) & (kSeqMod - 1);
      return false;
    }
  }
  // otherwise a duplicate or reordered packet: counted
  ++received_;
  return true;
}

void RTPSourceData::UpdateJitter(std::uint32_t rtpTimestamp, double arrival) {
  const double transit = arrival - static_cast<double>(rtpTimestamp);
  if (haveTransit_) {
    double d = transit - transit_;
    // Timestamps wrap at 2^32: fold the difference back.
    d = std::remainder(d, 4294967296.0);
    jitter_ += (std::fabs(d) - jitter_) / 16.0;
  }
  transit_ = transit;
  haveTransit_ = true;
}

RTCPReportBlock RTPSourceData::MakeReportBlock(const RTPTime& now) {
  RTCPReportBlock b;
  b.ssrc = ssrc_;
  const std::uint32_t extendedMax = cycles_ + maxSeq_;
  // For example, base 65530 and newest 5 after one wrap give 65541 - 65530 + 1 = 12.
  const std::uint32_t expected = extendedMax - baseSeq_ + 1;
  b.packetsLost = static_cast<std::int32_t>(expected - received_);
  const std::uint32_t expectedInterval = expected - expectedPrior_;
  expectedPrior_ = expected;
  const std::uint32_t receivedInterval = received_ - receivedPrior_;
  receivedPrior_ = received_;
  const std::int64_t lostInterval =
      static_cast<std::int64_t>(expectedInterval) - static_cast<std::int64_t>(receivedInterval);
  // Loss in 256ths of the interval: 100 expected and 95 received give 5 * 256 / 100 = 12.
  // Duplicates can make the loss negative, which is reported as 0.
  b.fractionLost = (expectedInterval == 0 || lostInterval <= 0)
                       ? 0
                       : static_cast<std::uint8_t>((lostInterval << 8) / expectedInterval);
  b.extendedHighestSeq = extendedMax;
  b.jitter = static_cast<std::uint32_t>(jitter_);
  if (senderInfo_) {
    b.lastSR = (senderInfo_->ntpSeconds << 16) | (senderInfo_->ntpFraction >> 16);
    const double delay = (now - senderInfoTime_).GetDouble();
    b.delaySinceLastSR = static_cast<std::uint32_t>(delay * 65536.0);
  }
  return b;
}

} // namespace vkxrtp
