#include "forms/hints_form.h"

#include "app_globals.h"
#include "skin/kv_check_box.h"
#include "skin/skin_data_parser.h"

#include <QFile>
#include <QMouseEvent>
#include <algorithm>
#include <pugixml.hpp>

namespace vkx::app {

namespace {
constexpr int kClientWidth = 291;
constexpr int kClientHeight = 126;
constexpr int kBottomHeight = 33;
constexpr int kCloseMs = 10000;

QString Child(const pugi::xml_node& node, const char* name) {
  return QString::fromUtf8(node.child(name).text().get());
}

int Number(const pugi::xml_node& node, const char* name) {
  bool ok = false;
  const int value = Child(node, name).trimmed().toInt(&ok);
  return ok ? value : 0;
}
} // namespace

THintsF::THintsF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("HintsF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Hints"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  QWidget* client = Client();
  KovalinPanel2 = new skin::TKvTransparentControl(client);
  KovalinPanel2->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);
  KovalinPanel1 = new skin::TKvTransparentControl(client);
  KovalinPanel1->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);
  HintM = new QPlainTextEdit(KovalinPanel2);
  HintM->setObjectName(QStringLiteral("HintM"));
  HintM->setReadOnly(true);
  HintM->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  HintM->setGeometry(4, 4, 284, 81 - 18);
  NoHintsCB = new skin::TKovalinCheckBox(KovalinPanel2);
  NoHintsCB->setObjectName(QStringLiteral("NoHintsCB"));
  NoHintsCB->setGeometry(4, 70, 17, 17);
  NoHintsCB->OnClick = [this] {
    if (globals_) {
      globals_->ShowHints = !NoHintsCB->GetChecked();
    }
  };
  Label1 = new QLabel(QStringLiteral("Don't show hints any more"), KovalinPanel2);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setGeometry(24, 70, 260, 17);
  Label1->installEventFilter(this);
  PreviousB = NewButton(KovalinPanel1, "PreviousB", "Previous", 2);
  NextB = NewButton(KovalinPanel1, "NextB", "Next", 84);
  PreviousB->OnClick = [this] { PreviousBClick(); };
  NextB->OnClick = [this] { NextBClick(); };
  close_t_ = ui::DefaultTimerFactory()();
  close_t_->SetInterval(kCloseMs);
  close_t_->SetOnTimer([this] {
    close_t_->SetEnabled(false);
    close();
  });
}

void THintsF::Layout() {
  // The window takes the main window's width: the panels and the memo follow it.
  const int width = ClientWidth();
  const int height = ClientHeight();
  KovalinPanel2->setGeometry(0, 0, width, height - kBottomHeight);
  KovalinPanel1->setGeometry(0, height - kBottomHeight, width, kBottomHeight);
  HintM->setGeometry(4, 4, std::max(0, width - 7), HintM->height());
}

bool THintsF::eventFilter(QObject* watched, QEvent* event) {
  // The label toggles its box.
  if (watched == Label1 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    NoHintsCB->SetChecked(!NoHintsCB->GetChecked());
    return true;
  }
  return TDialogForm::eventFilter(watched, event);
}

bool THintsF::LoadHints(TGlobalPhoneVariables& g, const QString& fileName,
                        const std::function<void(const QString&)>& showError) {
  globals_ = &g;
  if (!QFile::exists(fileName)) {
    return false;
  }
  QFile file(fileName);
  QString error;
  if (!file.open(QIODevice::ReadOnly)) {
    error = file.errorString();
  } else {
    const QByteArray data = file.readAll();
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(data.constData(), std::size_t(data.size()));
    // Every child of the root is a hint, whatever its name; a fault keeps what was read before.
    for (const pugi::xml_node& node : doc.document_element().children()) {
      if (node.type() != pugi::node_element) {
        continue;
      }
      QString text = Child(node, "text");
      text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
      text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
      const QString name = Child(node, "name");
      auto hint = std::make_unique<THint>(name, text, Number(node, "xpos"), Number(node, "ypos"));
      if (g.Hints().find(name) == g.Hints().end()) {
        order_.push_back(name);
      }
      g.Hints()[name] = std::move(hint);
    }
    if (!parsed) {
      error = QString::fromUtf8(parsed.description());
    }
  }
  if (!error.isEmpty() && showError) {
    showError(QStringLiteral("Error loading hints file. Error : ") + error);
  }
  return true;
}

void THintsF::ShowHintByName(const QString& name) {
  if (!globals_) {
    return;
  }
  const auto it = globals_->Hints().find(name);
  if (it == globals_->Hints().end()) {
    return;
  }
  NoHintsCB->SetClicksDisabled(true);
  NoHintsCB->SetChecked(false);
  NoHintsCB->SetClicksDisabled(false);
  ShowHintEntry(*it->second);
  show();
  close_t_->SetEnabled(false);
  close_t_->SetEnabled(true);
}

void THintsF::ShowHintEntry(const THint& hint) {
  shown_ = hint.Name;
  // Shown with the platform's line ends.
  QString text = hint.Text;
  HintM->setPlainText(text.replace(QLatin1String("\r\n"), QLatin1String("\n")));
  if (!MainWindow) {
    return;
  }
  const QRect main = MainWindow->frameGeometry();
  // The frame stays as it is: the client takes the rest of the main window's width.
  SetClientWidth(std::max(0, main.width() - (frameGeometry().width() - ClientWidth())));
  Layout();
  QPoint at(main.left(), main.top() + main.height());
  if (hint.X != 0 || hint.Y != 0) {
    at = QPoint(main.left() + hint.X, main.top() + hint.Y - frameGeometry().height());
  }
  // A hint over a main window at the screen's edge stays whole on the screen.
  move(KeptOnScreen(at, frameGeometry().size(), MainWindow->screen()));
}

void THintsF::Step(int by) {
  if (!globals_ || order_.empty()) {
    return;
  }
  const auto it = std::find(order_.begin(), order_.end(), shown_);
  if (it == order_.end()) {
    return;
  }
  const int count = int(order_.size());
  const int next = (int(it - order_.begin()) + by + count) % count;
  const auto hint = globals_->Hints().find(order_[std::size_t(next)]);
  if (hint != globals_->Hints().end()) {
    ShowHintEntry(*hint->second);
  }
  // Paging keeps the window until the user closes it.
  close_t_->SetEnabled(false);
}

void THintsF::NextBClick() {
  Step(1);
}

void THintsF::PreviousBClick() {
  Step(-1);
}

void THintsF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("hints");
  ApplyPromptSkin(*this, parser, form, Label1, HintM, KovalinPanel1, KovalinPanel2);
  // The buttons keep their own captions.
  const QString previous = PreviousB->Caption(), next = NextB->Caption();
  ApplyTemplate(parser, PreviousB, "btn_previous", nullptr);
  ApplyTemplate(parser, NextB, "btn_next", nullptr);
  PreviousB->SetCaption(previous);
  NextB->SetCaption(next);
}

} // namespace vkx::app
