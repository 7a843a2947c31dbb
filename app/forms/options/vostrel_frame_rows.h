// Row layout shared by the reason and address-book frames of the agent-console page.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>

namespace vkx::app::vostrel_rows {

inline constexpr int kLabelLeft = 6;
inline constexpr int kLabelWidth = 120;
inline constexpr int kFieldLeft = kLabelLeft + kLabelWidth + 6;
inline constexpr int kFieldWidth = 230;
inline constexpr int kRowStep = 24;
inline constexpr int kFrameWidth = 440;

inline QLabel* Label(QWidget* parent, const char* name, const QString& text, int top) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setGeometry(kLabelLeft, top + 3, kLabelWidth, 16);
  return label;
}

inline QLineEdit* Edit(QWidget* parent, const char* name, const QString& text, int top) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setMaxLength(150);
  edit->setText(text);
  edit->setGeometry(kFieldLeft, top, kFieldWidth, 21);
  return edit;
}

} // namespace vkx::app::vostrel_rows
