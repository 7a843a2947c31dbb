// Row layout shared by the reason and address-book frames of the agent-console page: two rows
// of two label-and-field pairs, the delete button at the right of the first row.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QString>

namespace vkx::app::vostrel_rows {

inline constexpr int kFrameWidth = 412;
inline constexpr int kRowStep = 24;
inline constexpr int kFrameHeight = 8 + 2 * kRowStep;
// Left edges of the label and the field of the first and the second pair of a row.
inline constexpr int kLabel1 = 4;
inline constexpr int kField1 = 62;
inline constexpr int kLabel2 = 178;
inline constexpr int kField2 = 236;
inline constexpr int kFieldWidth = 110;
inline constexpr int kLabelWidth = 56;
inline constexpr int kDeleteLeft = 352;

inline int RowTop(int row) {
  return 4 + row * kRowStep;
}

inline QLabel* Label(QWidget* parent, const char* name, const QString& text, int left, int row) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setGeometry(left, RowTop(row) + 3, kLabelWidth, 16);
  label->setToolTip(text); // the label may be cut short
  return label;
}

inline QLineEdit* Edit(QWidget* parent, const char* name, const QString& text, int left, int row) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  edit->setMaxLength(150);
  edit->setText(text);
  edit->setGeometry(left, RowTop(row), kFieldWidth, 21);
  return edit;
}

} // namespace vkx::app::vostrel_rows
