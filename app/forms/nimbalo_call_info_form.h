// TNimbaloCallInfoF: the small window above the main window with the details of a line's call
// (party, dialled number, codec, protocol, state, account, duration, last error), refreshed by
// the duration refresh. Lines are kept by number: a rebuilt set of lines is never reached
// through a stale pointer.
#pragma once

#include "forms/dialog_form.h"
#include "ui/timer.h"

#include <QLabel>
#include <memory>

namespace vkx::app {

class TGlobalPhoneVariables;
class TPhoneLine;
class TPhoneLines;

class TNimbaloCallInfoF : public TDialogForm {
  Q_OBJECT
public:
  explicit TNimbaloCallInfoF(QWidget* parent = nullptr);

  // Stores the globals, the lines and the skin, and forgets a pending error line. The skin is
  // applied when the window is first shown: a program that never shows it holds none of its
  // picture or controls.
  void Init(TGlobalPhoneVariables& globals, TPhoneLines& lines, skin::TKvSkinDataParser& parser);
  void ShowInfo(int mainLeft, int mainTop, const char* titleKey, const TPhoneLine* selectedLine,
                const TPhoneLine* line, int mainHeight, int mainWidth);
  void UpdateInfo();
  // Centred on top of the main window (`main`, its frame); where the screen has no room above it,
  // at `below` (the bottom of the main window or of the windows hanging under it). Never off the
  // screen.
  void Place(const QRect& main, int below);
  // The lines are about to be rebuilt or freed.
  void ForgetLines();

  int ShownLine() const { return shown_line_; }
  QLabel* Label(const char* name) const;
  ui::TTimer& CloseT() { return *close_t_; }
  ui::TTimer& DeleteErrorT() { return *delete_error_t_; }
  // Where the main window is (the focus goes back to it).
  QWidget* MainWindow = nullptr;

private:
  void Set(const char* label, const QString& text);
  TPhoneLine* LineAt(int number) const;

  TGlobalPhoneVariables* globals_ = nullptr;
  TPhoneLines* lines_ = nullptr;
  skin::TKvSkinDataParser* parser_ = nullptr;
  bool skinned_ = false;
  int shown_line_ = -1;
  int error_line_ = -1;
  std::unique_ptr<ui::TTimer> close_t_;
  std::unique_ptr<ui::TTimer> delete_error_t_;
};

} // namespace vkx::app
