/*
 * Turns Binding messages into bytes and back, with the numbers in network byte order. A builder
 * writes the header with a zero length, appends its attributes and patches the length last,
 * because only then is the size known. Parsing checks the header against the datagram size, then
 * walks the attributes one after another and copies those it knows into the message. No state is
 * kept between calls, so a caller matches a reply to its request by the transaction id.
 */
#include "stun_message.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <random>

namespace {

constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrChangeRequest = 0x0003;
constexpr std::uint16_t kAttrChangedAddress = 0x0005;
constexpr std::uint16_t kAttrErrorCode = 0x0009;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v));
}
// The bytes are combined by shifts, so p needs no alignment and the host's byte order does not
// matter.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(Get16(p)) << 16) | Get16(p + 2);
}

// Writes 20 bytes: 2 for the type, 2 for the length and 16 for the id. The buffer must be empty,
// since PatchLength writes to offsets 2 and 3.
void PutHeader(std::vector<std::uint8_t>& out, std::uint16_t type,
               const StunMessage::TransactionId& id) {
  Put16(out, type);
  Put16(out, 0); // length, patched at the end
  out.insert(out.end(), id.begin(), id.end());
}
// The length leaves out the header: a response with two address attributes is 44 bytes, so 24 is
// written.
void PatchLength(std::vector<std::uint8_t>& out) {
  const auto length = static_cast<std::uint16_t>(out.size() - StunMessage::kHeaderSize);
  out[2] = static_cast<std::uint8_t>(length >> 8);
  out[3] = static_cast<std::uint8_t>(length);
}
void PutAddress(std::vector<std::uint8_t>& out, std::uint16_t attr, const StunAddress& a) {
  Put16(out, attr);
  // A zero byte, the family, two port bytes and four address bytes make 8; the type and length
  // fields are not counted.
  Put16(out, 8);
  out.push_back(0);
  out.push_back(1); // IPv4
  Put16(out, a.port);
  Put32(out, a.address);
}

bool ParseAddress(const std::uint8_t* value, std::uint16_t length, StunAddress& out) {
  // The length is tested first, so value[1] is not read from an attribute too short to have it.
  if (length != 8 || value[1] != 1) {
    return false;
  }
  out.port = Get16(value + 2);
  out.address = Get32(value + 4);
  return true;
}

} // namespace

std::string StunAddress::ToString() const {
  in_addr a{};
  a.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + ":" + std::to_string(port);
}

StunMessage::TransactionId StunMessage::NewTransactionId() {
  TransactionId id{};
  // After a short or failed read all 16 bytes are filled again, so no partly filled id is
  // returned.
  if (getrandom(id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    std::random_device rd;
    for (auto& b : id) {
      b = static_cast<std::uint8_t>(rd());
    }
  }
  return id;
}

std::vector<std::uint8_t> StunMessage::BuildBindingRequest(const TransactionId& id, bool changeIp,
                                                           bool changePort) {
  std::vector<std::uint8_t> out;
  PutHeader(out, kBindingRequest, id);
  if (changeIp || changePort) {
    Put16(out, kAttrChangeRequest);
    Put16(out, 4);
    // 4 asks for another address and 2 for another port, so both flags together give 6.
    Put32(out, (changeIp ? 4u : 0u) | (changePort ? 2u : 0u));
  }
  PatchLength(out);
  return out;
}

std::vector<std::uint8_t> StunMessage::BuildBindingResponse(const TransactionId& id,
                                                            const StunAddress& mapped,
                                                            const StunAddress& changed) {
  std::vector<std::uint8_t> out;
  PutHeader(out, kBindingResponse, id);
  PutAddress(out, kAttrMappedAddress, mapped);
  PutAddress(out, kAttrChangedAddress, changed);
  PatchLength(out);
  return out;
}

// On false, `out` may hold fields read before the error, so use it only after true. When an
// attribute comes twice, the last one wins.
bool StunMessage::Parse(const std::uint8_t* data, std::size_t size, StunMessage& out) {
  out = StunMessage{};
  if (!data || size < kHeaderSize || (data[0] & 0xC0) != 0) {
    return false;
  }
  const std::uint16_t length = Get16(data + 2);
  if (length + kHeaderSize != size || (length % 4) != 0) {
    return false;
  }
  out.type = Get16(data);
  std::copy(data + 4, data + kHeaderSize, out.transactionId.begin());
  std::size_t at = kHeaderSize;
  while (at < size) {
    if (size - at < 4) {
      return false;
    }
    const std::uint16_t attr = Get16(data + at);
    const std::uint16_t attrLength = Get16(data + at + 2);
    const std::uint8_t* value = data + at + 4;
    // At least 4 bytes are left here, so the subtraction cannot wrap below zero.
    if (attrLength > size - at - 4) {
      return false;
    }
    switch (attr) {
    case kAttrMappedAddress:
      if (!ParseAddress(value, attrLength, out.mappedAddress)) {
        return false;
      }
      out.hasMappedAddress = true;
      break;
    case kAttrChangedAddress:
      if (!ParseAddress(value, attrLength, out.changedAddress)) {
        return false;
      }
      out.hasChangedAddress = true;
      break;
    case kAttrErrorCode:
      if (attrLength < 4) {
        return false;
      }
      // Class 4 with number 20 means error 420; the reason is whatever follows these 4 bytes and
      // may be empty.
      out.errorClass = value[2] & 0x07;
      out.errorNumber = value[3];
      out.errorReason.assign(reinterpret_cast<const char*>(value + 4), attrLength - 4u);
      break;
    default:
      break; // attributes we do not use
    }
    // Values are padded to 4 bytes: a length of 5 advances by 4 + 8 = 12. As size and at are both
    // multiples of 4, the padding cannot carry at past size.
    at += 4 + ((attrLength + 3u) & ~3u);
  }
  return at == size;
}
