// TAutomationServer: the program's automation server on the D-Bus session bus. It owns the
// well-known name nimbalo.NimbaloAPI and serves /NimbaloAPI (interface nimbalo.INimbaloAPI, its
// events as signals of nimbalo.INimbaloAPIEvents), account objects below
// /NimbaloAPI/Accounts/<n> and the playback object below /NimbaloAPI/Playbacks/<n>.
//
// The interface descriptions installed with the program (automation/*.xml) are the contract:
// introspection answers them, every call is checked against their signatures before it reaches
// the program, and a property's access (read, write, readwrite) is enforced from them. Every
// member runs on the GUI thread from the event loop; events leave as signals, which never wait
// for a client.
#pragma once

#include "automation_events.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>

class QDBusServiceWatcher;
class QTimer;

namespace vkx::app {

inline constexpr const char* kAutomationService = "nimbalo.NimbaloAPI";
inline constexpr const char* kAutomationPath = "/NimbaloAPI";
inline constexpr const char* kApiInterface = "nimbalo.INimbaloAPI";
inline constexpr const char* kEventsInterface = "nimbalo.INimbaloAPIEvents";
inline constexpr const char* kAccountInterface = "nimbalo.INimbaloAccount";
inline constexpr const char* kPlaybackInterface = "nimbalo.INimbaloPlayback";
// The argument the activation file starts the program with.
inline constexpr const char* kAutomationSwitch = "automation";

// The answer of one member: its out values, or an error (D-Bus error name and message).
struct TAutomationReply {
  QVariantList Out;
  QString ErrorName;
  QString ErrorText;

  static TAutomationReply Value(QVariant v) { return {{std::move(v)}, {}, {}}; }
  static TAutomationReply Error(const char* name, QString text) {
    return {{}, QString::fromLatin1(name), std::move(text)};
  }
  bool Failed() const { return !ErrorName.isEmpty(); }
};

// Errors the server answers besides the standard ones.
inline constexpr const char* kErrorFailed = "nimbalo.Error.Failed";
inline constexpr const char* kErrorNoObject = "nimbalo.Error.ObjectDeleted";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Which object a message addresses.
enum class TObjectKind { Api, Account, Playback };

// What the server asks of the program: the members' behaviour.
class TAutomationTarget {
public:
  virtual ~TAutomationTarget() = default;
  virtual bool Exists(TObjectKind kind, int id) const = 0;
  // The numbers of the living objects of a kind (accounts, playbacks), for introspection.
  virtual QList<int> Children(TObjectKind kind) = 0;
  virtual TAutomationReply Call(TObjectKind kind, int id, const QString& member,
                                const QVariantList& arguments) = 0;
  virtual TAutomationReply Get(TObjectKind kind, int id, const QString& property) = 0;
  virtual TAutomationReply Set(TObjectKind kind, int id, const QString& property,
                               const QVariant& value) = 0;
};

class TAutomationServer : public QDBusVirtualObject {
  Q_OBJECT
public:
  TAutomationServer(TAutomationTarget& target, QDBusConnection bus);
  ~TAutomationServer() override;

  // Registers the objects and takes the well-known name; false (with the reason) when the bus
  // is missing or the name is taken.
  bool Start(QString* error);
  // With `on`, the program ends (OnLastClientGone) once every client that called it left the
  // bus and none came back for `lingerMs`: the way a program started by activation goes away
  // again. Each command-line call is a client of its own, so the program lingers to serve a
  // sequence of them; while `StaysWhile` answers true (a call is up) it stays on. It also ends
  // when its bus goes away (the session that started it is over): no client can reach it.
  void SetEndWithLastClient(bool on, int lingerMs);
  std::function<void()> OnLastClientGone;
  std::function<bool()> StaysWhile;
  // The linger of a program started by activation: the environment's NIMBALO_AUTOMATION_LINGER
  // in seconds, else two minutes.
  static int LingerMsFromEnvironment();

  QString introspect(const QString& path) const override;
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

  // The interface description (the installed XML document) of one interface.
  static QString InterfaceDocument(const QString& interfaceName);

  struct TMemberInfo {
    QString InSignature;
    bool IsProperty = false;
    QString Type;
    bool Readable = true;
    bool Writable = false;
  };

private:
  void TrackClient(const QString& sender);
  void ClientGone(const QString& name);
  void LingerOver();
  void SendEvent(const QString& event, const QVariantList& arguments);
  const std::map<QString, TMemberInfo>* InterfaceOf(TObjectKind kind) const;
  TAutomationReply HandleProperties(TObjectKind kind, int id, const QDBusMessage& message,
                                    const char* interfaceName);

  TAutomationTarget& target_;
  QDBusConnection bus_;
  std::map<QString, std::map<QString, TMemberInfo>> interfaces_;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  QSet<QString> clients_;
  bool end_with_last_client_ = false;
  QTimer* linger_ = nullptr;
  QTimer* bus_watch_ = nullptr;
  bool registered_ = false;
  int sink_id_ = 0;
};

} // namespace vkx::app
