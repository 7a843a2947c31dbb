#include "linphone_peer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

namespace sipharness {
namespace {

// The codecs linphone enables by itself: each is written disabled unless the test asks for it,
// so that its offer holds only what the test chose.
const LinphonePeer::Codec kDefaultCodecs[] = {{"opus", 48000, 2}, {"speex", 16000, 1},
                                              {"speex", 8000, 1}, {"PCMU", 8000, 1},
                                              {"PCMA", 8000, 1},  {"G729", 8000, 1}};

bool SameCodec(const LinphonePeer::Codec& a, const LinphonePeer::Codec& b) {
  return a.mime == b.mime && a.rate == b.rate;
}

} // namespace

LinphonePeer::LinphonePeer(std::string dir, Options options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

LinphonePeer::~LinphonePeer() {
  Stop();
}

std::string LinphonePeer::DirectUri() const {
  return "sip:linphone@127.0.0.1:" + std::to_string(options_.sipPort);
}

bool LinphonePeer::Start(int timeoutMs) {
  const std::string home = dir_ + "/home";
  // Without its database folder the client never starts its SIP side.
  for (const std::string& d :
       {home, home + "/.local", home + "/.local/share", home + "/.local/share/linphone"}) {
    mkdir(d.c_str(), 0700);
  }
  std::ostringstream rc;
  rc << "[sip]\nsip_port=" << options_.sipPort << "\nsip_tcp_port=0\nsip_tls_port=0\n"
     << (options_.infoKeys ? "use_rfc2833=0\nuse_info=1\n" : "use_rfc2833=1\nuse_info=0\n");
  if (options_.srtp) {
    rc << "media_encryption=srtp\nmedia_encryption_mandatory=1\n";
  }
  rc << "[rtp]\naudio_rtp_port=" << options_.rtpPort << "\n";
  if (!options_.codecs.empty()) {
    int index = 0;
    auto section = [&](const Codec& c, bool enabled) {
      rc << "[audio_codec_" << index++ << "]\nmime=" << c.mime << "\nrate=" << c.rate
         << "\nchannels=" << c.channels << "\nenabled=" << (enabled ? 1 : 0) << "\n";
    };
    for (const Codec& c : options_.codecs) {
      section(c, true);
    }
    for (const Codec& c : kDefaultCodecs) {
      bool chosen = false;
      for (const Codec& wanted : options_.codecs) {
        chosen = chosen || SameCodec(c, wanted);
      }
      if (!chosen) {
        section(c, false);
      }
    }
  }
  WriteFile(dir_ + "/linphonerc", rc.str());
  const std::string fifo = dir_ + "/commands";
  unlink(fifo.c_str());
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    return false;
  }
  // Read and write: opening never waits for the reader, and the program never sees the end of
  // its input while the test runs.
  input_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (input_ < 0) {
    return false;
  }
  std::vector<std::string> argv = {
      "env", "HOME=" + home, "linphonec",           "-c", dir_ + "/linphonerc", "-d",
      "5",   "-l",           dir_ + "/linphone.log"};
  if (options_.autoAnswer) {
    argv.push_back("-a");
  }
  if (!process_.Start(argv, dir_ + "/console.txt", fifo)) {
    return false;
  }
  // No sound card here: it plays and records files.
  if (!Command("soundcard use files")) {
    return false;
  }
  return WaitForPort(SOCK_DGRAM, options_.sipPort, timeoutMs);
}

void LinphonePeer::Stop() {
  if (process_.pid() > 0) {
    Command("quit");
    if (process_.Wait(5000) < 0) {
      process_.Stop();
    }
  }
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

bool LinphonePeer::Command(const std::string& line) {
  if (input_ < 0) {
    return false;
  }
  const std::string text = line + "\n";
  return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string LinphonePeer::Output() const {
  return ReadFile(dir_ + "/console.txt");
}

std::string LinphonePeer::Log() const {
  return ReadFile(dir_ + "/linphone.log");
}

} // namespace sipharness
