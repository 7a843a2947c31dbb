// The module behind the agent console's web fetch: the only part of the program that links
// Qt Network, loaded on the first fetch.
#include "web_fetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

extern "C" Q_DECL_EXPORT void vkx_web_fetch(QObject* owner,
                                            const vkx::app::TWebFetchRequest& request,
                                            const std::function<void(const QString&)>& done) {
  // A client of its own for each fetch, freed with its answer.
  auto* client = new QNetworkAccessManager(owner);
  client->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkRequest get(request.Url);
  get.setHeader(QNetworkRequest::UserAgentHeader, request.UserAgent);
  get.setRawHeader("Connection", "keep-alive");
  get.setTransferTimeout(request.TransferTimeoutMs);
  QNetworkReply* reply = client->get(get);
  QObject::connect(reply, &QNetworkReply::finished, client, [client, reply, done] {
    const QString error =
        reply->error() != QNetworkReply::NoError ? reply->errorString() : QString();
    reply->deleteLater();
    client->deleteLater();
    done(error);
  });
}
