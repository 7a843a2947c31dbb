#include "single_instance.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace vkx::app {
namespace {

// Runs the event loop until `done` or a bound of a few seconds.
void SpinUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

class SingleInstanceTest : public testing::Test {
protected:
  QTemporaryDir dir;
  QString path = dir.filePath(QStringLiteral("s"));
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsOverInOrder) {
  TInstanceGuard first(path);
  ASSERT_TRUE(first.Acquire());
  QStringList received;
  first.OnArgument = [&](const QString& argument) { received << argument; };

  TInstanceGuard second(path);
  std::atomic<int> delivered{-1};
  std::unique_ptr<QThread> client(QThread::create([&] {
    // The second instance only connects; it never listens.
    delivered = second.Acquire() ? -2
                                 : second.HandOver({QStringLiteral("dial_string=123"),
                                                    QString::fromUtf8("fax_file=/tmp/ä b.vkf")});
  }));
  client->start();
  SpinUntil([&] { return delivered != -1; });
  client->wait();
  SpinUntil([&] { return received.size() == 2; });
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(received, (QStringList{QStringLiteral("dial_string=123"),
                                   QString::fromUtf8("fax_file=/tmp/ä b.vkf")}));
}

TEST_F(SingleInstanceTest, NothingIsDeliveredWhenNoInstanceAnswers) {
  TInstanceGuard lonely(path);
  EXPECT_EQ(lonely.HandOver({QStringLiteral("a")}, 500), 0);
}

TEST_F(SingleInstanceTest, AStaleSocketIsRemoved) {
  // A socket file whose owner is gone, as a crashed instance leaves it.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray raw = path.toLocal8Bit();
  std::memcpy(address.sun_path, raw.constData(), static_cast<std::size_t>(raw.size()));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
  ASSERT_TRUE(QFileInfo::exists(path));

  TInstanceGuard guard(path);
  EXPECT_TRUE(guard.Acquire());
  QFileInfo info(path);
  EXPECT_EQ(info.permissions() &
                (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions())
      << "the socket is private to the user";
}

TEST_F(SingleInstanceTest, AnOversizedFrameDropsThePeer) {
  TInstanceGuard first(path);
  ASSERT_TRUE(first.Acquire());
  int received = 0;
  first.OnArgument = [&](const QString&) { ++received; };
  QLocalSocket peer;
  peer.connectToServer(path);
  ASSERT_TRUE(peer.waitForConnected(2000));
  QByteArray frame(4, '\0');
  qToBigEndian<quint32>(TInstanceGuard::kMaxMessageBytes + 1, frame.data());
  peer.write(frame + QByteArray(16, 'x'));
  peer.flush();
  SpinUntil([&] { return peer.state() == QLocalSocket::UnconnectedState; });
  EXPECT_EQ(peer.state(), QLocalSocket::UnconnectedState);
  EXPECT_EQ(received, 0);
}

// A batch is acted on only when its sender confirmed it: a sender that went away before (it
// gave up waiting and reported failure) leaves nothing behind, and a program that is ending
// refuses the batch so that its sender fails too.
TEST_F(SingleInstanceTest, OnlyAConfirmedBatchIsActedOn) {
  TInstanceGuard first(path);
  ASSERT_TRUE(first.Acquire());
  QStringList received;
  bool accepting = true;
  first.OnArgument = [&](const QString& argument) { received << argument; };
  first.Accepting = [&] { return accepting; };
  auto frame = [](quint32 length, const QByteArray& text = {}) {
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(length, bytes.data());
    return bytes + text;
  };
  struct BatchCase {
    const char* name;
    bool accepting;
    bool commit;
    QByteArray answers;
    QStringList acted;
  };
  const BatchCase cases[] = {
      {"confirmed", true, true, QByteArray(2, TInstanceGuard::kAck), {"a", "b"}},
      {"sender gone before the commit", true, false, QByteArray(2, TInstanceGuard::kAck), {}},
      {"program ending", false, true, QByteArray(1, TInstanceGuard::kRefused), {}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    accepting = c.accepting;
    QLocalSocket peer;
    peer.connectToServer(path);
    ASSERT_TRUE(peer.waitForConnected(2000));
    peer.write(frame(1, "a") + frame(1, "b"));
    peer.flush();
    QByteArray answers;
    SpinUntil([&] {
      answers += peer.readAll();
      return answers.size() >= c.answers.size();
    });
    EXPECT_EQ(answers, c.answers);
    if (c.commit) {
      peer.write(frame(TInstanceGuard::kCommitMark));
      peer.flush();
    }
    peer.disconnectFromServer();
    SpinUntil([&] { return first.HeldConnections() == 0; });
    // Anything still on its way is in by now.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(received, c.acted);
  }
  // The sending side sees the refusal as nothing delivered.
  accepting = false;
  TInstanceGuard second(path);
  std::atomic<int> delivered{-1};
  std::unique_ptr<QThread> client(
      QThread::create([&] { delivered = second.HandOver({QStringLiteral("c")}, 5000); }));
  client->start();
  SpinUntil([&] { return delivered != -1; });
  client->wait();
  EXPECT_EQ(delivered, 0);
  EXPECT_TRUE(received.isEmpty());
}

// A running instance that refuses the argument and keeps the connection open (it closes it only
// later, or never): the sender reports nothing delivered and sends no commit mark, whenever the
// close comes.
TEST_F(SingleInstanceTest, ARefusalOnAConnectionKeptOpenDeliversNothing) {
  QLocalServer running;
  ASSERT_TRUE(running.listen(path));
  QLocalSocket* peer = nullptr;
  QByteArray heard;
  QObject::connect(&running, &QLocalServer::newConnection, [&] {
    peer = running.nextPendingConnection();
    QObject::connect(peer, &QLocalSocket::readyRead, [&] {
      const QByteArray bytes = peer->readAll();
      if (heard.isEmpty() && !bytes.isEmpty()) {
        peer->write(QByteArray(1, TInstanceGuard::kRefused));
        peer->flush();
      }
      heard += bytes;
    });
  });
  TInstanceGuard second(path);
  std::atomic<int> delivered{-1};
  std::unique_ptr<QThread> client(
      QThread::create([&] { delivered = second.HandOver({QStringLiteral("a")}, 5000); }));
  client->start();
  SpinUntil([&] { return delivered != -1; });
  client->wait();
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(delivered, 0);
  ASSERT_NE(peer, nullptr);
  heard += peer->readAll();
  QByteArray commit(4, '\0');
  qToBigEndian<quint32>(TInstanceGuard::kCommitMark, commit.data());
  EXPECT_FALSE(heard.contains(commit)) << "a commit mark after the refusal";
}

// A flood of connections is held to a few at a time; the rest are closed at once.
TEST_F(SingleInstanceTest, FewConnectionsAreHeldAtATime) {
  TInstanceGuard first(path);
  ASSERT_TRUE(first.Acquire());
  first.OnArgument = [](const QString&) {};
  std::vector<std::unique_ptr<QLocalSocket>> flood;
  for (int i = 0; i < 3 * TInstanceGuard::kMaxConnections; ++i) {
    flood.push_back(std::make_unique<QLocalSocket>());
    flood.back()->connectToServer(path);
    ASSERT_TRUE(flood.back()->waitForConnected(2000));
  }
  auto closed = [&flood] {
    int n = 0;
    for (auto& s : flood) {
      s->waitForReadyRead(0);
      n += s->state() == QLocalSocket::UnconnectedState ? 1 : 0;
    }
    return n;
  };
  SpinUntil([&] { return closed() == 2 * TInstanceGuard::kMaxConnections; });
  EXPECT_EQ(closed(), 2 * TInstanceGuard::kMaxConnections);
  EXPECT_EQ(first.HeldConnections(), TInstanceGuard::kMaxConnections);
}

// The hand-off socket carries the arguments (a password among them): a folder other users may
// write, or one of theirs, is never used, and the program says why.
TEST(SingleInstanceFolder, AFolderOthersMayUseIsRefused) {
  QTemporaryDir dir;
  struct FolderCase {
    const char* name;
    mode_t mode;
    const char* why;
  };
  for (const FolderCase& c : {FolderCase{"open to everyone", 01777, "is open to other users"},
                              FolderCase{"open to the group", 0770, "is open to other users"}}) {
    SCOPED_TRACE(c.name);
    const QString folder = dir.filePath(QString::fromLatin1(c.name));
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), c.mode), 0);
    TInstanceGuard guard(folder + "/s");
    QStringList notices;
    guard.SetNoticeSink([&notices](const QString& notice) { notices << notice; });
    EXPECT_TRUE(guard.Acquire()) << "starts as the first instance";
    EXPECT_FALSE(guard.Listening());
    EXPECT_FALSE(QFileInfo::exists(folder + "/s"));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].contains(c.why)) << notices[0].toStdString();
  }
  // A missing folder is made for the user alone.
  const QString fresh = dir.filePath("fresh");
  TInstanceGuard guard(fresh + "/s");
  EXPECT_TRUE(guard.Acquire());
  EXPECT_TRUE(guard.Listening());
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(fresh).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

} // namespace
} // namespace vkx::app
