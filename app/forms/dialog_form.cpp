#include "forms/dialog_form.h"

#include "forms/splash_screen_form.h"
#include "forms/tab_chain.h"
#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_values.h"
#include "ui/application.h"
#include "ui/modal.h"

#include <QApplication>
#include <QChildEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace vkx::app {

namespace {
// The longest a run waits for the one before it to be answered: a day.
constexpr int kMaxWaitMs = 24 * 3600 * 1000;
// The property that marks a control whose Enter and Escape the form previews.
constexpr char kPreviewKeys[] = "vkxPreviewKeys";
// The property that marks a command button of the dialog.
constexpr char kCommandButton[] = "vkxCommandButton";
} // namespace

TDialogForm::TDialogForm(QWidget* parent) : skin::TKovalinForm(parent) {
  SetBorderStyle(skin::bsDialog);
  // Its lists are reached with Tab: they show when they have the keyboard.
  setProperty(ui::kFocusFramesProperty, true);
}

void TDialogForm::BuildOnFirstShow(std::function<void()> build) {
  build_ = std::move(build);
}

void TDialogForm::Build() {
  if (!build_) {
    return;
  }
  // Taken first: the build may show the form, which must not build it again.
  const std::function<void()> build = std::exchange(build_, nullptr);
  build();
  if (OnBuilt) {
    OnBuilt();
  }
}

void TDialogForm::setVisible(bool visible) {
  if (visible) {
    Build();
  }
  skin::TKovalinForm::setVisible(visible);
}

void TDialogForm::WatchKeys(QObject* widget) {
  if (!widget->isWidgetType()) {
    return;
  }
  widget->installEventFilter(this);
  for (QObject* child : widget->children()) {
    WatchKeys(child);
  }
}

void TDialogForm::childEvent(QChildEvent* event) {
  skin::TKovalinForm::childEvent(event);
  if (watching_keys_ && event->added()) {
    WatchKeys(event->child());
  }
}

bool TDialogForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ChildAdded) {
    WatchKeys(static_cast<QChildEvent*>(event)->child());
    return skin::TKovalinForm::eventFilter(watched, event);
  }
  // (A control's own pop-up, such as a combo box's list, is a window of its own and keeps its
  // keys.)
  const auto* widget = qobject_cast<QWidget*>(watched);
  if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) &&
      watched != this && widget && widget->window() == this) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool enterOrEscape =
        key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape;
    if (enterOrEscape && event->type() == QEvent::KeyPress) {
      NoteKeyDown(*key);
      // A previewing control (an editable combo box) would act on the press itself.
      if (watched->property(kPreviewKeys).toBool()) {
        return true;
      }
    } else if (enterOrEscape && !key->isAutoRepeat()) {
      if (!TakeKeyDown(key->key())) {
        return true;
      }
      // Enter on a button the user tabbed to clicks that button, as Space does: the dialog's
      // own Enter (OK, Dial...) would do what the user did not choose. (A button that has the
      // keyboard only because the dialog opened on it leaves Enter to the dialog.)
      if (auto* button = qobject_cast<skin::TKvBitmapButton*>(watched);
          button && key->key() != Qt::Key_Escape && button == tabbed_to_ && button->hasFocus()) {
        button->Click();
        return true;
      }
      if (KeyUp(key->key())) {
        return true;
      }
      // Not taken: the release goes on to the parents, which see its press as well.
      keys_down_.insert(key->key());
    }
  }
  return skin::TKovalinForm::eventFilter(watched, event);
}

bool TDialogForm::NoteKeyDown(const QKeyEvent& key) {
  const int code = key.key();
  if (code != Qt::Key_Return && code != Qt::Key_Enter && code != Qt::Key_Escape) {
    return false;
  }
  keys_down_.insert(code);
  return true;
}

bool TDialogForm::TakeKeyDown(int key) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Escape) {
    return true;
  }
  return keys_down_.erase(key) != 0;
}

TColor TDialogForm::FormColor(skin::TKvSkinDataParser& parser, const QString& form, const char* key,
                              TColor def) {
  const QString text = parser.GetFormValue(form, QLatin1String(key));
  return text.isEmpty() ? def : skin::ReadColorText(text.toUtf8().constData(), def);
}

skin::TKvBitmapButton* TDialogForm::NewButton(QWidget* parent, const char* name,
                                              const char* caption, int left, int top, int width) {
  auto* b = new skin::TKvBitmapButton(parent);
  b->setObjectName(QLatin1String(name));
  b->SetCaption(QLatin1String(caption));
  b->setGeometry(left, top, width, 25);
  MakeCommandButton(b);
  return b;
}

void TDialogForm::MakeCommandButton(skin::TKvBitmapButton* button) {
  button->SetTabStop(true);
  button->setProperty(kCommandButton, true);
}

void TDialogForm::CommandButtonsLast() {
  // In the order they were made: the depth-first order of the form's children.
  std::vector<QWidget*> buttons;
  std::function<void(QObject*)> collect = [&](QObject* parent) {
    for (QObject* child : parent->children()) {
      if (!child->isWidgetType()) {
        continue;
      }
      if (child->property(kCommandButton).toBool()) {
        buttons.push_back(static_cast<QWidget*>(child));
      }
      collect(child);
    }
  };
  collect(this);
  for (QWidget* button : buttons) {
    // The form's chain is a ring through the form itself: the one before it is the last.
    QWidget* last = previousInFocusChain();
    if (last != button) {
      QWidget::setTabOrder(last, button);
    }
  }
}

TTabChain TDialogForm::TabChain() {
  const auto command = [](const QWidget* w) { return w->property(kCommandButton).toBool(); };
  const std::vector<QWidget*> order = TTabChain::ReadingOrder(this);
  TTabChain chain;
  chain.Add(order, command);
  chain.Add(order, [&](const QWidget* w) { return !command(w); });
  return chain;
}

bool TDialogForm::focusNextPrevChild(bool next) {
  // Qt's own chain follows the order in which controls were made and joined the window (pages
  // made apart and moved in come last): the dialog walks its controls as they are read instead.
  if (QWidget* target = TabChain().Next(focusWidget(), next)) {
    tabbed_to_ = target;
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
  }
  return skin::TKovalinForm::focusNextPrevChild(next);
}

void TDialogForm::ApplyTemplateCaptions(
    TLanguageSystem& language,
    std::initializer_list<std::pair<skin::TKvBitmapButton*, const QString*>> buttons) {
  for (const auto& [button, key] : buttons) {
    if (!key->isEmpty()) {
      button->SetCaption(language.GetText(*key));
    }
  }
}

void TDialogForm::ApplyTemplate(skin::TKvSkinDataParser& parser, skin::TKvBitmapButton* button,
                                const char* name, QString* captionKey) {
  const skin::TKvTemplateTypeButton* tmpl =
      parser.GetButtonTemplate(QLatin1String(name), captionKey);
  if (button && tmpl) {
    skin::ApplyButtonTemplate(button, tmpl);
  }
}

void TDialogForm::ApplyFaces(skin::TKvSkinDataParser& parser, QWidget* button, const char* name) {
  if (auto* b = dynamic_cast<skin::TKvBitmapButton*>(button)) {
    skin::ApplyButtonImages(b, parser.GetButtonImages(QLatin1String(name)));
  }
}

void TDialogForm::ApplyPromptSkin(TKovalinForm& form, skin::TKvSkinDataParser& parser,
                                  const QString& formName, QWidget* label, QWidget* edit,
                                  skin::TKvTransparentControl* buttonStrip,
                                  skin::TKvTransparentControl* body) {
  skin::ApplyFormSkin(form, formName, parser);
  const QColor font = form.palette().color(QPalette::WindowText);
  for (QWidget* w : {label, edit}) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, font);
    p.setColor(QPalette::Text, font);
    w->setPalette(p);
  }
  QPalette p = edit->palette();
  p.setColor(QPalette::Base,
             ui::ToQColor(FormColor(parser, formName, "control_background_color", 0xffffff)));
  edit->setPalette(p);
  SetPanelGradient(buttonStrip, FormColor(parser, formName, "dialog_bottom_gradient_begin"),
                   FormColor(parser, formName, "dialog_bottom_gradient_end"));
  SetPanelGradient(body, FormColor(parser, formName, "body_gradient_begin"),
                   FormColor(parser, formName, "body_gradient_end"));
}

void TDialogForm::SetPanelGradient(skin::TKvTransparentControl* panel, TColor begin, TColor end) {
  if (!panel) {
    return;
  }
  panel->SetGradientStyle(skin::gsLinearV);
  panel->SetGradientColorBegin(begin);
  panel->SetGradientColorEnd(end);
  panel->SetGradientBackground(true);
}

QWidget* TDialogForm::Owner() const {
  // The window the user works in, else the main window (the one visible form that is neither a
  // dialog nor the splash, which stays up until the main window's first frame).
  if (QWidget* active = QApplication::activeWindow();
      active && active != this && active->isVisible() && !qobject_cast<TSplashScreenF*>(active)) {
    return active;
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != this && w->isVisible() && qobject_cast<skin::TKovalinForm*>(w) &&
        !qobject_cast<TDialogForm*>(w) && !qobject_cast<TSplashScreenF*>(w)) {
      return w;
    }
  }
  return nullptr;
}

void TDialogForm::PlaceOverOwner() {
  PlaceOver(Owner());
}

void TDialogForm::PlaceOver(const QWidget* owner) {
  if (!owner) {
    return;
  }
  const QRect over = owner->frameGeometry();
  const QSize size = frameGeometry().size();
  const QPoint at = over.center() - QPoint(size.width() / 2, size.height() / 2);
  move(KeptOnScreen(at, size, owner->screen()));
}

QPoint TDialogForm::KeptOnScreen(QPoint at, const QSize& size, const QScreen* screen) {
  if (screen) {
    const QRect room = screen->availableGeometry();
    at.setX(
        std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - size.width())));
    at.setY(
        std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
  }
  return at;
}

void TDialogForm::showEvent(QShowEvent* event) {
  // A key held down when the dialog last went away is not one pressed in it now.
  keys_down_.clear();
  // The controls are watched from the first show on: the dialog is whole by then (its own
  // filters may read its members), and controls made later are watched as they join.
  if (!watching_keys_) {
    watching_keys_ = true;
    for (QObject* child : children()) {
      WatchKeys(child);
    }
  }
  CommandButtonsLast();
  // A dialog that its caller did not place opens over the window it belongs to.
  if (!event->spontaneous() && !testAttribute(Qt::WA_Moved)) {
    PlaceOverOwner();
  }
  if (ApplyBandOnShow) {
    const bool onTop = AlwaysOnTop && AlwaysOnTop();
    if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) != onTop) {
      // Changing the band re-creates the native window: keep its place. The hide this takes
      // is no answer: it must not end the modal run that is showing the form.
      const QRect place = geometry();
      changing_band_ = true;
      setWindowFlag(Qt::WindowStaysOnTopHint, onTop);
      setGeometry(place);
      show();
      changing_band_ = false;
    }
  }
  skin::TKovalinForm::showEvent(event);
  raise();
  // A window that shows without taking the keyboard (the call information beside the main
  // window) leaves it where the user is typing.
  if (!testAttribute(Qt::WA_ShowWithoutActivating)) {
    activateWindow();
  }
  for (auto* button : findChildren<skin::TKvBitmapButton*>()) {
    button->UpdateShape();
  }
}

void TDialogForm::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape act on release; their presses must not reach a default QWidget action.
  if (NoteKeyDown(*event)) {
    event->accept();
    return;
  }
  skin::TKovalinForm::keyPressEvent(event);
}

void TDialogForm::keyReleaseEvent(QKeyEvent* event) {
  if (!event->isAutoRepeat() && TakeKeyDown(event->key()) && KeyUp(event->key())) {
    event->accept();
    return;
  }
  skin::TKovalinForm::keyReleaseEvent(event);
}

bool TDialogForm::KeyUp(int) {
  return false;
}

void TDialogForm::PreviewKeys(QWidget* control) {
  // Marked so that the filter takes Enter and Escape from it on the press already.
  control->setProperty(kPreviewKeys, true);
  control->installEventFilter(this);
  for (QWidget* child : control->findChildren<QWidget*>()) {
    child->setProperty(kPreviewKeys, true);
    child->installEventFilter(this);
  }
}

bool TDialogForm::EnterOrEscape(int key, bool enterAllowed, const std::function<void()>& onEnter) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (enterAllowed) {
      onEnter();
    }
    return true;
  }
  if (key == Qt::Key_Escape) {
    EndModal(ui::mrCancel);
    return true;
  }
  return false;
}

void TDialogForm::hideEvent(QHideEvent* event) {
  skin::TKovalinForm::hideEvent(event);
  if (changing_band_) {
    return;
  }
  if (quit_loop_) {
    quit_loop_();
  }
  emit Hidden();
}

bool TDialogForm::WaitForOpenRun() {
  if (!(InModalRun() && isVisible())) {
    return true;
  }
  // The wait sleeps in an event loop woken by the hide, the form's end or the bound: polling
  // here would keep a core busy for as long as the box stays open.
  QPointer<TDialogForm> self(this);
  QEventLoop wait;
  connect(this, &TDialogForm::Hidden, &wait, &QEventLoop::quit);
  connect(this, &QObject::destroyed, &wait, &QEventLoop::quit);
  QTimer bound;
  bound.setSingleShot(true);
  connect(&bound, &QTimer::timeout, &wait, &QEventLoop::quit);
  const QDeadlineTimer deadline(kMaxWaitMs);
  bound.start(kMaxWaitMs);
  while (self && InModalRun() && isVisible() && !deadline.hasExpired()) {
    wait.exec();
  }
  return self && !(InModalRun() && isVisible());
}

void TDialogForm::EndModal(int result) {
  ModalResult = result;
  hide();
}

int TDialogForm::ShowModal() {
  if (ui::TNoModalSection::Active()) {
    return ui::mrCancel;
  }
  // A run still showing the form waits until the user has answered it; only then does this one
  // take the form (the earlier run's answer is kept by that run).
  if (!WaitForOpenRun()) {
    return ui::mrCancel;
  }
  QPointer<TDialogForm> self(this);
  ModalResult = ui::mrNone;
  ++modal_depth_;
  int result = ui::mrCancel;
  // Each run opens over the window it was asked from, unless the caller placed the dialog.
  if (!isVisible() && !testAttribute(Qt::WA_Moved)) {
    PlaceOverOwner();
  }
  if (ui::HasFormModalRunner()) {
    result = ui::RunFormModal(*this);
  } else {
    QEventLoop loop;
    bool answered = false;
    const std::function<void()> outer = quit_loop_;
    quit_loop_ = [this, &loop, &result, &answered] {
      if (!answered) {
        answered = true;
        result = ModalResult == ui::mrNone ? ui::mrCancel : ModalResult;
      }
      loop.quit();
    };
    setWindowModality(Qt::ApplicationModal);
    show();
    if (isVisible()) {
      loop.exec(QEventLoop::DialogExec);
    }
    if (!self) {
      return result;
    }
    quit_loop_ = outer;
  }
  --modal_depth_;
  if (modal_depth_ == 0) {
    hide();
    setAttribute(Qt::WA_Moved, false);
  }
  return result;
}

} // namespace vkx::app
