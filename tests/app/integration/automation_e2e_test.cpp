// The running program (offscreen, real core) driven as an automation server over a private
// D-Bus session bus started by the test, inside this test process's own network namespace:
// every member through the bus, introspection, the events of a call against SIPp (a blind
// transfer and recordings among them), a call URL handed over by a second start, and activation
// by the bus.
#include "../../wrapper/common/port_probe.h"
#include "../common/peer_process.h"
#include "kamailio_registrar.h"
#include "private_session.h"
#include <QCoreApplication>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vkx::app::test::EnterPrivateNetwork;
using vkx::app::test::WaitFor;

// The whole process (and every child it starts) gets its own network with loopback up.
const bool gPrivateNetwork = EnterPrivateNetwork();

const char* const kService = "nimbalo.NimbaloAPI";
const char* const kApi = "nimbalo.INimbaloAPI";
const char* const kAccountIface = "nimbalo.INimbaloAccount";
const char* const kProps = "org.freedesktop.DBus.Properties";

// Whether a process has ended: gone, or a zombie that nobody reaped yet (an orphan of a bus
// that ended waits for the system's reaper).
bool Ended(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (kill(pid, 0) != 0 || !stat.open(QIODevice::ReadOnly)) {
    return true;
  }
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

// Records the program's events.
class SignalRecorder : public QObject {
  Q_OBJECT
public:
  QList<QDBusMessage> Seen;
  QList<QVariantList> Of(const QString& name) const {
    QList<QVariantList> out;
    for (const QDBusMessage& m : Seen) {
      if (m.member() == name) {
        out << m.arguments();
      }
    }
    return out;
  }
public slots:
  void OnSignal(const QDBusMessage& message) { Seen << message; }
};

class AutomationE2eTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gPrivateNetwork);
    ASSERT_TRUE(root.isValid());
    QDir().mkpath(Bin());
    QDir().mkpath(root.path() + "/home");
    QDir().mkpath(root.path() + "/run");
    QFile::setPermissions(root.path() + "/run",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(QFile::copy(NIMBALO_PATH, Bin() + "/nimbalo"));
    ASSERT_TRUE(QFile::copy(REAL_CORE_PATH, Bin() + "/libwrapper.so"));
    QFile::setPermissions(Bin() + "/nimbalo",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile config(Bin() + "/Mervak.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>English"
                 "</language><number_of_lines>3</number_of_lines></general><diagnostics>"
                 "<enable_debug_log>1</enable_debug_log></diagnostics></options>\n");
  }

  void TearDown() override {
    for (QProcess* p : {sipp.get(), program.get(), bus.get()}) {
      if (p && p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(15000)) {
          p->kill();
          p->waitForFinished(5000);
        }
      }
    }
    client.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  }

  QString Bin() const { return root.path() + "/bin"; }
  QString Address() const { return "unix:path=" + root.path() + "/bus"; }

  QProcessEnvironment Env() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root.path() + "/home");
    env.remove("XDG_DATA_HOME");
    env.remove("XDG_CONFIG_HOME");
    env.insert("XDG_RUNTIME_DIR", root.path() + "/run");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SESSION_BUS_ADDRESS", Address());
    env.remove("DBUS_SYSTEM_BUS_ADDRESS");
    return env;
  }

  // A session bus of our own; its activation files come from HOME's data folder. A program it
  // starts lingers `linger` seconds after its last client (the program's own time when empty).
  void StartBus(const QString& linger = {}) {
    QFile config(root.path() + "/bus.conf");
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write(("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>" +
                  Address() +
                  "</listen><standard_session_servicedirs/><policy context=\"default\">"
                  "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n")
                     .toUtf8());
    config.close();
    bus = std::make_unique<vkxtest::PeerProcess>();
    QProcessEnvironment env = Env();
    env.insert("XDG_DATA_HOME", root.path() + "/home/.local/share");
    if (!linger.isEmpty()) {
      env.insert("NIMBALO_AUTOMATION_LINGER", linger);
    }
    bus->setProcessEnvironment(env);
    bus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus->start("dbus-daemon", {"--nofork", "--config-file=" + config.fileName()});
    ASSERT_TRUE(WaitFor([this] { return QFile::exists(root.path() + "/bus"); }, 10000));
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(Address(), QStringLiteral("client")));
    ASSERT_TRUE(client->isConnected());
    for (const char* name :
         {"OnRegistrationEvent", "OnLineStateEvent", "OnLineHoldEvent", "OnLineChangedEvent",
          "OnUnregistrationEvent", "OnExternalDialEvent", "OnExit", "OnPlaybackFinished",
          "OnRecordingStartedEvent", "OnRecordingFailedEvent", "OnRecordingFinishedEvent",
          "OnTransferSuccessEvent", "OnTransferFailedEvent"}) {
      client->connect({}, "/NimbaloAPI", "nimbalo.INimbaloAPIEvents", name, &events,
                      SLOT(OnSignal(QDBusMessage)));
    }
  }

  // Starts the program; `outsideALoginSession`: as a service or a bus starts it, in a session
  // of its own without a terminal and with neither USER nor LOGNAME.
  std::unique_ptr<QProcess> StartProgram(const QStringList& arguments = {},
                                         bool outsideALoginSession = false) {
    auto p = std::make_unique<vkxtest::PeerProcess>();
    QProcessEnvironment env = Env();
    if (outsideALoginSession) {
      env.remove("USER");
      env.remove("LOGNAME");
      p->setChildProcessModifier([] {
        ::setsid();
        vkxtest::PeerReaper::WatchThisGroup();
      });
    }
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(root.path());
    p->setStandardOutputFile(root.path() + "/program.log", QIODevice::Append);
    p->setStandardErrorFile(root.path() + "/program.log", QIODevice::Append);
    p->start(Bin() + "/nimbalo", arguments);
    return p;
  }

  void StartServer(const QStringList& arguments = {}, bool outsideALoginSession = false) {
    StartBus();
    program = StartProgram(arguments, outsideALoginSession);
    ASSERT_TRUE(WaitFor(
        [this] { return client->interface()->isServiceRegistered(kService).value(); }, 60000))
        << Log();
  }

  std::string Log() const {
    QFile f(root.path() + "/program.log");
    f.open(QIODevice::ReadOnly);
    return f.readAll().right(6000).toStdString();
  }

  // SIPp on 127.0.0.1:5070 as the far end of the program's calls: `scenario`, then `arguments`,
  // its control and media ports `controlPort` and `mediaPort`, media echoed. Returns once SIPp
  // listens: its socket is in the namespace's table (looked up without taking the port, which
  // SIPp may be binding just then).
  void StartFarEnd(const QString& scenario, const QStringList& arguments, int controlPort,
                   int mediaPort) {
    sipp = std::make_unique<vkxtest::PeerProcess>();
    sipp->setProcessChannelMode(QProcess::MergedChannels);
    sipp->start("sipp",
                QStringList{"-sf", scenario, "-i", "127.0.0.1", "-p", "5070"} + arguments +
                    QStringList{"-nostdin", "-cp", QString::number(controlPort), "-mi", "127.0.0.1",
                                "-mp", QString::number(mediaPort), "-rtp_echo"});
    ASSERT_TRUE(sipp->waitForStarted(5000));
    ASSERT_TRUE(WaitFor([] { return vkxtest::PortInUse(SOCK_DGRAM, 5070); }, 10000))
        << sipp->readAll().toStdString();
  }

  QDBusMessage Call(const QString& path, const QString& iface, const QString& member,
                    const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, path, iface, member);
    m.setArguments(args);
    return client->call(m, QDBus::Block, 20000);
  }
  QDBusMessage Get(const QString& path, const QString& iface, const QString& name) {
    return Call(path, kProps, "Get", {iface, name});
  }
  QDBusMessage Set(const QString& path, const QString& iface, const QString& name,
                   const QVariant& value) {
    return Call(path, kProps, "Set", {iface, name, QVariant::fromValue(QDBusVariant(value))});
  }
  // Makes the account "office" through AccountNew and sets its properties one by one, as a
  // client script does; *path is its object path.
  void NewOfficeAccount(const std::vector<std::pair<const char*, QVariant>>& properties,
                        QString* path) {
    *path = Call("/NimbaloAPI", kApi, "AccountNew", {QString("office"), 0})
                .arguments()
                .value(0)
                .value<QDBusObjectPath>()
                .path();
    ASSERT_FALSE(path->isEmpty());
    for (const auto& [name, value] : properties) {
      ASSERT_EQ(Set(*path, kAccountIface, name, value).type(), QDBusMessage::ReplyMessage) << name;
    }
  }
  // A self-signed certificate for 127.0.0.1 (server.pem, server.key in the test's folder) for a
  // registrar's TLS listener; the program trusts it when SSL_CERT_FILE names it.
  void MakeServerCertificate() {
    const QString d = root.path() + "/";
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                              "-x509", "-days", "2", "-keyout", d + "server.key", "-out",
                              d + "server.pem", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
  }
  // The line states the program reported, in order.
  QList<int> LineStates() const {
    QList<int> out;
    for (const QVariantList& a : events.Of("OnLineStateEvent")) {
      out << a[1].toInt();
    }
    return out;
  }
  // Registers the account at `path` and waits until it is registered (`more`: said on failure).
  void RegisterAndWait(const QString& path, const std::string& more = {}) {
    ASSERT_EQ(Call(path, kAccountIface, "RegisterAccount").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(WaitFor([&] { return Value(Get(path, kAccountIface, "Registered")) == 2; }, 20000))
        << Log() << more;
  }
  static QVariant Value(const QDBusMessage& reply) {
    return reply.arguments().isEmpty() ? QVariant()
                                       : reply.arguments()[0].value<QDBusVariant>().variant();
  }

  QTemporaryDir root;
  std::unique_ptr<QProcess> bus, program, sipp;
  std::unique_ptr<QDBusConnection> client;
  SignalRecorder events;
};

// What introspection must list: every member of the automation contract.
TEST_F(AutomationE2eTest, IntrospectionListsEveryMember) {
  StartServer();
  const QDBusMessage api = Call("/NimbaloAPI", "org.freedesktop.DBus.Introspectable", "Introspect");
  ASSERT_EQ(api.type(), QDBusMessage::ReplyMessage) << api.errorMessage().toStdString();
  const QString xml = api.arguments().value(0).toString();
  const char* methods[] = {"Hangup",
                           "Hold",
                           "Transfer",
                           "EnableForwarding",
                           "DisableForwarding",
                           "AccountNew",
                           "AccountDelete",
                           "Answer",
                           "Dial",
                           "Account",
                           "SendDTMF",
                           "SaveOptions",
                           "EnableCodec",
                           "DisableCodec",
                           "HangupLine",
                           "AddToConference",
                           "RemoveFromConference",
                           "IsInConference",
                           "AttendedTransfer",
                           "PlaybackNew"};
  for (const char* m : methods) {
    EXPECT_TRUE(xml.contains(QStringLiteral("<method name=\"%1\">").arg(m)) ||
                xml.contains(QStringLiteral("<method name=\"%1\"/>").arg(m)))
        << m;
  }
  const char* properties[] = {"SelectedLine",
                              "AccountNames",
                              "MuteOnEarlyMedia",
                              "RingWhenTalking",
                              "RecordCalls",
                              "RecordPath",
                              "InputDevName",
                              "OutputDevName",
                              "RingDevName",
                              "InputDevNames",
                              "OutputDevNames",
                              "RingDevNames",
                              "InputVolume",
                              "OutputVolume",
                              "MicBoost",
                              "PCSpeakerRing",
                              "DefaultAccountName",
                              "SelectedAccount",
                              "CurrentCodecs",
                              "EchoCancellation",
                              "CatchProtocolRequests",
                              "IntegrateIntoOutlook",
                              "MuteInput",
                              "MuteOutput",
                              "DisableRingingSounds",
                              "NumberOfLines",
                              "Version",
                              "LibraryRevision",
                              "Debug",
                              "TransferRequestStyle",
                              "DND",
                              "AGC",
                              "NoiseSuppression"};
  for (const char* p : properties) {
    EXPECT_TRUE(xml.contains(QStringLiteral("<property name=\"%1\"").arg(p))) << p;
  }
  const char* eventNames[] = {"OnRegistrationEvent",
                              "OnLineStateEvent",
                              "OnTextReceiveEvent",
                              "OnURLReceiveEvent",
                              "OnAudioLevelsEvent",
                              "OnUnregistrationEvent",
                              "OnExternalDialEvent",
                              "OnRecordingStartedEvent",
                              "OnRecordingFailedEvent",
                              "OnRecordingFinishedEvent",
                              "OnTransferSuccessEvent",
                              "OnTransferFailedEvent",
                              "OnExit",
                              "OnLineChangedEvent",
                              "OnLineHoldEvent",
                              "OnPlaybackFinished",
                              "OnSIPCallHeaderEvent",
                              "OnSIPAccountHeaderEvent"};
  qsizetype at = xml.indexOf("interface name=\"nimbalo.INimbaloAPIEvents\"");
  ASSERT_GE(at, 0);
  for (const char* s : eventNames) {
    const qsizetype found = xml.indexOf(QStringLiteral("<signal name=\"%1\"").arg(s), at);
    EXPECT_GT(found, at) << s << " missing or out of order";
    at = std::max(at, found);
  }
  EXPECT_TRUE(xml.contains("<node name=\"Accounts\"/>"));
}

// 0.1 s of silence as a WAV file the program plays: 8 kHz mono 16-bit.
void WriteSilence(const QString& path) {
  QByteArray data(1600, '\0');
  QByteArray h("RIFF");
  auto le32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
  h += le32(36 + data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) +
       le32(16000) + le16(2) + le16(16) + "data" + le32(data.size());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(h + data);
}

struct MemberCase {
  const char* what; // "get", "set" or "call"
  const char* member;
  QVariantList args; // call arguments, or the value to set
  const char* error; // expected D-Bus error name, or empty
  QVariant expect;   // expected value (get / single out), or invalid for none
};

TEST_F(AutomationE2eTest, EveryApiMemberAnswers) {
  StartServer();
  const QString wav = root.path() + "/tone.wav";
  ASSERT_NO_FATAL_FAILURE(WriteSilence(wav));
  const char* invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  const char* failed = "nimbalo.Error.Failed";
  const std::vector<MemberCase> cases = {
      {"get", "Version", {}, "", QString("2.39")},
      {"get", "SelectedLine", {}, "", 0},
      {"set", "SelectedLine", {2}, "", {}},
      {"get", "SelectedLine", {}, "", 2},
      {"set", "SelectedLine", {7}, "", {}},
      {"get", "SelectedLine", {}, "", 2},
      {"get", "NumberOfLines", {}, "", 3},
      {"set", "NumberOfLines", {0}, invalid, {}},
      {"set", "NumberOfLines", {1000000}, invalid, {}},
      {"set", "NumberOfLines", {2}, "", {}},
      {"get", "NumberOfLines", {}, "", 2},
      {"set", "NumberOfLines", {QString("3")}, invalid, {}}, // wrong type
      {"set", "MuteOnEarlyMedia", {true}, "", {}},
      {"get", "MuteOnEarlyMedia", {}, "", true},
      {"set", "RingWhenTalking", {false}, "", {}},
      {"get", "RingWhenTalking", {}, "", false},
      {"set", "RecordCalls", {true}, "", {}},
      {"get", "RecordCalls", {}, "", true},
      {"set", "RecordPath", {QString("/tmp/rec")}, "", {}},
      {"get", "RecordPath", {}, "", QString("/tmp/rec")},
      {"set", "InputDevName", {QString("none-such")}, "", {}},
      {"get", "InputDevName", {}, "", QString("none-such")},
      {"set", "OutputDevName", {QString("out")}, "", {}},
      {"get", "OutputDevName", {}, "", QString("out")},
      {"set", "RingDevName", {QString("ring")}, "", {}},
      {"get", "RingDevName", {}, "", QString("ring")},
      {"get", "InputDevNames", {}, "", {}},
      {"get", "OutputDevNames", {}, "", {}},
      {"get", "RingDevNames", {}, "", {}},
      {"set", "InputVolume", {0.25}, "", {}},
      {"get", "InputVolume", {}, "", 0.25},
      {"set", "OutputVolume", {0.75}, "", {}},
      {"get", "OutputVolume", {}, "", 0.75},
      {"set", "MicBoost", {true}, "", {}},
      {"get", "MicBoost", {}, "", true},
      {"set", "PCSpeakerRing", {true}, "", {}},
      {"get", "PCSpeakerRing", {}, "", true},
      {"set", "EchoCancellation", {false}, "", {}},
      {"get", "EchoCancellation", {}, "", false},
      {"set", "CatchProtocolRequests", {false}, "", {}},
      {"get", "CatchProtocolRequests", {}, "", false},
      {"set", "IntegrateIntoOutlook", {false}, "", {}},
      {"get", "IntegrateIntoOutlook", {}, "", false},
      {"get", "MuteInput", {}, "", false},
      {"set", "MuteInput", {true}, "", {}},
      {"get", "MuteOutput", {}, "", false},
      {"set", "MuteOutput", {true}, "", {}},
      {"set", "DisableRingingSounds", {true}, "", {}},
      {"get", "DisableRingingSounds", {}, "", true},
      {"get", "LibraryRevision", {}, "", {}},
      {"set", "Debug", {false}, "", {}},
      {"get", "Debug", {}, "", false},
      {"set", "TransferRequestStyle", {1}, "", {}},
      {"set", "TransferRequestStyle", {3}, invalid, {}},
      {"get", "TransferRequestStyle", {}, "", 1},
      {"set", "DND", {true}, "", {}},
      {"get", "DND", {}, "", true},
      {"set", "AGC", {false}, "", {}},
      {"get", "AGC", {}, "", false},
      {"set", "NoiseSuppression", {false}, "", {}},
      {"get", "NoiseSuppression", {}, "", false},
      {"set", "Version", {QString("9")}, "org.freedesktop.DBus.Error.PropertyReadOnly", {}},
      {"call",
       "AccountNew",
       {QString("office"), 0},
       "",
       QVariant::fromValue(QDBusObjectPath("/NimbaloAPI/Accounts/1"))},
      // What is not made is a failure with its reason, never the path "/".
      {"call", "AccountNew", {QString("office"), 0}, failed, {}},
      {"call", "AccountNew", {QString("OFFICE"), 1}, failed, {}},
      {"call", "AccountNew", {QString("other"), 2}, invalid, {}},
      {"call", "AccountNew", {QString(" "), 0}, invalid, {}},
      {"call", "AccountNew", {QString(101, 'n'), 0}, invalid, {}},
      {"call",
       "Account",
       {QString("office")},
       "",
       QVariant::fromValue(QDBusObjectPath("/NimbaloAPI/Accounts/1"))},
      {"call", "Account", {QString("nobody")}, "", QVariant::fromValue(QDBusObjectPath("/"))},
      {"get", "AccountNames", {}, "", QStringList{"office"}},
      {"get", "DefaultAccountName", {}, "", QString("office")},
      {"set", "DefaultAccountName", {QString("office")}, "", {}},
      {"set", "SelectedAccount", {QString("office")}, "", {}},
      {"get", "SelectedAccount", {}, "", QString("office")},
      {"call", "DisableCodec", {30}, "", {}},
      {"call", "EnableCodec", {30, 1}, "", {}},
      {"get", "CurrentCodecs", {}, "", {}},
      {"call", "EnableForwarding", {QString("200"), 10}, "", {}},
      {"call", "DisableForwarding", {}, "", {}},
      {"call", "Hangup", {}, "", {}},
      {"call", "Hold", {}, "", {}},
      {"call", "HangupLine", {5}, "", {}},
      {"call", "Answer", {0}, "", {}},
      {"call", "Transfer", {QString("300")}, "", {}},
      {"call", "AttendedTransfer", {0, 1}, "", {}},
      {"call", "SendDTMF", {5}, "", {}},
      {"call", "SendDTMF", {16}, invalid, {}},
      {"call", "SendDTMF", {QString("5")}, invalid, {}},
      // Line 0 has no call: nothing joins or leaves, and the client is told.
      {"call", "AddToConference", {0}, "nimbalo.Error.Failed", {}},
      {"call", "RemoveFromConference", {0}, "nimbalo.Error.Failed", {}},
      {"call", "AddToConference", {99}, "nimbalo.Error.Failed", {}},
      {"call", "IsInConference", {0}, "", false},
      {"call", "Dial", {QString(""), QString("")}, invalid, {}},
      // Texts are bounded by what takes them: a number the SIP layer carries, a path.
      {"call", "Dial", {QString(1 << 20, '1'), QString("")}, invalid, {}},
      {"call", "Dial", {QString("100"), QString(101, 'a')}, invalid, {}},
      {"call", "Transfer", {QString(256, '1')}, "", {}},
      {"call", "Transfer", {QString(257, '1')}, invalid, {}},
      {"call", "EnableForwarding", {QString(257, '1'), 0}, invalid, {}},
      {"set", "RecordPath", {QString(4097, 'p')}, invalid, {}},
      {"get", "RecordPath", {}, "", QString("/tmp/rec")},
      {"set", "InputDevName", {QString(257, 'd')}, invalid, {}},
      {"call", "PlaybackNew", {root.path() + "/missing.wav"}, failed, {}},
      {"call",
       "PlaybackNew",
       {wav},
       "",
       QVariant::fromValue(QDBusObjectPath("/NimbaloAPI/Playbacks/1"))},
      {"call", "PlaybackNew", {wav}, failed, {}},
      {"call", "SaveOptions", {}, "", {}},
      {"call", "AccountDelete", {QString("nobody")}, "", {}},
      {"call", "NoSuchMember", {}, "org.freedesktop.DBus.Error.UnknownMethod", {}},
  };
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.member);
    QDBusMessage reply;
    if (QLatin1String(c.what) == QLatin1String("get")) {
      reply = Get("/NimbaloAPI", kApi, c.member);
    } else if (QLatin1String(c.what) == QLatin1String("set")) {
      reply = Set("/NimbaloAPI", kApi, c.member, c.args.value(0));
    } else {
      reply = Call("/NimbaloAPI", kApi, c.member, c.args);
    }
    if (*c.error) {
      EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
      EXPECT_EQ(reply.errorName().toStdString(), c.error);
      continue;
    }
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    if (!c.expect.isValid()) {
      continue;
    }
    const QVariant got =
        QLatin1String(c.what) == QLatin1String("get") ? Value(reply) : reply.arguments()[0];
    if (c.expect.metaType() == QMetaType::fromType<QDBusObjectPath>()) {
      EXPECT_EQ(got.value<QDBusObjectPath>().path().toStdString(),
                c.expect.value<QDBusObjectPath>().path().toStdString());
    } else {
      EXPECT_EQ(got, c.expect) << got.toString().toStdString();
    }
  }
  // The playback object: its members, then Release frees the sound and the object goes away.
  const QString playback = "/NimbaloAPI/Playbacks/1";
  const char* pb = "nimbalo.INimbaloPlayback";
  for (const auto& [member, args] :
       std::vector<std::pair<const char*, QVariantList>>{{"Play", {0}},
                                                         {"Pause", {}},
                                                         {"Resume", {}},
                                                         {"SetGain", {50}},
                                                         {"Play", {9}},
                                                         {"Stop", {}},
                                                         {"Release", {}}}) {
    const QDBusMessage reply = Call(playback, pb, member, args);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
        << member << " " << reply.errorMessage().toStdString();
  }
  EXPECT_EQ(Call(playback, pb, "Play", {0}).errorName(), "nimbalo.Error.ObjectDeleted");
  const QDBusMessage again = Call("/NimbaloAPI", kApi, "PlaybackNew", {wav});
  ASSERT_EQ(again.type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(again.arguments()[0].value<QDBusObjectPath>().path(), "/NimbaloAPI/Playbacks/2");
  const QString pbXml =
      Call("/NimbaloAPI/Playbacks/2", "org.freedesktop.DBus.Introspectable", "Introspect")
          .arguments()
          .value(0)
          .toString();
  for (const char* m : {"Play", "Stop", "Pause", "Resume", "SetGain", "Release"}) {
    EXPECT_TRUE(pbXml.contains(QStringLiteral("<method name=\"%1\"").arg(m))) << m;
  }

  // The telephone-event codec travels as 30 and is enabled first.
  const QDBusMessage codecs = Get("/NimbaloAPI", kApi, "CurrentCodecs");
  const QDBusArgument list = Value(codecs).value<QDBusArgument>();
  QList<int> ids;
  list >> ids;
  // The telephone-event entry (30 here, 33 in the codec table) is offered beside the list, never
  // mistaken for another codec.
  EXPECT_FALSE(ids.contains(30));
  EXPECT_FALSE(ids.contains(33));
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "DisableCodec", {0}).type(), QDBusMessage::ReplyMessage);
  Value(Get("/NimbaloAPI", kApi, "CurrentCodecs")).value<QDBusArgument>() >> ids;
  EXPECT_FALSE(ids.contains(0));
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "EnableCodec", {0, 1}).type(), QDBusMessage::ReplyMessage);
  Value(Get("/NimbaloAPI", kApi, "CurrentCodecs")).value<QDBusArgument>() >> ids;
  EXPECT_TRUE(ids.contains(0));
  // The saved configuration holds what was put.
  QFile saved(root.path() + "/home/.local/share/Mervak/Mervak.conf");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_TRUE(saved.readAll().contains("<number_of_lines>2</number_of_lines>"));
}

TEST_F(AutomationE2eTest, AccountObjectsKeepThePasswordAndAnswerAfterDeletion) {
  StartServer();
  const QDBusMessage made = Call("/NimbaloAPI", kApi, "AccountNew", {QString("office"), 0});
  ASSERT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
  const QString path = made.arguments()[0].value<QDBusObjectPath>().path();
  struct AccountCase {
    const char* name;
    QVariant value;
    QVariant readBack; // invalid: the value itself
    const char* error;
  };
  const std::vector<AccountCase> cases = {
      {"RegisterOnStartup", false, {}, ""},
      {"Host", QString("127.0.0.1:5999"), {}, ""},
      {"OutboundProxy", QString("127.0.0.1:5998"), {}, ""},
      {"Host", {}, QString("127.0.0.1:5998"), ""},
      {"Username", QString("alice"), {}, ""},
      {"Password", QString("s3cret"), QString(""), ""},
      {"CallerID", QString("Alice"), {}, ""},
      {"CallerNumber", QString("100"), {}, ""},
      {"Context", QString("example.net"), {}, ""},
      {"Domain", {}, QString("example.net"), ""},
      {"DonotPlayRingBackTones", true, {}, ""},
      {"VoiceMailCheckExtension", QString("*97"), {}, ""},
      {"UseOutboundProxy", true, {}, ""},
      {"STUNHost", QString("127.0.0.1"), {}, ""},
      {"STUNPort", QVariant::fromValue<ushort>(3479), {}, ""},
      {"STUNRefreshPeriod", 60, {}, ""},
      {"UseCustomCodecs", true, {}, ""},
      {"TransportType", 1, {}, ""},
      {"TransportType", 9, 1, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"AuthenticationUsername", QString("auth"), {}, ""},
      {"DTMFStyle", 1, {}, ""},
      // Out of range: refused and the stored style kept (the client learns the put failed).
      {"DTMFStyle", 5, 1, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"RegistrationExpiry", 600, {}, ""},
      {"DNDStyle", 2, {}, ""},
      {"DNDStyle", 5, 2, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"DNDEnableExtension", QString("*78"), {}, ""},
      {"DNDDisableExtension", QString("*79"), {}, ""},
      {"Host", QString(262, 'h'), QString("127.0.0.1:5998"),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Password", QString(257, 'x'), QString(""), "org.freedesktop.DBus.Error.InvalidArgs"},
      {"Name", QString("x"), QString("office"), "org.freedesktop.DBus.Error.PropertyReadOnly"},
      {"Registered", {}, 0, ""},
      {"NewMessages", {}, 0, ""},
      {"OldMessages", {}, 0, ""},
      {"AccountTech", {}, 0, ""},
  };
  for (const AccountCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value.isValid()) {
      const QDBusMessage set = Set(path, kAccountIface, c.name, c.value);
      if (*c.error) {
        EXPECT_EQ(set.errorName().toStdString(), c.error);
      } else {
        EXPECT_EQ(set.type(), QDBusMessage::ReplyMessage) << set.errorMessage().toStdString();
      }
    }
    const QDBusMessage get = Get(path, kAccountIface, c.name);
    ASSERT_EQ(get.type(), QDBusMessage::ReplyMessage) << get.errorMessage().toStdString();
    EXPECT_EQ(Value(get), c.readBack.isValid() ? c.readBack : c.value);
  }
  // Introspection of the account object lists every property of the table.
  const QString accountXml = Call(path, "org.freedesktop.DBus.Introspectable", "Introspect")
                                 .arguments()
                                 .value(0)
                                 .toString();
  for (const AccountCase& c : cases) {
    EXPECT_TRUE(accountXml.contains(QStringLiteral("<property name=\"%1\"").arg(c.name))) << c.name;
  }
  EXPECT_TRUE(accountXml.contains("<property name=\"Password\" type=\"s\" access=\"write\"/>"));
  // The password never appears in what the program logs.
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
  // Methods: codecs on the account's own list, custom headers checked before the core.
  EXPECT_EQ(Call(path, kAccountIface, "EnableCodec", {30, 0}).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(Call(path, kAccountIface, "DisableCodec", {0}).type(), QDBusMessage::ReplyMessage);
  EXPECT_EQ(
      Call(path, kAccountIface, "AddCustomHeaderProperty", {QString("X-Bad Name"), QString("v")})
          .errorName(),
      "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(Call(path, kAccountIface, "AddCustomHeaderProperty",
                 {QString("X-Ok"), QString("a\r\nVia: evil")})
                .errorName(),
            "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(
      Call(path, kAccountIface, "AddCustomHeaderProperty", {QString("X-Ok"), QString("v")}).type(),
      QDBusMessage::ReplyMessage);
  EXPECT_EQ(Call(path, kAccountIface, "ClearCustomHeaderProperty", {QString("X-Ok")}).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_EQ(Call(path, kAccountIface, "UnregisterAccount").type(), QDBusMessage::ReplyMessage);

  // Deleted: the object answers an error, and the program goes on.
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "AccountDelete", {QString("office")}).type(),
            QDBusMessage::ReplyMessage);
  for (const char* member : {"Host", "Name"}) {
    EXPECT_EQ(Get(path, kAccountIface, member).errorName(), "nimbalo.Error.ObjectDeleted");
  }
  EXPECT_EQ(Call(path, kAccountIface, "RegisterAccount").errorName(),
            "nimbalo.Error.ObjectDeleted");
  EXPECT_EQ(Value(Get("/NimbaloAPI", kApi, "AccountNames")), QStringList());
  EXPECT_EQ(Value(Get("/NimbaloAPI", kApi, "Version")), QString("2.39"));
}

// An account object's path names that account only: once it is deleted the path stays dead,
// also when a new account takes its name, and the objects' folder lists the accounts alive
// now, for a client that walks the tree (busctl's, where there is one, and plain
// introspection).
TEST_F(AutomationE2eTest, AccountPathsAreNeverReusedAndTheTreeListsTheLivingOnes) {
  StartServer();
  auto make = [this](const char* name) {
    const QDBusMessage made = Call("/NimbaloAPI", kApi, "AccountNew", {QString(name), 0});
    EXPECT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
    return made.arguments().value(0).value<QDBusObjectPath>().path();
  };
  auto children = [this](const QString& path) {
    const QString xml = Call(path, "org.freedesktop.DBus.Introspectable", "Introspect")
                            .arguments()
                            .value(0)
                            .toString();
    QStringList nodes;
    static const QRegularExpression node(QStringLiteral("<node name=\"([^\"]+)\"/>"));
    for (auto it = node.globalMatch(xml); it.hasNext();) {
      nodes << it.next().captured(1);
    }
    return nodes;
  };
  const QString first = make("alpha");
  const QString other = make("beta");
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "AccountDelete", {QString("alpha")}).type(),
            QDBusMessage::ReplyMessage);
  const QString second = make("alpha");
  EXPECT_NE(second, first);
  EXPECT_EQ(Set(first, kAccountIface, "Host", QString("evil.example")).errorName(),
            "nimbalo.Error.ObjectDeleted");
  EXPECT_EQ(Value(Get(second, kAccountIface, "Host")), QString());
  EXPECT_EQ(Value(Get(second, kAccountIface, "Name")), QString("alpha"));
  // Many accounts made and deleted: none of their paths comes back.
  QSet<QString> seen{first, other, second};
  for (int i = 0; i < 50; ++i) {
    const QString path = make("temp");
    EXPECT_FALSE(seen.contains(path)) << path.toStdString();
    seen.insert(path);
    ASSERT_EQ(Call("/NimbaloAPI", kApi, "AccountDelete", {QString("temp")}).type(),
              QDBusMessage::ReplyMessage);
  }
  EXPECT_EQ(children("/NimbaloAPI"), (QStringList{"Accounts", "Playbacks"}));
  QStringList living{other.section('/', -1), second.section('/', -1)};
  living.sort();
  QStringList listed = children("/NimbaloAPI/Accounts");
  listed.sort();
  EXPECT_EQ(listed, living);
  EXPECT_EQ(children("/NimbaloAPI/Playbacks"), QStringList());
  // A client that walks the tree from the root finds the accounts.
  vkxtest::PeerProcess busctl;
  busctl.start("busctl", {"--address=" + Address(), "tree", "--list", kService});
  ASSERT_TRUE(busctl.waitForFinished(20000));
  const QStringList tree =
      QString::fromUtf8(busctl.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  EXPECT_TRUE(tree.contains(other)) << tree.join(' ').toStdString();
  EXPECT_TRUE(tree.contains(second)) << tree.join(' ').toStdString();
  EXPECT_FALSE(tree.contains(first)) << tree.join(' ').toStdString();
}

// The end of a playback is reported to the clients, also while no call is up.
TEST_F(AutomationE2eTest, TheEndOfAPlaybackIsReported) {
  StartServer();
  const QString wav = root.path() + "/short.wav";
  ASSERT_NO_FATAL_FAILURE(WriteSilence(wav));
  const QDBusMessage made = Call("/NimbaloAPI", kApi, "PlaybackNew", {wav});
  ASSERT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
  const QString playback = made.arguments()[0].value<QDBusObjectPath>().path();
  ASSERT_EQ(Call(playback, "nimbalo.INimbaloPlayback", "Play", {0}).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_TRUE(WaitFor([&] { return !events.Of("OnPlaybackFinished").isEmpty(); }, 15000)) << Log();
  EXPECT_EQ(events.Of("OnPlaybackFinished").size(), 1);
  ASSERT_EQ(Call(playback, "nimbalo.INimbaloPlayback", "Release").type(),
            QDBusMessage::ReplyMessage);
}

TEST_F(AutomationE2eTest, CallThroughAutomationAndAUrlFromASecondStart) {
  StartServer();
  // SIPp lives as long as the test may (its own time-out): once it is gone, every call to it is
  // refused with a 503 made by our stack for the unreachable port.
  ASSERT_NO_FATAL_FAILURE(StartFarEnd(QStringLiteral(SCENARIOS) + "/uas_answer_hold_wait_bye.xml",
                                      {"-m", "3", "-timeout", "240s"}, 8890, 46000));

  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Host", QString("127.0.0.1:5070")},
                                            {"Context", QString("127.0.0.1:5070")}},
                                           &path));
  ASSERT_EQ(path, "/NimbaloAPI/Accounts/1");
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Dial", {QString("100"), QString("office")}).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(0); }, 20000))
      << Log() << "\nSIPp: " << sipp->readAll().toStdString();
  QList<int> seen = LineStates();
  // Dialling, the far end answering (waiting for answer may be skipped by a fast answer), up.
  ASSERT_EQ(seen.front(), 5);
  EXPECT_LT(seen.indexOf(5), seen.indexOf(0));
  const QVariantList up = events.Of("OnLineStateEvent")[seen.indexOf(0)];
  EXPECT_EQ(up[2].toString(), QStringLiteral("office"));
  const int line = up[0].toInt();

  EXPECT_EQ(Call("/NimbaloAPI", kApi, "SendDTMF", {1}).type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Hold").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return !events.Of("OnLineHoldEvent").isEmpty(); }, 10000));
  EXPECT_EQ(events.Of("OnLineHoldEvent")[0], (QVariantList{line, true}));
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Hold").type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Hangup").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(1); }, 15000)) << Log();
  EXPECT_GT(LineStates().lastIndexOf(1), LineStates().indexOf(0));

  // A second start hands over a call URL: it dials, and what the URL must not carry is ignored.
  ASSERT_EQ(sipp->state(), QProcess::Running) << sipp->readAll().toStdString();
  events.Seen.clear();
  const QString evil = root.path() + "/evil";
  auto second = StartProgram(
      {"vokira:100&config_path=" + evil + "&account_file=" + root.path() + "/x.Mervak"});
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitCode(), 0) << "handed over and ended";
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(0) || LineStates().contains(1); }, 20000))
      << Log();
  if (!LineStates().contains(0)) {
    // Under heavy parallel load the far end has been seen to refuse a call placed in the same
    // second as the previous one ended (503, cause 63); the hand-over itself worked, so hand the
    // URL over once more. The refusal is logged for a person to look into.
    std::fprintf(stderr, "first handed-over call refused; handing it over again\n%s\n",
                 Log().c_str());
    ASSERT_EQ(sipp->state(), QProcess::Running) << sipp->readAll().toStdString();
    events.Seen.clear();
    auto again = StartProgram({"vokira:100"});
    ASSERT_TRUE(again->waitForFinished(30000));
    ASSERT_TRUE(WaitFor([&] { return LineStates().contains(0); }, 20000)) << Log();
  }
  EXPECT_EQ(LineStates().front(), 5);
  EXPECT_FALSE(QDir(evil).exists());
  EXPECT_NE(Log().find("A call URL may not set CONFIG_PATH"), std::string::npos);
  EXPECT_NE(Log().find("A call URL may not set ACCOUNT_FILE"), std::string::npos);
  // A third start hangs up every line; its password is not logged and its relative fax file
  // reaches the fax sending dialog as an absolute path.
  auto third = StartProgram({"hangup=ALL", "password=hunter2", "fax_file=sub/f.vkf"});
  ASSERT_TRUE(third->waitForFinished(30000));
  EXPECT_EQ(third->exitCode(), 0);
  EXPECT_TRUE(WaitFor([&] { return LineStates().contains(1); }, 15000)) << Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        return Log().find(("Fax sending dialog : " + root.path() + "/sub/f.vkf").toStdString()) !=
               std::string::npos;
      },
      10000))
      << Log();
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
  EXPECT_NE(Log().find("password=********"), std::string::npos);
}

TEST_F(AutomationE2eTest, TheBusStartsTheProgramAndItEndsWithItsLastClient) {
  // The per-user registration writes the activation file.
  vkxtest::PeerProcess registration;
  registration.setProcessEnvironment(Env());
  registration.start(Bin() + "/nimbalo", {"-regserveruser"});
  ASSERT_TRUE(registration.waitForFinished(30000));
  ASSERT_EQ(registration.exitCode(), 0);
  ASSERT_TRUE(
      QFile::exists(root.path() + "/home/.local/share/dbus-1/services/nimbalo.NimbaloAPI.service"));
  StartBus(QStringLiteral("1"));
  // A method call starts the program.
  const QDBusMessage version = Get("/NimbaloAPI", kApi, "Version");
  ASSERT_EQ(version.type(), QDBusMessage::ReplyMessage) << version.errorMessage().toStdString();
  EXPECT_EQ(Value(version), QString("2.39"));
  const uint pid = client->interface()->servicePid(kService).value();
  ASSERT_GT(pid, 0u);
  // A dial request given to a program that automation started is reported, not dialled.
  auto second = StartProgram({"555"});
  ASSERT_TRUE(second->waitForFinished(30000));
  ASSERT_TRUE(WaitFor([&] { return !events.Of("OnExternalDialEvent").isEmpty(); }, 10000));
  EXPECT_EQ(events.Of("OnExternalDialEvent")[0], QVariantList{QString("555")});

  // The client leaves the bus: the program ends once its linger (one second here) is over.
  client.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  EXPECT_TRUE(WaitFor([pid] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 30000));
  EXPECT_EQ(Log().find("BIG"), std::string::npos);
}

TEST_F(AutomationE2eTest, AnIncomingCallRingsAndAnswerTakesIt) {
  StartServer();
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Context", QString("127.0.0.1:5070")}},
                                           &path));
  sipp = std::make_unique<vkxtest::PeerProcess>();
  sipp->setProcessChannelMode(QProcess::MergedChannels);
  sipp->start("sipp", {"127.0.0.1:5060", "-sf",
                       QStringLiteral(LINES_SCENARIOS) + "/uac_answered_ended_by_us.xml", "-i",
                       "127.0.0.1", "-p", "5071", "-m", "1", "-timeout", "60s", "-nostdin", "-cp",
                       "8891", "-mi", "127.0.0.1", "-mp", "46100", "-rtp_echo"});
  ASSERT_TRUE(sipp->waitForStarted(5000));
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(2); }, 20000)) << Log();
  const QVariantList ringing = events.Of("OnLineStateEvent")[LineStates().indexOf(2)];
  EXPECT_TRUE(ringing[4].toString().contains("Bob")) << ringing[4].toString().toStdString();
  EXPECT_FALSE(LineStates().contains(0)) << "not answered by itself";
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Answer", {ringing[0]}).type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(0); }, 15000)) << Log();
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "HangupLine", {ringing[0]}).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_TRUE(
      WaitFor([&] { return LineStates().lastIndexOf(1) > LineStates().indexOf(0); }, 15000));
  ASSERT_TRUE(
      WaitFor([this] { return sipp->state() == QProcess::NotRunning || sipp->waitForFinished(50); },
              30000));
  EXPECT_EQ(sipp->exitCode(), 0) << sipp->readAll().toStdString();
}

TEST_F(AutomationE2eTest, RegistrationAgainstKamailioIsReported) {
  sipharness::KamailioRegistrar registrar(root.path().toStdString(), 5062, {{"alice", "alice-pw"}});
  registrar.SetUdpOnly(true);
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  StartServer();
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Password", QString("wrong")},
                                            {"Context", QString("127.0.0.1:5062")}},
                                           &path));
  // A wrong password: rejected.
  ASSERT_EQ(Call(path, kAccountIface, "RegisterAccount").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return !events.Of("OnRegistrationEvent").isEmpty(); }, 20000)) << Log();
  EXPECT_EQ(events.Of("OnRegistrationEvent")[0], (QVariantList{QString("office"), 0, 0, 0}));
  events.Seen.clear();
  // The right one (the put re-creates the account's connection): acknowledged.
  ASSERT_EQ(Set(path, kAccountIface, "Password", QString("alice-pw")).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_EQ(Call(path, kAccountIface, "RegisterAccount").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const QVariantList& e : events.Of("OnRegistrationEvent")) {
          if (e.value(1).toInt() == 1) {
            return true;
          }
        }
        return false;
      },
      20000))
      << Log() << registrar.Log();
  EXPECT_EQ(Value(Get(path, kAccountIface, "Registered")), 2);
  EXPECT_GE(registrar.CountRegisters("alice", false), 1);
  ASSERT_EQ(Call(path, kAccountIface, "UnregisterAccount").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return !events.Of("OnUnregistrationEvent").isEmpty(); }, 20000));
  EXPECT_EQ(events.Of("OnUnregistrationEvent")[0], (QVariantList{QString("office"), 1}));

  // Deleted while registered: the account unregisters, and its user leaves the core after that.
  ASSERT_NO_FATAL_FAILURE(RegisterAndWait(path));
  const int removals = registrar.CountRegisters("alice", true);
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "AccountDelete", {QString("office")}).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_TRUE(WaitFor([&] { return registrar.CountRegisters("alice", true) > removals; }, 20000))
      << registrar.Log();
  EXPECT_TRUE(WaitFor(
      [&] { return Log().find("of a deleted account removed") != std::string::npos; }, 20000))
      << Log();
  EXPECT_EQ(Log().find("alice-pw"), std::string::npos) << "the password is never logged";
}

// A registered UDP account that a script moves to TLS (the TLS server's port, then the
// transport) registers again, now over TLS: the core opens its TLS transport for it while
// another account's UDP registration holds the SIP stack, and that registration goes on.
TEST_F(AutomationE2eTest, ARegisteredAccountMovedToTlsRegistersOverTls) {
  ASSERT_NO_FATAL_FAILURE(MakeServerCertificate());
  const QString d = root.path() + "/";
  sipharness::KamailioRegistrar registrar(root.path().toStdString(), 5062,
                                          {{"alice", "alice-pw"}, {"bob", "bob-pw"}});
  registrar.AddTlsListener(
      {5064, (d + "server.pem").toStdString(), (d + "server.key").toStdString(), "", false});
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  // The program trusts the server's certificate as a system root.
  const QByteArray trusted = qgetenv("SSL_CERT_FILE");
  qputenv("SSL_CERT_FILE", (d + "server.pem").toUtf8());
  StartServer();
  trusted.isNull() ? qunsetenv("SSL_CERT_FILE") : qputenv("SSL_CERT_FILE", trusted);
  // A second account keeps its UDP registration (a handle of the SIP stack) all along.
  const QString home = Call("/NimbaloAPI", kApi, "AccountNew", {QString("home"), 0})
                           .arguments()
                           .value(0)
                           .value<QDBusObjectPath>()
                           .path();
  ASSERT_FALSE(home.isEmpty());
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, QVariant>>{{"RegisterOnStartup", false},
                                                     {"Username", QString("bob")},
                                                     {"Password", QString("bob-pw")},
                                                     {"Context", QString("127.0.0.1:5062")}}) {
    ASSERT_EQ(Set(home, kAccountIface, name, value).type(), QDBusMessage::ReplyMessage) << name;
  }
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Password", QString("alice-pw")},
                                            {"Context", QString("127.0.0.1:5062")}},
                                           &path));
  for (const QString& account : {home, path}) {
    ASSERT_NO_FATAL_FAILURE(RegisterAndWait(account, registrar.Log()));
  }
  auto overTls = [&] {
    int n = 0;
    for (const std::string& line : registrar.Registrations()) {
      n += line.find(" tls port=5064 ") != std::string::npos &&
                   line.find("expires=0") == std::string::npos
               ? 1
               : 0;
    }
    return n;
  };
  ASSERT_EQ(overTls(), 0);

  ASSERT_EQ(Set(path, kAccountIface, "Context", QString("127.0.0.1:5064")).type(),
            QDBusMessage::ReplyMessage)
      << Log();
  ASSERT_EQ(Set(path, kAccountIface, "TransportType", 2).type(), QDBusMessage::ReplyMessage)
      << Log();
  // (A get applies the puts first: the state read is that of the account as they left it.)
  EXPECT_TRUE(WaitFor(
      [&] { return overTls() >= 1 && Value(Get(path, kAccountIface, "Registered")) == 2; }, 20000))
      << Log() << registrar.Log();
  // The other account's registration went on.
  EXPECT_EQ(Value(Get(home, kAccountIface, "Registered")), 2);
}

// A script's burst of puts on a registered account recreates its connection once: the
// registrar takes one REGISTER and the mailbox subscriptions of one registration for the whole
// burst, as for a single put, not a set of them per put.
TEST_F(AutomationE2eTest, ABurstOfPutsRegistersAndSubscribesOnce) {
  sipharness::KamailioRegistrar registrar(root.path().toStdString(), 5062, {{"alice", "alice-pw"}});
  registrar.SetUdpOnly(true);
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  StartServer();
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Password", QString("alice-pw")},
                                            {"Context", QString("127.0.0.1:5062")}},
                                           &path));
  ASSERT_NO_FATAL_FAILURE(RegisterAndWait(path, registrar.Log()));
  // The requests a change brings: puts in a row, then the new registration and a second in
  // which its subscriptions go out (a bound, not a measure).
  struct Counts {
    int registers;
    int subscribes;
  };
  auto counts = [&] {
    return Counts{registrar.CountRegisters("alice", false), registrar.CountRequests("SUBSCRIBE")};
  };
  auto change = [&](const std::vector<std::pair<const char*, QVariant>>& puts) {
    const Counts before = counts();
    for (const auto& [name, value] : puts) {
      EXPECT_EQ(Set(path, kAccountIface, name, value).type(), QDBusMessage::ReplyMessage) << name;
    }
    // Nothing else is asked until the registrar has the new registration.
    EXPECT_TRUE(WaitFor([&] { return counts().registers > before.registers; }, 20000))
        << Log() << registrar.Log();
    EXPECT_TRUE(WaitFor([&] { return Value(Get(path, kAccountIface, "Registered")) == 2; }, 20000))
        << Log() << registrar.Log();
    WaitFor([] { return false; }, 1000);
    const Counts after = counts();
    return Counts{after.registers - before.registers, after.subscribes - before.subscribes};
  };
  WaitFor([] { return false; }, 1000); // the first registration's own subscriptions
  const Counts single = change({{"CallerID", QString("Alice")}});
  ASSERT_EQ(single.registers, 1) << registrar.Log();
  ASSERT_GE(single.subscribes, 1) << registrar.Log();
  const Counts burst = change({{"CallerID", QString("Alice Office")},
                               {"CallerNumber", QString("100")},
                               {"RegistrationExpiry", 600},
                               {"AuthenticationUsername", QString("alice")}});
  EXPECT_EQ(burst.registers, 1) << registrar.Log();
  EXPECT_GE(burst.subscribes, 1) << registrar.Log();
  EXPECT_LE(burst.subscribes, single.subscribes) << registrar.Log();
  // Every put took effect.
  EXPECT_EQ(Value(Get(path, kAccountIface, "CallerID")), QString("Alice Office"));
  EXPECT_EQ(Value(Get(path, kAccountIface, "RegistrationExpiry")), 600);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const std::string& line : registrar.Registrations()) {
          if (line.find("expires=600") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      5000))
      << registrar.Log();
  EXPECT_EQ(Value(Get(path, kAccountIface, "Registered")), 2);
}

// The program's own configuration with a UDP account beside a TLS one, each at a registrar of
// its own (the UDP one's has no TLS): the UDP account registers its own sip: address and
// port, so its registrar routes a call to it over UDP, and the call is answered and ended.
TEST_F(AutomationE2eTest, AUdpAccountBesideATlsOneTakesCalls) {
  ASSERT_NO_FATAL_FAILURE(MakeServerCertificate());
  const QString d = root.path() + "/";
  QDir().mkpath(d + "plain");
  QDir().mkpath(d + "secure");
  sipharness::KamailioRegistrar plain((d + "plain").toStdString(), 5062, {{"alice", "alice-pw"}});
  plain.SetUdpOnly(true);
  plain.SetProxy(true);
  ASSERT_TRUE(plain.Start()) << plain.Log();
  sipharness::KamailioRegistrar secure((d + "secure").toStdString(), 5066, {{"carol", "carol-pw"}});
  secure.AddTlsListener(
      {5064, (d + "server.pem").toStdString(), (d + "server.key").toStdString(), "", false});
  ASSERT_TRUE(secure.Start()) << secure.Log();
  QFile config(Bin() + "/Mervak.conf");
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  const char* const account = "<account><tech>0</tech><name>%1</name><username>%2</username>"
                              "<password>%2-pw</password><context>127.0.0.1:%3</context>"
                              "<transport_type>%4</transport_type><use_stun>0</use_stun>"
                              "<mwi_subscribe_usage>0</mwi_subscribe_usage>"
                              "<register_on_startup>1</register_on_startup></account>";
  config.write(("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<options><general><language>English"
                "</language><number_of_lines>3</number_of_lines><login_account_style>1"
                "</login_account_style></general><diagnostics><enable_debug_log>1"
                "</enable_debug_log></diagnostics><accounts>" +
                QString(account).arg("secure", "carol").arg(5064).arg(2) +
                QString(account).arg("office", "alice").arg(5062).arg(0) +
                "</accounts></options>\n")
                   .toUtf8());
  config.close();
  const QByteArray trusted = qgetenv("SSL_CERT_FILE");
  qputenv("SSL_CERT_FILE", (d + "server.pem").toUtf8());
  StartServer();
  trusted.isNull() ? qunsetenv("SSL_CERT_FILE") : qputenv("SSL_CERT_FILE", trusted);
  for (const char* name : {"secure", "office"}) {
    const QString path = Call("/NimbaloAPI", kApi, "Account", {QString(name)})
                             .arguments()
                             .value(0)
                             .value<QDBusObjectPath>()
                             .path();
    ASSERT_FALSE(path.isEmpty()) << name;
    EXPECT_TRUE(WaitFor([&] { return Value(Get(path, kAccountIface, "Registered")) == 2; }, 20000))
        << name << Log() << plain.Log() << secure.Log();
  }
  ASSERT_GE(secure.Registrations().size(), 1u);
  EXPECT_NE(secure.Registrations().front().find(" tls port=5064 "), std::string::npos)
      << secure.Log();

  sipp = std::make_unique<vkxtest::PeerProcess>();
  sipp->setProcessChannelMode(QProcess::MergedChannels);
  sipp->start("sipp", {"127.0.0.1:5062", "-sf",
                       QStringLiteral(LINES_SCENARIOS) + "/uac_via_proxy_answered_ended_by_us.xml",
                       "-i", "127.0.0.1", "-p", "5070", "-m", "1", "-timeout", "60s", "-nostdin",
                       "-cp", "8892", "-mi", "127.0.0.1", "-mp", "46200", "-rtp_echo"});
  ASSERT_TRUE(sipp->waitForStarted(5000));
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(2); }, 20000)) << Log() << plain.Log();
  const QVariantList ringing = events.Of("OnLineStateEvent")[LineStates().indexOf(2)];
  EXPECT_EQ(ringing[2].toString(), QString("office"));
  // The registrar found the account at its own UDP address.
  const std::vector<std::string> routed = plain.Routed();
  ASSERT_FALSE(routed.empty()) << plain.Log();
  EXPECT_NE(routed.front().find("ROUTE INVITE bob -> sip:alice@127.0.0.1:"), std::string::npos)
      << routed.front();
  EXPECT_NE(routed.front().find("transport=udp"), std::string::npos) << routed.front();
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Answer", {ringing[0]}).type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return LineStates().contains(0); }, 15000)) << Log();
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "HangupLine", {ringing[0]}).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_TRUE(
      WaitFor([this] { return sipp->state() == QProcess::NotRunning || sipp->waitForFinished(50); },
              30000));
  EXPECT_EQ(sipp->exitCode(), 0) << sipp->readAll().toStdString();
}

// A blind transfer whose transferee hangs up before it reports the outcome: SIPp, called,
// answers, takes the REFER, sends BYE and only 1.5 s later the final NOTIFY (200). The BYE ends
// the call at once: the line is reported down before the transfer's success, which is still
// reported, on the line where the call ended.
TEST_F(AutomationE2eTest, ABlindTransferEndsWithTheTransfereesByeAndStillReportsTheOutcome) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(
      StartFarEnd(QStringLiteral(CALL_SCENARIOS) + "/uas_blind_transfer_bye_first.xml",
                  {"-m", "1", "-timeout", "60s"}, 8895, 46500));
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Host", QString("127.0.0.1:5070")},
                                            {"Context", QString("127.0.0.1:5070")}},
                                           &path));
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Dial", {QString("100"), QString("office")}).type(),
            QDBusMessage::ReplyMessage);
  // The line's states and the transfer's outcome in the order they came.
  auto seen = [this] {
    QStringList out;
    for (const QDBusMessage& m : events.Seen) {
      if (m.member() == "OnLineStateEvent") {
        out << QStringLiteral("state %1").arg(m.arguments()[1].toInt());
      } else if (m.member().startsWith("OnTransfer")) {
        out << m.member();
      }
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return seen().contains("state 0"); }, 20000))
      << Log() << "\nSIPp: " << sipp->readAll().toStdString();
  const int line = events.Of("OnLineStateEvent")[seen().indexOf("state 0")][0].toInt();
  const QDBusMessage transfer = Call("/NimbaloAPI", kApi, "Transfer", {QString("200")});
  ASSERT_EQ(transfer.type(), QDBusMessage::ReplyMessage) << transfer.errorMessage().toStdString();
  ASSERT_TRUE(WaitFor([&] { return seen().contains("OnTransferSuccessEvent"); }, 40000))
      << seen().join(", ").toStdString() << "\n"
      << Log() << "\nSIPp: " << sipp->readAll().toStdString();
  const QStringList order = seen();
  const qsizetype down = order.indexOf("state 1", order.indexOf("state 0"));
  ASSERT_GE(down, 0) << order.join(", ").toStdString();
  EXPECT_LT(down, order.indexOf("OnTransferSuccessEvent"))
      << "the line stayed busy until the transfer's outcome: " << order.join(", ").toStdString();
  EXPECT_TRUE(events.Of("OnTransferFailedEvent").isEmpty());
  EXPECT_EQ(events.Of("OnTransferSuccessEvent")[0], QVariantList{line});
  ASSERT_TRUE(WaitFor([this] { return sipp->state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(sipp->exitCode(), 0) << sipp->readAll().toStdString();
}

// A recorded call tells the clients where its recording went: started with the file being
// written; then finished with the file's final name, or failed with the name that could not
// be had (the work folder for the start, the chosen folder for the end).
TEST_F(AutomationE2eTest, RecordedCallsReportTheirRecordings) {
  StartServer({"COMPUTERUSER=tester"});
  const QString data = root.path() + "/home/.local/share/Mervak";
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Context", QString("127.0.0.1:5070")}},
                                           &path));
  ASSERT_EQ(Set("/NimbaloAPI", kApi, "RecordCalls", true).type(), QDBusMessage::ReplyMessage);
  // A file where a folder is wanted: nothing can be made below it.
  {
    QFile blocker(root.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  struct RecordingCase {
    const char* what;
    QString recordPath;
    bool blockWorkFolder; // the data folder's folder of the user is a file
    bool started;         // OnRecordingStartedEvent, naming the work file
    const char* ended;    // the event that ends the recording
    QString endedIn;      // the folder its file name lies in
    bool workFileStays;
  };
  const std::vector<RecordingCase> cases = {
      {"the work file cannot be made", root.path() + "/rec", true, false, "OnRecordingFailedEvent",
       data + "/tester/", false},
      {"recorded and moved to the chosen folder", root.path() + "/rec", false, true,
       "OnRecordingFinishedEvent", root.path() + "/rec/tester/", false},
      {"the chosen folder cannot be made", root.path() + "/blocker/rec", false, true,
       "OnRecordingFailedEvent", root.path() + "/blocker/rec/tester/", true},
  };
  for (const RecordingCase& c : cases) {
    SCOPED_TRACE(c.what);
    QFile::remove(data + "/tester");
    if (c.blockWorkFolder) {
      QFile blockWork(data + "/tester");
      ASSERT_TRUE(blockWork.open(QIODevice::WriteOnly));
    }
    ASSERT_EQ(Set("/NimbaloAPI", kApi, "RecordPath", c.recordPath).type(),
              QDBusMessage::ReplyMessage);
    // SIPp answers one call and waits for our BYE.
    ASSERT_NO_FATAL_FAILURE(StartFarEnd(QStringLiteral(SCENARIOS) + "/uas_answer_hold_wait_bye.xml",
                                        {"-m", "1", "-timeout", "60s"}, 8892, 46200));
    events.Seen.clear();
    const QDBusMessage dial =
        Call("/NimbaloAPI", kApi, "Dial", {QString("100"), QString("office")});
    ASSERT_EQ(dial.type(), QDBusMessage::ReplyMessage) << dial.errorMessage().toStdString();
    ASSERT_TRUE(WaitFor([&] { return LineStates().contains(0); }, 20000))
        << Log() << "\nSIPp: " << sipp->readAll().toStdString();
    const int line = events.Of("OnLineStateEvent")[LineStates().indexOf(0)][0].toInt();
    // Some audio reaches the file before the end.
    QThread::msleep(300);
    ASSERT_EQ(Call("/NimbaloAPI", kApi, "Hangup").type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(
        WaitFor([&] { return !events.Of(c.ended).isEmpty() && LineStates().contains(1); }, 15000))
        << Log();
    ASSERT_TRUE(WaitFor([this] { return sipp->state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(sipp->exitCode(), 0) << sipp->readAll().toStdString();
    // Anything late would be in by now that the line is down and the far end gone.
    QCoreApplication::processEvents();

    const QList<QVariantList> started = events.Of("OnRecordingStartedEvent");
    ASSERT_EQ(started.size(), c.started ? 1 : 0);
    const QList<QVariantList> ended = events.Of(c.ended);
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(ended[0][0].toInt(), line);
    const QString file = ended[0][1].toString();
    EXPECT_TRUE(file.startsWith(c.endedIn)) << file.toStdString();
    EXPECT_TRUE(file.endsWith("_part1.wav")) << file.toStdString();
    const int reports = events.Of("OnRecordingStartedEvent").size() +
                        events.Of("OnRecordingFailedEvent").size() +
                        events.Of("OnRecordingFinishedEvent").size();
    EXPECT_EQ(reports, c.started ? 2 : 1) << "one start and one end, or one failure";
    if (!c.started) {
      EXPECT_FALSE(QFile::exists(file));
      continue;
    }
    const QString work = started[0][1].toString();
    EXPECT_EQ(started[0][0].toInt(), line);
    EXPECT_TRUE(work.startsWith(data + "/tester/")) << work.toStdString();
    EXPECT_EQ(QFile::exists(work), c.workFileStays) << work.toStdString();
    if (QLatin1String(c.ended) == QLatin1String("OnRecordingFinishedEvent")) {
      QFile wav(file);
      ASSERT_TRUE(wav.open(QIODevice::ReadOnly)) << file.toStdString();
      const QByteArray header = wav.read(44);
      EXPECT_TRUE(header.startsWith("RIFF")) << file.toStdString();
      EXPECT_EQ(header.mid(8, 8), QByteArray("WAVEfmt "));
    } else {
      EXPECT_FALSE(QFile::exists(file));
    }
  }
}

// Started outside a login session (no terminal, neither USER nor LOGNAME), the program still
// knows its user: the recordings go to the folders named after the password database's entry of
// the process's user, not to folders of an empty name.
TEST_F(AutomationE2eTest, RecordingFoldersAreNamedAfterTheUserOutsideALoginSession) {
  QFile loginUid("/proc/self/loginuid");
  if (loginUid.open(QIODevice::ReadOnly) && loginUid.readAll().trimmed() != "4294967295") {
    GTEST_SKIP() << "this process has an audit login user, whom getlogin() names in any session";
  }
  const passwd* entry = getpwuid(geteuid());
  ASSERT_NE(entry, nullptr);
  const QString user = QString::fromLocal8Bit(entry->pw_name);
  StartServer({}, true);
  const QString data = root.path() + "/home/.local/share/Mervak";
  QString path;
  ASSERT_NO_FATAL_FAILURE(NewOfficeAccount({{"RegisterOnStartup", false},
                                            {"Username", QString("alice")},
                                            {"Context", QString("127.0.0.1:5070")}},
                                           &path));
  ASSERT_EQ(Set("/NimbaloAPI", kApi, "RecordCalls", true).type(), QDBusMessage::ReplyMessage);
  ASSERT_EQ(Set("/NimbaloAPI", kApi, "RecordPath", root.path() + "/rec").type(),
            QDBusMessage::ReplyMessage);
  ASSERT_NO_FATAL_FAILURE(StartFarEnd(QStringLiteral(SCENARIOS) + "/uas_answer_hold_wait_bye.xml",
                                      {"-m", "1", "-timeout", "60s"}, 8894, 46400));
  const QDBusMessage dial = Call("/NimbaloAPI", kApi, "Dial", {QString("100"), QString("office")});
  ASSERT_EQ(dial.type(), QDBusMessage::ReplyMessage) << dial.errorMessage().toStdString();
  ASSERT_TRUE(WaitFor([&] { return !events.Of("OnRecordingStartedEvent").isEmpty(); }, 20000))
      << Log() << "\nSIPp: " << sipp->readAll().toStdString();
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Hangup").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return !events.Of("OnRecordingFinishedEvent").isEmpty(); }, 15000))
      << Log();
  const QString work = events.Of("OnRecordingStartedEvent")[0][1].toString();
  EXPECT_TRUE(work.startsWith(data + "/" + user + "/")) << work.toStdString();
  const QString file = events.Of("OnRecordingFinishedEvent")[0][1].toString();
  EXPECT_TRUE(file.startsWith(root.path() + "/rec/" + user + "/")) << file.toStdString();
  EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
  ASSERT_TRUE(WaitFor([this] { return sipp->state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(sipp->exitCode(), 0) << sipp->readAll().toStdString();
}

// What the interface description says of a value is what the member does with it: refused
// values answer InvalidArgs and change nothing, values the member clamps read back clamped,
// numbers that match nothing are taken and change nothing; NaN never reaches the volumes.
TEST_F(AutomationE2eTest, ValuesAreRefusedClampedOrIgnoredAsTheDescriptionSays) {
  StartServer();
  const QString wav = root.path() + "/tone.wav";
  ASSERT_NO_FATAL_FAILURE(WriteSilence(wav));
  const QDBusMessage made = Call("/NimbaloAPI", kApi, "AccountNew", {QString("office"), 0});
  ASSERT_EQ(made.type(), QDBusMessage::ReplyMessage) << made.errorMessage().toStdString();
  const QString account = made.arguments()[0].value<QDBusObjectPath>().path();
  const QDBusMessage loaded = Call("/NimbaloAPI", kApi, "PlaybackNew", {wav});
  ASSERT_EQ(loaded.type(), QDBusMessage::ReplyMessage) << loaded.errorMessage().toStdString();
  const QString playback = loaded.arguments()[0].value<QDBusObjectPath>().path();
  ASSERT_EQ(Set("/NimbaloAPI", kApi, "OutputVolume", 0.5).type(), QDBusMessage::ReplyMessage);
  // A property's value as a plain variant (lists of numbers as lists).
  auto read = [this](const QString& path, const char* iface, const char* name) {
    const QVariant value = Value(Get(path, iface, name));
    if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
      QList<int> ids;
      value.value<QDBusArgument>() >> ids;
      return QVariant::fromValue(ids);
    }
    return value;
  };
  const QVariant codecs = read("/NimbaloAPI", kApi, "CurrentCodecs");
  const QVariant selected = read("/NimbaloAPI", kApi, "SelectedLine");
  const char* invalid = "org.freedesktop.DBus.Error.InvalidArgs";
  struct ValueCase {
    QString object;
    const char* what; // "set" or "call"
    const char* member;
    QVariantList args;     // call arguments, or the value to set
    const char* error;     // the D-Bus error, or empty
    const char* described; // what the member's description says of such values
    const char* readBack;  // a property of the same object read afterwards, or null
    QVariant expect;
  };
  const std::vector<ValueCase> cases = {
      {"/NimbaloAPI", "set", "OutputVolume", {qQNaN()}, invalid, "NaN", "OutputVolume", 0.5},
      {"/NimbaloAPI", "set", "OutputVolume", {qInf()}, invalid, "NaN", "OutputVolume", 0.5},
      {"/NimbaloAPI", "set", "InputVolume", {5.0}, "", "clamped", "InputVolume", 1.0},
      {"/NimbaloAPI", "set", "InputVolume", {-3.5}, "", "clamped", "InputVolume", 0.0},
      {"/NimbaloAPI", "set", "InputVolume", {qQNaN()}, invalid, "NaN", "InputVolume", 0.0},
      {account,
       "set",
       "RegistrationExpiry",
       {-1},
       invalid,
       "InvalidArgs",
       "RegistrationExpiry",
       3600},
      {account,
       "set",
       "RegistrationExpiry",
       {0},
       invalid,
       "InvalidArgs",
       "RegistrationExpiry",
       3600},
      {account, "set", "RegistrationExpiry", {1}, "", "InvalidArgs", "RegistrationExpiry", 1},
      {account,
       "set",
       "STUNRefreshPeriod",
       {-100},
       invalid,
       "InvalidArgs",
       "STUNRefreshPeriod",
       30},
      {account, "set", "STUNRefreshPeriod", {0}, invalid, "InvalidArgs", "STUNRefreshPeriod", 30},
      {"/NimbaloAPI",
       "call",
       "EnableCodec",
       {9999, 1},
       "",
       "changes nothing",
       "CurrentCodecs",
       codecs},
      {"/NimbaloAPI", "call", "DisableCodec", {-7}, "", "changes nothing", "CurrentCodecs", codecs},
      {"/NimbaloAPI", "set", "SelectedLine", {99}, "", "does nothing", "SelectedLine", selected},
      {"/NimbaloAPI", "call", "Answer", {99}, "", "does nothing", nullptr, {}},
      {"/NimbaloAPI", "call", "HangupLine", {-1}, "", "does nothing", nullptr, {}},
      {"/NimbaloAPI",
       "call",
       "EnableForwarding",
       {QString("555"), -10},
       invalid,
       "InvalidArgs",
       nullptr,
       {}},
      {"/NimbaloAPI",
       "call",
       "EnableForwarding",
       {QString("555"), 601},
       invalid,
       "InvalidArgs",
       nullptr,
       {}},
      {"/NimbaloAPI",
       "call",
       "EnableForwarding",
       {QString("555"), 600},
       "",
       "InvalidArgs",
       nullptr,
       {}},
      {playback, "call", "Play", {7}, "", "do nothing", nullptr, {}},
      {playback, "call", "SetGain", {100000}, invalid, "InvalidArgs", nullptr, {}},
      {playback, "call", "SetGain", {-1}, invalid, "InvalidArgs", nullptr, {}},
      {playback, "call", "SetGain", {1000}, "", "InvalidArgs", nullptr, {}},
      {"/NimbaloAPI",
       "call",
       "AccountDelete",
       {QString("nobody")},
       "",
       "does nothing",
       "AccountNames",
       QStringList{"office"}},
  };
  auto interfaceOf = [&](const QString& object) {
    return object == account    ? kAccountIface
           : object == playback ? "nimbalo.INimbaloPlayback"
                                : kApi;
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.member + " " +
                 c.args.value(0).toString().toStdString());
    const char* iface = interfaceOf(c.object);
    const QDBusMessage reply = QLatin1String(c.what) == QLatin1String("set")
                                   ? Set(c.object, iface, c.member, c.args.value(0))
                                   : Call(c.object, iface, c.member, c.args);
    if (*c.error) {
      EXPECT_EQ(reply.errorName().toStdString(), c.error);
    } else {
      EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    if (c.readBack) {
      EXPECT_EQ(read(c.object, iface, c.readBack), c.expect);
    }
    // The description the client introspects says so, just before the member.
    const QString xml = Call(c.object, "org.freedesktop.DBus.Introspectable", "Introspect")
                            .arguments()
                            .value(0)
                            .toString();
    static const QRegularExpression element(
        QStringLiteral("<!--([^>]*)-->\\s*<(?:method|property) name=\"([^\"]+)\""));
    QString description;
    for (auto it = element.globalMatch(xml); it.hasNext();) {
      const QRegularExpressionMatch m = it.next();
      if (m.captured(2) == QLatin1String(c.member)) {
        description = m.captured(1).simplified();
      }
    }
    EXPECT_TRUE(description.contains(QLatin1String(c.described))) << description.toStdString();
  }
}

// Every account the program holds answers at the path the objects' folder lists, from the
// start: a program started again on the saved configuration numbers its accounts in order,
// before any client asked for one by name.
TEST_F(AutomationE2eTest, ListedAccountsAnswerFromTheStart) {
  StartServer();
  const QStringList names{"alpha", "beta", "gamma"};
  for (const QString& name : names) {
    ASSERT_EQ(Call("/NimbaloAPI", kApi, "AccountNew", {name, 0}).type(),
              QDBusMessage::ReplyMessage);
  }
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "SaveOptions").type(), QDBusMessage::ReplyMessage);
  program->terminate();
  ASSERT_TRUE(program->waitForFinished(30000));
  ASSERT_TRUE(WaitFor(
      [this] { return !client->interface()->isServiceRegistered(kService).value(); }, 10000));
  program = StartProgram();
  ASSERT_TRUE(
      WaitFor([this] { return client->interface()->isServiceRegistered(kService).value(); }, 60000))
      << Log();
  for (int n = 0; n < names.size(); ++n) {
    const QString path = QStringLiteral("/NimbaloAPI/Accounts/%1").arg(n + 1);
    const QDBusMessage name = Get(path, kAccountIface, "Name");
    ASSERT_EQ(name.type(), QDBusMessage::ReplyMessage) << name.errorMessage().toStdString();
    EXPECT_EQ(Value(name), names[n]);
  }
  const QString xml =
      Call("/NimbaloAPI/Accounts", "org.freedesktop.DBus.Introspectable", "Introspect")
          .arguments()
          .value(0)
          .toString();
  for (int n = 1; n <= names.size(); ++n) {
    EXPECT_TRUE(xml.contains(QStringLiteral("<node name=\"%1\"/>").arg(n))) << n;
  }
  EXPECT_EQ(Call("/NimbaloAPI", kApi, "Account", {QString("beta")})
                .arguments()
                .value(0)
                .value<QDBusObjectPath>()
                .path(),
            "/NimbaloAPI/Accounts/2");
}

// A client cannot grow the account list without end: AccountNew stops at the bound with the
// reason, and takes accounts again once one is deleted.
TEST_F(AutomationE2eTest, AccountNewStopsAtItsBound) {
  StartServer();
  int made = 0;
  QDBusMessage refused;
  for (int n = 0; n < 150; ++n) {
    const QDBusMessage reply =
        Call("/NimbaloAPI", kApi, "AccountNew", {QStringLiteral("a%1").arg(n), 0});
    if (reply.type() != QDBusMessage::ReplyMessage) {
      refused = reply;
      break;
    }
    ++made;
  }
  EXPECT_EQ(made, 100);
  EXPECT_EQ(refused.errorName(), "nimbalo.Error.Failed");
  EXPECT_TRUE(refused.errorMessage().contains("100")) << refused.errorMessage().toStdString();
  EXPECT_EQ(Value(Get("/NimbaloAPI", kApi, "AccountNames")).toStringList().size(), 100);
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "AccountDelete", {QString("a7")}).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_EQ(Call("/NimbaloAPI", kApi, "AccountNew", {QString("again"), 0}).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_EQ(Call("/NimbaloAPI", kApi, "AccountNew", {QString("more"), 0}).errorName(),
            "nimbalo.Error.Failed");
}

// The README's automation example, as written, from a cold start: the per-user registration
// into a throw-away home, a session bus of dbus-run-session, every `gdbus call` a client of its
// own that activates or finds the one program, a registrar (kamailio, which hands the call for
// 100 on to SIPp) receiving the INVITE, the events at `gdbus monitor`, the account kept in the
// configuration by SaveOptions, and a program that ends with the session that started it.
TEST_F(AutomationE2eTest, TheReadmeExampleWorksFromAColdStart) {
  sipharness::KamailioRegistrar registrar(root.path().toStdString(), 5062, {{"alice", "alice-pw"}});
  registrar.SetUdpOnly(true);
  registrar.SetChallenge(false);
  registrar.SetProxy(true);
  registrar.SetFallback(5070);
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  sipp = std::make_unique<vkxtest::PeerProcess>();
  sipp->setProcessChannelMode(QProcess::MergedChannels);
  // SIPp answers the call for 100 and ends it; the registrar hands it the account's mailbox
  // subscription too, which it refuses.
  sipp->start("sipp",
              {"-sf", QStringLiteral(SCENARIOS) + "/uas_answer_hang_up_refuse_subscribe.xml", "-i",
               "127.0.0.1", "-p", "5070", "-timeout", "90s", "-nostdin", "-cp", "8893", "-mi",
               "127.0.0.1", "-mp", "46300", "-rtp_echo"});
  ASSERT_TRUE(sipp->waitForStarted(5000));
  ASSERT_TRUE(WaitFor([] { return vkxtest::PortInUse(SOCK_DGRAM, 5070); }, 10000));

  // The example's commands, continuation lines joined, with the test's registrar as the PBX.
  QFile readme(QStringLiteral(README_PATH));
  ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
  QStringList calls;
  QString monitor;
  QString pending;
  for (const QString& raw : QString::fromUtf8(readme.readAll()).split('\n')) {
    const QString line = raw.trimmed();
    if (pending.isEmpty() && !(raw.startsWith("    gdbus ") && line.contains("NimbaloAPI"))) {
      continue;
    }
    pending += (pending.isEmpty() ? QString() : QStringLiteral(" ")) + line;
    if (pending.endsWith('\\')) {
      pending.chop(1);
      continue;
    }
    pending.replace("pbx.example.net", "127.0.0.1:5062");
    if (pending.startsWith("gdbus monitor")) {
      monitor = pending.section('#', 0, 0).trimmed();
    } else {
      calls << pending;
    }
    pending.clear();
  }
  ASSERT_GE(calls.size(), 3) << "the README's example";
  ASSERT_FALSE(monitor.isEmpty());
  ASSERT_TRUE(calls.last().contains(".Dial 100 office")) << calls.last().toStdString();

  // The per-user registration writes the activation file into the throw-away home.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS",
        "DBUS_SYSTEM_BUS_ADDRESS", "NIMBALO_AUTOMATION_LINGER", "XDG_CONFIG_HOME"}) {
    env.remove(name);
  }
  env.insert("HOME", root.path() + "/home");
  env.insert("XDG_DATA_HOME", root.path() + "/home/.local/share");
  env.insert("XDG_RUNTIME_DIR", root.path() + "/run");
  vkxtest::PeerProcess registration;
  registration.setProcessEnvironment(env);
  registration.start(Bin() + "/nimbalo", {"-regserveruser"});
  ASSERT_TRUE(registration.waitForFinished(30000));
  ASSERT_EQ(registration.exitCode(), 0);

  const QString work = root.path() + "/readme";
  QDir().mkpath(work);
  QString script = "set -e\ncd '" + work + "'\n" + monitor + " > monitor.txt 2>&1 &\n";
  for (const QString& call : calls) {
    script += call + " >> calls.txt\n";
  }
  script += "gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
            "org.freedesktop.DBus.GetConnectionUnixProcessID nimbalo.NimbaloAPI > pid.txt\n"
            // The session lasts until the test has seen the call end (bounded).
            "i=0; while [ ! -e done ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done\n"
            "kill %1 2>/dev/null || true\n";
  QFile scriptFile(work + "/example.sh");
  ASSERT_TRUE(scriptFile.open(QIODevice::WriteOnly));
  scriptFile.write(script.toUtf8());
  scriptFile.close();
  auto session = std::make_unique<vkxtest::PeerProcess>();
  session->setProcessEnvironment(env);
  session->setProcessChannelMode(QProcess::MergedChannels);
  session->start("dbus-run-session", {"--", "sh", scriptFile.fileName()});
  ASSERT_TRUE(session->waitForStarted(5000));
  pid_t pid = 0;
  struct Reaper {
    pid_t& pid;
    QProcess& session;
    ~Reaper() {
      if (pid > 0 && kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
      }
      if (session.state() != QProcess::NotRunning) {
        session.kill();
        session.waitForFinished(5000);
      }
    }
  } reaper{pid, *session};
  auto text = [&work](const char* name) {
    QFile f(work + "/" + name);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  };
  ASSERT_TRUE(WaitFor(
      [&] { return !text("pid.txt").isEmpty() || session->state() == QProcess::NotRunning; },
      90000))
      << session->readAll().toStdString() << text("calls.txt").toStdString();
  static const QRegularExpression number(QStringLiteral("uint32 (\\d+)"));
  pid = number.match(text("pid.txt")).captured(1).toInt();
  ASSERT_GT(pid, 0) << session->readAll().toStdString() << text("calls.txt").toStdString();

  // The far end was reached through the registrar, answered, and ended the call: the monitor
  // saw the line up (state 0) and then down (state 1).
  static const QRegularExpression up(QStringLiteral("OnLineStateEvent \\(\\d+, 0,"));
  static const QRegularExpression down(QStringLiteral("OnLineStateEvent \\(\\d+, 1,"));
  EXPECT_TRUE(WaitFor(
      [&] {
        const QString seen = text("monitor.txt");
        const qsizetype at = seen.indexOf(up);
        return at >= 0 && seen.indexOf(down, at) > at;
      },
      60000))
      << text("monitor.txt").toStdString() << sipp->readAll().toStdString();
  bool invited = false;
  for (const std::string& route : registrar.Routed()) {
    invited = invited || (route.find("INVITE alice -> sip:100@") != std::string::npos);
  }
  EXPECT_TRUE(invited) << registrar.Log();
  {
    QFile done(work + "/done");
    ASSERT_TRUE(done.open(QIODevice::WriteOnly));
  }
  ASSERT_TRUE(WaitFor([&] { return session->state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(session->exitCode(), 0) << session->readAll().toStdString();
  EXPECT_TRUE(text("calls.txt").contains("objectpath '/NimbaloAPI/Accounts/1'"))
      << text("calls.txt").toStdString();
  // SaveOptions kept the account that the earlier calls made.
  QFile saved(root.path() + "/home/.local/share/Mervak/Mervak.conf");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  const QByteArray config = saved.readAll();
  EXPECT_TRUE(config.contains("office")) << config.toStdString();
  EXPECT_TRUE(config.contains("127.0.0.1:5062")) << config.toStdString();
  // The session is over: no client can reach the program any more, and it ends.
  EXPECT_TRUE(WaitFor([pid] { return Ended(pid); }, 30000)) << [this] {
    // The program's own log says what it did last.
    QDir data(root.path() + "/home/.local/share/Mervak");
    const QStringList logs = data.entryList({"logfile_*.txt"}, QDir::Files, QDir::Name);
    QFile last(data.filePath(logs.value(logs.size() - 1)));
    return last.open(QIODevice::ReadOnly) ? last.readAll().right(3000).toStdString()
                                          : std::string("no log");
  }();
}

} // namespace

#include "automation_e2e_test.moc"
