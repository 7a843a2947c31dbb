#include "kamailio_registrar.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>

namespace sipharness {

KamailioRegistrar::KamailioRegistrar(std::string dir, int port, std::vector<Account> accounts)
    : dir_(std::move(dir)), port_(port), accounts_(std::move(accounts)) {}

KamailioRegistrar::~KamailioRegistrar() {
  Stop();
}

bool KamailioRegistrar::Start() {
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::ostringstream cfg;
  cfg << "#!KAMAILIO\n"
      << "debug=2\nlog_stderror=yes\n"
      // Lets the UDP receive buffer grow to 4 MB (the default stops at 256 kB), so that a
      // burst of requests from many accounts is queued instead of dropped.
      << "maxbuffer=4194304\nchildren=" << children_ << "\ntcp_children=" << children_
      << "\nauto_aliases=no\n"
      << "listen=udp:" << listen << "\n"
      << (udpOnly_ ? std::string("disable_tcp=yes\n") : "listen=tcp:" + listen + "\n")
      << "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n";
  if (!tls_.empty()) {
    // The tls module reads its certificates per listener from its own config file.
    std::ostringstream tlsCfg;
    for (const TlsListener& l : tls_) {
      cfg << "listen=tls:127.0.0.1:" << l.port << "\n";
      tlsCfg << "[server:127.0.0.1:" << l.port << "]\n"
             << "method = TLSv1.2+\n"
             << "certificate = " << l.certificate << "\n"
             << "private_key = " << l.privateKey << "\n"
             << "verify_certificate = " << (l.caList.empty() ? "no" : "yes") << "\n"
             << "require_certificate = " << (l.requireClientCert ? "yes" : "no") << "\n"
             << (l.caList.empty() ? std::string() : "ca_list = " + l.caList + "\n") << "\n";
    }
    // The module insists on a default server profile too.
    tlsCfg << "[server:default]\nmethod = TLSv1.2+\ncertificate = " << tls_.front().certificate
           << "\nprivate_key = " << tls_.front().privateKey << "\n\n"
           << "[client:default]\nverify_certificate = no\nrequire_certificate = no\n";
    WriteFile(dir_ + "/tls.cfg", tlsCfg.str());
    cfg << "enable_tls=yes\nloadmodule \"tls.so\"\n"
        << "modparam(\"tls\", \"config\", \"" << dir_ << "/tls.cfg\")\n";
  }
  for (const char* module : {"tm", "sl", "pv", "maxfwd", "textops", "xlog", "usrloc", "registrar",
                             "auth", "rr", "siputils", "htable"}) {
    cfg << "loadmodule \"" << module << ".so\"\n";
  }
  if (slowPort_ > 0) {
    cfg << "loadmodule \"cfgutils.so\"\n";
  }
  // The accounts' passwords sit in a hash table filled once as the registrar starts: each
  // REGISTER finds its account in one look-up, whatever the number of accounts (a test per
  // account in the route made every request cost in proportion to them, and the registrar,
  // not the client, set the pace of a burst of thousands).
  int tableBits = 4;
  while (tableBits < 16 && (std::size_t{1} << tableBits) < accounts_.size()) {
    ++tableBits;
  }
  cfg << "modparam(\"usrloc\", \"db_mode\", 0)\n"
      << "modparam(\"registrar\", \"min_expires\", 5)\n"
      << "modparam(\"htable\", \"htable\", \"accounts=>size=" << tableBits << ";\")\n";
  // A route without a statement does not parse: a proxy that knows no account has none.
  if (!accounts_.empty()) {
    cfg << "event_route[htable:mod-init] {\n";
    for (const Account& a : accounts_) {
      cfg << "  $sht(accounts=>" << a.user << ") = \"" << a.password << "\";\n";
    }
    cfg << "}\n";
  }
  cfg << "request_route {\n"
      << "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); "
         "exit; }\n"
      << "  if (!is_method(\"REGISTER\")) { route(CALLS); exit; }\n"
      << "  if ($sht(accounts=>$fU) == $null) { sl_send_reply(\"403\", \"Unknown User\"); exit; }\n"
      << "  $var(pw) = $sht(accounts=>$fU);\n"
      << "  if ($var(pw) == \"\") { sl_send_reply(\"403\", \"Unknown User\"); exit; }\n"
      << (challenge_ ? "  if (!pv_www_authenticate(\"$td\", \"$var(pw)\", \"0\")) { "
                       "www_challenge(\"$td\", \"0\"); exit; }\n"
                     : "")
      << "  if ($hdr(Expires) != $null) { $var(exp) = $hdr(Expires); } else { $var(exp) = "
         "$(ct{param.value,expires}); }\n"
      << (tls_.empty() ? "  xlog(\"L_NOTICE\", \"REG $fU $proto expires=$var(exp)\\n\");\n"
                       : "  xlog(\"L_NOTICE\", \"REG $fU $proto port=$Rp "
                         "client=$tls_peer_subject_cn expires=$var(exp)\\n\");\n")
      << (slowPort_ > 0 ? "  if ($Rp == " + std::to_string(slowPort_) + ") { usleep(\"" +
                              std::to_string(slowMs_ * 1000) + "\"); }\n"
                        : std::string())
      << "  if (!save(\"location\")) { sl_reply_error(); }\n"
      << "  exit;\n}\n";
  cfg << "route[CALLS] {\n"
      << "  xlog(\"L_NOTICE\", \"REQ $rm $fU\\n\");\n";
  if (!proxy_) {
    cfg << "  sl_send_reply(\"405\", \"Method Not Allowed\"); exit;\n";
  } else {
    cfg << "  if (is_method(\"CANCEL\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
        << "  if (has_totag()) {\n"
        << "    if (loose_route()) { xlog(\"L_NOTICE\", \"ROUTE $rm $fU -> $ru callid=$ci "
           "replaces=$hdr(Replaces) refer-to=$hdr(Refer-To)\\n\"); t_relay(); exit; }\n"
        << "    if (is_method(\"ACK\")) { if (t_check_trans()) { t_relay(); } exit; }\n"
        << (fallbackPort_ > 0 ? "    if (!(uri == myself)) { t_relay(); exit; }\n" : "")
        << "    sl_send_reply(\"404\", \"Not Here\"); exit;\n"
        << "  }\n"
        << "  remove_hf(\"Route\");\n"
        << "  record_route();\n"
        << (fallbackPort_ > 0
                ? "  if (!lookup(\"location\")) { $du = \"sip:127.0.0.1:" +
                      std::to_string(fallbackPort_) + "\"; }\n"
                : std::string("  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not "
                              "Found\"); exit; }\n"))
        << "  xlog(\"L_NOTICE\", \"ROUTE $rm $fU -> $ru callid=$ci replaces=$hdr(Replaces) "
           "refer-to=$hdr(Refer-To)\\n\");\n"
        << "  if (!t_relay()) { sl_reply_error(); }\n"
        << "  exit;\n";
  }
  cfg << "}\n";
  WriteFile(dir_ + "/kamailio.cfg", cfg.str());
  ++runs_;
  // Each process holds the parsed start-up route, one line per account, in its private memory:
  // room grows with the accounts (8 MB does not hold the route of 2,000).
  const std::string privateMb = std::to_string(8 + accounts_.size() / 128);
  if (!process_.Start({"kamailio", "-f", dir_ + "/kamailio.cfg", "-E", "-DD", "-w", dir_, "-Y",
                       dir_, "-P", dir_ + "/kamailio.pid", "-m", "32", "-M", privateMb},
                      dir_ + "/kamailio-" + std::to_string(runs_) + ".log")) {
    return false;
  }
  bool up =
      WaitForPort(SOCK_DGRAM, port_, 10000) && (udpOnly_ || WaitForPort(SOCK_STREAM, port_, 10000));
  for (const TlsListener& l : tls_) {
    up = up && WaitForPort(SOCK_STREAM, l.port, 10000);
  }
  // The sockets are bound before the worker processes start: wait until one answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (up && AnswerProbes(1, 100) != 1) {
    up = std::chrono::steady_clock::now() < deadline;
  }
  return up;
}

int KamailioRegistrar::AnswerProbes(int count, int timeoutMs) const {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return 0;
  }
  // Room for every answer of the burst.
  const int buffer = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return 0;
  }
  const std::string local = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const std::string registrar = "127.0.0.1:" + std::to_string(port_);
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return 0;
  }
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    const std::string request = "REGISTER sip:" + registrar + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                                local + ";branch=z9hG4bKprobe" + n +
                                ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:vkx-probe@" + registrar +
                                ">;tag=probe" + n + "\r\nTo: <sip:vkx-probe@" + registrar +
                                ">\r\nCall-ID: probe" + n + "-" + local +
                                "\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
    send(fd, request.data(), request.size(), 0);
  }
  std::set<std::string> answered;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (static_cast<int>(answered.size()) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
      break;
    }
    char datagram[4096];
    const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    if (n <= 0) {
      continue;
    }
    const std::string text(datagram, static_cast<std::size_t>(n));
    const auto at = text.find("Call-ID: probe");
    if (text.rfind("SIP/2.0 ", 0) == 0 && at != std::string::npos) {
      answered.insert(text.substr(at, text.find('\r', at) - at));
    }
  }
  close(fd);
  return static_cast<int>(answered.size());
}

void KamailioRegistrar::Stop() {
  process_.Stop();
}

std::string KamailioRegistrar::Log() const {
  std::string all;
  for (int i = 1; i <= runs_; ++i) {
    all += ReadFile(dir_ + "/kamailio-" + std::to_string(i) + ".log");
  }
  return all;
}

std::vector<std::string> KamailioRegistrar::Registrations() const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("REG ");
    if (at != std::string::npos) {
      out.push_back(line.substr(at));
    }
  }
  return out;
}

std::vector<std::string> KamailioRegistrar::Routed() const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("ROUTE ");
    if (at != std::string::npos) {
      out.push_back(line.substr(at));
    }
  }
  return out;
}

int KamailioRegistrar::CountRequests(const std::string& method) const {
  int n = 0;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    n += line.find("REQ " + method + " ") != std::string::npos ? 1 : 0;
  }
  return n;
}

int KamailioRegistrar::CountRegisters(const std::string& user, bool removal) const {
  int n = 0;
  for (const std::string& line : Registrations()) {
    if (line.rfind("REG " + user + " ", 0) != 0) {
      continue;
    }
    const bool zero =
        line.find("expires=0") != std::string::npos && line.find("expires=0") + 9 == line.size();
    n += zero == removal ? 1 : 0;
  }
  return n;
}

} // namespace sipharness
