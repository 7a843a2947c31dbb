// What the IAX2 audio source needs of the worker over one IAX2 engine client: its outgoing
// datum queue. The client's own thread takes queued datums off and hands them to the engine.
#pragma once

struct Iax2Datum;

class Iax2Client {
public:
  virtual ~Iax2Client() = default;
  // Appends `datum` to the outgoing FIFO under the queue's own lock and takes ownership of it.
  // False when the queue cannot take it (its list cell cannot be allocated); the datum then
  // stays with the caller.
  virtual bool QueueOutgoing(Iax2Datum* datum) = 0;
};
