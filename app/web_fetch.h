// The agent console's web fetch: one GET whose answer is discarded, made by Qt's network stack
// in a module of the program's own ("nimbalo_web_fetch.so" in its library folder) that is loaded
// on the first fetch. Qt Network and the libraries it brings (Kerberos, libproxy, ...) are
// needed by nothing else the program does, so they stay out of its start.
//
// Rule kept here: the module and the program are built together and pass Qt and standard types
// across; a module that does not match this build is never looked for elsewhere.
#pragma once

#include <QString>
#include <QUrl>
#include <functional>

class QObject;

namespace vkx::app {

struct TWebFetchRequest {
  QUrl Url;
  QString UserAgent;
  int TransferTimeoutMs = 30000; // the fetch fails when nothing moves for this long
};

// What the module exports as kWebFetchSymbol: starts one GET on the calling thread's event loop,
// with a client owned by `owner`; `done` runs there once, with the error text ("" when the
// answer was a success). Redirects are followed unless they lead to a less safe scheme.
using TWebFetchEntry = void (*)(QObject* owner, const TWebFetchRequest& request,
                                const std::function<void(const QString& error)>& done);
inline constexpr const char* kWebFetchSymbol = "vkx_web_fetch";
inline constexpr const char* kWebFetchModule = "nimbalo_web_fetch.so";

// The module's entry, loaded from the program's library folder on the first call and kept;
// null, with `error` saying why, when it cannot be loaded.
TWebFetchEntry WebFetchEntry(QString& error);

} // namespace vkx::app
