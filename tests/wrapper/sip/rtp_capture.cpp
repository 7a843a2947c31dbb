#include "rtp_capture.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <sstream>

namespace sipharness {
namespace {

std::int16_t UlawDecode(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<std::int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

// tshark prints the payload as hex bytes, with or without ':' between them.
std::vector<std::uint8_t> HexBytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      hex += c;
    }
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

} // namespace

double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

RtpCapture::RtpCapture(std::string dir, int portFirst, int portLast)
    : dir_(std::move(dir)), first_(portFirst), last_(portLast) {}

bool RtpCapture::Start() {
  const std::string filter =
      "udp dst portrange " + std::to_string(first_) + "-" + std::to_string(last_);
  return process_.Start({"dumpcap", "-q", "-i", "lo", "-f", filter, "-w", pcap()},
                        dir_ + "/dumpcap.log");
}

bool RtpCapture::Started() const {
  struct stat st {};
  return stat(pcap().c_str(), &st) == 0 && st.st_size > 0;
}

void RtpCapture::Stop() {
  process_.Stop();
}

std::vector<RtpPacket> RtpCapture::Packets() const {
  const std::string out = dir_ + "/rtp-packets.txt";
  ChildProcess tshark;
  if (!tshark.Start({"tshark", "-r", pcap(), "-o", "rtp.heuristic_rtp:TRUE", "-Y", "rtp", "-T",
                     "fields", "-E", "separator=/t", "-e", "frame.time_epoch", "-e", "udp.dstport",
                     "-e", "rtp.p_type", "-e", "rtp.payload"},
                    out) ||
      tshark.Wait(60000) != 0) {
    return {};
  }
  std::vector<RtpPacket> packets;
  std::istringstream in(ReadFile(out));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string epoch, port, type, payload;
    if (!std::getline(fields, epoch, '\t') || !std::getline(fields, port, '\t') ||
        !std::getline(fields, type, '\t')) {
      continue;
    }
    std::getline(fields, payload);
    RtpPacket p;
    try {
      p.epoch = std::stod(epoch);
      p.dstPort = std::stoi(port);
      p.payloadType = std::stoi(type);
    } catch (const std::exception&) {
      continue;
    }
    p.payload = HexBytes(payload);
    packets.push_back(std::move(p));
  }
  return packets;
}

std::vector<std::int16_t> RtpCapture::Pcmu(double sinceEpoch) const {
  RtpSlice slice;
  slice.sinceEpoch = sinceEpoch;
  return PcmuSamples(Packets(), slice);
}

std::vector<std::int16_t> PcmuSamples(const std::vector<RtpPacket>& packets,
                                      const RtpSlice& slice) {
  std::vector<std::int16_t> samples;
  for (const RtpPacket& p : packets) {
    if (p.payloadType != 0 || p.epoch < slice.sinceEpoch ||
        (slice.untilEpoch > 0 && p.epoch >= slice.untilEpoch) || p.dstPort < slice.dstPortFirst ||
        p.dstPort > slice.dstPortLast) {
      continue;
    }
    for (std::uint8_t u : p.payload) {
      samples.push_back(UlawDecode(u));
    }
  }
  return samples;
}

} // namespace sipharness
