// baresip 1.0 as a second, independent user agent for the tests: a config folder written by
// the test (accounts, an `aufile` tone as its microphone, the `sndfile` filter recording what
// it sends and hears as WAV files, `ctrl_tcp` on 127.0.0.1), the program started as a child
// with `-f dir` and stopped by pid, commands sent and events read as netstring JSON over its
// control connection. Meant for the test process's private network namespace: baresip binds
// 127.0.0.1 only (`net_interface`), so it needs no other address.
#pragma once

#include "sip_peer_harness.h"
#include "socket_reader.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sipharness {

// One event of baresip's control interface ("class", "type", "param", call "id", ...).
struct BaresipEvent {
  std::string cls;
  std::string type;
  std::string param;
  std::string id;
  std::string direction;
  std::string peerUri;
  std::string raw;
  // When the harness read it from the control connection (before parsing it).
  std::chrono::steady_clock::time_point at;
};

class BaresipPeer {
public:
  struct Options {
    std::string user = "bob";
    // Registration: the registrar's "host:port" and the password; empty registrar: none.
    std::string registrar;
    std::string password;
    // Its own SIP port and control port on 127.0.0.1.
    int sipPort = 5080;
    int ctrlPort = 4444;
    // Its RTP port range (first, last), so that several instances do not meet.
    int rtpFirst = 20000;
    int rtpLast = 20998;
    // "" (plain RTP), "srtp" (offers SDES, takes plain too) or "srtp-mand" (SDES only).
    std::string mediaenc;
    bool autoAnswer = true;
    // The tone it sends as its microphone (16-bit mono WAV at 8000 Hz).
    double toneHz = 700;
    int toneSeconds = 120;
    // Record what it sends and hears (the `sndfile` filter); off for load runs.
    bool record = true;
    // Calls it takes at once (baresip refuses more with 486).
    int maxCalls = 4;
    // Audio codec modules it loads, in its order of preference.
    std::vector<std::string> codecModules = {"g711"};
    // Its address book ("Name <sip:user@host>" lines); when given, the `contact` module is
    // loaded and the first entry is the current contact (command "message" writes to it).
    std::vector<std::string> contacts;
    // Prints every SIP message it sends and receives to its log (`-s`).
    bool sipTrace = false;
  };

  BaresipPeer(std::string dir, Options options);
  ~BaresipPeer();
  BaresipPeer(const BaresipPeer&) = delete;
  BaresipPeer& operator=(const BaresipPeer&) = delete;

  // Writes the config folder, starts baresip and connects to its control port; false when
  // it does not come up within timeoutMs.
  bool Start(int timeoutMs = 15000);
  void Stop();
  bool running();
  pid_t pid() const { return process_.pid(); }

  // Its address of record, "sip:user@127.0.0.1:port" (what to dial when not registered).
  std::string DirectUri() const;
  const Options& options() const { return options_; }
  const std::string& dir() const { return dir_; }

  // Sends one command ("dial", "hangup", "hold", "resume", "transfer", "accept", ...) and
  // waits for its response; true when baresip answered ok. `data` receives its text.
  bool Command(const std::string& command, const std::string& params = "",
               std::string* data = nullptr, int timeoutMs = 10000);
  bool Dial(const std::string& uri) { return Command("dial", uri); }
  bool Hangup() { return Command("hangup"); }
  bool Hold() { return Command("hold"); }
  bool Resume() { return Command("resume"); }
  bool Accept() { return Command("accept"); }
  bool Transfer(const std::string& uri) { return Command("transfer", uri); }

  // Waits for the next event of `type` not yet taken (events before it stay queued);
  // true when it came within timeoutMs.
  bool WaitEvent(const std::string& type, int timeoutMs, BaresipEvent* out = nullptr);
  // Every event seen so far, in order.
  std::vector<BaresipEvent> Events();
  bool Seen(const std::string& type);

  // The WAV files its `sndfile` filter wrote: what it heard ("dec") or sent ("enc"), oldest
  // first. baresip 1.0 stops writing what it heard at the first hold of the call (seen with a
  // re-INVITE that makes the stream inactive), though audio still reaches it afterwards: after
  // a hold, read what it was sent from the wire (rtp_capture.h).
  std::vector<std::string> Recordings(bool decoded) const;
  std::string Log() const;

private:
  bool Connect(int timeoutMs);
  // Reads what the control socket has and handles the netstrings complete in `buffer`; false
  // once the connection is gone.
  bool ReadAvailable(std::string& buffer);
  void Handle(const std::string& message, std::chrono::steady_clock::time_point at);
  bool SendNetstring(const std::string& payload);

  std::string dir_;
  Options options_;
  ChildProcess process_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BaresipEvent> events_;
  std::vector<bool> taken_;
  // Responses by token.
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> responses_;
  int nextToken_ = 1;
  // The control connection, read on its own thread; last, so that it ends first.
  SocketReader reader_;
};

// A 16-bit mono WAV file of a sine of `hz` at 8000 Hz.
void WriteToneWav(const std::string& path, double hz, int seconds, double amplitude = 8000);

} // namespace sipharness
