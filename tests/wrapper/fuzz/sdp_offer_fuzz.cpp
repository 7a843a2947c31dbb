// libFuzzer target for what the call handlers and the RTSP client read from a peer's SDP once
// the body reader has taken it: where to send media, the codec list, the codec choice against
// our own offer, the SDES key lines of an offer or answer, the T.38 capabilities, and the medium
// an RTSP stream plays. A peer's SDP may be refused; it must never crash or read outside itself.
#include "contents.h"
#include "fax_cap.h"
#include "peer_transport_param.h"
#include "rtsp_sdp.h"
#include "sdp_crypto_attr.h"
#include "sdp_negotiation.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace {

// Our offer as a call makes it: two codecs, telephone events and both SDES suites.
const resip::SdpContents& LocalOffer() {
  static const resip::SdpContents local(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/SAVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
      "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"
      "m=image 4002 udptl t38\r\n");
  return local;
}

void ReadAsCall(const resip::SdpContents& remote) {
  for (const char* kind : {"audio", "image", "video"}) {
    PeerTransportParam address;
    (void)GetRemoteMediaAddress(remote, address, kind);
  }
  std::list<int> codecs;
  (void)ReadRemoteCodecList(remote, codecs);
  const resip::SdpContents& local = LocalOffer();
  std::uint8_t payloadType = 0;
  std::uint8_t eventType = 0;
  SdpMedium localMedium;
  SdpMedium remoteMedium;
  (void)NegotiateCodec(remote, local, &payloadType, &eventType, localMedium, remoteMedium, "audio");
  for (const auto& medium : remote.media) {
    SdpCryptoAttr ours;
    SdpCryptoAttr theirs;
    (void)ParseSdesOffer(medium, local.media.front(), theirs, ours, &remote, &local);
    (void)ParseSdesNegotiation(local.media.front(), medium, ours, theirs, &local, &remote);
    for (const auto& attribute : medium.attributes) {
      SdpCryptoAttr line;
      if (line.Parse(attribute.value)) {
        // A key line read is written back out whole.
        SdpCryptoAttr again;
        if (!again.Parse(line.Encode()) || again.key != line.key || again.suite != line.suite) {
          __builtin_trap();
        }
      }
    }
  }
  try {
    FaxCap fax;
    fax.ParseSdp(remote);
    (void)fax.SdpAttributes();
  } catch (const FaxCap::Exception&) {
  }
}

void ReadAsStream(const std::string& text) {
  vkx::RtspSdp sdp(text);
  try {
    (void)sdp.SessionControl();
    (void)sdp.FindMedium(vkx::RtspSdp::kAudio, {0, 8, 3});
    (void)sdp.FindMedium(vkx::RtspSdp::kVideo, {0});
  } catch (const resip::BaseException&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const resip::SdpContents remote(text);
    ReadAsCall(remote);
  } catch (const resip::BaseException&) {
  }
  ReadAsStream(text);
  return 0;
}
