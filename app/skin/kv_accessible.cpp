/*
 * Lets assistive technology read and operate the skin's painted widgets through Qt's accessibility
 * framework. After InstallSkinAccessibility has run, Qt passes objects to the factory, which picks
 * a role by class and answers null for those it does not know, leaving them to other factories.
 * Apart from the role, fixed when it is made, an interface stores nothing of the control: names,
 * states and actions are read from the widget at each query.
 */
#include "skin/kv_accessible.h"

#include <QAccessibleWidget>
#include <QCoreApplication>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"
#include "skin/kv_form.h"
#include "skin/kv_group_box.h"
#include "skin/kv_image.h"
#include "skin/kv_line.h"
#include "skin/kv_radio_button.h"
#include "skin/kv_slider_input.h"
#include "skin/kv_transparent_control.h"
#include "skin/q_progress_bar.h"

namespace vkx::skin {

namespace {

// One painted control as assistive technology sees it.
class TSkinAccessible final : public QAccessibleWidget {
public:
  TSkinAccessible(QWidget* widget, QAccessible::Role role) : QAccessibleWidget(widget, role) {}

  // The name is the first non-empty of the accessible name set on the widget, the caption without
  // its mnemonic marks and, except for windows, the tool tip. A window stops at its title or the
  // application's name, so its tool tip can only become the description.
  QString text(QAccessible::Text t) const override {
    switch (t) {
    case QAccessible::Name: {
      if (const QString set = widget()->accessibleName(); !set.isEmpty()) {
        return set;
      }
      if (const QString caption = AccessibleCaption(Caption()); !caption.isEmpty()) {
        return caption;
      }
      if (role() == QAccessible::Window) {
        // A window without a title (the main window) is the program's.
        const QString title = widget()->windowTitle();
        return title.isEmpty() ? QCoreApplication::applicationName() : title;
      }
      return widget()->toolTip();
    }
    case QAccessible::Description:
      // The hint, where it is not already the name.
      if (!widget()->accessibleDescription().isEmpty()) {
        return widget()->accessibleDescription();
      }
      // With caption and tool tip both "Save" the description is empty, so the word is not read
      // twice.
      return text(QAccessible::Name) == widget()->toolTip() ? QString() : widget()->toolTip();
    default:
      return QAccessibleWidget::text(t);
    }
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    if (const auto* button = qobject_cast<const TKvBitmapButton*>(widget())) {
      // The bitmap button keeps its own enabled flag (its disabled face).
      s.disabled = s.disabled || button->Disabled();
      // A held mouse button counts only while the pointer is over the control; dragged off,
      // Pressed() alone decides.
      s.pressed = button->Pressed() || (button->MouseDown() && button->MouseOver());
    } else if (const auto* box = qobject_cast<const TKvBaseButtonControl*>(widget())) {
      s.checkable = true;
      s.checked = box->Checked();
      if (const auto* check = qobject_cast<const TCustomKovalinCheckBox*>(widget())) {
        s.checkStateMixed = check->State() == cbGrayed;
      }
    }
    return s;
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (Clickable()) {
      // Put first, ahead of the base class's actions; check boxes and radio buttons offer toggle
      // instead of press.
      names.prepend(role() == QAccessible::PushButton ? pressAction() : toggleAction());
    }
    return names;
  }

  void doAction(const QString& action) override {
    // Either action name works on a clickable control, whichever one actionNames offered. Other
    // actions, such as setting the focus, go to the base class.
    if (!Clickable() || (action != pressAction() && action != toggleAction())) {
      QAccessibleWidget::doAction(action);
      return;
    }
    if (auto* button = qobject_cast<TKvBitmapButton*>(widget())) {
      button->Click();
    } else if (auto* check = qobject_cast<TCustomKovalinCheckBox*>(widget())) {
      check->Toggle();
    } else if (auto* radio = qobject_cast<TKovalinRadioButton*>(widget())) {
      // Toggling a radio button that is already checked leaves it checked, unlike a check box.
      radio->SetChecked(true);
    }
  }

private:
  QString Caption() const {
    if (const auto* button = qobject_cast<const TKvBitmapButton*>(widget())) {
      return button->Caption();
    }
    if (const auto* box = qobject_cast<const TKvBaseButtonControl*>(widget())) {
      return box->Caption();
    }
    if (const auto* group = qobject_cast<const TCustomKovalinGroupBox*>(widget())) {
      return group->Caption();
    }
    return {};
  }

  // Shared by actionNames and doAction, and asked again when the action runs, since the control
  // may have been disabled or hidden after its actions were listed.
  bool Clickable() const {
    if (!widget()->isEnabled() || !widget()->isVisible()) {
      return false;
    }
    if (const auto* button = qobject_cast<const TKvBitmapButton*>(widget())) {
      return button->Enabled();
    }
    return qobject_cast<const TKvBaseButtonControl*>(widget()) != nullptr;
  }
};

// The role of a painted control; Client (nothing of ours) otherwise.
QAccessible::Role RoleOf(QObject* object) {
  // The first match wins, so a class must be tested before any class it derives from.
  if (qobject_cast<TKovalinForm*>(object)) {
    return QAccessible::Window;
  }
  if (qobject_cast<TKvBitmapButton*>(object)) {
    return QAccessible::PushButton;
  }
  if (qobject_cast<TCustomKovalinCheckBox*>(object)) {
    return QAccessible::CheckBox;
  }
  if (qobject_cast<TKovalinRadioButton*>(object)) {
    return QAccessible::RadioButton;
  }
  if (qobject_cast<TKvSliderInput*>(object)) {
    return QAccessible::Slider;
  }
  if (qobject_cast<TQProgressBar*>(object)) {
    return QAccessible::ProgressBar;
  }
  if (qobject_cast<TCustomKovalinGroupBox*>(object)) {
    return QAccessible::Grouping;
  }
  if (qobject_cast<TCustomKovalinImage*>(object)) {
    return QAccessible::Graphic;
  }
  if (qobject_cast<TKovalinLine*>(object)) {
    return QAccessible::Separator;
  }
  if (qobject_cast<TKvTransparentControl*>(object)) {
    // Panels and the other painted containers.
    return QAccessible::Pane;
  }
  return QAccessible::Client;
}

// The class name Qt passes is ignored: qobject_cast also recognises derived classes.
QAccessibleInterface* SkinAccessibleFactory(const QString&, QObject* object) {
  if (object == nullptr || !object->isWidgetType()) {
    return nullptr;
  }
  const QAccessible::Role role = RoleOf(object);
  if (role == QAccessible::Client) {
    return nullptr;
  }
  // The isWidgetType test above permits this static cast. Qt's accessibility cache takes ownership
  // of the interface.
  return new TSkinAccessible(static_cast<QWidget*>(object), role);
}

} // namespace

// Turns "&Save && close" into "Save & close"; a single ampersand at the end is dropped.
QString AccessibleCaption(const QString& caption) {
  QString read;
  read.reserve(caption.size());
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption.at(i) == QLatin1Char('&')) {
      if (i + 1 < caption.size() && caption.at(i + 1) == QLatin1Char('&')) {
        read += QLatin1Char('&');
        // Skips the pair's second half; otherwise "&&&&" would give three ampersands instead of
        // two.
        ++i;
      }
      continue;
    }
    read += caption.at(i);
  }
  return read;
}

void InstallSkinAccessibility() {
  // The initialiser runs on the first call only, so repeated calls do not install the factory
  // again.
  static const bool installed = [] {
    QAccessible::installFactory(&SkinAccessibleFactory);
    return true;
  }();
  (void)installed;
}

} // namespace vkx::skin
