#include "skin/kv_number_edit.h"

#include <QFocusEvent>
#include <QLocale>
#include <QValidator>

namespace vkx::skin {

namespace {

// The user's locale without digit grouping: the text holds digits, one separator and a sign.
QLocale NumberLocale() {
  QLocale locale;
  locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
  return locale;
}

} // namespace

// Drops every character the edit does not take, from typing and pasting alike.
class TKovalinNumberEdit::Filter : public QValidator {
public:
  explicit Filter(TKovalinNumberEdit* edit) : QValidator(edit), edit_(edit) {}
  State validate(QString& input, int& pos) const override {
    QString kept;
    kept.reserve(input.size());
    int newPos = pos;
    for (int i = 0; i < input.size(); ++i) {
      if (edit_->AcceptsCharacter(input[i])) {
        kept.append(input[i]);
      } else if (i < pos) {
        --newPos;
      }
    }
    input = kept;
    pos = newPos;
    return Acceptable;
  }

private:
  TKovalinNumberEdit* edit_;
};

TKovalinNumberEdit::TKovalinNumberEdit(QWidget* parent)
    : QLineEdit(parent), filter_(new Filter(this)) {
  setValidator(filter_);
}

void TKovalinNumberEdit::SetTextUnfiltered(const QString& text) {
  // Text from code (a value or the last accepted text) is shown as it is.
  setValidator(nullptr);
  setText(text);
  setValidator(filter_);
}

bool TKovalinNumberEdit::AcceptsCharacter(QChar c) const {
  if (c.isDigit() && c.unicode() < 128) {
    return true;
  }
  if (allow_decimal_ && QString(c) == NumberLocale().decimalPoint()) {
    return true;
  }
  return allow_sign_ && c == QLatin1Char('-');
}

bool TKovalinNumberEdit::Convert(const QString& text, long double* value) const {
  bool ok = false;
  const double v = NumberLocale().toDouble(text.trimmed(), &ok);
  if (ok && value != nullptr) {
    *value = v;
  }
  return ok;
}

bool TKovalinNumberEdit::InRange(long double value) const {
  return !HasRange() || (value >= min_number_ && value <= max_number_);
}

long double TKovalinNumberEdit::Number() const {
  long double value = 0;
  return Convert(text(), &value) ? value : 0;
}

bool TKovalinNumberEdit::IsNumber() const {
  return Convert(text(), nullptr);
}

void TKovalinNumberEdit::SetNumber(long double value) {
  if (!InRange(value)) {
    return;
  }
  // Plain digits up to 15 places before the separator, an exponent beyond.
  const double v = static_cast<double>(value);
  const char format = (v < 1e15 && v > -1e15) ? 'f' : 'g';
  SetTextUnfiltered(NumberLocale().toString(v, format, QLocale::FloatingPointShortest));
}

void TKovalinNumberEdit::focusInEvent(QFocusEvent* event) {
  last_accepted_ = text();
  QLineEdit::focusInEvent(event);
}

void TKovalinNumberEdit::focusOutEvent(QFocusEvent* event) {
  long double value = 0;
  if (!Convert(text(), &value) || !InRange(value)) {
    SetTextUnfiltered(last_accepted_);
  } else {
    last_accepted_ = text();
  }
  QLineEdit::focusOutEvent(event);
}

} // namespace vkx::skin
