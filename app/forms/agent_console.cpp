#include "forms/agent_console.h"

#include "app_globals.h"
#include "log_service.h"
#include "phone_lines.h"
#include "provision.h"
#include "web_fetch.h"

#include <QDesktopServices>
#include <QListWidget>
#include <QSignalBlocker>
#include <vector>

namespace vkx::app {

namespace {
constexpr int kAgentHistoryItems = 9;
constexpr int kEntryIdRole = Qt::UserRole;
} // namespace

TAgentConsole::TAgentConsole(QObject* parent) : QObject(parent) {
  OpenBrowser = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

bool TAgentConsole::IsWebAddress(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

bool TAgentConsole::OpenWebAddress(const QString& text) {
  if (!IsWebAddress(text)) {
    return false;
  }
  if (OpenBrowser) {
    OpenBrowser(QUrl(text.trimmed(), QUrl::StrictMode));
  }
  return true;
}

bool TAgentConsole::Fetch(const QString& text) {
  if (!IsWebAddress(text)) {
    if (ShowError) {
      ShowError(QStringLiteral("Not a web address: ") + text);
    }
    return false;
  }
  QString why;
  const TWebFetchEntry fetch = WebFetchEntry(why);
  if (!fetch) {
    if (ShowError) {
      ShowError(QStringLiteral("The web client could not be loaded: ") + why);
    }
    return false;
  }
  TWebFetchRequest request;
  request.Url = QUrl(text.trimmed(), QUrl::StrictMode);
  request.UserAgent = QString::fromLatin1(kHttpUserAgent);
  ++pending_;
  fetch(this, request, [this](const QString& error) {
    --pending_;
    if (!error.isEmpty() && ShowError) {
      ShowError(error);
    }
  });
  return true;
}

bool TAgentConsole::Ready(TGlobalPhoneVariables& g) {
  g.Reasons().ClearCurrentReason();
  if (g.ReadyUrl.trimmed().isEmpty()) {
    return false;
  }
  if (g.ReadyUrlOpenBrowser) {
    if (!OpenWebAddress(g.ReadyUrl)) {
      Log(g.Log(), QStringLiteral("Ready URL not opened (only http and https): ") + g.ReadyUrl, 0);
    }
  } else {
    Fetch(g.ReadyUrl);
  }
  return true;
}

void TAgentConsole::ReasonAction(TGlobalPhoneVariables& g, int row) {
  auto& reasons = g.Reasons().Reasons();
  if (row < 0 || row >= int(reasons.size())) {
    return;
  }
  TReason* reason = reasons[std::size_t(row)].get();
  if (!reason->OpenUrl.trimmed().isEmpty()) {
    if (reason->OpenBrowser) {
      if (!OpenWebAddress(reason->OpenUrl)) {
        Log(g.Log(),
            QStringLiteral("Reason URL not opened (only http and https): ") + reason->OpenUrl, 0);
      }
    } else {
      Fetch(reason->OpenUrl);
    }
  }
  if (reason->ShowElapsedTime) {
    g.Reasons().SetCurrentReason(reason);
  } else {
    g.Reasons().ClearCurrentReason();
  }
}

void TAgentConsole::FillReasonList(QListWidget* list, TGlobalPhoneVariables& g) {
  if (!list) {
    return;
  }
  list->clear();
  for (const auto& reason : g.Reasons().Reasons()) {
    list->addItem(reason->Name);
  }
}

void TAgentConsole::FillAgentHistory(QListWidget* list, const std::vector<THistoryEntry>& history) {
  if (!list) {
    return;
  }
  list->clear();
  for (auto it = history.rbegin(); it != history.rend() && list->count() < kAgentHistoryItems;
       ++it) {
    list->addItem(it->Number);
  }
}

void TAgentConsole::FillQuickDialListBox(QListWidget* list, TGlobalPhoneVariables& g) {
  if (!list) {
    return;
  }
  list->clear();
  // The rows go in all at once, then get their entries' ids: one by one, each insertion costs
  // the list more the longer it already is. The id is no shown text, so the views are not told
  // of it row by row.
  QStringList names;
  std::vector<int> ids;
  for (const auto& entry : g.Addresses()) {
    if (entry->QuickDial) {
      names << entry->Name;
      ids.push_back(entry->Id);
    }
  }
  list->addItems(names);
  const QSignalBlocker quiet(list->model());
  for (int row = 0; row < list->count(); ++row) {
    list->item(row)->setData(kEntryIdRole, ids[static_cast<std::size_t>(row)]);
  }
}

TAddress* TAgentConsole::QuickDialEntry(TGlobalPhoneVariables& g, int id) {
  for (const auto& entry : g.Addresses()) {
    if (entry->Id == id) {
      return entry.get();
    }
  }
  return nullptr;
}

} // namespace vkx::app
