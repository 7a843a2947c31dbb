// linphone 5.1's command-line client (`linphonec`) as a test peer: a configuration file and a
// HOME of its own written by the test, commands written to a FIFO that is its standard input,
// and what it prints (call states, keys received) read from its console output; its debug log
// holds every SIP message it sent and received and its media library's complaints (an SRTCP
// packet that does not authenticate, for one). It binds every address, so it belongs in the test
// process's private network namespace; its address there is 127.0.0.1.
#pragma once

#include "sip_peer_harness.h"

#include <string>
#include <vector>

namespace sipharness {

class LinphonePeer {
public:
  struct Codec {
    std::string mime;
    int rate = 8000;
    int channels = 1;
  };
  struct Options {
    int sipPort = 5090;
    int rtpPort = 7078; // RTCP on the next port
    // The audio codecs it offers, in order; empty keeps its defaults (opus, speex at 16000 and
    // 8000, PCMU, PCMA, G729, with telephone-event at 48000, 16000 and 8000).
    std::vector<Codec> codecs;
    // SDES-SRTP, mandatory.
    bool srtp = false;
    // Answers every call by itself.
    bool autoAnswer = false;
    // Sends its keys as SIP INFO (application/dtmf-relay) instead of RFC 4733 events.
    bool infoKeys = false;
  };

  LinphonePeer(std::string dir, Options options);
  ~LinphonePeer();
  LinphonePeer(const LinphonePeer&) = delete;
  LinphonePeer& operator=(const LinphonePeer&) = delete;

  // Writes its configuration, starts it and waits until its SIP port is bound.
  bool Start(int timeoutMs = 20000);
  void Stop();

  // One console command ("call sip:...", "answer", "terminate", a key such as "1" or "#").
  bool Command(const std::string& line);
  // What it printed so far: call states ("Call 1 with ... connected."), keys received
  // ("Receiving tone # from ...").
  std::string Output() const;
  // Its debug log (SIP messages, media warnings).
  std::string Log() const;
  // "sip:user@127.0.0.1:port", where it takes calls without registering.
  std::string DirectUri() const;

private:
  std::string dir_;
  Options options_;
  ChildProcess process_;
  int input_ = -1; // the FIFO's writing end, open for the program's life
};

} // namespace sipharness
