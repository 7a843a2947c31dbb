// TKovalinNumberEdit: an edit that takes only digits (with AllowDecimal the locale's decimal
// separator, with AllowSign a minus sign), whether typed or pasted, keeps its value inside an
// optional range (MinNumber differs from MaxNumber) when it loses the focus, and reads and
// writes the value as Number.
#pragma once

#include <QLineEdit>
#include <QString>

namespace vkx::skin {

class TKovalinNumberEdit : public QLineEdit {
  Q_OBJECT
public:
  explicit TKovalinNumberEdit(QWidget* parent = nullptr);

  bool AllowDecimal() const { return allow_decimal_; }
  void SetAllowDecimal(bool value) { allow_decimal_ = value; }
  bool AllowSign() const { return allow_sign_; }
  void SetAllowSign(bool value) { allow_sign_ = value; }
  long double MinNumber() const { return min_number_; }
  void SetMinNumber(long double value) { min_number_ = value; }
  long double MaxNumber() const { return max_number_; }
  void SetMaxNumber(long double value) { max_number_ = value; }
  bool HasRange() const { return min_number_ != max_number_; }

  // The text as a number; 0 for empty text or text that is not a number (see IsNumber).
  long double Number() const;
  // True when the text converts to a number.
  bool IsNumber() const;
  // Shows the value in its standard form; outside the range it is ignored.
  void SetNumber(long double value);
  QString LastAcceptedText() const { return last_accepted_; }

  // True when a character may be typed or pasted.
  bool AcceptsCharacter(QChar c) const;

protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  class Filter;
  void SetTextUnfiltered(const QString& text);
  bool Convert(const QString& text, long double* value) const;
  bool InRange(long double value) const;

  bool allow_decimal_ = false;
  bool allow_sign_ = false;
  long double min_number_ = 0;
  long double max_number_ = 0;
  QString last_accepted_;
  Filter* filter_;
};

} // namespace vkx::skin
