// libFuzzer target over the IAX2 frame and element readers: every parser, the event decoder and
// the element walk must stay inside the bytes they are given.
#include "iax2_calltoken.h"
#include "iax2_frame.h"

#include <netinet/in.h>

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  std::vector<std::uint8_t> frame(data, data + size);
  const int length = static_cast<int>(size);
  const std::uint8_t* f = frame.empty() ? nullptr : frame.data();
  Iax2FullHeader header{};
  iax2_read_full_header(f, length, &header);
  if (length >= kIax2FullHeader) {
    bool refused = false;
    iax2_decode_event(f, length, true, &refused);
    iax2_decode_event(f, length, false, &refused);
  }
  Iax2NewCall call;
  iax2_parse_new_ies(f, length, &call);
  std::uint8_t methods[4];
  std::uint8_t challenge[258];
  bool hasMethods = false;
  bool hasChallenge = false;
  iax2_parse_challenge(f, length, "alice", methods, &hasMethods, challenge, &hasChallenge);
  Iax2Accept accept;
  iax2_parse_accept(f, length, &accept);
  std::uint8_t token[258];
  iax2_parse_calltoken(f, length, token);
  // A stranger's NEW answering our token: the element found, then checked against our key.
  const std::uint8_t* offered = nullptr;
  const int offeredLength = iax2_find_calltoken(f, length, &offered);
  if (offeredLength >= 0) {
    if (offered < f || offered + offeredLength > f + length) {
      __builtin_trap();
    }
    static const Iax2TokenKey key = [] {
      Iax2TokenKey made{};
      iax2_token_key_init(&made);
      return made;
    }();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    (void)iax2_token_check(key, from, iax2_token_now(), offered, offeredLength);
  }
  Iax2Transfer transfer;
  iax2_parse_transfer(f, length, &transfer);
  Iax2TxReq request;
  iax2_parse_txreq(f, length, &request);
  Iax2RegAck ack;
  iax2_parse_regack(f, length, &ack);
  Iax2Cause cause;
  if (iax2_parse_cause(f, length, &cause)) {
    // A parsed cause goes back out as it came in.
    Iax2Frame* out = iax2_build_hangup(cause);
    iax2_frame_free(out);
  }
  if (hasMethods) {
    Iax2Frame* rep =
        iax2_build_authrep("secret", methods, hasChallenge ? challenge : nullptr, false);
    iax2_frame_free(rep);
  }
  // The URI splitter over the same bytes as text.
  std::vector<char> text(frame.begin(), frame.end());
  text.push_back('\0');
  Iax2UriParts parts;
  iax2_uri_split(text.data(), &parts);
  iax2_uri_unescape_all(&parts);
  return 0;
}
