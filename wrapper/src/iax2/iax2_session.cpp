#include "iax2_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

namespace {

// Frames whose reception does not advance the peer's sequence numbers.
bool NonAdvancing(const std::uint8_t* f) {
  return f[10] == kIax2Iax &&
         (f[11] == kIax2ScAck || f[11] == kIax2ScInval || f[11] == kIax2ScVnak);
}

int FrameEvent(const Iax2Datum* d) {
  return d->event;
}

// Frees the acknowledged frames in front of the first unacknowledged one.
void TrimTx(Iax2Session* s) {
  while (s->txHead && s->txHead->acked) {
    Iax2Datum* head = s->txHead;
    s->txHead = head->next;
    iax2_datum_free(head);
    --s->txCount;
  }
  if (!s->txHead) {
    s->txTail = nullptr;
  }
}

int Unacked(const Iax2Session* s) {
  int n = 0;
  for (const Iax2Datum* d = s->txHead; d; d = d->next) {
    n += d->acked ? 0 : 1;
  }
  return n;
}

void OnAcknowledged(Iax2Session* s, const Iax2Datum* d) {
  if (d->length >= kIax2FullHeader && d->payload[10] == kIax2Iax) {
    if (d->payload[11] == kIax2ScTxRel) {
      s->stop = true;
    } else if (d->payload[11] == kIax2ScTransfer) {
      iax2_post(s, TRANSFERACK);
    }
  }
}

int WalkAltAck(Iax2Session* s, int received, bool modify) {
  if (received == ACK) {
    return 0;
  }
  Iax2Pairs pairs = s->procedures->pairsFor(s->kind);
  int n = 0;
  for (Iax2Datum* d = s->txHead; d; d = d->next) {
    if (d->acked) {
      continue;
    }
    for (int i = 0; pairs[i][0] != NO_TRANSITION; ++i) {
      if (pairs[i][0] == FrameEvent(d) && pairs[i][1] == received) {
        ++n;
        if (modify) {
          d->acked = true;
          OnAcknowledged(s, d);
        }
        break;
      }
    }
  }
  if (modify) {
    TrimTx(s);
  }
  return n;
}

int WalkGlare(Iax2Session* s) {
  int n = 0;
  for (Iax2Datum* d = s->txHead; d; d = d->next) {
    if (!d->acked && d->length >= kIax2FullHeader &&
        s->os == static_cast<std::uint8_t>(d->payload[8] + 1)) {
      --s->os;
      iax2_post(s, GLARECMD, nullptr, 0, FrameEvent(d));
      d->acked = true;
      s->synced = false;
      ++n;
    }
  }
  TrimTx(s);
  return n;
}

void Retransmit(Iax2Session* s, Iax2Datum* d) {
  d->payload[2] = static_cast<std::uint8_t>(0x80 | ((s->cdsc->remoteCallNo >> 8) & 0x7F));
  d->payload[3] = static_cast<std::uint8_t>(s->cdsc->remoteCallNo);
  iax2_net_send_cdsc(s->cdsc, d->payload, d->length);
}

void WalkTimeout(Iax2Session* s) {
  const std::uint32_t now = iax2_now(s);
  for (Iax2Datum* d = s->txHead; d; d = d->next) {
    if (!d->acked && static_cast<std::int32_t>(now - (d->time + s->retxInterval)) > 0) {
      s->retxInterval *= 2;
      Retransmit(s, d);
    }
  }
}

// The state-machine step for event `e`: 1 go on, 0 finished, -1 failure. `acknowledging` is
// the event of a received frame whose implicit acknowledgements apply (NO_TRANSITION: none).
int Step(Iax2Session* s, int e, int acknowledging = NO_TRANSITION) {
  const Iax2Row* table = s->table;
  const Iax2Row* row = table;
  if (e != NO_TRANSITION && e != QUITCMD) {
    for (; !(row->state == ANY_STATE && row->event == NO_TRANSITION); ++row) {
      if ((row->event == e || row->event == ANY_CMD) &&
          (row->state == s->state || row->state == ANY_STATE)) {
        break;
      }
    }
  } else {
    while (!(row->state == ANY_STATE && row->event == NO_TRANSITION)) {
      ++row;
    }
    if (e == QUITCMD) {
      for (const Iax2Row* r = table; !(r->state == ANY_STATE && r->event == NO_TRANSITION); ++r) {
        if (r->event == QUITCMD) {
          row = r;
          break;
        }
      }
      s->procedures->actor(*row, s);
      s->procedures->sender(*row, s);
      s->stop = true;
      return 0;
    }
  }
  s->forceInvalEnd = false;
  const int acted = s->procedures->actor(*row, s);
  // A received frame acknowledges the frames queued before it arrived, and only those: what
  // the sender queues next in answer to it (the REGREQ or NEW sent again with the answer to a
  // challenge or with a call token) awaits an acknowledgement of its own, and is retransmitted
  // when that does not come.
  if (acted > 0 && acknowledging != NO_TRANSITION) {
    WalkAltAck(s, acknowledging, true);
  }
  if (s->forceInvalEnd) {
    const Iax2Row inval{row->state, row->event, row->state, INVAL, true};
    s->procedures->sender(inval, s);
    return 0;
  }
  const int sent = acted > 0 ? s->procedures->sender(*row, s) : 0;
  if (acted <= 0 || sent <= 0) {
    return -1;
  }
  if (row->event == NO_TRANSITION && row->state == ANY_STATE) {
    return 0; // the sentinel ends the context
  }
  if (row->next != ANY_STATE) {
    s->state = row->next;
  }
  return row->final ? 0 : 1;
}

// 1 go on, 0 finished, -1 failure.
int ParseDatum(Iax2Session* s, Iax2Datum* d, int unacked) {
  s->current = d;
  s->frame = nullptr;
  s->frameLength = 0;
  if (d->type == kIax2Ctrl) {
    if (unacked > 0 && !s->dst0 && s->kind != kIax2TransferPath) {
      return 1; // client command skipped
    }
    return Step(s, d->event);
  }
  if (d->fromClient) {
    return Step(s, d->event);
  }
  if (s->dst0) {
    s->rxFrom = d->addr;
    s->cdsc->addr = d->addr; // replies go to whoever sent it
  }
  if (d->length <= 3) {
    return 1;
  }
  const std::uint8_t* f = d->payload;
  if (!(f[0] & 0x80)) {
    if (!s->dst0) {
      iax2_voice_in(s, f, d->length);
    }
    return 1;
  }
  Iax2FullHeader h{};
  if (!iax2_read_full_header(f, d->length, &h)) {
    return 1;
  }
  s->rxSrc = h.srcCallNo;
  s->rxDst = h.dstCallNo;
  s->rxRetransmit = h.retransmit;
  s->rxIseqno = h.iseqno;
  s->rxOseqno = h.oseqno;
  s->rxTimestamp = h.timestamp;
  s->frame = f;
  s->frameLength = d->length;
  s->advancing = !NonAdvancing(f);
  bool refused = false;
  const int event = iax2_decode_event(f, d->length, s->mediaOnTx, &refused);
  if (refused) {
    s->mediaRefused = true; // control 18/20 while media runs over the transfer path
  }
  const bool guarded = !s->dst0 && s->kind != kIax2TransferPath;
  // A VNAK or INVAL is taken even while our frames await acknowledgement: a VNAK asks for
  // exactly those frames, and must not be mistaken for glare.
  const bool control = event == VNAK || event == INVAL;
  if (unacked > 0 && guarded && !control) {
    if (event == ACK) {
      if (iax2_walk_ack(s, false) == 0) {
        return 1; // peer command skipped
      }
    } else if (WalkAltAck(s, event, false) == 0) {
      if (WalkGlare(s) > 0) {
        static thread_local std::minstd_rand random(std::random_device{}());
        s->glareEnd = iax2_now(s) + static_cast<std::uint32_t>(random() % 500) + 200;
        s->glareSet = true;
      }
      return 1;
    } else if (s->is != h.oseqno && s->advancing) {
      return 1;
    }
  }
  int run = event;
  if (guarded) {
    // Sequence numbers wrap at 256: a frame is old when its OSeqno lies up to half the number
    // space behind IS (RFC 1982 serial number arithmetic), also across the wrap.
    const std::uint8_t behind = static_cast<std::uint8_t>(s->is - h.oseqno);
    if (behind != 0 && behind < 128 && h.retransmit && s->advancing) {
      run = OLDFRAME;
    } else if (h.oseqno == s->is || !s->advancing) {
      if (s->advancing) {
        ++s->is;
      }
    } else {
      run = DESYNC;
    }
  }
  if (run != OLDFRAME && run != DESYNC) {
    s->retxInterval = 200;
    if (!s->peerHeard && !s->dst0) {
      // The peer answered from its address: the descriptor no longer awaits it.
      s->peerHeard = true;
      iax2_net_confirm(s->cdsc);
    }
    if (s->glareSet) {
      iax2_post(s, GLAREENDCMD);
      s->glareSet = false;
      s->glareEnd = 0;
    }
    if (s->dst0 && f[10] != kIax2Iax) {
      return 1; // destination 0 takes IAX frames only; others are dropped
    }
  }
  return Step(s, run, run != OLDFRAME && run != DESYNC && !s->dst0 ? event : NO_TRANSITION);
}

// Commands are counted against the frames unacknowledged when the batch was taken, so that
// the commands of one batch all go out. Received frames are checked against the transmit queue
// as it is when each is taken: an ACK early in a batch clears the way for the frames after it.
void ProcessBatch(Iax2Session* s, Iax2Datum* batch, bool* ended, bool fromNetwork) {
  const int unacked = Unacked(s);
  for (Iax2Datum* d = batch; d;) {
    Iax2Datum* next = d->next;
    if (!*ended) {
      const int r = ParseDatum(s, d, fromNetwork ? Unacked(s) : unacked);
      if (r < 0) {
        iax2_fail(s, "parse_datum", __LINE__);
      }
      if (r <= 0 || s->stop) {
        if (r <= 0 && s->lastEnding == UNKNOWNERRORCMD) {
          iax2_post(s, UNKNOWNERRORCMD);
        }
        *ended = true;
      }
    }
    s->current = nullptr;
    iax2_datum_free(d);
    d = next;
  }
}

} // namespace

std::uint32_t iax2_now(const Iax2Session* s) {
  return iax2_clock_now(s->clock);
}

int iax2_fail(Iax2Session* s, const char* function, int line) {
  s->errorFunction = function;
  s->errorLine = line;
  s->errorCode = -1;
  return -1;
}

Iax2Session* iax2_session_open(int kind, bool dst0, bool callTokens, Iax2Cdsc* cdsc,
                               Iax2Clock* clock, Iax2DatumQueue* commands, Iax2DatumQueue* events,
                               const Iax2Procedures& procedures) {
  if (!clock || !cdsc || kind < 0 || kind > 3) {
    return nullptr;
  }
  auto* s = new (std::nothrow) Iax2Session;
  if (!s) {
    return nullptr;
  }
  try {
    s->wake = std::make_shared<Iax2Wake>();
  } catch (const std::bad_alloc&) {
    delete s;
    return nullptr;
  }
  s->kind = kind;
  s->dst0 = dst0 && kind == kIax2Terminating;
  s->callTokens = callTokens;
  s->procedures = &procedures;
  s->table = procedures.tableFor(kind, s->dst0);
  s->state = procedures.initialState(kind);
  if (kind == kIax2Terminating && !s->dst0) {
    s->is = 1; // destination 0 already acknowledged the NEW
  }
  if (s->dst0) {
    iax2_token_key_init(&s->tokenKey);
  }
  s->cdsc = cdsc;
  s->rx = cdsc->queue;
  s->clock = clock;
  s->commands = commands;
  s->events = events;
  return s;
}

void iax2_session_free_transfer(Iax2Session* s) {
  if (!s || !s->txctx) {
    return;
  }
  Iax2Session* t = s->txctx;
  if (t->cdsc) {
    iax2_net_detach(t->cdsc);
    iax2_cdsc_free(t->cdsc);
  }
  iax2_queue_free(s->txCommands);
  iax2_datum_free_list(t->txHead);
  delete t;
  s->txctx = nullptr;
  s->txCommands = nullptr;
  s->txReady = false;
  s->mediaOnTx = false;
}

void iax2_session_free(Iax2Session* s) {
  if (!s) {
    return;
  }
  iax2_session_free_transfer(s);
  iax2_datum_free_list(s->txHead);
  delete s;
}

void iax2_post(Iax2Session* s, int event, const void* payload, int length, int value) {
  Iax2Datum* d = iax2_datum_ctrl(event, payload, length, true);
  if (!d) {
    return;
  }
  d->value = value;
  if (!iax2_queue_append(s->events, d)) {
    iax2_datum_free(d);
  }
}

int iax2_walk_ack(Iax2Session* s, bool modify) {
  int n = 0;
  for (Iax2Datum* d = s->txHead; d; d = d->next) {
    if (!d->acked && d->length >= kIax2FullHeader) {
      const std::uint32_t ts = (static_cast<std::uint32_t>(d->payload[4]) << 24) |
                               (static_cast<std::uint32_t>(d->payload[5]) << 16) |
                               (static_cast<std::uint32_t>(d->payload[6]) << 8) | d->payload[7];
      if (ts == s->rxTimestamp) {
        ++n;
        if (modify) {
          d->acked = true;
          OnAcknowledged(s, d);
        }
      }
    }
  }
  if (modify) {
    TrimTx(s);
  }
  return n;
}

void iax2_walk_vnak(Iax2Session* s, std::uint8_t from) {
  // The peer expects every frame from OSeqno `from` on, in sending order.
  bool found = false;
  for (Iax2Datum* d = s->txHead; d; d = d->next) {
    if (d->acked || d->length < kIax2FullHeader) {
      continue;
    }
    found = found || d->payload[8] == from;
    if (found) {
      Retransmit(s, d);
    }
  }
}

namespace {

std::uint32_t NextControlTimestamp(Iax2Session* s) {
  const std::uint32_t now = iax2_now(s);
  std::uint32_t t;
  if (!s->voiceSent) {
    t = now + 1;
  } else {
    t = (s->lastControlTx > s->lastVoiceTx ? s->lastControlTx : s->lastVoiceTx) + 1;
  }
  if (t < s->lastControlTx) {
    t = s->lastControlTx;
  }
  t = t > s->lastControlTx ? t : s->lastControlTx + 1;
  s->lastControlTx = t;
  return t;
}

} // namespace

int iax2_tx_full(Iax2Session* s, Iax2Frame* frame, bool echo, bool reliable) {
  if (!frame) {
    return iax2_fail(s, "tx_full_frame", __LINE__) + 1;
  }
  std::uint8_t* b = frame->data;
  Iax2FullHeader h{};
  h.srcCallNo = s->cdsc->localCallNo;
  h.dstCallNo = s->cdsc->remoteCallNo;
  h.retransmit = false;
  if (echo) {
    h.timestamp = s->rxTimestamp;
  } else if (s->useVoiceTimestamp) {
    h.timestamp = s->voiceTimestamp;
    s->useVoiceTimestamp = false;
  } else {
    h.timestamp = NextControlTimestamp(s);
  }
  h.oseqno = s->os;
  h.iseqno = s->is;
  h.type = b[10];
  h.subclass = b[11];
  iax2_write_full_header(b, h);
  const int sent = iax2_net_send_cdsc(s->cdsc, b, frame->length);
  if (sent < 0) {
    iax2_frame_free(frame);
    iax2_fail(s, "tx_full_frame", __LINE__);
    return 0;
  }
  if (reliable) {
    ++s->os;
    Iax2Datum* d = new (std::nothrow) Iax2Datum;
    if (d) {
      // The datum takes the frame's bytes; retransmissions resend this copy.
      d->payload = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(frame->length)];
      if (d->payload) {
        std::memcpy(d->payload, b, static_cast<std::size_t>(frame->length));
        d->owned = true;
        d->length = frame->length;
        d->time = iax2_now(s);
        bool ignored = false;
        d->event = iax2_decode_event(b, frame->length, false, &ignored);
        if (s->txTail) {
          s->txTail->next = d;
        } else {
          s->txHead = d;
        }
        s->txTail = d;
        ++s->txCount;
      } else {
        delete d;
      }
    }
  }
  iax2_frame_free(frame);
  return 1;
}

int iax2_tx_simple(Iax2Session* s, int subclass, bool echo) {
  return iax2_tx_full(s, iax2_frame_new(kIax2Iax, static_cast<std::uint32_t>(subclass)), echo,
                      false);
}

void iax2_voice_out(Iax2Session* s, const Iax2Datum& voice) {
  const std::uint32_t now = iax2_now(s);
  if (!s->voiceSent) {
    s->voiceBase = now + 1;
    s->voiceOffset = 0;
  } else if (!s->synced) {
    s->voiceOffset = now + 1 - s->lastVoiceTx;
    if (s->voiceBase + s->voiceOffset <= s->lastControlTx) {
      s->voiceOffset = s->lastControlTx - s->voiceBase + 1;
    }
  }
  const std::uint32_t v = voice.time + s->voiceOffset + s->voiceBase;
  bool full = !s->synced;
  if (!full && v > s->lastVoiceTx &&
      ((v & 0xFFFF) < (s->lastVoiceTx & 0xFFFF) || (v >> 16) > (s->lastVoiceTx >> 16))) {
    full = true;
  }
  s->synced = true;
  s->voiceSent = true;
  s->lastVoiceTx = v;
  if (full) {
    s->voiceTimestamp = v;
    s->useVoiceTimestamp = true;
    Iax2Frame* f = iax2_build_media(kIax2Voice, voice.format, voice.payload, voice.length);
    iax2_tx_full(s, f, false, true);
    s->useVoiceTimestamp = false;
    return;
  }
  Iax2Frame* mini = iax2_build_mini(s->cdsc->localCallNo, static_cast<std::uint16_t>(v),
                                    voice.payload, voice.length);
  Iax2Cdsc* path = s->mediaOnTx && s->txctx ? s->txctx->cdsc : s->cdsc;
  if (!mini || iax2_net_send_cdsc(path, mini->data, mini->length) < 0) {
    iax2_fail(s, "tx_mini_frame", __LINE__);
  }
  iax2_frame_free(mini);
}

void iax2_voice_in(Iax2Session* s, const std::uint8_t* f, int length) {
  Iax2Datum* d = nullptr;
  if (f[0] & 0x80) {
    Iax2FullHeader h{};
    if (!iax2_read_full_header(f, length, &h)) {
      return;
    }
    s->lastFullVoiceRx = h.timestamp;
    d = iax2_datum_create(length - kIax2FullHeader, FTVOICE, 0, iax2_subclass_decode(h.subclass),
                          h.timestamp, f + kIax2FullHeader);
  } else {
    if (length < kIax2MiniHeader) {
      return;
    }
    s->lastMiniRx = static_cast<std::uint16_t>((f[2] << 8) | f[3]);
    d = iax2_datum_create(length - kIax2MiniHeader, 0, 0, 0,
                          (s->lastFullVoiceRx & 0xFFFF0000u) | s->lastMiniRx, f + kIax2MiniHeader);
  }
  // A transfer path hands received voice to its parent's client.
  Iax2DatumQueue* events = s->parent ? s->parent->events : s->events;
  if (d && !iax2_queue_append(events, d)) {
    iax2_datum_free(d);
  }
}

bool iax2_session_advance(Iax2Session* s) {
  bool ended = false;
  if (Iax2Datum* batch = iax2_queue_take_all(s->rx)) {
    ProcessBatch(s, batch, &ended, true);
  }
  if (!ended) {
    const std::uint32_t now = iax2_now(s);
    bool glare = s->glareSet && static_cast<std::int32_t>(s->glareEnd - now) >= 0;
    if (!glare) {
      if (s->glareSet) {
        iax2_post(s, GLAREENDCMD);
        s->glareSet = false;
        s->glareEnd = 0;
      }
      if (Unacked(s) == 0) {
        if (Iax2Datum* batch = iax2_queue_take_all(s->commands)) {
          ProcessBatch(s, batch, &ended, false);
        }
      }
    }
  }
  if (!ended && !s->dst0) {
    if (s->regExpirySet && static_cast<std::int32_t>(iax2_now(s) - s->regExpiry) > 0) {
      iax2_post(s, REGTIMEOUT);
      ended = true;
    } else {
      WalkTimeout(s);
      const bool unheard = !s->peerHeard && s->kind == kIax2Terminating;
      if (s->retxInterval > (unheard ? kIax2UnheardTimeoutMs : s->timeoutLimit)) {
        if (s->kind == kIax2TransferPath) {
          Iax2Datum* d = iax2_datum_ctrl(TXREJCMD, nullptr, 0, false, true);
          if (d && !iax2_queue_append(s->events, d)) {
            iax2_datum_free(d);
          }
        } else {
          iax2_post(s, TIMEOUTCMD);
        }
        ended = true;
      }
    }
  }
  if (s->stop) {
    ended = true;
  }
  return ended;
}

namespace {

// Due time `due` as milliseconds from `now`, folded into `soonest` (-1: none yet).
void Soonest(std::uint32_t due, std::uint32_t now, std::int64_t* soonest) {
  const std::int64_t in = std::max<std::int32_t>(0, static_cast<std::int32_t>(due - now));
  if (*soonest < 0 || in < *soonest) {
    *soonest = in;
  }
}

// Makes the queues a worker takes from wake it; true when one did not yet.
bool AttachWake(const Iax2Session* context, const std::shared_ptr<Iax2Wake>& wake) {
  bool attached = iax2_queue_set_wake(context->rx, wake);
  attached = iax2_queue_set_wake(context->commands, wake) || attached;
  return attached;
}

} // namespace

std::int64_t iax2_session_due_in(const Iax2Session* s, std::uint32_t now) {
  std::int64_t soonest = -1;
  if (s->glareSet) {
    Soonest(s->glareEnd + 1, now, &soonest); // glare lasts while glareEnd - now >= 0
  }
  if (s->dst0) {
    return soonest;
  }
  if (s->regExpirySet) {
    Soonest(s->regExpiry + 1, now, &soonest);
  }
  // Each unacknowledged frame goes again once more than the retransmission interval passed.
  for (const Iax2Datum* d = s->txHead; d; d = d->next) {
    if (!d->acked) {
      Soonest(d->time + s->retxInterval + 1, now, &soonest);
    }
  }
  return soonest;
}

void iax2_session_stop(Iax2Session* s) {
  if (!s) {
    return;
  }
  s->stop = true;
  iax2_wake_notify(s->wake.get());
}

bool iax2_session_pass(Iax2Session* s, const std::shared_ptr<Iax2Wake>& wake,
                       std::int64_t* waitMs) {
  *waitMs = 0;
  const bool ended = iax2_session_advance(s);
  if (s->txctx && (s->txRejected || iax2_session_advance(s->txctx))) {
    iax2_session_free_transfer(s);
  }
  if (ended || s->stop) {
    return true;
  }
  // The queues may have changed in this pass (a transfer path, or its descriptor taken
  // over), or now wake another worker: datums queued before the wake-up reached them are
  // taken by another pass now.
  bool attached = AttachWake(s, wake);
  if (s->txctx) {
    attached = AttachWake(s->txctx, wake) || attached;
  }
  if (attached) {
    return false;
  }
  const std::uint32_t now = iax2_now(s);
  std::int64_t wait = iax2_session_due_in(s, now);
  if (s->txctx) {
    const std::int64_t tx = iax2_session_due_in(s->txctx, now);
    if (tx >= 0 && (wait < 0 || tx < wait)) {
      wait = tx;
    }
  }
  // Nothing timed: an idle context (a listener, a registration between refreshes that keeps no
  // timer) costs no wake-up until its queues or a stop wake it.
  if (wait < 0) {
    *waitMs = -1;
    return false;
  }
  // Work left due by this pass (frames still overdue after a late pass) runs a millisecond
  // later rather than in a spin.
  *waitMs = std::max<std::int64_t>(wait, 1);
  return false;
}

int iax2_session_continue(Iax2Session* s) {
  while (!s->stop) {
    iax2_wake_clear(s->wake.get());
    std::int64_t wait = 0;
    if (iax2_session_pass(s, s->wake, &wait)) {
      break;
    }
    if (wait != 0) {
      iax2_wake_wait(s->wake.get(), std::chrono::milliseconds(std::max<std::int64_t>(wait, 0)),
                     wait < 0);
    }
  }
  return 0;
}

int iax2_session_run(Iax2Session* s) {
  iax2_clock_reset(s->clock);
  return iax2_session_continue(s);
}
