#include "forms/options/options_base_frame.h"

#include "forms/dialog_form.h"
#include "language_system.h"
#include "skin/al_combo_box.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"
#include "skin/kv_panel.h"
#include "skin/skin_data_parser.h"

#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QVariant>

namespace vkx::app {

namespace {

constexpr int kGroupLeft = 8;
constexpr int kGroupWidth = TOptionsBaseFrame::kPageWidth - 2 * kGroupLeft;
constexpr int kFirstRowTop = 24;
constexpr int kRowStep = 25;
constexpr int kLabelLeft = 12;
constexpr int kLabelWidth = 180;
constexpr int kFieldLeft = kLabelLeft + kLabelWidth + 8;
constexpr int kGroupBottomMargin = 10;

QColor Qt(ui::TColor color) {
  return ui::ToQColor(color);
}

void SetTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  w->setPalette(p);
}

} // namespace

TOptionsBaseFrame::TOptionsBaseFrame(QWidget* parent) : ui::TFrame(parent) {
  setVisible(false);
  setFocusPolicy(::Qt::TabFocus);
  resize(kPageWidth, 248);
  KovalinPanel1 = new skin::TKovalinPanel(this);
  KovalinPanel1->setObjectName(QStringLiteral("KovalinPanel1"));
  NormalOptionsGB = new skin::TKovalinGroupBox(KovalinPanel1);
  NormalOptionsGB->setObjectName(QStringLiteral("NormalOptionsGB"));
  NormalOptionsGB->setGeometry(kGroupLeft, 4, kGroupWidth, kFirstRowTop + kGroupBottomMargin);
  KovalinPanel1->setGeometry(0, 0, kPageWidth, NormalOptionsGB->height() + 4);
  rows_.push_back({NormalOptionsGB, kFirstRowTop});
}

TOptionsBaseFrame::~TOptionsBaseFrame() = default;

skin::TKovalinGroupBox* TOptionsBaseFrame::CreateAdvancedGroup(const char* name) {
  if (!AdvancedOptionsGB) {
    KovalinPanel2 = new skin::TKovalinPanel(this);
    KovalinPanel2->setObjectName(QStringLiteral("KovalinPanel2"));
    AdvancedOptionsGB = new skin::TKovalinGroupBox(KovalinPanel2);
    AdvancedOptionsGB->setObjectName(QLatin1String(name));
    AdvancedOptionsGB->setGeometry(kGroupLeft, 0, kGroupWidth, kFirstRowTop + kGroupBottomMargin);
    AdvancedOptionsGB->setVisible(false);
    KovalinPanel2->setVisible(false);
    rows_.push_back({AdvancedOptionsGB, kFirstRowTop});
  }
  return AdvancedOptionsGB;
}

int& TOptionsBaseFrame::NextTop(skin::TKovalinGroupBox* group) {
  for (TGroupRows& rows : rows_) {
    if (rows.Group == group) {
      return rows.NextTop;
    }
  }
  rows_.push_back({group, kFirstRowTop});
  return rows_.back().NextTop;
}

void TOptionsBaseFrame::FitGroup(skin::TKovalinGroupBox* group) {
  if (!group) {
    return;
  }
  group->resize(group->width(), NextTop(group) + kGroupBottomMargin);
  if (group == NormalOptionsGB) {
    KovalinPanel1->resize(KovalinPanel1->width(), group->y() + group->height() + 4);
  } else if (group == AdvancedOptionsGB && KovalinPanel2) {
    KovalinPanel2->resize(kPageWidth, group->height() + 4);
  }
}

void TOptionsBaseFrame::FitRowLabel(QLabel* label) {
  if (label->x() != kLabelLeft || label->width() != kLabelWidth) {
    return;
  }
  // A row's label too long for its column takes two lines in a smaller font beside its field
  // instead of being cut.
  if (!label->property("row_top").isValid()) {
    label->setProperty("row_top", label->y());
    label->setProperty("row_font", label->font());
  }
  const int top = label->property("row_top").toInt();
  label->setFont(label->property("row_font").value<QFont>());
  label->setWordWrap(false);
  label->setGeometry(kLabelLeft, top, kLabelWidth, 16);
  if (label->fontMetrics().horizontalAdvance(label->text()) <= kLabelWidth) {
    return;
  }
  QFont small = label->font();
  small.setPixelSize(11);
  label->setFont(small);
  label->setWordWrap(true);
  label->setGeometry(kLabelLeft, top - 6, kLabelWidth, 28);
}

void TOptionsBaseFrame::AddRow(skin::TKovalinGroupBox* group, QWidget* label, QWidget* field,
                               int fieldWidth, int height) {
  int& top = NextTop(group);
  if (label && field) {
    label->setGeometry(kLabelLeft, top + 3, kLabelWidth, 16);
    field->setGeometry(kFieldLeft, top, fieldWidth, height);
  } else if (field) {
    field->setGeometry(kLabelLeft, top, kGroupWidth - 2 * kLabelLeft, height);
  } else if (label) {
    label->setGeometry(kLabelLeft, top + 3, kGroupWidth - 2 * kLabelLeft, 16);
  }
  top += std::max(kRowStep, height + 6);
  FitGroup(group);
}

QLabel* TOptionsBaseFrame::AddLabel(skin::TKovalinGroupBox* group, const char* name,
                                    const char* key) {
  auto* label = new QLabel(group);
  label->setObjectName(QLatin1String(name));
  CaptionKey(label, key);
  return label;
}

QLineEdit* TOptionsBaseFrame::AddEdit(skin::TKovalinGroupBox* group, const char* name,
                                      const char* labelName, const char* key, int maxLength,
                                      TChange change, int fieldWidth) {
  QLabel* label = AddLabel(group, labelName, key);
  auto* edit = new QLineEdit(group);
  edit->setObjectName(QLatin1String(name));
  edit->setMaxLength(maxLength);
  AddRow(group, label, edit, fieldWidth);
  Track(edit, change);
  return edit;
}

QLineEdit* TOptionsBaseFrame::AddNumberEdit(skin::TKovalinGroupBox* group, const char* name,
                                            const char* labelName, const char* key, int digits,
                                            TChange change) {
  QLineEdit* edit = AddEdit(group, name, labelName, key, digits, change, 70);
  // Digits and blanks only, as a masked edit of that many places allows.
  edit->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[0-9 ]{0,%1}").arg(digits)), edit));
  return edit;
}

QLineEdit* TOptionsBaseFrame::AddPortEdit(skin::TKovalinGroupBox* group, const char* name,
                                          const char* labelName, const char* key, TChange change) {
  QLineEdit* edit = AddNumberEdit(group, name, labelName, key, 5, change);
  port_edits_.emplace_back(edit);
  // The mark follows the text at once, so the user sees a refused port before pressing OK.
  connect(edit, &QLineEdit::textChanged, this,
          [edit](const QString& text) { MarkInvalid(edit, !PortTextValid(text)); });
  return edit;
}

skin::TKovalinCheckBox* TOptionsBaseFrame::AddCheck(skin::TKovalinGroupBox* group, const char* name,
                                                    const char* key, TChange change) {
  auto* check = new skin::TKovalinCheckBox(group);
  check->setObjectName(QLatin1String(name));
  check->SetAlignment(skin::taRightJustify);
  CaptionKey(check, key);
  AddRow(group, nullptr, check, 0, 17);
  Track(check, change);
  return check;
}

skin::TALComboBox* TOptionsBaseFrame::AddCombo(skin::TKovalinGroupBox* group, const char* name,
                                               const char* labelName, const char* labelKey,
                                               std::vector<const char*> itemKeys, TChange change,
                                               int fieldWidth) {
  QLabel* label = labelName ? AddLabel(group, labelName, labelKey) : nullptr;
  auto* combo = new skin::TALComboBox(group);
  combo->setObjectName(QLatin1String(name));
  combo->SetStyle(skin::TALCustomComboBox::csDropDownList);
  for (const char* key : itemKeys) {
    combo->addItem(QLatin1String(key));
  }
  combo->setCurrentIndex(-1);
  combos_.push_back({combo, std::move(itemKeys)});
  AddRow(group, label ? static_cast<QWidget*>(label) : nullptr, combo, fieldWidth);
  if (!label) {
    combo->setGeometry(kFieldLeft, combo->y(), fieldWidth, 21);
  }
  Track(combo, change);
  return combo;
}

skin::TALComboBox* TOptionsBaseFrame::AddFixedCombo(skin::TKovalinGroupBox* group, const char* name,
                                                    const char* labelName, const char* labelKey,
                                                    const QStringList& texts,
                                                    const std::vector<int>& values, TChange change,
                                                    int fieldWidth) {
  skin::TALComboBox* combo = AddCombo(group, name, labelName, labelKey, {}, change, fieldWidth);
  for (int i = 0; i < texts.size(); ++i) {
    combo->addItem(texts[i],
                   i < static_cast<int>(values.size()) ? QVariant(values[i]) : QVariant());
  }
  combo->setCurrentIndex(-1);
  return combo;
}

skin::TKvBitmapButton* TOptionsBaseFrame::AddTemplateButton(QWidget* parent, const char* name,
                                                            const char* templateName) {
  auto* button = new skin::TKvBitmapButton(parent);
  button->setObjectName(QLatin1String(name));
  button->resize(80, 25);
  button->SetTabStop(true);
  buttons_.push_back({button, templateName, {}});
  return button;
}

void TOptionsBaseFrame::CaptionKey(QWidget* control, const char* key) {
  if (control && key) {
    captions_.emplace_back(control, key);
  }
}

void TOptionsBaseFrame::CallLocked(std::initializer_list<QWidget*> controls) {
  for (QWidget* w : controls) {
    call_locked_.emplace_back(w);
  }
}

void TOptionsBaseFrame::Track(QLineEdit* edit, TChange change) {
  connect(edit, &QLineEdit::textChanged, this, [this, change] { MarkChanged(change); });
}

void TOptionsBaseFrame::Track(skin::TKovalinCheckBox* check, TChange change) {
  check->OnClick = [this, change] { MarkChanged(change); };
}

void TOptionsBaseFrame::Track(skin::TALComboBox* combo, TChange change) {
  connect(combo, &QComboBox::currentIndexChanged, this, [this, change] { MarkChanged(change); });
}

void TOptionsBaseFrame::MarkChanged(TChange change) {
  Modified = true;
  if (change == TChange::Critical) {
    CriticalModified = true;
  }
}

void TOptionsBaseFrame::MarkKind(TChangeKind kind) {
  Modified = true;
  ChangeKinds.set(kind);
}

void TOptionsBaseFrame::ClearFlags() {
  Modified = false;
  CriticalModified = false;
  ChangeKinds.reset();
}

void TOptionsBaseFrame::SelectIndex(skin::TALComboBox* combo, int value, int fallback) {
  combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : fallback);
}

void TOptionsBaseFrame::SelectValue(skin::TALComboBox* combo, int value) {
  const int index = combo->findData(value);
  if (index >= 0) {
    combo->setCurrentIndex(index);
  }
}

int TOptionsBaseFrame::SelectedValue(const skin::TALComboBox* combo, int old) {
  const int index = combo->currentIndex();
  if (index < 0) {
    return old;
  }
  const QVariant data = combo->itemData(index);
  return data.isValid() ? data.toInt() : index;
}

int TOptionsBaseFrame::NumberOr(const QString& text, int old) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  return ok ? value : old;
}

bool TOptionsBaseFrame::PortTextValid(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) {
    return true; // blanks keep the stored port
  }
  bool ok = false;
  const int value = trimmed.toInt(&ok);
  return ok && value >= 1 && value <= 65535;
}

bool TOptionsBaseFrame::IsMarkedInvalid(const QWidget* field) {
  return field && field->property(kInvalidProperty).toBool();
}

void TOptionsBaseFrame::MarkInvalid(QWidget* field, bool invalid) {
  if (!field || IsMarkedInvalid(field) == invalid) {
    return;
  }
  field->setProperty(kInvalidProperty, invalid);
  field->setStyleSheet(invalid ? QStringLiteral("QLineEdit { border: 2px solid #d00000; }")
                               : QString());
}

int TOptionsBaseFrame::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                   const TOptionsContext&) {
  Globals = &globals;
  SetCallState(callActivity);
  return 0;
}

void TOptionsBaseFrame::Refill() {}

void TOptionsBaseFrame::SaveOptions() {
  ClearFlags();
}

void TOptionsBaseFrame::Relayout() {
  setUpdatesEnabled(false);
  ArrangeHeight();
  setUpdatesEnabled(true);
}

int TOptionsBaseFrame::ArrangedHeight(bool advanced) const {
  int height = NormalOptionsGB->height();
  if (AdvancedOptionsGB && advanced) {
    height += AdvancedOptionsGB->height();
  }
  return height + 8;
}

void TOptionsBaseFrame::ArrangeHeight() {
  const bool advanced = AdvancedOptionsGB && Advanced;
  if (KovalinPanel2) {
    KovalinPanel2->setVisible(advanced);
    AdvancedOptionsGB->setVisible(advanced);
    KovalinPanel2->move(0, KovalinPanel1->height());
  }
  const int height = ArrangedHeight(advanced);
  setMinimumHeight(height);
  resize(kPageWidth, height);
  if (QWidget* container = parentWidget()) {
    container->resize(container->width(), height);
  }
}

void TOptionsBaseFrame::SetAdvanced(bool advanced) {
  Advanced = advanced;
  ArrangeHeight();
}

QString TOptionsBaseFrame::GetHelpKey() const {
  return {};
}

void TOptionsBaseFrame::SetCallState(std::uint8_t callActivity) {
  CallState = callActivity;
  const bool active = CallActive();
  for (const QPointer<QWidget>& w : call_locked_) {
    if (w) {
      w->setEnabled(!active);
      w->setToolTip(active ? call_hint_ : QString());
    }
  }
}

QString TOptionsBaseFrame::SkinSection() const {
  return {};
}

void TOptionsBaseFrame::MakeTransparent() {
  // Panels, groups and check boxes show the dialog's body behind them.
  for (auto* control : findChildren<skin::TKvTransparentControl*>()) {
    control->SetTransparent(true);
  }
}

void TOptionsBaseFrame::ApplySkin(skin::TKvSkinDataParser& parser) {
  MakeTransparent();
  const QString form = SkinSection();
  const QColor font = Qt(TDialogForm::FormColor(parser, form, "font_color"));
  const ui::TColor comboButton = TDialogForm::FormColor(parser, form, "combo_button_color");
  const ui::TColor border = TDialogForm::FormColor(parser, form, "border_color");
  const ui::TColor highlight = TDialogForm::FormColor(parser, form, "border_highlight_color");
  const ui::TColor background =
      TDialogForm::FormColor(parser, form, "control_background_color", ui::clWindow);
  for (QWidget* w : findChildren<QWidget*>()) {
    if (auto* group = qobject_cast<skin::TKovalinGroupBox*>(w)) {
      ui::TFont f = group->Font();
      f.Color = TDialogForm::FormColor(parser, form, "font_color");
      group->SetFont(f);
      group->SetFrameShadow(border);
      group->SetFrameHighlight(highlight);
    } else if (auto* check = qobject_cast<skin::TKvBaseButtonControl*>(w)) {
      ui::TFont f = check->Font();
      f.Color = TDialogForm::FormColor(parser, form, "font_color");
      check->SetFont(f);
    } else if (auto* combo = qobject_cast<skin::TALComboBox*>(w)) {
      combo->SetButtonColor(comboButton);
      combo->SetColor(background);
    } else if (qobject_cast<QLabel*>(w)) {
      SetTextColor(w, font);
    } else if (qobject_cast<QLineEdit*>(w) || w->inherits("QAbstractItemView")) {
      QPalette p = w->palette();
      p.setColor(QPalette::Base, Qt(background));
      w->setPalette(p);
    }
  }
  for (TButtonTemplate& b : buttons_) {
    TDialogForm::ApplyTemplate(parser, b.Button, b.Template, &b.CaptionKey);
  }
}

void TOptionsBaseFrame::ApplyLanguage(TLanguageSystem& language) {
  language_ = &language;
  for (const auto& [control, key] : captions_) {
    if (!control) {
      continue;
    }
    const QString text = language.GetText(key);
    if (auto* label = qobject_cast<QLabel*>(control)) {
      label->setText(text);
      FitRowLabel(label);
    } else if (auto* group = qobject_cast<skin::TKovalinGroupBox*>(control)) {
      group->SetCaption(text);
    } else if (auto* check = qobject_cast<skin::TKvBaseButtonControl*>(control)) {
      check->SetCaption(text);
    }
  }
  for (TComboItems& items : combos_) {
    if (!items.Combo || items.Keys.empty()) {
      continue;
    }
    // Refilling must neither lose the user's choice nor count as a change by the user.
    const QSignalBlocker block(items.Combo);
    const int selected = items.Combo->currentIndex();
    items.Combo->clear();
    for (const char* key : items.Keys) {
      items.Combo->addItem(language.GetText(key));
    }
    items.Combo->setCurrentIndex(selected < items.Combo->count() ? selected : -1);
    items.Combo->update();
  }
  for (TButtonTemplate& b : buttons_) {
    if (b.Button && !b.CaptionKey.isEmpty()) {
      b.Button->SetCaption(language.GetText(b.CaptionKey));
    }
  }
  call_hint_ = language.GetText("error_option_inaccessible_active_call");
  SetCallState(CallState);
}

bool TOptionsBaseFrame::ValidateOptions(QWidget** field, QString* reasonKey) {
  for (const QPointer<QLineEdit>& edit : port_edits_) {
    if (edit && !PortTextValid(edit->text())) {
      MarkInvalid(edit, true);
      if (field) {
        *field = edit;
      }
      if (reasonKey) {
        *reasonKey = QStringLiteral("error_invalid_port");
      }
      return false;
    }
  }
  return true;
}

} // namespace vkx::app
