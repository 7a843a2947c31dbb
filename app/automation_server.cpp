/*
 * Answers D-Bus calls for a whole tree of paths through one virtual object and holds member calls
 * against descriptions read from XML resources before a TAutomationTarget carries them out. The
 * constructor turns the documents into a table of methods and properties; Start then claims the
 * path and the name and adds the event sink, so it has to run before calls or events can flow.
 * handleMessage takes a call through path, object, interface, member and signature, while
 * SendEvent carries events the other way as signals. Callers are kept in a set by bus name, and
 * when it empties a timer can end the program.
 */
#include "automation_server.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QFile>
#include <QMetaType>
#include <QTimer>
#include <algorithm>
#include <pugixml.hpp>

// Resources of a static library are registered by name, outside any namespace.
static void InitAutomationResources() {
  Q_INIT_RESOURCE(automation);
}

namespace {

// One field of a SIP header list as it travels in an event: (name, values).
struct TSipHeaderFieldArg {
  QString Name;
  QStringList Values;
};

QDBusArgument& operator<<(QDBusArgument& out, const TSipHeaderFieldArg& field) {
  out.beginStructure();
  out << field.Name << field.Values;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, TSipHeaderFieldArg& field) {
  in.beginStructure();
  in >> field.Name >> field.Values;
  in.endStructure();
  return in;
}

} // namespace

Q_DECLARE_METATYPE(TSipHeaderFieldArg)

namespace vkx::app {

namespace {

constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";

constexpr const char* kStandardInterfaces =
    R"(  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="property_name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="values" type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
    <method name="GetMachineId">
      <arg name="machine_uuid" type="s" direction="out"/>
    </method>
  </interface>
)";

// The events interface is described in the same document as the API interface, so both names open
// that one file. A resource that cannot be opened gives an empty string, which the constructor's
// XML parser rejects.
QString ResourceFor(const QString& interfaceName) {
  const QString base = interfaceName == QLatin1String(kEventsInterface)
                           ? QString::fromLatin1(kApiInterface)
                           : interfaceName;
  QFile file(QStringLiteral(":/automation/") + base + QStringLiteral(".xml"));
  if (!file.open(QIODevice::ReadOnly)) {
    return {};
  }
  return QString::fromUtf8(file.readAll());
}

// The <interface> elements of a document (without its <node> frame).
QString InterfaceElements(const QString& document) {
  // Looks for a bare node tag; one with attributes is not found and gives an empty result.
  // Searching for the closing tag from the end keeps nested nodes inside, and 6 is the length of
  // the opening tag.
  const int open = document.indexOf(QLatin1String("<node>"));
  const int close = document.lastIndexOf(QLatin1String("</node>"));
  if (open < 0 || close < open) {
    return {};
  }
  return document.mid(open + 6, close - open - 6).trimmed() + QLatin1Char('\n');
}

// Which object a path names: /NimbaloAPI, /NimbaloAPI/Accounts/<n> or /NimbaloAPI/Playbacks/<n>.
bool ParsePath(const QString& path, TObjectKind& kind, int& id) {
  const QString root = QString::fromLatin1(kAutomationPath);
  if (path == root) {
    kind = TObjectKind::Api;
    id = 0;
    return true;
  }
  // "/NimbaloAPI/Accounts/7" leaves "Accounts" and "7". Cutting before the prefix is checked does
  // no harm: a shorter path gives an empty rest, and the test below turns foreign paths away.
  const QStringList parts = path.mid(root.size() + 1).split(QLatin1Char('/'));
  if (!path.startsWith(root + QLatin1Char('/')) || parts.size() != 2) {
    return false;
  }
  bool ok = false;
  id = parts[1].toInt(&ok);
  // Comparing with the number written back gives each object exactly one path: "07" and "+7" both
  // parse as 7 but are refused, as are zero and negative numbers.
  if (!ok || id <= 0 || parts[1] != QString::number(id)) {
    return false;
  }
  if (parts[0] == QLatin1String("Accounts")) {
    kind = TObjectKind::Account;
    return true;
  }
  if (parts[0] == QLatin1String("Playbacks")) {
    kind = TObjectKind::Playback;
    return true;
  }
  return false;
}

const char* InterfaceName(TObjectKind kind) {
  switch (kind) {
  case TObjectKind::Api:
    return kApiInterface;
  case TObjectKind::Account:
    return kAccountInterface;
  case TObjectKind::Playback:
    return kPlaybackInterface;
  }
  return kApiInterface;
}

// The D-Bus signature a value would be sent with.
QString SignatureOf(const QVariant& value) {
  const char* signature = QDBusMetaType::typeToSignature(value.metaType());
  return signature ? QString::fromLatin1(signature) : QString();
}

} // namespace

TAutomationServer::TAutomationServer(TAutomationTarget& target, QDBusConnection bus)
    : target_(target), bus_(std::move(bus)) {
  // Has to come first, because the documents read below live in this resource.
  InitAutomationResources();
  qDBusRegisterMetaType<QList<int>>();
  qDBusRegisterMetaType<TSipHeaderFieldArg>();
  qDBusRegisterMetaType<QList<TSipHeaderFieldArg>>();
  for (const char* name : {kApiInterface, kAccountInterface, kPlaybackInterface}) {
    const QByteArray document = ResourceFor(QString::fromLatin1(name)).toUtf8();
    pugi::xml_document xml;
    // A missing or malformed document is skipped without a report. Its interface then stays out of
    // interfaces_, and Start refuses to run unless all three are there.
    if (!xml.load_buffer(document.constData(), static_cast<size_t>(document.size()))) {
      continue;
    }
    for (pugi::xml_node iface : xml.child("node").children("interface")) {
      if (QString::fromUtf8(iface.attribute("name").value()) != QLatin1String(name)) {
        continue;
      }
      auto& members = interfaces_[QString::fromLatin1(name)];
      for (pugi::xml_node method : iface.children("method")) {
        TMemberInfo info;
        for (pugi::xml_node arg : method.children("arg")) {
          // An argument without a direction counts as an input, the D-Bus default for methods.
          // Types are joined in order, so inputs s and i give "si", the form in which a message
          // reports its signature.
          if (QLatin1String(arg.attribute("direction").as_string("in")) == QLatin1String("in")) {
            info.InSignature += QString::fromUtf8(arg.attribute("type").value());
          }
        }
        members[QString::fromUtf8(method.attribute("name").value())] = info;
      }
      for (pugi::xml_node property : iface.children("property")) {
        TMemberInfo info;
        info.IsProperty = true;
        info.Type = QString::fromUtf8(property.attribute("type").value());
        // Only the opposite access takes a right away: "read" clears Writable, "write" clears
        // Readable, and "readwrite" or a missing attribute leaves both set.
        const QLatin1String access(property.attribute("access").value());
        info.Readable = access != QLatin1String("write");
        info.Writable = access != QLatin1String("read");
        members[QString::fromUtf8(property.attribute("name").value())] = info;
      }
    }
  }
}

TAutomationServer::~TAutomationServer() {
  // The sink captures this, so it has to go before the object does; an event fired later would
  // otherwise reach a destroyed server.
  if (sink_id_ != 0) {
    TNimbaloAPIEventDispatcher::Instance().RemoveSink(sink_id_);
  }
  // The flag is set as soon as the path is taken, so a Start that failed on the name is undone
  // here too.
  if (registered_) {
    bus_.unregisterObject(QString::fromLatin1(kAutomationPath), QDBusConnection::UnregisterTree);
    bus_.unregisterService(QString::fromLatin1(kAutomationService));
  }
}

QString TAutomationServer::InterfaceDocument(const QString& interfaceName) {
  return ResourceFor(interfaceName);
}

bool TAutomationServer::Start(QString* error) {
  if (!bus_.isConnected()) {
    if (error) {
      *error = QStringLiteral("no session bus: ") + bus_.lastError().message();
    }
    return false;
  }
  if (interfaces_.size() != 3) {
    if (error) {
      *error = QStringLiteral("the interface descriptions are missing");
    }
    return false;
  }
  // SubPath brings messages for every path below the root to handleMessage, so accounts and
  // playbacks need no registration as they come and go. The path is taken before the name, so a
  // client that sees the name finds the objects.
  if (!bus_.registerVirtualObject(QString::fromLatin1(kAutomationPath), this,
                                  QDBusConnection::SubPath)) {
    if (error) {
      *error = QStringLiteral("cannot register ") + QLatin1String(kAutomationPath);
    }
    return false;
  }
  registered_ = true;
  if (!bus_.registerService(QString::fromLatin1(kAutomationService))) {
    if (error) {
      *error = QStringLiteral("cannot own ") + QLatin1String(kAutomationService) +
               QStringLiteral(": ") + bus_.lastError().message();
    }
    return false;
  }
  watcher_ = std::make_unique<QDBusServiceWatcher>();
  watcher_->setConnection(bus_);
  watcher_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
  connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this,
          &TAutomationServer::ClientGone);
  // Comes last, so events go out only once the name is owned. The destructor reads an id of 0 as
  // no sink added.
  sink_id_ = TNimbaloAPIEventDispatcher::Instance().AddSink(
      [this](const QString& event, const QVariantList& arguments) { SendEvent(event, arguments); });
  return true;
}

int TAutomationServer::LingerMsFromEnvironment() {
  bool ok = false;
  const int seconds = qEnvironmentVariableIntValue("NIMBALO_AUTOMATION_LINGER", &ok);
  constexpr int kDefaultSeconds = 120;
  constexpr int kMostSeconds = 24 * 3600;
  // A setting of 5 gives 5000 ms and 0 gives no linger; an unset variable, a negative value or
  // text that is no number gives 120000 ms. The cap keeps the product at 86400000 or less, well
  // within an int.
  return (ok && seconds >= 0 ? std::min(seconds, kMostSeconds) : kDefaultSeconds) * 1000;
}

void TAutomationServer::SetEndWithLastClient(bool on, int lingerMs) {
  end_with_last_client_ = on;
  if (!linger_) {
    linger_ = new QTimer(this);
    linger_->setSingleShot(true);
    connect(linger_, &QTimer::timeout, this, &TAutomationServer::LingerOver);
  }
  linger_->setInterval(std::max(lingerMs, 0));
  // Drops a countdown begun under earlier settings. None is started here: the first begins when a
  // client leaves, so a program nobody has called yet stays up.
  linger_->stop();
  // The loss of the bus is found by polling every two seconds. The timer runs on after the mode is
  // switched off, but its handler then does nothing.
  if (on && !bus_watch_) {
    constexpr int kBusWatchMs = 2000;
    bus_watch_ = new QTimer(this);
    bus_watch_->setInterval(kBusWatchMs);
    connect(bus_watch_, &QTimer::timeout, this, [this] {
      if (end_with_last_client_ && !bus_.isConnected() && OnLastClientGone) {
        bus_watch_->stop();
        OnLastClientGone();
      }
    });
    bus_watch_->start();
  }
}

void TAutomationServer::ClientGone(const QString& name) {
  watcher_->removeWatchedService(name);
  // remove() is true only for a name still in the set, so a second report of the same departure
  // cannot restart the countdown.
  if (clients_.remove(name) && clients_.isEmpty() && end_with_last_client_ && linger_) {
    linger_->start();
  }
}

void TAutomationServer::LingerOver() {
  if (!clients_.isEmpty() || !end_with_last_client_) {
    return;
  }
  if (StaysWhile && StaysWhile()) {
    // A call the clients placed goes on; look again once the linger has passed once more.
    linger_->start();
    return;
  }
  if (OnLastClientGone) {
    OnLastClientGone();
  }
}

void TAutomationServer::TrackClient(const QString& sender) {
  if (sender.isEmpty() || sender == bus_.baseService() || clients_.contains(sender)) {
    return;
  }
  clients_.insert(sender);
  if (linger_) {
    linger_->stop();
  }
  // Watching before asking closes the gap: a client that left earlier is caught by the question
  // below, one that leaves later by the watcher. The emitted signal runs ClientGone, which acts
  // only because the name is already in the set.
  watcher_->addWatchedService(sender);
  // The client may have left before the watch began.
  if (bus_.interface() && !bus_.interface()->isServiceRegistered(sender).value()) {
    emit watcher_->serviceUnregistered(sender);
  }
}

void TAutomationServer::SendEvent(const QString& event, const QVariantList& arguments) {
  QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kAutomationPath),
                                                   QString::fromLatin1(kEventsInterface), event);
  QVariantList out;
  for (const QVariant& argument : arguments) {
    // A plain variant list would travel as av; rebuilding it gives clients a(sas). The entry
    // ["Via", ["a", "b"]] becomes one field with two values, and an entry without exactly two
    // parts is left out.
    if (argument.metaType() == QMetaType::fromType<QVariantList>()) {
      // A SIP header list: fields of (name, values).
      QList<TSipHeaderFieldArg> fields;
      for (const QVariant& field : argument.toList()) {
        const QVariantList pair = field.toList();
        if (pair.size() == 2) {
          fields.append({pair[0].toString(), pair[1].toStringList()});
        }
      }
      // The typed list keeps its signature even when empty, so the event's shape does not depend
      // on its contents.
      out << QVariant::fromValue(fields);
    } else {
      out << argument;
    }
  }
  signal.setArguments(out);
  // Sending queues the signal; nothing here waits for a client.
  bus_.send(signal);
}

const std::map<QString, TAutomationServer::TMemberInfo>*
TAutomationServer::InterfaceOf(TObjectKind kind) const {
  // The pointer leads into interfaces_, which is filled in the constructor and not changed
  // afterwards, so it stays valid while the server lives.
  const auto it = interfaces_.find(QString::fromLatin1(InterfaceName(kind)));
  return it == interfaces_.end() ? nullptr : &it->second;
}

QString TAutomationServer::introspect(const QString& path) const {
  TObjectKind kind;
  int id = 0;
  QString body;
  // The order of the tests matters: kind and id are set only once ParsePath has returned true. For
  // a vanished object the body stays empty, and introspection answers a node without own
  // interfaces instead of an error.
  if (ParsePath(path, kind, id) && target_.Exists(kind, id)) {
    body = InterfaceElements(ResourceFor(QString::fromLatin1(InterfaceName(kind))));
  }
  const QString root = QString::fromLatin1(kAutomationPath);
  if (path == root) {
    body += QStringLiteral("  <node name=\"Accounts\"/>\n  <node name=\"Playbacks\"/>\n");
  }
  // The folders list the objects alive now, so that a client walking the tree finds them.
  for (const auto& [folder, children] :
       {std::pair{QStringLiteral("/Accounts"), TObjectKind::Account},
        std::pair{QStringLiteral("/Playbacks"), TObjectKind::Playback}}) {
    // ParsePath does not accept the folder paths, which have only one part after the root, so they
    // are matched here.
    if (path == root + folder) {
      for (int child : target_.Children(children)) {
        body += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
      }
    }
  }
  return body;
}

bool TAutomationServer::handleMessage(const QDBusMessage& message,
                                      const QDBusConnection& connection) {
  // False leaves other messages to QtDBus. From here on each branch returns true, errors included,
  // because the call has been dealt with.
  if (message.type() != QDBusMessage::MethodCallMessage) {
    return false;
  }
  auto send = [&](const TAutomationReply& reply) {
    if (message.isReplyRequired()) {
      connection.send(reply.Failed() ? message.createErrorReply(reply.ErrorName, reply.ErrorText)
                                     : message.createReply(reply.Out));
    }
  };
  const QString path = message.path();
  const QString iface = message.interface();
  const QString member = message.member();
  // Introspection and Peer calls are answered before the path is parsed, so they work on folders
  // and unknown paths and do not make the sender a tracked client.
  if (iface == QLatin1String(kIntrospectable) && member == QLatin1String("Introspect")) {
    const QString document =
        QStringLiteral("<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                       "1.0//EN\"\n \"http://www.freedesktop.org/standards/dbus/1.0/"
                       "introspect.dtd\">\n<node>\n") +
        QLatin1String(kStandardInterfaces) + introspect(path) + QStringLiteral("</node>\n");
    send(TAutomationReply::Value(document));
    return true;
  }
  if (iface == QLatin1String(kPeer)) {
    send(member == QLatin1String("Ping") ? TAutomationReply{} : TAutomationReply::Value(QString()));
    return true;
  }
  TObjectKind kind;
  int id = 0;
  if (!ParsePath(path, kind, id)) {
    send(TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownObject",
                                 QStringLiteral("No object at ") + path));
    return true;
  }
  // From here the sender counts as a client, even if the call is refused below, and a running
  // countdown stops before the target does any work.
  TrackClient(message.service());
  if (!target_.Exists(kind, id)) {
    send(TAutomationReply::Error(kErrorNoObject, QStringLiteral("The object at ") + path +
                                                     QStringLiteral(" no longer exists")));
    return true;
  }
  const char* ownInterface = InterfaceName(kind);
  if (iface == QLatin1String(kProperties)) {
    send(HandleProperties(kind, id, message, ownInterface));
    return true;
  }
  const auto* members = InterfaceOf(kind);
  // D-Bus allows a call without an interface; its member is then looked up in the object's own
  // one.
  if (!iface.isEmpty() && iface != QLatin1String(ownInterface)) {
    send(TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownInterface",
                                 QStringLiteral("No interface ") + iface + QStringLiteral(" at ") +
                                     path));
    return true;
  }
  // Without a table the default iterator only fills the variable; the next test checks members
  // first and so never compares it.
  const auto it = members ? members->find(member) : decltype(members->end()){};
  if (!members || it == members->end() || it->second.IsProperty) {
    send(TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownMethod",
                                 QStringLiteral("No method ") + member));
    return true;
  }
  // The match is exact, with no conversion: a method declared "si" refuses a call with "is". The
  // target can rely on the number and types of its arguments.
  if (message.signature() != it->second.InSignature) {
    send(TAutomationReply::Error(kErrorInvalidArgs, member + QStringLiteral(" takes (") +
                                                        it->second.InSignature +
                                                        QStringLiteral("), not (") +
                                                        message.signature() + QLatin1Char(')')));
    return true;
  }
  send(target_.Call(kind, id, member, message.arguments()));
  return true;
}

TAutomationReply TAutomationServer::HandleProperties(TObjectKind kind, int id,
                                                     const QDBusMessage& message,
                                                     const char* interfaceName) {
  const QString member = message.member();
  const QVariantList args = message.arguments();
  const auto* members = InterfaceOf(kind);
  const QString signature = message.signature();
  // Checking the signature along with the name is what makes the indexing below valid: GetAll
  // brings one argument, Get two and Set three.
  const bool known = (member == QLatin1String("Get") && signature == QLatin1String("ss")) ||
                     (member == QLatin1String("Set") && signature == QLatin1String("ssv")) ||
                     (member == QLatin1String("GetAll") && signature == QLatin1String("s"));
  if (!known || !members) {
    return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("Unknown properties call"));
  }
  const QString iface = args[0].toString();
  if (!iface.isEmpty() && iface != QLatin1String(interfaceName)) {
    // The events interface has no properties in this table, so asking for all of them gives an
    // empty map rather than an error. An empty interface name stands for the object's own.
    if (member == QLatin1String("GetAll") && iface == QLatin1String(kEventsInterface)) {
      return TAutomationReply::Value(QVariantMap());
    }
    return TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownInterface",
                                   QStringLiteral("No interface ") + iface);
  }
  if (member == QLatin1String("GetAll")) {
    QVariantMap all;
    for (const auto& [name, info] : *members) {
      if (!info.IsProperty || !info.Readable) {
        continue;
      }
      const TAutomationReply reply = target_.Get(kind, id, name);
      // A property that fails to read is left out, so one failure does not cost the client the
      // rest.
      if (!reply.Failed() && !reply.Out.isEmpty()) {
        all.insert(name, reply.Out.front());
      }
    }
    return TAutomationReply::Value(all);
  }
  const QString name = args[1].toString();
  const auto it = members->find(name);
  if (it == members->end() || !it->second.IsProperty) {
    return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("No property ") + name);
  }
  if (member == QLatin1String("Get")) {
    if (!it->second.Readable) {
      // A write-only property (the password) reads as empty.
      return TAutomationReply::Value(QVariant::fromValue(QDBusVariant(QString())));
    }
    TAutomationReply reply = target_.Get(kind, id, name);
    if (!reply.Failed() && !reply.Out.isEmpty()) {
      // Get has to return a variant, so the plain value is wrapped. GetAll needs no such step,
      // since a QVariantMap already travels as a{sv}.
      reply.Out = {QVariant::fromValue(QDBusVariant(reply.Out.front()))};
    }
    return reply;
  }
  if (!it->second.Writable) {
    return TAutomationReply::Error("org.freedesktop.DBus.Error.PropertyReadOnly",
                                   QStringLiteral("Property ") + name +
                                       QStringLiteral(" is read-only"));
  }
  // The signature ssv says nothing about the type inside the variant, so it is unwrapped and
  // compared here: an i sent to a property of type u is refused before the target sees it.
  const QVariant value = args[2].value<QDBusVariant>().variant();
  if (SignatureOf(value) != it->second.Type) {
    return TAutomationReply::Error(kErrorInvalidArgs,
                                   name + QStringLiteral(" takes ") + it->second.Type +
                                       QStringLiteral(", not ") + SignatureOf(value));
  }
  TAutomationReply reply = target_.Set(kind, id, name, value);
  // Set has no out values on the bus; an error in the reply is kept.
  reply.Out.clear();
  return reply;
}

} // namespace vkx::app
