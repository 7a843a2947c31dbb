#include "baresip_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace sipharness {
namespace {

// The value of a top-level "key": a string (escapes resolved) or a bare word (true, 12).
std::string JsonValue(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const auto at = json.find(needle);
  if (at == std::string::npos) {
    return {};
  }
  std::size_t i = at + needle.size();
  if (i >= json.size()) {
    return {};
  }
  std::string out;
  if (json[i] != '"') {
    while (i < json.size() && json[i] != ',' && json[i] != '}') {
      out += json[i++];
    }
    return out;
  }
  for (++i; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      ++i;
      switch (json[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
        // Only ASCII escapes are expected here; others keep a placeholder.
        if (i + 4 < json.size()) {
          const int c = std::stoi(json.substr(i + 1, 4), nullptr, 16);
          out += c < 0x80 ? static_cast<char>(c) : '?';
          i += 4;
        }
        break;
      default:
        out += json[i];
      }
    } else {
      out += json[i];
    }
  }
  return out;
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

} // namespace

void WriteToneWav(const std::string& path, double hz, int seconds, double amplitude) {
  const std::uint32_t rate = 8000;
  const std::uint32_t samples = rate * static_cast<std::uint32_t>(seconds);
  const std::uint32_t dataBytes = samples * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>(v >> 8));
  };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1); // PCM
  u16(1); // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  for (std::uint32_t n = 0; n < samples; ++n) {
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * n / rate))));
  }
}

BaresipPeer::BaresipPeer(std::string dir, Options options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

BaresipPeer::~BaresipPeer() {
  Stop();
}

std::string BaresipPeer::DirectUri() const {
  return "sip:" + options_.user + "@127.0.0.1:" + std::to_string(options_.sipPort);
}

bool BaresipPeer::Start(int timeoutMs) {
  const std::string tone = dir_ + "/tone.wav";
  WriteToneWav(tone, options_.toneHz, options_.toneSeconds);
  std::ostringstream cfg;
  cfg << "poll_method epoll\n"
      << "net_interface 127.0.0.1\n"
      << "sip_listen 127.0.0.1:" << options_.sipPort << "\n"
      << "call_max_calls " << options_.maxCalls << "\n"
      << "rtp_ports " << options_.rtpFirst << "-" << options_.rtpLast
      << "\n"
      // No sound card: its microphone is the tone file, its speaker a bridge device that only
      // paces the receive side; the `sndfile` filter records both directions.
      << "audio_source aufile," << tone << "\n"
      << "audio_player aubridge,play\n"
      << "audio_alert aubridge,alert\n"
      << "module_path /usr/lib/baresip/modules\n";
  for (const std::string& codec : options_.codecModules) {
    cfg << "module " << codec << ".so\n";
  }
  cfg << "module aufile.so\nmodule aubridge.so\n" << (options_.record ? "module sndfile.so\n" : "");
  if (!options_.mediaenc.empty()) {
    cfg << "module srtp.so\n";
  }
  if (!options_.contacts.empty()) {
    std::ostringstream book;
    for (const std::string& contact : options_.contacts) {
      book << contact << "\n";
    }
    WriteFile(dir_ + "/contacts", book.str());
    cfg << "module_app contact.so\n";
  }
  cfg << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
      << "ctrl_tcp_listen 127.0.0.1:" << options_.ctrlPort << "\n"
      << "snd_path " << dir_ << "\n";
  WriteFile(dir_ + "/config", cfg.str());

  std::ostringstream account;
  account << "<sip:" << options_.user << "@"
          << (options_.registrar.empty() ? "127.0.0.1:" + std::to_string(options_.sipPort)
                                         : options_.registrar)
          << ";transport=udp>";
  if (options_.registrar.empty()) {
    account << ";regint=0";
  } else {
    account << ";auth_pass=" << options_.password << ";regint=60";
  }
  account << ";answermode=" << (options_.autoAnswer ? "auto" : "manual");
  if (!options_.mediaenc.empty()) {
    account << ";mediaenc=" << options_.mediaenc;
  }
  account << "\n";
  WriteFile(dir_ + "/accounts", account.str());

  std::vector<std::string> argv = {"baresip", "-f", dir_};
  if (options_.sipTrace) {
    argv.push_back("-s");
  }
  if (!process_.Start(argv, dir_ + "/baresip.log")) {
    return false;
  }
  return WaitForPort(SOCK_DGRAM, options_.sipPort, timeoutMs) &&
         WaitForPort(SOCK_STREAM, options_.ctrlPort, timeoutMs) && Connect(timeoutMs);
}

bool BaresipPeer::Connect(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  do {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(options_.ctrlPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Commands leave at once, and what baresip sends is acknowledged at once: otherwise the
      // second segment of an event waits for the delayed acknowledgement (Nagle's rule on
      // baresip's side), and an event reaches the harness some 40 ms after baresip sent it.
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      reader_.Start(fd, "bench-peer",
                    [this, buffer = std::string()]() mutable { return ReadAvailable(buffer); });
      return true;
    }
    if (fd >= 0) {
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

void BaresipPeer::Stop() {
  reader_.Stop();
  process_.Stop();
}

bool BaresipPeer::running() {
  return process_.pid() > 0 && process_.TryWait() == -1;
}

bool BaresipPeer::ReadAvailable(std::string& buffer) {
  char chunk[8192];
  const ssize_t got = recv(reader_.fd(), chunk, sizeof chunk, 0);
  const auto at = std::chrono::steady_clock::now();
  if (got <= 0) {
    return false;
  }
  // The kernel turns quick acknowledgement off again by itself: renewed after every read.
  const int on = 1;
  setsockopt(reader_.fd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  buffer.append(chunk, static_cast<std::size_t>(got));
  // Netstrings: "<length>:<payload>,".
  for (;;) {
    const auto colon = buffer.find(':');
    if (colon == std::string::npos || colon > 9) {
      break;
    }
    const std::size_t length = std::stoul(buffer.substr(0, colon));
    if (buffer.size() < colon + 1 + length + 1) {
      break;
    }
    Handle(buffer.substr(colon + 1, length), at);
    buffer.erase(0, colon + 1 + length + 1);
  }
  return true;
}

void BaresipPeer::Handle(const std::string& message, std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  if (JsonValue(message, "response") == "true") {
    responses_.push_back({JsonValue(message, "token"),
                          {JsonValue(message, "ok") == "true", JsonValue(message, "data")}});
  } else if (JsonValue(message, "event") == "true") {
    events_.push_back({JsonValue(message, "class"), JsonValue(message, "type"),
                       JsonValue(message, "param"), JsonValue(message, "id"),
                       JsonValue(message, "direction"), JsonValue(message, "peeruri"), message,
                       at});
    taken_.push_back(false);
  }
  changed_.notify_all();
}

bool BaresipPeer::SendNetstring(const std::string& payload) {
  const std::string wire = std::to_string(payload.size()) + ":" + payload + ",";
  std::size_t sent = 0;
  while (sent < wire.size()) {
    const ssize_t n = send(reader_.fd(), wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool BaresipPeer::Command(const std::string& command, const std::string& params, std::string* data,
                          int timeoutMs) {
  if (reader_.fd() < 0) {
    return false;
  }
  std::string token;
  {
    std::lock_guard lock(mutex_);
    token = "t" + std::to_string(nextToken_++);
  }
  if (!SendNetstring("{\"command\":\"" + JsonEscape(command) + "\",\"params\":\"" +
                     JsonEscape(params) + "\",\"token\":\"" + token + "\"}")) {
    return false;
  }
  std::unique_lock lock(mutex_);
  bool ok = false;
  const bool answered = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& [t, result] : responses_) {
      if (t == token) {
        ok = result.first;
        if (data) {
          *data = result.second;
        }
        return true;
      }
    }
    return false;
  });
  return answered && ok;
}

bool BaresipPeer::WaitEvent(const std::string& type, int timeoutMs, BaresipEvent* out) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!taken_[i] && events_[i].type == type) {
        taken_[i] = true;
        if (out) {
          *out = events_[i];
        }
        return true;
      }
    }
    return false;
  });
}

std::vector<BaresipEvent> BaresipPeer::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

bool BaresipPeer::Seen(const std::string& type) {
  std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const BaresipEvent& e) { return e.type == type; });
}

std::vector<std::string> BaresipPeer::Recordings(bool decoded) const {
  std::vector<std::string> out;
  const std::string suffix = decoded ? "-dec.wav" : "-enc.wav";
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("dump-", 0) == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(dir_ + "/" + name);
      }
    }
    closedir(d);
  }
  // The names carry the start time to the second, so name order is time order.
  std::sort(out.begin(), out.end());
  return out;
}

std::string BaresipPeer::Log() const {
  return ReadFile(dir_ + "/baresip.log");
}

} // namespace sipharness
