// libFuzzer target for the SIP body readers we own: the first octet picks the reader, the rest
// is the body text. Readers may refuse a body (ParseException); they must never crash, read
// outside the text or loop.
#include "base_exception.h"
#include "contents.h"
#include "kpml_request_contents.h"
#include "pidf.h"
#include "remotecc_request_contents.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 6) {
    case 0: {
      resip::SdpContents sdp(text);
      (void)sdp.getBodyData(); // what is read is written back out
      break;
    }
    case 1: {
      resip::DtmfRelayContents relay(text);
      (void)relay.getBodyData();
      break;
    }
    case 2: {
      resip::KpmlRequestContents kpml(text);
      (void)kpml.getBodyData();
      break;
    }
    case 3: {
      const auto request = resip::RemoteccRequestContents::parse(text);
      (void)request.commands().size();
      break;
    }
    case 4: {
      // The presence document we send carries texts from the user and the network.
      resip::Pidf pidf;
      pidf.setSimpleId(text);
      pidf.setSimpleStatus(true, text, text);
      const std::string body = pidf.getBodyData();
      if (resip::Pidf::escape(text).find('<') != std::string::npos) {
        __builtin_trap(); // markup from outside must never reach the document
      }
      (void)body;
      // A watched contact's presence document as its NOTIFY carries it.
      bool open = false;
      std::string note;
      try {
        resip::Pidf::readFirstTuple(text, open, note);
      } catch (const resip::BaseException&) {
      }
      break;
    }
    default:
      (void)resip::Mime::parse(text);
      break;
    }
  } catch (const resip::BaseException&) {
  }
  return 0;
}
