// IAX2 frames and information elements as the engine writes and reads them: the 12-byte full
// frame header, the 4-byte mini frame, subclass coding, the element writers and the frame
// builders of every procedure, the element parsers (each checks every length it reads), the
// mapping of a received frame to an engine event, the challenge answer and the URI splitter.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kIax2FullHeader = 12;
inline constexpr int kIax2MiniHeader = 4;
inline constexpr int kIax2Text = 256;

// Frame types.
enum Iax2FrameType {
  kIax2Dtmf = 1,
  kIax2Voice = 2,
  kIax2Video = 3,
  kIax2Control = 4,
  kIax2Null = 5,
  kIax2Iax = 6,
  kIax2TextFrame = 7,
  kIax2Image = 8,
  kIax2Html = 9,
  kIax2Comfort = 10,
};

// IAX frame subclasses that the engine sends.
enum Iax2Subclass {
  kIax2ScNew = 1,
  kIax2ScPing = 2,
  kIax2ScPong = 3,
  kIax2ScAck = 4,
  kIax2ScHangup = 5,
  kIax2ScReject = 6,
  kIax2ScAccept = 7,
  kIax2ScAuthReq = 8,
  kIax2ScAuthRep = 9,
  kIax2ScInval = 10,
  kIax2ScLagRq = 11,
  kIax2ScLagRp = 12,
  kIax2ScRegReq = 13,
  kIax2ScRegAuth = 14,
  kIax2ScRegAck = 15,
  kIax2ScRegRej = 16,
  kIax2ScRegRel = 17,
  kIax2ScVnak = 18,
  kIax2ScTxReq = 22,
  kIax2ScTxCnt = 23,
  kIax2ScTxAcc = 24,
  kIax2ScTxReady = 25,
  kIax2ScTxRel = 26,
  kIax2ScTxRej = 27,
  kIax2ScQuelch = 28,
  kIax2ScUnquelch = 29,
  kIax2ScPoke = 30,
  kIax2ScUnsupport = 33,
  kIax2ScTransfer = 34,
  kIax2ScTxMedia = 38,
  kIax2ScCallToken = 40,
};

// Information element numbers.
enum Iax2IeNumber {
  kIeCalledNumber = 1,
  kIeCallingNumber = 2,
  kIeCallingName = 4,
  kIeCalledContext = 5,
  kIeUsername = 6,
  kIePassword = 7,
  kIeCapability = 8,
  kIeFormat = 9,
  kIeVersion = 11,
  kIeAdsicpe = 12,
  kIeDnid = 13,
  kIeAuthMethods = 14,
  kIeChallenge = 15,
  kIeMd5Result = 16,
  kIeApparentAddr = 18,
  kIeRefresh = 19,
  kIeCallNo = 21,
  kIeCause = 22,
  kIeMsgCount = 24,
  kIeAutoAnswer = 25,
  kIeMusicOnHold = 26,
  kIeTransferId = 27,
  kIeDateTime = 31,
  kIeUserAgent = 36,
  kIeCallingPres = 38,
  kIeCallingTon = 39,
  kIeCallingTns = 40,
  kIeCauseCode = 42,
  kIeCallToken = 54,
};

// One numbering for received frames, frames to send, client commands and client events.
enum Iax2Event {
  REGREQ = 0,
  REGAUTH,
  REGACK,
  REGREL,
  REGREJ,
  HANGUP,
  NEW,
  NEWVALIDCRED,
  NEWNOAUTH,
  NEWNOTAUTH,
  REJECT = 10,
  BUSY,
  CONGESTION,
  CALLTOKEN,
  AUTHREQ,
  AUTHREP,
  ACCEPT,
  ANSWER,
  PROGRESS,
  PROCEEDING,
  RINGING = 20,
  QUELCH,
  UNQUELCH,
  HOLD,
  UNHOLD,
  KEYRAD,
  UNKEYRAD,
  FLASHHOOK,
  LAGRQ,
  LAGRP,
  PING = 30,
  POKE,
  PONG,
  TRANSFER,
  TXREQ,
  TXCNT,
  TXACC,
  TXREADY,
  TXMEDIA,
  TXREL,
  TXREJ = 40,
  INVAL,
  OPTION,
  VNAK,
  ACK,
  UNSUPPORT,
  FTDTMF,
  FTVOICE,
  FTVIDEO,
  FTCTRL,
  FTNULL = 50,
  FTIAX2CTRL,
  FTTEXT,
  FTIMAGE,
  FTHTML,
  FTCOMFORT,
  DESYNC,
  OLDFRAME,
  BADFRAME,
  NOTCTRL,
  DUMMY = 60,
  REGINITCMD,
  REGRELCMD,
  REGTIMEOUT,
  CALLSTARTCMD,
  CALLFINISHCMD,
  CALLSENDPROCCMD,
  CALLSENDRINGCMD,
  CALLACCEPTCMD,
  CALLANSWERCMD,
  CALLBUSYCMD = 70,
  CALLQUELCHCMD,
  CALLUNQUELCHCMD,
  CALLREJECTCMD,
  CALLTRANSFERCMD,
  CALLRMNEWCMD,
  CALLINVALCMD,
  FTDTMFCMD,
  FTVOICECMD,
  FTVIDEOCMD,
  FTTEXTCMD = 80,
  FTIMAGECMD,
  FTHTMLCMD,
  FTCOMFORTCMD,
  TIMEOUTCMD,
  IGNORECMD,
  TXCNTCMD,
  TXRDYCMD,
  TXREJCMD,
  TXREQCMD,
  TXRELCMD = 90,
  TRANSFERACK,
  RELCDSCCMD,
  USERCMD,
  GLARECMD,
  GLAREENDCMD,
  GLAREQUEUECMD,
  UNKNOWNERRORCMD,
  QUITCMD,
  ANY_CMD = 99,
  NO_TRANSITION = 100,
};

const char* iax2_event_name(int event);

// --- records -------------------------------------------------------------------------------

struct Iax2RegRecord {
  char username[kIax2Text];
  char secret[kIax2Text];
  std::uint8_t authMethods[4]; // the element as received (number, length, 2 bytes)
  bool hasAuthMethods;
  std::uint8_t challenge[258]; // the element as received
  bool hasChallenge;
  int refresh;
  bool hasUserAgent;
  char userAgent[kIax2Text];
  // Sends the secret in clear when the server offers nothing else. Off unless the account
  // explicitly allows it.
  bool allowPlaintext;
};

struct Iax2NewCall {
  bool hasUsername;
  char username[kIax2Text];
  char secret[kIax2Text];
  bool hasCallingName, hasCallingNumber, hasCalledContext;
  char callingName[kIax2Text], callingNumber[kIax2Text], calledContext[kIax2Text];
  bool hasCallingPres;
  int callingPres;
  bool hasCallingTon;
  int callingTon;
  bool hasCallingTns;
  int callingTns;
  bool hasFormatOrCapability;
  bool hasFormat;
  std::uint32_t format;
  bool hasCapability;
  std::uint32_t capability;
  bool hasCalledNumber, hasDnid;
  char calledNumber[kIax2Text], dnid[kIax2Text];
  bool hasAdsicpe;
  int adsicpe;
  bool autoAnswer;
  bool hasUserAgent;
  char userAgent[kIax2Text];
  bool allowPlaintext; // as in Iax2RegRecord
};

struct Iax2Cause {
  bool hasCause;
  std::uint8_t cause[258]; // number, length, text
  bool hasCauseCode;
  std::uint8_t causeCode[3]; // 42, 1, the code
  bool hasUserAgent;
  char userAgent[kIax2Text];
};

struct Iax2RegAck {
  bool hasUsername;
  char username[kIax2Text];
  bool hasDateTime;
  std::uint16_t dateTime[2];
  bool hasApparentAddr;
  std::uint8_t apparentAddr[28];
  bool hasMsgCount;
  std::uint8_t msgCount[2];
  bool hasCallingName, hasCallingNumber;
  char callingName[kIax2Text], callingNumber[kIax2Text];
  bool hasRefresh;
  int refresh;
};

struct Iax2Accept {
  bool hasFormat;
  std::uint32_t format;
  bool hasCapability;
  std::uint32_t capability;
  bool hasUserAgent;
  char userAgent[kIax2Text];
};

struct Iax2Transfer {
  bool hasCalledNumber, hasContext;
  char calledNumber[kIax2Text], context[kIax2Text];
};

struct Iax2TxReq {
  bool hasCallNo;
  int callNo;
  bool hasApparentAddr;
  std::uint8_t apparentAddr[28];
  bool hasTransferId;
  std::uint8_t transferId[4];
};

struct Iax2Quelch {
  char musicOnHold[kIax2Text];
  bool hasMusicOnHold;
};

// --- frame buffer and headers --------------------------------------------------------------

struct Iax2Frame {
  std::uint8_t* data = nullptr;
  int length = 0;
  int capacity = 0;
};

// A frame holding a 12-byte full header of `type` and `subclass` (coded as on the wire); the
// call numbers, sequence numbers and timestamp are filled when the context sends it.
Iax2Frame* iax2_frame_new(int type, std::uint32_t subclass);
// Appends element `number` with `length` bytes; false when memory runs out or length > 255.
bool iax2_frame_add_ie(Iax2Frame* frame, int number, const void* data, int length);
bool iax2_frame_add_bytes(Iax2Frame* frame, const void* data, int length);
void iax2_frame_free(Iax2Frame* frame);

std::uint8_t iax2_subclass_encode(std::uint32_t value);
std::uint32_t iax2_subclass_decode(std::uint8_t coded);

struct Iax2FullHeader {
  int srcCallNo;
  int dstCallNo;
  bool retransmit;
  std::uint32_t timestamp;
  std::uint8_t oseqno;
  std::uint8_t iseqno;
  std::uint8_t type;
  std::uint8_t subclass;
};

// False for anything shorter than a full header or without the F bit.
bool iax2_read_full_header(const std::uint8_t* bytes, int length, Iax2FullHeader* out);
void iax2_write_full_header(std::uint8_t* bytes, const Iax2FullHeader& header);

// The engine event of a received full frame (event tables of the frame types and subclasses).
// `mediaOnTransfer` makes control subclasses 18 and 20 a transfer rejection, reported through
// `refusedByMedia`.
int iax2_decode_event(const std::uint8_t* frame, int length, bool mediaOnTransfer,
                      bool* refusedByMedia);

// --- element walk ----------------------------------------------------------------------------

struct Iax2Ie {
  int number;
  int length;
  const std::uint8_t* data; // the element's data
  const std::uint8_t* raw;  // number and length bytes
};

// Element walker from offset 12. Next() yields each element whose data lies inside the frame;
// a last element claiming more bytes than remain ends the walk.
class Iax2IeWalk {
public:
  Iax2IeWalk(const std::uint8_t* frame, int length) : frame_(frame), length_(length) {}
  bool Next(Iax2Ie* out);

private:
  const std::uint8_t* frame_;
  int length_;
  int offset_ = kIax2FullHeader;
};

// --- challenge answer ------------------------------------------------------------------------

// Appends the answer to a challenge: MD5 RESULT when the methods offer MD5; the PASSWORD
// element when only plaintext is offered and `allowPlaintext` is set; else an empty element 0.
// `authMethods` and `challenge` are the elements as received (may be null).
bool iax2_auth_answer(Iax2Frame* frame, const char* secret, const std::uint8_t* authMethods,
                      const std::uint8_t* challenge, bool allowPlaintext);

// --- builders -------------------------------------------------------------------------------

// `token` is the stored CALLTOKEN element (null when call tokens are off).
Iax2Frame* iax2_build_regreq(const Iax2RegRecord& reg, const std::uint8_t* token, bool answer);
Iax2Frame* iax2_build_regrel(const Iax2RegRecord& reg, const std::uint8_t* token, bool answer);
Iax2Frame* iax2_build_new(const Iax2NewCall& call, const std::uint8_t* token);
Iax2Frame* iax2_build_authrep(const char* secret, const std::uint8_t* authMethods,
                              const std::uint8_t* challenge, bool allowPlaintext);
Iax2Frame* iax2_build_accept(const Iax2Accept& accept);
Iax2Frame* iax2_build_hangup(const Iax2Cause& cause);
Iax2Frame* iax2_build_reject(const Iax2Cause& cause);
Iax2Frame* iax2_build_quelch(const Iax2Quelch& quelch);
Iax2Frame* iax2_build_transfer(const Iax2Transfer& transfer);
Iax2Frame* iax2_build_txreq(const Iax2TxReq& request);
Iax2Frame* iax2_build_txid(int subclass, const Iax2TxReq& request);     // TXCNT, TXACC, TXREADY
Iax2Frame* iax2_build_txcallno(int subclass, const Iax2TxReq& request); // TXREL, TXMEDIA
Iax2Frame* iax2_build_control(int subclass);
Iax2Frame* iax2_build_media(int type, std::uint32_t subclass, const std::uint8_t* payload,
                            int length);
// A mini frame: 4-byte header and payload.
Iax2Frame* iax2_build_mini(int srcCallNo, std::uint16_t timestamp, const std::uint8_t* payload,
                           int length);

// --- parsers (each returns true when the procedure may go on) ---------------------------------

bool iax2_parse_new_ies(const std::uint8_t* frame, int length, Iax2NewCall* out);
// REGAUTH and AUTHREQ: USERNAME must equal `username`, AUTHMETHODS must be present.
bool iax2_parse_challenge(const std::uint8_t* frame, int length, const char* username,
                          std::uint8_t authMethods[4], bool* hasAuthMethods,
                          std::uint8_t challenge[258], bool* hasChallenge);
bool iax2_parse_accept(const std::uint8_t* frame, int length, Iax2Accept* out);
bool iax2_parse_calltoken(const std::uint8_t* frame, int length, std::uint8_t token[258]);
bool iax2_parse_transfer(const std::uint8_t* frame, int length, Iax2Transfer* out);
bool iax2_parse_txreq(const std::uint8_t* frame, int length, Iax2TxReq* out);
bool iax2_parse_regack(const std::uint8_t* frame, int length, Iax2RegAck* out);
bool iax2_parse_cause(const std::uint8_t* frame, int length, Iax2Cause* out);

// --- URIs ----------------------------------------------------------------------------------

struct Iax2UriParts {
  char* user;
  char* secret;
  char* host;
  char* port;
  char* path;
  char* query;
};

// Splits "iax:[user[:secret]@]host[:port][/path[?query]]" in place; on failure every part is
// null.
void iax2_uri_split(char* text, Iax2UriParts* parts);
// Decodes percent escapes of one text in place; false on a broken escape.
bool iax2_uri_unescape(char* text);
bool iax2_uri_unescape_all(Iax2UriParts* parts);
