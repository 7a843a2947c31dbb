// ShowModal: every modal dialog of the program runs through this one routine, so that the rule
// "never from inside a core handler" is kept in one place and tests can answer dialogs.
#pragma once

#include <QDialog>
#include <functional>

namespace vkx::ui {

// The modal results the program's dialogs use.
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// Runs `dialog` modally and answers its result. Refuses (mrCancel, logged to stderr) while a
// no-modal section is active, such as a core handler inside the poll.
int ShowModal(QDialog& dialog);

// Replaces the modal loop (tests answer dialogs without a loop); null restores it.
using TModalRunner = std::function<int(QDialog&)>;
void SetModalRunner(TModalRunner runner);
// True while a replacement runner answers dialogs.
bool HasModalRunner();

// Skinned dialogs run their own modal loop; tests replace it the same way. The runner gets the
// form and answers the form's result.
using TFormModalRunner = std::function<int(QWidget&)>;
void SetFormModalRunner(TFormModalRunner runner);
bool HasFormModalRunner();
int RunFormModal(QWidget& form);

// Marks a section in which no modal loop may start (nested sections count).
class TNoModalSection {
public:
  TNoModalSection();
  ~TNoModalSection();
  TNoModalSection(const TNoModalSection&) = delete;
  TNoModalSection& operator=(const TNoModalSection&) = delete;
  static bool Active();
};

} // namespace vkx::ui
