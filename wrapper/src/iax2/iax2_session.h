// Engine contexts: one registration, call leg or destination 0, stepped by one worker thread
// until it ends. A context owns its transmit queue (reliable frames awaiting acknowledgement),
// its sequence numbers, timestamps and voice state, and a table-driven state machine whose
// tables, actors and senders are the procedures (iax2_procedures.cpp).
#pragma once

#include "iax2_calltoken.h"
#include "iax2_datum.h"
#include "iax2_frame.h"
#include "iax2_net.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

enum Iax2State {
  UNREG = 0,
  REGSENT,
  REG,
  RELEASE,
  NOAUTH,
  REJECTED,
  INITIAL,
  WAITING,
  LINKED,
  UP,
  REQUEST,
  CNTSENT,
  RDY,
  ANY_STATE,
  INVALID_STATE,
};

enum Iax2SessionKind {
  kIax2Registration = 0,
  kIax2Originating = 1,
  kIax2Terminating = 2,
  kIax2TransferPath = 3,
};

struct Iax2Session;
struct Iax2Procedures;

struct Iax2Row {
  int state;
  int event;
  int next;
  int output;
  bool final;
};

// A NEW that destination 0 accepted: its header (R bit cleared), the sender, and the call
// numbers its ACK carried. Values, not the descriptor: the call may end and free its
// descriptor while the entry lives on, and a late retransmission must not reach freed memory.
struct Iax2Dst0Entry {
  std::uint8_t header[kIax2FullHeader];
  sockaddr_in from;
  int remoteCallNo;
  int localCallNo;
  std::uint32_t acceptedAt;
};

struct Iax2Session {
  std::atomic<bool> stop{false};
  int lastEnding = UNKNOWNERRORCMD;
  // The worker sleeps on this between passes until its next due time (a retransmission, the
  // registration's expiry, the end of glare): its queues and a stop wake it at once.
  std::shared_ptr<Iax2Wake> wake;
  int kind = 0;
  const Iax2Procedures* procedures = nullptr;
  const Iax2Row* table = nullptr;
  int state = 0;
  bool dst0 = false;
  bool callTokens = false;
  bool tokenReceived = false;
  std::uint8_t token[258] = {kIeCallToken, 0};
  // Destination 0: the key of the call tokens it hands out.
  Iax2TokenKey tokenKey;
  // A frame of the call came from the peer. Until then a terminating context's frames go
  // unanswered for kIax2UnheardTimeoutMs at most: a NEW from a forged address is given up
  // within seconds instead of a minute.
  bool peerHeard = false;

  Iax2Cdsc* cdsc = nullptr;
  Iax2DatumQueue* rx = nullptr;
  Iax2Datum* txHead = nullptr;
  Iax2Datum* txTail = nullptr;
  int txCount = 0;
  Iax2DatumQueue* commands = nullptr;
  Iax2DatumQueue* events = nullptr;
  Iax2Clock* clock = nullptr;

  std::uint8_t is = 0, os = 0;
  std::uint8_t rxIseqno = 0, rxOseqno = 0;
  int rxSrc = 0, rxDst = 0;
  std::uint32_t rxTimestamp = 0;
  bool rxRetransmit = false;
  sockaddr_in rxFrom{};

  std::uint32_t retxInterval = 200;
  std::uint32_t timeoutLimit = 60000;
  std::uint32_t glareEnd = 0;
  bool glareSet = false;

  std::uint32_t lastFullVoiceRx = 0;
  std::uint16_t lastMiniRx = 0;
  bool synced = false;
  bool voiceSent = false;
  std::uint32_t voiceBase = 0;
  std::uint32_t voiceOffset = 0;
  bool useVoiceTimestamp = false;
  std::uint32_t voiceTimestamp = 0;
  std::uint32_t lastVoiceTx = 0;
  std::uint32_t lastControlTx = 0;

  std::uint32_t regExpiry = 0;
  bool regExpirySet = false;
  int challenges = 0;

  // The datum being processed: a received frame (bytes and length) or a command.
  const std::uint8_t* frame = nullptr;
  int frameLength = 0;
  Iax2Datum* current = nullptr;
  bool advancing = true;

  Iax2RegRecord reg{};
  Iax2NewCall newCall{};
  std::uint8_t authMethods[4] = {};
  bool hasAuthMethods = false;
  std::uint8_t challenge[258] = {};
  bool hasChallenge = false;
  Iax2Cause cause{};
  Iax2Accept accept{};
  Iax2Quelch quelch{};
  Iax2Transfer transfer{};
  Iax2TxReq txreq{};
  bool txRejected = false;
  bool txReady = false;
  bool mediaRefused = false;
  // Native bridging: the transfer path towards the other endpoint, stepped inside this
  // context's worker; media goes over it once the server says TXMEDIA.
  Iax2Session* txctx = nullptr;
  Iax2Session* parent = nullptr;
  Iax2DatumQueue* txCommands = nullptr;
  bool mediaOnTx = false;

  // Actor's verdict that replaces the row: answer with INVAL and end (a fourth challenge).
  bool forceInvalEnd = false;

  std::vector<Iax2Dst0Entry> dst0List;

  const char* errorFunction = nullptr;
  int errorLine = 0;
  int errorCode = 0;
};

// A context run by the IAX2 procedures (which make it, iax2_procedures.cpp). Null without clock
// or descriptor, or for an unknown kind.
Iax2Session* iax2_session_create(int kind, bool dst0, bool callTokens, Iax2Cdsc* cdsc,
                                 Iax2Clock* clock, Iax2DatumQueue* commands,
                                 Iax2DatumQueue* events);
// How long a terminating context waits for anything from a peer that has sent nothing but
// its NEW: its frames are sent five times in 3.2 s, then it ends with TIMEOUTCMD.
inline constexpr std::uint32_t kIax2UnheardTimeoutMs = 4000;

// Worker body: resets the context's clock and steps the context until it ends; returns 0.
int iax2_session_run(Iax2Session* session);
// Steps the context until it ends, without resetting its clock (a context that another worker
// stepped so far goes on).
int iax2_session_continue(Iax2Session* session);
// One pass of a worker over the context: takes what its queues hold, steps its transfer path,
// and makes its queues wake `wake` from now on. True once the context has ended; else
// `*waitMs` is how long the worker may sleep before the next pass (0: pass again at once; -1:
// nothing is due, so it sleeps until a datum, a command or a stop wakes it).
bool iax2_session_pass(Iax2Session* session, const std::shared_ptr<Iax2Wake>& wake,
                       std::int64_t* waitMs);
// Asks the worker to end and wakes it.
void iax2_session_stop(Iax2Session* session);
// Milliseconds from `now` until the context has timed work (retransmission, time-out,
// registration expiry, end of glare); -1 when it has none.
std::int64_t iax2_session_due_in(const Iax2Session* session, std::uint32_t now);
// One step; true once the context has ended.
bool iax2_session_advance(Iax2Session* session);
// Frees the linked transfer path (its descriptor and command queue included), the transmit
// queue and the record; the descriptor and the two queues stay the caller's.
void iax2_session_free(Iax2Session* session);
// Frees the transfer path of `session`, when it has one, and clears the transfer flags.
void iax2_session_free_transfer(Iax2Session* session);

// --- between the two engine files --------------------------------------------------------------

// Implicit acknowledgement pairs {queued frame's event, received event}, ending with {100,100}.
using Iax2Pairs = const int (*)[2];

// What the procedures give the contexts they run: by kind, the transition table, the first
// state and the implicit acknowledgement pairs; by row, the actor (what it stores and posts; a
// verdict of 0 or less stops the row) and the sender (what it transmits).
struct Iax2Procedures {
  const Iax2Row* (*tableFor)(int kind, bool dst0);
  int (*initialState)(int kind);
  Iax2Pairs (*pairsFor)(int kind);
  int (*actor)(const Iax2Row& row, Iax2Session* s);
  int (*sender)(const Iax2Row& row, Iax2Session* s);
};

// A context run by `procedures` (kept, not copied); null as iax2_session_create.
Iax2Session* iax2_session_open(int kind, bool dst0, bool callTokens, Iax2Cdsc* cdsc,
                               Iax2Clock* clock, Iax2DatumQueue* commands, Iax2DatumQueue* events,
                               const Iax2Procedures& procedures);

// Sends a full frame; 1 when sent.
int iax2_tx_full(Iax2Session* s, Iax2Frame* frame, bool echo, bool reliable);
// Sends a header-only IAX frame (ACK, INVAL, VNAK, ...) unreliable, echoing the received
// timestamp for ACK.
int iax2_tx_simple(Iax2Session* s, int subclass, bool echo);
// Posts a CTRL event to the client.
void iax2_post(Iax2Session* s, int event, const void* payload = nullptr, int length = 0,
               int value = 0);
void iax2_voice_out(Iax2Session* s, const Iax2Datum& voice);
void iax2_voice_in(Iax2Session* s, const std::uint8_t* frame, int length);
// Retransmits, for a VNAK, every unacknowledged frame from the one whose OSeqno equals `from`.
void iax2_walk_vnak(Iax2Session* s, std::uint8_t from);
int iax2_walk_ack(Iax2Session* s, bool modify);
std::uint32_t iax2_now(const Iax2Session* s);
int iax2_fail(Iax2Session* s, const char* function, int line);
