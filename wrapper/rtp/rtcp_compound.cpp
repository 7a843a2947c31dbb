/*
 * Converts between RTCP compound datagrams and plain structs. The parser walks the packets by
 * their length fields, checks each body before reading it, and gives up on the whole datagram at
 * the first malformed one. The builder appends packets to one byte vector, writing a zero length
 * first and patching it once the packet is complete. AddReport has to be called first, because the
 * parser accepts only an SR or RR at the front.
 */
#include "rtcp_compound.h"

#include "rtp_packet.h"

#include <algorithm>

namespace vkxrtp {
namespace {

constexpr int kSR = 200;
constexpr int kRR = 201;
constexpr int kSDES = 202;
constexpr int kBYE = 203;

void AppendU32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  std::uint8_t b[4];
  WriteU32(b, x);
  v.insert(v.end(), b, b + 4);
}

void PatchLength(std::vector<std::uint8_t>& v, std::size_t start) {
  // The length field counts 32-bit words minus one: an SR without blocks is 28 bytes, so it gets
  // 6. The packet must already be padded to a multiple of four.
  const std::size_t words = (v.size() - start) / 4 - 1;
  WriteU16(&v[start + 2], static_cast<std::uint16_t>(words));
}

// Reads 24 bytes per block without a bounds check; the caller has to verify that `count` blocks
// fit.
void ParseBlocks(const std::uint8_t* p, int count, std::vector<RTCPReportBlock>& out) {
  for (int i = 0; i < count; ++i, p += 24) {
    RTCPReportBlock b;
    b.ssrc = ReadU32(p);
    b.fractionLost = p[4];
    std::int32_t lost = (p[5] << 16) | (p[6] << 8) | p[7];
    // Sign-extends the 24-bit loss count: the bytes FF FF FE become 0xFFFFFE - 0x1000000 = -2.
    // Duplicates can make it negative.
    if (lost & 0x800000) {
      lost -= 0x1000000;
    }
    b.packetsLost = lost;
    b.extendedHighestSeq = ReadU32(p + 8);
    b.jitter = ReadU32(p + 12);
    b.lastSR = ReadU32(p + 16);
    b.delaySinceLastSR = ReadU32(p + 20);
    out.push_back(b);
  }
}

} // namespace

std::optional<RTCPCompound> ParseRtcpCompound(const std::uint8_t* data, std::size_t length) {
  if (length < 8 || length % 4 != 0) {
    return std::nullopt;
  }
  // The first packet is an SR or RR without padding.
  if ((data[0] & 0xE0) != 0x80 || (data[1] != kSR && data[1] != kRR)) {
    return std::nullopt;
  }
  RTCPCompound result;
  std::size_t offset = 0;
  while (offset < length) {
    if (length - offset < 4) {
      return std::nullopt;
    }
    const std::uint8_t* p = data + offset;
    if ((p[0] >> 6) != 2) {
      return std::nullopt;
    }
    // A length field of 0 still means 4 bytes, so the loop moves forward on every pass.
    const std::size_t size = (static_cast<std::size_t>(ReadU16(p + 2)) + 1) * 4;
    if (offset + size > length) {
      return std::nullopt;
    }
    std::size_t body = size;
    if (p[0] & 0x20) { // padding only on the last packet
      // The last byte holds the padding size, itself included. It may not be zero or reach into
      // the 4-byte header.
      if (offset + size != length || p[size - 1] == 0 || p[size - 1] > size - 4) {
        return std::nullopt;
      }
      body -= p[size - 1];
    }
    const int count = p[0] & 0x1F;
    switch (p[1]) {
    case kSR:
    case kRR: {
      const std::size_t infoSize = p[1] == kSR ? 20 : 0;
      // An SR with two blocks needs 8 + 20 + 48 = 76 bytes, not counting padding.
      if (body < 8 + infoSize + 24 * static_cast<std::size_t>(count)) {
        return std::nullopt;
      }
      RTCPCompound::Report r;
      r.ssrc = ReadU32(p + 4);
      if (p[1] == kSR) {
        RTCPSenderInfo si;
        si.ntpSeconds = ReadU32(p + 8);
        si.ntpFraction = ReadU32(p + 12);
        si.rtpTimestamp = ReadU32(p + 16);
        si.packetCount = ReadU32(p + 20);
        si.octetCount = ReadU32(p + 24);
        r.senderInfo = si;
      }
      ParseBlocks(p + 8 + infoSize, count, r.blocks);
      result.reports.push_back(std::move(r));
      break;
    }
    case kSDES: {
      std::size_t q = 4;
      for (int c = 0; c < count; ++c) {
        if (q + 4 > body) {
          return std::nullopt;
        }
        RTCPCompound::Sdes s;
        s.ssrc = ReadU32(p + q);
        q += 4;
        while (q < body && p[q] != 0) { // items until the END item
          // An item is a type byte, a length byte and the text. The first test makes sure the
          // length byte exists before the second one reads it.
          if (q + 2 > body || q + 2 + p[q + 1] > body) {
            return std::nullopt;
          }
          // Type 1 is CNAME; a repeated one replaces the earlier text, and other items are
          // skipped.
          if (p[q] == 1) {
            s.cname.assign(reinterpret_cast<const char*>(p + q + 2), p[q + 1]);
          }
          q += 2 + p[q + 1];
        }
        // Steps past at least one null: an END at offset 16 or 17 leads to 20. The result can lie
        // beyond the body, which the check at the top of the loop catches for the next chunk.
        q = (q + 4) & ~static_cast<std::size_t>(3); // END item and padding to a word
        result.sdes.push_back(std::move(s));
      }
      break;
    }
    case kBYE:
      // Only the SSRC list is required; a reason text after it is ignored.
      if (body < 4 + 4 * static_cast<std::size_t>(count)) {
        return std::nullopt;
      }
      for (int c = 0; c < count; ++c) {
        result.bye.push_back(ReadU32(p + 4 + 4 * c));
      }
      break;
    default: // APP and unknown types are skipped
      break;
    }
    // Advances by the full size, not by `body`, which excludes padding.
    offset += size;
  }
  return result;
}

void RTCPCompoundBuilder::AddReport(std::uint32_t ssrc, const RTCPSenderInfo* senderInfo,
                                    const std::vector<RTCPReportBlock>& blocks) {
  const std::size_t start = data_.size();
  // The count shares its byte with the version and has five bits, so blocks after the 31st are
  // dropped.
  const std::size_t count = std::min<std::size_t>(blocks.size(), 31);
  data_.push_back(static_cast<std::uint8_t>(0x80 | count));
  data_.push_back(static_cast<std::uint8_t>(senderInfo ? kSR : kRR));
  data_.push_back(0);
  data_.push_back(0);
  AppendU32(data_, ssrc);
  if (senderInfo) {
    AppendU32(data_, senderInfo->ntpSeconds);
    AppendU32(data_, senderInfo->ntpFraction);
    AppendU32(data_, senderInfo->rtpTimestamp);
    AppendU32(data_, senderInfo->packetCount);
    AppendU32(data_, senderInfo->octetCount);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const RTCPReportBlock& b = blocks[i];
    AppendU32(data_, b.ssrc);
    // Clamping keeps a large total at the 24-bit limit instead of letting the mask wrap it; -2 is
    // written as FF FF FE.
    const std::int32_t lost = std::clamp(b.packetsLost, -0x800000, 0x7FFFFF);
    AppendU32(data_, (static_cast<std::uint32_t>(b.fractionLost) << 24) |
                         (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
    AppendU32(data_, b.extendedHighestSeq);
    AppendU32(data_, b.jitter);
    AppendU32(data_, b.lastSR);
    AppendU32(data_, b.delaySinceLastSR);
  }
  PatchLength(data_, start);
}

void RTCPCompoundBuilder::AddSdesCname(std::uint32_t ssrc, const std::string& cname) {
  const std::size_t start = data_.size();
  data_.insert(data_.end(), {0x81, kSDES, 0, 0});
  AppendU32(data_, ssrc);
  // The item length is a single byte, so longer names are cut to 255 bytes.
  const std::size_t len = std::min<std::size_t>(cname.size(), 255);
  data_.push_back(1);
  data_.push_back(static_cast<std::uint8_t>(len));
  data_.insert(data_.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(len));
  // At least one null is written even when already aligned: a 3-byte name ends at 13 and gets
  // three, a 2-byte name ends at 12 and gets four. Testing the total size works because every
  // earlier packet ended on a word boundary.
  do { // END item, then null bytes up to the next word
    data_.push_back(0);
  } while (data_.size() % 4 != 0);
  PatchLength(data_, start);
}

void RTCPCompoundBuilder::AddBye(std::uint32_t ssrc, const std::string& reason) {
  const std::size_t start = data_.size();
  data_.insert(data_.end(), {0x81, kBYE, 0, 0});
  AppendU32(data_, ssrc);
  if (!reason.empty()) {
    const std::size_t len = std::min<std::size_t>(reason.size(), 255);
    data_.push_back(static_cast<std::uint8_t>(len));
    data_.insert(data_.end(), reason.begin(), reason.begin() + static_cast<std::ptrdiff_t>(len));
    // The text carries its length, so no terminator is needed: a 3-byte reason ends at 12 and gets
    // no padding.
    while (data_.size() % 4 != 0) {
      data_.push_back(0);
    }
  }
  PatchLength(data_, start);
}

} // namespace vkxrtp
