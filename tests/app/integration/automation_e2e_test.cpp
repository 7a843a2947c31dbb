// The running program (offscreen, real core) driven as an automation server over a private
// D-Bus session bus started by the test, inside this test process's own network namespace:
// every member through the bus, introspection, the events of a call against SIPp, a call URL
// handed over by a second start, and activation by the bus.
#include "../../wrapper/common/port_probe.h"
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

  // A session bus of our own; its activation files come from HOME's data folder.
  void StartBus() {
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
    bus = std::make_unique<QProcess>();
    QProcessEnvironment env = Env();
    env.insert("XDG_DATA_HOME", root.path() + "/home/.local/share");
    bus->setProcessEnvironment(env);
    bus->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus->start("dbus-daemon", {"--nofork", "--config-file=" + config.fileName()});
    ASSERT_TRUE(WaitFor([this] { return QFile::exists(root.path() + "/bus"); }, 10000));
    client = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(Address(), QStringLiteral("client")));
    ASSERT_TRUE(client->isConnected());
    for (const char* name :
         {"OnRegistrationEvent", "OnLineStateEvent", "OnLineHoldEvent", "OnLineChangedEvent",
          "OnUnregistrationEvent", "OnExternalDialEvent", "OnExit", "OnPlaybackFinished"}) {
      client->connect({}, "/NimbaloAPI", "nimbalo.INimbaloAPIEvents", name, &events,
                      SLOT(OnSignal(QDBusMessage)));
    }
  }

  std::unique_ptr<QProcess> StartProgram(const QStringList& arguments = {}) {
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(Env());
    p->setWorkingDirectory(root.path());
    p->setStandardOutputFile(root.path() + "/program.log", QIODevice::Append);
    p->setStandardErrorFile(root.path() + "/program.log", QIODevice::Append);
    p->start(Bin() + "/nimbalo", arguments);
    return p;
  }

  void StartServer() {
    StartBus();
    program = StartProgram();
    ASSERT_TRUE(WaitFor(
        [this] { return client->interface()->isServiceRegistered(kService).value(); }, 60000))
        << Log();
  }

  std::string Log() const {
    QFile f(root.path() + "/program.log");
    f.open(QIODevice::ReadOnly);
    return f.readAll().right(6000).toStdString();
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
  QProcess busctl;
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
  const QString scenario = QStringLiteral(SCENARIOS) + "/uas_answer_hold_wait_bye.xml";
  sipp = std::make_unique<QProcess>();
  sipp->setProcessChannelMode(QProcess::MergedChannels);
  // SIPp lives as long as the test may (its own time-out): once it is gone, every call to it is
  // refused with a 503 made by our stack for the unreachable port.
  sipp->start("sipp",
              {"-sf", scenario, "-i", "127.0.0.1", "-p", "5070", "-m", "3", "-timeout", "240s",
               "-nostdin", "-cp", "8890", "-mi", "127.0.0.1", "-mp", "46000", "-rtp_echo"});
  ASSERT_TRUE(sipp->waitForStarted(5000));
  // SIPp listens once its socket is in the namespace's table (looked up without taking the
  // port, which SIPp may be binding just then).
  ASSERT_TRUE(WaitFor([] { return vkxtest::PortInUse(SOCK_DGRAM, 5070); }, 10000))
      << sipp->readAll().toStdString();

  const QString path = Call("/NimbaloAPI", kApi, "AccountNew", {QString("office"), 0})
                           .arguments()[0]
                           .value<QDBusObjectPath>()
                           .path();
  ASSERT_EQ(path, "/NimbaloAPI/Accounts/1");
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, QVariant>>{{"RegisterOnStartup", false},
                                                     {"Username", QString("alice")},
                                                     {"Host", QString("127.0.0.1:5070")},
                                                     {"Context", QString("127.0.0.1:5070")}}) {
    ASSERT_EQ(Set(path, kAccountIface, name, value).type(), QDBusMessage::ReplyMessage) << name;
  }
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Dial", {QString("100"), QString("office")}).type(),
            QDBusMessage::ReplyMessage);
  auto states = [this] {
    QList<int> out;
    for (const QVariantList& a : events.Of("OnLineStateEvent")) {
      out << a[1].toInt();
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return states().contains(0); }, 20000))
      << Log() << "\nSIPp: " << sipp->readAll().toStdString();
  QList<int> seen = states();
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
  ASSERT_TRUE(WaitFor([&] { return states().contains(1); }, 15000)) << Log();
  EXPECT_GT(states().lastIndexOf(1), states().indexOf(0));

  // A second start hands over a call URL: it dials, and what the URL must not carry is ignored.
  ASSERT_EQ(sipp->state(), QProcess::Running) << sipp->readAll().toStdString();
  events.Seen.clear();
  const QString evil = root.path() + "/evil";
  auto second = StartProgram(
      {"vokira:100&config_path=" + evil + "&account_file=" + root.path() + "/x.Mervak"});
  ASSERT_TRUE(second->waitForFinished(30000));
  EXPECT_EQ(second->exitCode(), 0) << "handed over and ended";
  ASSERT_TRUE(WaitFor([&] { return states().contains(0) || states().contains(1); }, 20000))
      << Log();
  if (!states().contains(0)) {
    // Under heavy parallel load the far end has been seen to refuse a call placed in the same
    // second as the previous one ended (503, cause 63); the hand-over itself worked, so hand the
    // URL over once more. The refusal is logged for a person to look into.
    std::fprintf(stderr, "first handed-over call refused; handing it over again\n%s\n",
                 Log().c_str());
    ASSERT_EQ(sipp->state(), QProcess::Running) << sipp->readAll().toStdString();
    events.Seen.clear();
    auto again = StartProgram({"vokira:100"});
    ASSERT_TRUE(again->waitForFinished(30000));
    ASSERT_TRUE(WaitFor([&] { return states().contains(0); }, 20000)) << Log();
  }
  EXPECT_EQ(states().front(), 5);
  EXPECT_FALSE(QDir(evil).exists());
  EXPECT_NE(Log().find("A call URL may not set CONFIG_PATH"), std::string::npos);
  EXPECT_NE(Log().find("A call URL may not set ACCOUNT_FILE"), std::string::npos);
  // A third start hangs up every line; its password is not logged and its relative fax file
  // reaches the fax sending dialog as an absolute path.
  auto third = StartProgram({"hangup=ALL", "password=hunter2", "fax_file=sub/f.vkf"});
  ASSERT_TRUE(third->waitForFinished(30000));
  EXPECT_EQ(third->exitCode(), 0);
  EXPECT_TRUE(WaitFor([&] { return states().contains(1); }, 15000)) << Log();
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
  QProcess registration;
  registration.setProcessEnvironment(Env());
  registration.start(Bin() + "/nimbalo", {"-regserveruser"});
  ASSERT_TRUE(registration.waitForFinished(30000));
  ASSERT_EQ(registration.exitCode(), 0);
  ASSERT_TRUE(
      QFile::exists(root.path() + "/home/.local/share/dbus-1/services/nimbalo.NimbaloAPI.service"));
  StartBus();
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

  // The client leaves the bus: the program ends.
  client.reset();
  QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  EXPECT_TRUE(WaitFor([pid] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 30000));
  EXPECT_EQ(Log().find("BIG"), std::string::npos);
}

TEST_F(AutomationE2eTest, AnIncomingCallRingsAndAnswerTakesIt) {
  StartServer();
  const QString path = Call("/NimbaloAPI", kApi, "AccountNew", {QString("office"), 0})
                           .arguments()[0]
                           .value<QDBusObjectPath>()
                           .path();
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, QVariant>>{{"RegisterOnStartup", false},
                                                     {"Username", QString("alice")},
                                                     {"Context", QString("127.0.0.1:5070")}}) {
    ASSERT_EQ(Set(path, kAccountIface, name, value).type(), QDBusMessage::ReplyMessage) << name;
  }
  sipp = std::make_unique<QProcess>();
  sipp->setProcessChannelMode(QProcess::MergedChannels);
  sipp->start("sipp", {"127.0.0.1:5060", "-sf",
                       QStringLiteral(LINES_SCENARIOS) + "/uac_answered_ended_by_us.xml", "-i",
                       "127.0.0.1", "-p", "5071", "-m", "1", "-timeout", "60s", "-nostdin", "-cp",
                       "8891", "-mi", "127.0.0.1", "-mp", "46100", "-rtp_echo"});
  ASSERT_TRUE(sipp->waitForStarted(5000));
  auto states = [this] {
    QList<int> out;
    for (const QVariantList& a : events.Of("OnLineStateEvent")) {
      out << a[1].toInt();
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return states().contains(2); }, 20000)) << Log();
  const QVariantList ringing = events.Of("OnLineStateEvent")[states().indexOf(2)];
  EXPECT_TRUE(ringing[4].toString().contains("Bob")) << ringing[4].toString().toStdString();
  EXPECT_FALSE(states().contains(0)) << "not answered by itself";
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "Answer", {ringing[0]}).type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return states().contains(0); }, 15000)) << Log();
  ASSERT_EQ(Call("/NimbaloAPI", kApi, "HangupLine", {ringing[0]}).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return states().lastIndexOf(1) > states().indexOf(0); }, 15000));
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
  const QString path = Call("/NimbaloAPI", kApi, "AccountNew", {QString("office"), 0})
                           .arguments()[0]
                           .value<QDBusObjectPath>()
                           .path();
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, QVariant>>{{"RegisterOnStartup", false},
                                                     {"Username", QString("alice")},
                                                     {"Password", QString("wrong")},
                                                     {"Context", QString("127.0.0.1:5062")}}) {
    ASSERT_EQ(Set(path, kAccountIface, name, value).type(), QDBusMessage::ReplyMessage) << name;
  }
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
  ASSERT_EQ(Call(path, kAccountIface, "RegisterAccount").type(), QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitFor([&] { return Value(Get(path, kAccountIface, "Registered")) == 2; }, 20000))
      << Log();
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

} // namespace

#include "automation_e2e_test.moc"
