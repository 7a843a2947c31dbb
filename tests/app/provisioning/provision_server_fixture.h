// The local provisioning server of the tests: the test's own CA and certificates made with
// openssl, the server (plain http, https signed by that CA, https signed by nobody) and a
// forward proxy, both python3 processes on 127.0.0.1 stopped by pid.
#pragma once

#include "../../wrapper/common/peer_reaper.h"
#include "../common/peer_process.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace vkx::app::test {

inline void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(bytes);
}

inline QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool Run(const QStringList& command) {
  vkxtest::PeerProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(command.front(), command.mid(1));
  if (!process.waitForFinished(30000) || process.exitCode() != 0) {
    ADD_FAILURE() << command.join(' ').toStdString() << "\n" << process.readAll().toStdString();
    return false;
  }
  return true;
}

// A child process stopped by its pid.
class TChild {
public:
  ~TChild() { Stop(); }
  bool Start(const QStringList& argv, const QString& logPath) {
    std::vector<QByteArray> bytes;
    for (const QString& a : argv) {
      bytes.push_back(a.toLocal8Bit());
    }
    const QByteArray log = logPath.toLocal8Bit();
    vkxtest::PeerReaper::Prepare();
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own that ends with the test however the test ends.
      setpgid(0, 0);
      vkxtest::PeerReaper::WatchThisGroup();
      std::vector<char*> args;
      for (QByteArray& b : bytes) {
        args.push_back(b.data());
      }
      args.push_back(nullptr);
      if (FILE* out = std::freopen(log.constData(), "w", stdout)) {
        dup2(fileno(out), 2);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    return pid_ > 0;
  }
  void Stop() {
    if (pid_ > 0) {
      vkxtest::PeerReaper::Forget(pid_);
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        QThread::msleep(20);
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
  }

private:
  pid_t pid_ = -1;
};

// Waits (bounded) for the JSON file in which a server names its ports.
inline QJsonObject WaitForPorts(const QString& path) {
  for (int i = 0; i < 3000; ++i) { // up to a minute on a loaded machine
    if (QFile::exists(path)) {
      return QJsonDocument::fromJson(ReadAll(path)).object();
    }
    QThread::msleep(20);
  }
  return {};
}

inline QString Md5Hex(const QByteArray& password) {
  return QString::fromLatin1(
      QCryptographicHash::hash(password, QCryptographicHash::Md5).toHex().toUpper());
}

// The local server, its CA and the proxy, shared by every test of the process.
struct TServers {
  QTemporaryDir dir;
  TChild server, proxy;
  QString http, https, badhttps, proxyUrl;

  TServers() {
    const QString d = dir.path() + QLatin1Char('/');
    const QString openssl = QStringLiteral(OPENSSL);
    const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    WriteAll(d + "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    Run(QStringList{openssl, "req", "-x509"} + ec +
        QStringList{"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj",
                    "/CN=Provisioning Test CA"});
    Run(QStringList{openssl, "req"} + ec +
        QStringList{"-keyout", d + "server.key", "-out", d + "server.csr", "-subj",
                    "/CN=127.0.0.1"});
    Run({openssl, "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey",
         d + "ca.key", "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile",
         d + "ext.cnf"});
    // The same name, but signed by nobody the program trusts.
    Run(QStringList{openssl, "req", "-x509"} + ec +
        QStringList{"-keyout", d + "bad.key", "-out", d + "bad.pem", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    WriteAll(d + "routes.json", "{}");
    server.Start({PYTHON3, PROVISION_SERVER, "--ports", d + "ports.json", "--log",
                  d + "requests.log", "--routes", d + "routes.json", "--cert", d + "server.pem",
                  "--key", d + "server.key", "--bad-cert", d + "bad.pem", "--bad-key",
                  d + "bad.key"},
                 d + "server.out");
    proxy.Start({PYTHON3, PROVISION_SERVER, "--proxy", "--ports", d + "proxy_ports.json", "--log",
                 d + "proxy.log"},
                d + "proxy.out");
    const QJsonObject ports = WaitForPorts(d + "ports.json");
    const QJsonObject proxyPorts = WaitForPorts(d + "proxy_ports.json");
    http = QStringLiteral("http://127.0.0.1:%1").arg(ports["http"].toInt());
    https = QStringLiteral("https://127.0.0.1:%1").arg(ports["https"].toInt());
    badhttps = QStringLiteral("https://127.0.0.1:%1").arg(ports["badhttps"].toInt());
    proxyUrl = QStringLiteral("127.0.0.1:%1").arg(proxyPorts["proxy"].toInt());
  }
  QString Path(const char* name) const { return dir.path() + QLatin1Char('/') + name; }
  // Every request the server (or the proxy) saw since the last call.
  std::vector<QJsonObject> Take(const char* log) {
    std::vector<QJsonObject> requests;
    for (const QByteArray& line : ReadAll(Path(log)).split('\n')) {
      if (!line.isEmpty()) {
        requests.push_back(QJsonDocument::fromJson(line).object());
      }
    }
    QFile::remove(Path(log));
    return requests;
  }
};

} // namespace vkx::app::test
