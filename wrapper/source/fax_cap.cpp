#include "fax_cap.h"

#include <strings.h>

#include <cstdlib>

namespace {

int Number(const std::string& name, const std::string& value, int low, int high) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < low || n > high) {
    throw FaxCap::Exception("bad " + name + " '" + value.substr(0, 40) + "'");
  }
  return static_cast<int>(n);
}

// A boolean attribute: present without a value means 1 (RFC 3362), otherwise 0 or 1.
bool Flag(const resip::SdpContents::Attribute& a) {
  return !a.hasValue || Number(a.name, a.value, 0, 1) == 1;
}

} // namespace

void FaxCap::ParseSdp(const resip::SdpContents& sdp) {
  const resip::SdpContents::Medium* image = nullptr;
  for (const auto& m : sdp.media) {
    if (m.name == "image" && strcasecmp(m.protocol.c_str(), "udptl") == 0) {
      image = &m;
      break;
    }
  }
  if (!image) {
    throw NoImageOfferException("no image offer");
  }
  if (image->port <= 0) {
    throw Exception("image medium without a port");
  }
  for (const auto& a : image->attributes) {
    const std::string& n = a.name;
    if (strcasecmp(n.c_str(), "T38FaxVersion") == 0) {
      version = Number(n, a.value, 0, 3);
    } else if (strcasecmp(n.c_str(), "T38MaxBitRate") == 0) {
      maxBitRate = Number(n, a.value, 2400, 33600);
    } else if (strcasecmp(n.c_str(), "T38FaxFillBitRemoval") == 0) {
      fillBitRemoval = Flag(a);
    } else if (strcasecmp(n.c_str(), "T38FaxTranscodingMMR") == 0) {
      transcodingMmr = Flag(a);
    } else if (strcasecmp(n.c_str(), "T38FaxTranscodingJBIG") == 0) {
      transcodingJbig = Flag(a);
    } else if (strcasecmp(n.c_str(), "T38FaxRateManagement") == 0) {
      if (strcasecmp(a.value.c_str(), "transferredTCF") == 0) {
        transferredTcf = true;
      } else if (strcasecmp(a.value.c_str(), "localTCF") == 0) {
        transferredTcf = false;
      } else {
        throw Exception("unsupported rate management '" + a.value.substr(0, 40) + "'");
      }
    } else if (strcasecmp(n.c_str(), "T38FaxMaxBuffer") == 0) {
      maxBuffer = Number(n, a.value, 1, 65535);
    } else if (strcasecmp(n.c_str(), "T38FaxMaxDatagram") == 0) {
      maxDatagram = Number(n, a.value, 1, 65535);
    } else if (strcasecmp(n.c_str(), "T38FaxUdpEC") == 0) {
      if (strcasecmp(a.value.c_str(), "t38UDPRedundancy") == 0) {
        udpRedundancy = true;
      } else if (strcasecmp(a.value.c_str(), "t38UDPFEC") == 0) {
        udpRedundancy = false;
      } else if (strcasecmp(a.value.c_str(), "t38UDPNoEC") == 0) {
        throw Exception("unsupported error correction 't38UDPNoEC'");
      } else {
        throw Exception("unsupported error correction '" + a.value.substr(0, 40) + "'");
      }
    }
  }
}

std::string FaxCap::SdpAttributes() const {
  std::string out;
  out += "a=T38FaxVersion:" + std::to_string(version) + "\r\n";
  out += "a=T38MaxBitRate:" + std::to_string(maxBitRate) + "\r\n";
  out += "a=T38FaxFillBitRemoval:" + std::to_string(fillBitRemoval ? 1 : 0) + "\r\n";
  out += "a=T38FaxTranscodingMMR:" + std::to_string(transcodingMmr ? 1 : 0) + "\r\n";
  out += "a=T38FaxTranscodingJBIG:" + std::to_string(transcodingJbig ? 1 : 0) + "\r\n";
  out += std::string("a=T38FaxRateManagement:") + (transferredTcf ? "transferredTCF" : "localTCF") +
         "\r\n";
  out += "a=T38FaxMaxBuffer:" + std::to_string(maxBuffer) + "\r\n";
  out += "a=T38FaxMaxDatagram:" + std::to_string(maxDatagram) + "\r\n";
  out +=
      std::string("a=T38FaxUdpEC:") + (udpRedundancy ? "t38UDPRedundancy" : "t38UDPFEC") + "\r\n";
  return out;
}
