// The IAX2 procedures: transition tables of registration, originating and terminating calls
// and destination 0, the implicit acknowledgement pairs, and what each actor stores and posts
// and each sender transmits.
#include "iax2_session.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr Iax2Row R(int state, int event, int next, int output, bool final = false) {
  return Iax2Row{state, event, next, output, final};
}

#define IAX2_COMMON_TAIL                                                                           \
  R(ANY_STATE, LAGRQ, ANY_STATE, LAGRP), R(ANY_STATE, LAGRP, ANY_STATE, ACK),                      \
      R(ANY_STATE, PING, ANY_STATE, PONG), R(ANY_STATE, PONG, ANY_STATE, ACK),                     \
      R(ANY_STATE, POKE, ANY_STATE, INVAL, true)

const Iax2Row kRegTable[] = {
    R(UNREG, REGINITCMD, REGSENT, REGREQ),
    R(UNREG, REGRELCMD, RELEASE, REGREL),
    R(REGSENT, CALLTOKEN, REGSENT, REGREQ),
    R(REGSENT, REGAUTH, REGSENT, REGREQ),
    R(REGSENT, REGACK, REG, ACK),
    R(REG, REGRELCMD, RELEASE, REGREL),
    R(RELEASE, CALLTOKEN, RELEASE, REGREL),
    R(RELEASE, REGAUTH, RELEASE, REGREL),
    R(RELEASE, REGACK, UNREG, ACK, true),
    R(RELEASE, ACK, UNREG, DUMMY),
    R(ANY_STATE, REGREJ, REJECTED, ACK, true),
    IAX2_COMMON_TAIL,
    R(ANY_STATE, UNSUPPORT, ANY_STATE, ACK),
    R(ANY_STATE, IGNORECMD, ANY_STATE, ACK),
    R(ANY_STATE, DUMMY, ANY_STATE, UNSUPPORT),
    R(ANY_STATE, VNAK, ANY_STATE, DUMMY),
    R(ANY_STATE, ACK, ANY_STATE, DUMMY),
    R(ANY_STATE, DESYNC, ANY_STATE, VNAK),
    R(ANY_STATE, OLDFRAME, ANY_STATE, DUMMY),
    R(ANY_STATE, BADFRAME, ANY_STATE, INVAL, true),
    R(ANY_STATE, INVAL, ANY_STATE, DUMMY, true),
    R(ANY_STATE, QUITCMD, ANY_STATE, DUMMY, true),
    R(ANY_STATE, NO_TRANSITION, ANY_STATE, INVAL, true),
};

// Rows of both call kinds from LINKED on, and the common rows. HOLD and UNHOLD from the peer
// are acknowledged and handed to the client, like QUELCH and UNQUELCH.
#define IAX2_MEDIA_ROWS(S)                                                                         \
  R(S, FTDTMFCMD, S, FTDTMF), R(S, FTVOICECMD, S, FTVOICE), R(S, FTVIDEOCMD, S, FTVIDEO),          \
      R(S, FTTEXTCMD, S, FTTEXT), R(S, FTIMAGECMD, S, FTIMAGE), R(S, FTHTMLCMD, S, FTHTML),        \
      R(S, FTCOMFORTCMD, S, FTCOMFORT), R(S, FTDTMF, S, ACK), R(S, FTVOICE, S, ACK),               \
      R(S, FTVIDEO, S, ACK), R(S, FTTEXT, S, ACK), R(S, FTIMAGE, S, ACK), R(S, FTHTML, S, ACK),    \
      R(S, FTCOMFORT, S, ACK)

#define IAX2_CALL_LINKED_UP(LINKED_EXTRA)                                                          \
  R(LINKED, CALLQUELCHCMD, LINKED, QUELCH), R(LINKED, CALLUNQUELCHCMD, LINKED, UNQUELCH),          \
      R(LINKED, CALLFINISHCMD, INITIAL, HANGUP), LINKED_EXTRA R(LINKED, QUELCH, LINKED, ACK),      \
      R(LINKED, UNQUELCH, LINKED, ACK), R(LINKED, HOLD, LINKED, ACK),                              \
      R(LINKED, UNHOLD, LINKED, ACK), R(LINKED, HANGUP, INITIAL, ACK, true),                       \
      R(LINKED, REJECT, INITIAL, ACK, true), IAX2_MEDIA_ROWS(LINKED),                              \
      R(UP, CALLQUELCHCMD, UP, QUELCH), R(UP, CALLUNQUELCHCMD, UP, UNQUELCH),                      \
      R(UP, CALLTRANSFERCMD, UP, TRANSFER), R(UP, CALLFINISHCMD, INITIAL, HANGUP),                 \
      R(UP, TXREQCMD, UP, TXREQ), R(UP, TXRDYCMD, UP, TXREADY), R(UP, TXRELCMD, UP, TXREL),        \
      R(UP, TXREJCMD, UP, TXREJ), R(UP, TRANSFER, UP, ACK), R(UP, TXREQ, UP, DUMMY),               \
      R(UP, TXREADY, UP, ACK), R(UP, TXMEDIA, UP, ACK), R(UP, TXREL, UP, ACK),                     \
      R(UP, TXREJ, UP, ACK), R(UP, QUELCH, UP, ACK), R(UP, UNQUELCH, UP, ACK),                     \
      R(UP, HOLD, UP, ACK), R(UP, UNHOLD, UP, ACK), R(UP, HANGUP, INITIAL, ACK, true),             \
      IAX2_MEDIA_ROWS(UP), R(ANY_STATE, PROCEEDING, ANY_STATE, ACK),                               \
      R(ANY_STATE, RINGING, ANY_STATE, ACK), IAX2_COMMON_TAIL,                                     \
      R(ANY_STATE, IGNORECMD, ANY_STATE, ACK), R(ANY_STATE, UNSUPPORT, ANY_STATE, ACK),            \
      R(ANY_STATE, DUMMY, ANY_STATE, UNSUPPORT), R(ANY_STATE, VNAK, ANY_STATE, DUMMY),             \
      R(ANY_STATE, ACK, ANY_STATE, DUMMY), R(ANY_STATE, OLDFRAME, ANY_STATE, DUMMY),               \
      R(ANY_STATE, DESYNC, ANY_STATE, VNAK), R(ANY_STATE, BADFRAME, ANY_STATE, INVAL, true),       \
      R(ANY_STATE, INVAL, ANY_STATE, DUMMY, true),                                                 \
      R(ANY_STATE, CALLINVALCMD, ANY_STATE, INVAL, true),                                          \
      R(ANY_STATE, QUITCMD, ANY_STATE, DUMMY, true),                                               \
      R(ANY_STATE, NO_TRANSITION, ANY_STATE, INVAL, true)

#define IAX2_ORIG_LINKED R(LINKED, ANSWER, UP, ACK), R(LINKED, BUSY, INITIAL, ACK, true),
#define IAX2_NO_EXTRA

const Iax2Row kOrigTable[] = {
    R(INITIAL, CALLSTARTCMD, WAITING, NEW),
    R(INITIAL, HANGUP, INITIAL, ACK, true),
    R(INITIAL, ACK, INITIAL, DUMMY, true),
    R(WAITING, CALLTOKEN, WAITING, NEW),
    R(WAITING, CALLFINISHCMD, INITIAL, HANGUP),
    R(WAITING, AUTHREQ, WAITING, AUTHREP),
    R(WAITING, ACCEPT, LINKED, ACK),
    R(WAITING, REJECT, INITIAL, ACK, true),
    R(WAITING, HANGUP, INITIAL, ACK, true),
    IAX2_CALL_LINKED_UP(IAX2_ORIG_LINKED),
};

const Iax2Row kTermTable[] = {
    R(INITIAL, CALLACCEPTCMD, LINKED, ACCEPT),      R(INITIAL, CALLREJECTCMD, INITIAL, REJECT),
    R(INITIAL, HANGUP, INITIAL, ACK, true),         R(INITIAL, ACK, INITIAL, DUMMY, true),
    R(LINKED, CALLSENDPROCCMD, LINKED, PROCEEDING), R(LINKED, CALLSENDRINGCMD, LINKED, RINGING),
    R(LINKED, CALLANSWERCMD, UP, ANSWER),           R(LINKED, CALLBUSYCMD, INITIAL, BUSY),
    R(LINKED, CALLREJECTCMD, INITIAL, REJECT),      IAX2_CALL_LINKED_UP(IAX2_NO_EXTRA),
};

const Iax2Row kDst0Table[] = {
    R(INITIAL, CALLRMNEWCMD, INITIAL, DUMMY),
    R(INITIAL, POKE, INITIAL, PONG),
    R(INITIAL, NEW, INITIAL, ACK),
    R(INITIAL, ACK, INITIAL, DUMMY),
    R(INITIAL, ANY_CMD, INITIAL, INVAL),
    R(ANY_STATE, QUITCMD, ANY_STATE, DUMMY, true),
    R(ANY_STATE, NO_TRANSITION, ANY_STATE, INVAL, true),
};

const Iax2Row kTxTable[] = {
    R(REQUEST, TXCNTCMD, CNTSENT, TXCNT),
    R(CNTSENT, TXACC, RDY, ACK),
    R(ANY_STATE, TXCNT, ANY_STATE, TXACC),
    R(ANY_STATE, TXREJ, ANY_STATE, ACK, true),
    R(ANY_STATE, ACK, ANY_STATE, DUMMY),
    R(ANY_STATE, INVAL, ANY_STATE, DUMMY, true),
    R(ANY_STATE, QUITCMD, ANY_STATE, DUMMY, true),
    R(ANY_STATE, ANY_CMD, ANY_STATE, DUMMY),
    R(ANY_STATE, NO_TRANSITION, ANY_STATE, INVAL, true),
};

const int kRegPairs[][2] = {{REGREQ, REGAUTH},
                            {REGREQ, REGACK},
                            {REGREQ, REGREJ},
                            {REGREQ, CALLTOKEN},
                            {REGREL, REGAUTH},
                            {REGREL, REGACK},
                            {REGREL, REGREJ},
                            {REGREL, CALLTOKEN},
                            {PING, PONG},
                            {LAGRQ, LAGRP},
                            {NO_TRANSITION, NO_TRANSITION}};
const int kCallPairs[][2] = {{NEW, AUTHREQ},     {NEW, ACCEPT},
                             {NEW, REJECT},      {NEW, CALLTOKEN},
                             {AUTHREP, ACCEPT},  {PING, PONG},
                             {LAGRQ, LAGRP},     {POKE, PONG},
                             {TXREADY, TXMEDIA}, {TXREADY, TXREL},
                             {TXREADY, TXREJ},   {FTVOICE, TXREL},
                             {FTVOICE, TXMEDIA}, {NO_TRANSITION, NO_TRANSITION}};
const int kTxPairs[][2] = {{TXCNT, TXACC}, {NO_TRANSITION, NO_TRANSITION}};

bool IsCall(const Iax2Session* s) {
  return s->kind == kIax2Originating || s->kind == kIax2Terminating;
}

// Copies a command's payload record when it has the record's size.
template <typename T> bool TakeRecord(const Iax2Session* s, T* out) {
  const Iax2Datum* d = s->current;
  if (!d || !d->payload || d->length != static_cast<int>(sizeof(T))) {
    return false;
  }
  std::memcpy(out, d->payload, sizeof(T));
  return true;
}

const std::uint8_t* Token(const Iax2Session* s) {
  return s->callTokens ? s->token : nullptr;
}

int ActorFail(Iax2Session* s, const char* function, int line) {
  return iax2_fail(s, function, line);
}

// Answers a NEW with CALLTOKEN and a token for its source address, from call number 1 like
// every answer of destination 0 that belongs to no call.
void SendCallToken(Iax2Session* s) {
  std::uint8_t token[kIax2TokenMax];
  const int length = iax2_token_make(s->tokenKey, s->rxFrom, iax2_token_now(), token, sizeof token);
  Iax2Frame* f = iax2_frame_new(kIax2Iax, kIax2ScCallToken);
  if (length > 0 && f && iax2_frame_add_ie(f, kIeCallToken, token, length)) {
    Iax2FullHeader h{1, s->rxSrc, false, s->rxTimestamp, 0, 1, kIax2Iax, kIax2ScCallToken};
    iax2_write_full_header(f->data, h);
    iax2_net_send(s->cdsc->net, s->rxFrom, f->data, f->length);
  }
  iax2_frame_free(f);
}

// Destination 0 takes a NEW: a retransmission is answered from the stored entry; a new one
// gets a descriptor, a clock and an ACK, and goes to the client.
int Dst0New(Iax2Session* s) {
  std::uint8_t header[kIax2FullHeader];
  std::memcpy(header, s->frame, kIax2FullHeader);
  header[2] &= 0x7F;
  for (const Iax2Dst0Entry& e : s->dst0List) {
    if (std::memcmp(e.header, header, kIax2FullHeader) == 0 &&
        e.from.sin_addr.s_addr == s->rxFrom.sin_addr.s_addr &&
        e.from.sin_port == s->rxFrom.sin_port) {
      Iax2Frame* ack = iax2_frame_new(kIax2Iax, kIax2ScAck);
      if (!ack) {
        return 1;
      }
      Iax2FullHeader h{e.localCallNo, e.remoteCallNo, false, s->rxTimestamp, 0, 1,
                       kIax2Iax,      kIax2ScAck};
      iax2_write_full_header(ack->data, h);
      iax2_net_send(s->cdsc->net, s->rxFrom, ack->data, ack->length);
      iax2_frame_free(ack);
      return 1;
    }
  }
  // Call tokens: a NEW that asks for one gets it and nothing else; a NEW that carries one made
  // for its address in the last seconds comes from the caller's own address. A NEW without the
  // element (a peer that predates call tokens) is taken as before, but its descriptor awaits
  // the peer and is bounded as such. A token that is no longer good is answered with a fresh
  // one, which the peer's procedure takes as a restart.
  bool proven = false;
  if (s->callTokens) {
    const std::uint8_t* token = nullptr;
    const int tokenLength = iax2_find_calltoken(s->frame, s->frameLength, &token);
    if (tokenLength > 0 &&
        iax2_token_check(s->tokenKey, s->rxFrom, iax2_token_now(), token, tokenLength)) {
      proven = true;
    } else if (tokenLength >= 0) {
      SendCallToken(s);
      return 1;
    }
  }
  const std::uint32_t now = iax2_now(s);
  // Entries older than two minutes are of calls long set up or given up.
  std::erase_if(s->dst0List, [now](const Iax2Dst0Entry& e) { return now - e.acceptedAt > 120000; });
  if (s->dst0List.size() >= 4096) {
    s->dst0List.erase(s->dst0List.begin());
  }
  Iax2Cdsc* cdsc = iax2_cdsc_create(s->cdsc->net, s->rxFrom, s->rxSrc, 0);
  if (!cdsc || s->rxSrc == 0) {
    iax2_cdsc_free(cdsc);
    return 1; // dropped without an answer
  }
  cdsc->awaitingPeer = !proven;
  const int attached = iax2_net_attach(cdsc);
  if (attached <= 0) {
    if (attached == kIax2AttachFull) {
      // No room for another call from this peer: reject it as out of circuits.
      Iax2Frame* reject = iax2_frame_new(kIax2Iax, kIax2ScReject);
      static const char kText[] = "No circuit/channel available";
      if (reject && iax2_frame_add_ie(reject, kIeCause, kText, sizeof kText - 1)) {
        const std::uint8_t code = 34;
        iax2_frame_add_ie(reject, kIeCauseCode, &code, 1);
        Iax2FullHeader h{1, s->rxSrc, false, s->rxTimestamp + 1, 0, 1, kIax2Iax, kIax2ScReject};
        iax2_write_full_header(reject->data, h);
        iax2_net_send(s->cdsc->net, s->rxFrom, reject->data, reject->length);
      }
      iax2_frame_free(reject);
    }
    iax2_cdsc_free(cdsc);
    return 1;
  }
  Iax2Clock* clock = iax2_clock_clone(s->clock);
  if (!clock) {
    iax2_cdsc_free(cdsc);
    return 1;
  }
  iax2_clock_reset(clock);
  iax2_clock_reset(s->clock);
  Iax2Frame* ack = iax2_frame_new(kIax2Iax, kIax2ScAck);
  if (!ack) {
    iax2_clock_free(clock);
    iax2_cdsc_free(cdsc);
    return ActorFail(s, "dst0actor", __LINE__);
  }
  Iax2FullHeader h{cdsc->localCallNo, cdsc->remoteCallNo, false, s->rxTimestamp, 0, 1,
                   kIax2Iax,          kIax2ScAck};
  iax2_write_full_header(ack->data, h);
  const int sent = iax2_net_send(cdsc->net, cdsc->addr, ack->data, ack->length);
  iax2_frame_free(ack);
  if (sent < 0) {
    iax2_clock_free(clock);
    iax2_cdsc_free(cdsc);
    return ActorFail(s, "dst0actor", __LINE__);
  }
  Iax2Dst0Entry entry{};
  std::memcpy(entry.header, header, kIax2FullHeader);
  entry.from = s->rxFrom;
  entry.remoteCallNo = cdsc->remoteCallNo;
  entry.localCallNo = cdsc->localCallNo;
  entry.acceptedAt = now;
  s->dst0List.push_back(entry);
  Iax2Datum* d = iax2_datum_ctrl(NEW, s->frame, s->frameLength, true);
  if (!d) {
    iax2_clock_free(clock);
    iax2_cdsc_free(cdsc);
    return 1;
  }
  d->cdsc = cdsc;
  d->clock = clock;
  d->ownsPeer = true;              // until the client takes them
  d->releasePeer = iax2_cdsc_free; // detached first while attached
  if (!iax2_queue_append(s->events, d)) {
    iax2_datum_free(d);
  }
  return 1;
}

int Dst0RemoveNew(Iax2Session* s) {
  const Iax2Datum* d = s->current;
  if (!d || !d->payload || d->length < kIax2FullHeader) {
    return 1;
  }
  std::uint8_t header[kIax2FullHeader];
  std::memcpy(header, d->payload, kIax2FullHeader);
  header[2] &= 0x7F;
  std::erase_if(s->dst0List, [&](const Iax2Dst0Entry& e) {
    return std::memcmp(e.header, header, kIax2FullHeader) == 0;
  });
  return 1;
}

void PostCause(Iax2Session* s, int event) {
  Iax2Cause cause{};
  if (iax2_parse_cause(s->frame, s->frameLength, &cause)) {
    iax2_post(s, event, &cause, sizeof cause);
  } else {
    iax2_post(s, event);
  }
}

void PostMedia(Iax2Session* s, int event) {
  const int subclass = s->frame[11];
  if (event == FTDTMF || event == FTCOMFORT) {
    iax2_post(s, event, nullptr, 0, subclass);
  } else {
    iax2_post(s, event, s->frame + kIax2FullHeader, s->frameLength - kIax2FullHeader, subclass);
  }
}

int MediaTypeOf(int output) {
  switch (output) {
  case FTDTMF:
    return kIax2Dtmf;
  case FTTEXT:
    return kIax2TextFrame;
  case FTIMAGE:
    return kIax2Image;
  case FTHTML:
    return kIax2Html;
  case FTCOMFORT:
    return kIax2Comfort;
  default:
    return 0;
  }
}

// A TXREQ from the server: a descriptor towards the other endpoint (its call number from the
// request, ours unchanged), and a transfer path that starts with TXCNT. False refuses it.
bool TxPrepare(Iax2Session* s) {
  if (s->txctx || !iax2_parse_txreq(s->frame, s->frameLength, &s->txreq)) {
    return false;
  }
  sockaddr_in to{};
  std::memcpy(&to, s->txreq.apparentAddr, sizeof to);
  to.sin_family = AF_INET;
  Iax2Cdsc* cdsc = iax2_cdsc_create(s->cdsc->net, to, s->txreq.callNo, s->cdsc->localCallNo);
  if (!cdsc || iax2_net_attach(cdsc) != 1) {
    iax2_cdsc_free(cdsc);
    return false;
  }
  Iax2DatumQueue* commands = iax2_queue_create();
  Iax2Datum* start = iax2_datum_ctrl(TXCNTCMD, nullptr, 0, false, true);
  Iax2Session* t = commands && start ? iax2_session_create(kIax2TransferPath, false, false, cdsc,
                                                           s->clock, commands, s->commands)
                                     : nullptr;
  if (!t || !iax2_queue_append(commands, start)) {
    iax2_datum_free(start);
    iax2_session_free(t);
    iax2_queue_free(commands);
    iax2_cdsc_free(cdsc);
    return false;
  }
  t->txreq = s->txreq;
  t->parent = s;
  s->txctx = t;
  s->txCommands = commands;
  s->txRejected = false;
  return true;
}

// TXREL from the server: the call moves onto the transfer path's descriptor. The old
// descriptor is detached; the client frees it when it takes the new one (RELCDSCCMD).
void TxRelease(Iax2Session* s) {
  Iax2Session* t = s->txctx;
  if (!t) {
    return;
  }
  Iax2Cdsc* next = t->cdsc;
  t->cdsc = nullptr;
  iax2_net_detach(s->cdsc);
  s->cdsc = next;
  s->rx = next->queue;
  s->is = s->os = 0;
  s->rxIseqno = s->rxOseqno = 0;
  s->synced = false;
  iax2_datum_free_list(s->txHead);
  s->txHead = s->txTail = nullptr;
  s->txCount = 0;
  iax2_session_free_transfer(s);
  Iax2Datum* d = iax2_datum_ctrl(RELCDSCCMD, nullptr, 0, false);
  if (d) {
    d->cdsc = next;
    if (!iax2_queue_append(s->events, d)) {
      iax2_datum_free(d);
    }
  }
}

const Iax2Row* iax2_table_for(int kind, bool dst0) {
  switch (kind) {
  case kIax2Registration:
    return kRegTable;
  case kIax2Originating:
    return kOrigTable;
  case kIax2Terminating:
    return dst0 ? kDst0Table : kTermTable;
  default:
    return kTxTable;
  }
}

int iax2_initial_state(int kind) {
  switch (kind) {
  case kIax2Registration:
    return UNREG;
  case kIax2TransferPath:
    return REQUEST;
  default:
    return INITIAL;
  }
}

Iax2Pairs iax2_pairs_for(int kind) {
  switch (kind) {
  case kIax2Registration:
    return kRegPairs;
  case kIax2TransferPath:
    return kTxPairs;
  default:
    return kCallPairs;
  }
}

int iax2_actor(const Iax2Row& row, Iax2Session* s) {
  const int e = row.event == ANY_CMD && s->current ? s->current->event : row.event;
  if (s->dst0) {
    if (e == NEW && s->frame) {
      return Dst0New(s);
    }
    if (e == CALLRMNEWCMD) {
      return Dst0RemoveNew(s);
    }
    if (e == POKE) {
      iax2_clock_reset(s->clock);
    }
    return 1;
  }
  if (s->kind == kIax2TransferPath) {
    if (e == TXACC) {
      // Our TXCNT was answered: the parent tells the server that this side is ready.
      Iax2Datum* d = iax2_datum_ctrl(TXRDYCMD, nullptr, 0, false, true);
      if (d && !iax2_queue_append(s->events, d)) {
        iax2_datum_free(d);
      }
    } else if (e == TXREJ) {
      Iax2Datum* d = iax2_datum_ctrl(TXREJCMD, nullptr, 0, false, true);
      if (d && !iax2_queue_append(s->events, d)) {
        iax2_datum_free(d);
      }
    } else if (e == ACK) {
      iax2_walk_ack(s, true);
    }
    return 1;
  }
  switch (e) {
  case REGINITCMD:
  case REGRELCMD:
    iax2_clock_reset(s->clock);
    return TakeRecord(s, &s->reg) ? 1 : ActorFail(s, "regactor", __LINE__);
  case CALLSTARTCMD:
    iax2_clock_reset(s->clock);
    return TakeRecord(s, &s->newCall) ? 1 : ActorFail(s, "origactor", __LINE__);
  case CALLFINISHCMD:
  case CALLREJECTCMD:
    if (!TakeRecord(s, &s->cause)) {
      std::memset(&s->cause, 0, sizeof s->cause);
    }
    return 1;
  case CALLACCEPTCMD:
    return TakeRecord(s, &s->accept) ? 1 : ActorFail(s, "termactor", __LINE__);
  case CALLQUELCHCMD:
    if (!TakeRecord(s, &s->quelch)) {
      std::memset(&s->quelch, 0, sizeof s->quelch);
    }
    return 1;
  case CALLUNQUELCHCMD:
    s->synced = false;
    return 1;
  case CALLTRANSFERCMD:
    return TakeRecord(s, &s->transfer) ? 1 : ActorFail(s, "origactor", __LINE__);
  case TXREQCMD:
    return TakeRecord(s, &s->txreq) ? 1 : ActorFail(s, "origactor", __LINE__);
  case TXRDYCMD:
    s->txReady = true;
    return 1;
  case TXREJCMD:
    s->txRejected = true;
    return 1;
  case QUITCMD:
    s->stop = true;
    return 1;
  case CALLTOKEN: {
    if (!iax2_parse_calltoken(s->frame, s->frameLength, s->token)) {
      return ActorFail(s, s->kind == kIax2Registration ? "regactor" : "origactor", __LINE__);
    }
    // The procedure starts over with the token: fresh sequence numbers and clock, and the
    // server's call number learnt again from its next reply.
    iax2_walk_ack(s, false);
    for (Iax2Datum* d = s->txHead; d; d = d->next) {
      d->acked = true;
    }
    s->is = s->os = 0;
    s->rxIseqno = s->rxOseqno = 0;
    s->tokenReceived = true;
    iax2_clock_reset(s->clock);
    s->lastControlTx = 0;
    iax2_net_unlearn(s->cdsc);
    return 1;
  }
  case REGAUTH:
    if (!iax2_parse_challenge(s->frame, s->frameLength, s->reg.username, s->reg.authMethods,
                              &s->reg.hasAuthMethods, s->reg.challenge, &s->reg.hasChallenge)) {
      return ActorFail(s, "process_regauth", __LINE__);
    }
    if (++s->challenges > 3) {
      iax2_post(s, REGAUTH);
      s->forceInvalEnd = true;
    }
    return 1;
  case AUTHREQ:
    return iax2_parse_challenge(s->frame, s->frameLength, s->newCall.username, s->authMethods,
                                &s->hasAuthMethods, s->challenge, &s->hasChallenge)
               ? 1
               : ActorFail(s, "process_authreq", __LINE__);
  case REGACK: {
    Iax2RegAck ack{};
    iax2_parse_regack(s->frame, s->frameLength, &ack);
    const int refresh = ack.hasRefresh ? ack.refresh : s->reg.refresh;
    s->regExpiry = iax2_now(s) + static_cast<std::uint32_t>(refresh) * 750;
    s->regExpirySet = s->state != RELEASE;
    iax2_post(s, s->state == RELEASE ? REGREL : REGACK, &ack, sizeof ack);
    return 1;
  }
  case REGREJ:
    PostCause(s, REGREJ);
    return 1;
  case ACCEPT: {
    Iax2Accept accept{};
    if (!iax2_parse_accept(s->frame, s->frameLength, &accept)) {
      return ActorFail(s, "process_accept", __LINE__);
    }
    if (s->kind == kIax2Originating) {
      iax2_post(s, ACCEPT, &accept, sizeof accept);
    }
    return 1;
  }
  case ANSWER:
  case BUSY:
    if (s->kind == kIax2Originating) {
      iax2_post(s, e);
    }
    return 1;
  case PROCEEDING:
  case RINGING:
  case QUELCH:
  case HOLD:
  case UNHOLD:
  case TXREADY:
    iax2_post(s, e);
    return 1;
  case UNQUELCH:
    s->synced = false;
    iax2_post(s, e);
    return 1;
  case HANGUP:
  case REJECT:
    if (s->state != INITIAL) {
      PostCause(s, e);
    }
    return 1;
  case ACK:
    if (s->state == INITIAL && IsCall(s) && row.final) {
      iax2_walk_ack(s, true);
      iax2_post(s, s->lastEnding);
      return 1;
    }
    iax2_walk_ack(s, true);
    return 1;
  case VNAK:
    iax2_walk_vnak(s, s->rxIseqno);
    return 1;
  case INVAL:
    if (IsCall(s)) {
      iax2_post(s, INVAL);
    }
    return 1;
  case TRANSFER: {
    if (!iax2_parse_transfer(s->frame, s->frameLength, &s->transfer)) {
      return ActorFail(s, "process_transfer", __LINE__);
    }
    iax2_post(s, TRANSFER, &s->transfer, sizeof s->transfer);
    return 1;
  }
  case TXREQ:
    s->txRejected = !TxPrepare(s);
    return 1;
  case TXMEDIA:
    s->mediaOnTx = s->txctx != nullptr;
    return 1;
  case TXREJ:
    s->txRejected = true;
    if (!s->mediaRefused) {
      iax2_post(s, TXREJ);
    }
    return 1;
  case FTDTMF:
  case FTTEXT:
  case FTIMAGE:
  case FTHTML:
  case FTCOMFORT:
    PostMedia(s, e);
    return 1;
  case FTVOICE:
    iax2_voice_in(s, s->frame, s->frameLength);
    return 1;
  case FTVOICECMD:
    if (s->current) {
      iax2_voice_out(s, *s->current);
    }
    return 1;
  default:
    return 1;
  }
}

int iax2_sender(const Iax2Row& row, Iax2Session* s) {
  const bool call = IsCall(s);
  switch (row.output) {
  case DUMMY:
    if (row.event == TXREQ) {
      // A refused transfer request is answered with TXREJ, else acknowledged.
      return s->txRejected ? iax2_tx_full(s, iax2_frame_new(kIax2Iax, kIax2ScTxRej), false, true)
                           : iax2_tx_simple(s, kIax2ScAck, true);
    }
    if (row.event == OLDFRAME) {
      // A retransmission of something already taken: acknowledge it from its own header.
      Iax2Frame* f = iax2_frame_new(kIax2Iax, kIax2ScAck);
      if (!f) {
        return 1;
      }
      Iax2FullHeader h{s->cdsc->localCallNo,
                       s->rxSrc,
                       false,
                       s->rxTimestamp,
                       s->rxIseqno,
                       static_cast<std::uint8_t>(s->rxOseqno + 1),
                       kIax2Iax,
                       kIax2ScAck};
      iax2_write_full_header(f->data, h);
      iax2_net_send_cdsc(s->cdsc, f->data, f->length);
      iax2_frame_free(f);
    }
    return 1;
  case ACK:
    if (s->dst0) {
      return 1; // the actor answered through the call's own descriptor
    }
    if (call) {
      s->lastEnding = row.event;
    }
    if (row.event == TXREL && s->txctx) {
      const int sent = iax2_tx_simple(s, kIax2ScAck, true);
      TxRelease(s);
      return sent;
    }
    return iax2_tx_simple(s, kIax2ScAck, true);
  case INVAL:
    if (s->dst0) {
      return 1; // destination 0 has nobody to answer with a call number of its own
    }
    return iax2_tx_simple(s, kIax2ScInval, false);
  case VNAK:
    return iax2_tx_simple(s, kIax2ScVnak, false);
  case UNSUPPORT:
    return iax2_tx_full(s, iax2_frame_new(kIax2Iax, kIax2ScUnsupport), false, true);
  case PONG:
  case LAGRP: {
    if (s->dst0) {
      // A POKE to call number 0: ACK and PONG from call number 1.
      for (int subclass : {int(kIax2ScAck), int(kIax2ScPong)}) {
        Iax2Frame* f = iax2_frame_new(kIax2Iax, static_cast<std::uint32_t>(subclass));
        if (!f) {
          return 1;
        }
        Iax2FullHeader h{1, s->rxSrc, false,    s->rxTimestamp,
                         0, 1,        kIax2Iax, static_cast<std::uint8_t>(subclass)};
        iax2_write_full_header(f->data, h);
        iax2_net_send(s->cdsc->net, s->rxFrom, f->data, f->length);
        iax2_frame_free(f);
      }
      return 1;
    }
    if (!iax2_tx_simple(s, kIax2ScAck, true)) {
      return 0;
    }
    const int subclass = row.output == PONG ? kIax2ScPong : kIax2ScLagRp;
    return iax2_tx_full(s, iax2_frame_new(kIax2Iax, static_cast<std::uint32_t>(subclass)), true,
                        true);
  }
  case REGREQ:
  case REGREL: {
    const bool answer = row.event == REGAUTH;
    const std::uint8_t* token = Token(s);
    Iax2Frame* f = row.output == REGREQ ? iax2_build_regreq(s->reg, token, answer)
                                        : iax2_build_regrel(s->reg, token, answer);
    return iax2_tx_full(s, f, false, true) > 0 ? 1 : iax2_fail(s, "regsender", __LINE__);
  }
  case NEW:
    return iax2_tx_full(s, iax2_build_new(s->newCall, Token(s)), false, true) > 0
               ? 1
               : iax2_fail(s, "origsender", __LINE__);
  case AUTHREP:
    return iax2_tx_full(s,
                        iax2_build_authrep(
                            s->newCall.secret, s->hasAuthMethods ? s->authMethods : nullptr,
                            s->hasChallenge ? s->challenge : nullptr, s->newCall.allowPlaintext),
                        false, true) > 0
               ? 1
               : iax2_fail(s, "origsender", __LINE__);
  case ACCEPT:
    return iax2_tx_full(s, iax2_build_accept(s->accept), false, true) > 0
               ? 1
               : iax2_fail(s, "termsender", __LINE__);
  case HANGUP:
    s->lastEnding = HANGUP;
    return iax2_tx_full(s, iax2_build_hangup(s->cause), false, true);
  case REJECT:
    s->lastEnding = REJECT;
    return iax2_tx_full(s, iax2_build_reject(s->cause), false, true);
  case BUSY:
    s->lastEnding = BUSY;
    return iax2_tx_full(s, iax2_build_control(5), false, true);
  case RINGING:
    return iax2_tx_full(s, iax2_build_control(3), false, true);
  case ANSWER:
    return iax2_tx_full(s, iax2_build_control(4), false, true);
  case PROCEEDING:
    return iax2_tx_full(s, iax2_build_control(15), false, true);
  case QUELCH:
    return iax2_tx_full(s, iax2_build_quelch(s->quelch), false, true);
  case UNQUELCH:
    s->synced = false;
    return iax2_tx_full(s, iax2_frame_new(kIax2Iax, kIax2ScUnquelch), false, true);
  case TRANSFER:
    return iax2_tx_full(s, iax2_build_transfer(s->transfer), false, true);
  case TXREQ:
    return iax2_tx_full(s, iax2_build_txreq(s->txreq), false, true);
  case TXREADY:
    return iax2_tx_full(s, iax2_build_txid(kIax2ScTxReady, s->txreq), false, true);
  case TXREL:
    return iax2_tx_full(s, iax2_build_txcallno(kIax2ScTxRel, s->txreq), false, true);
  case TXREJ:
    return iax2_tx_full(s, iax2_frame_new(kIax2Iax, kIax2ScTxRej), false, true);
  case TXCNT:
    return iax2_tx_full(s, iax2_build_txid(kIax2ScTxCnt, s->txreq), false, true);
  case TXACC:
    return iax2_tx_full(s, iax2_build_txid(kIax2ScTxAcc, s->txreq), false, false);
  case FTVOICE:
  case FTVIDEO:
    return 1; // voice went out through the voice processor; video is not sent
  case FTDTMF:
  case FTTEXT:
  case FTIMAGE:
  case FTHTML:
  case FTCOMFORT: {
    const Iax2Datum* d = s->current;
    if (!d) {
      return 0;
    }
    return iax2_tx_full(s,
                        iax2_build_media(MediaTypeOf(row.output),
                                         static_cast<std::uint32_t>(d->value), d->payload,
                                         d->length),
                        false, true);
  }
  default:
    return 1;
  }
}

const Iax2Procedures kProcedures = {iax2_table_for, iax2_initial_state, iax2_pairs_for, iax2_actor,
                                    iax2_sender};

} // namespace

Iax2Session* iax2_session_create(int kind, bool dst0, bool callTokens, Iax2Cdsc* cdsc,
                                 Iax2Clock* clock, Iax2DatumQueue* commands,
                                 Iax2DatumQueue* events) {
  return iax2_session_open(kind, dst0, callTokens, cdsc, clock, commands, events, kProcedures);
}
