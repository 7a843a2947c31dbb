/*
 * Sends dialogs and skinned forms to replaceable runners kept in function-local statics, and
 * refuses dialogs while the no-modal depth is above zero.
 */
#include "ui/modal.h"

#include <cstdio>

namespace vkx::ui {

namespace {
TModalRunner& Runner() {
  static TModalRunner runner;
  return runner;
}
TFormModalRunner& FormRunner() {
  static TFormModalRunner runner;
  return runner;
}
// A count, not a flag: leaving an inner section (2 to 1) keeps the outer one in force.
int& NoModalDepth() {
  static int depth = 0;
  return depth;
}
} // namespace

TNoModalSection::TNoModalSection() {
  ++NoModalDepth();
}
TNoModalSection::~TNoModalSection() {
  --NoModalDepth();
}
bool TNoModalSection::Active() {
  return NoModalDepth() > 0;
}

void SetModalRunner(TModalRunner runner) {
  Runner() = std::move(runner);
}

bool HasModalRunner() {
  return static_cast<bool>(Runner());
}

void SetFormModalRunner(TFormModalRunner runner) {
  FormRunner() = std::move(runner);
}

bool HasFormModalRunner() {
  return static_cast<bool>(FormRunner());
}

// Without a runner, answers mrCancel and leaves the form untouched.
int RunFormModal(QWidget& form) {
  return FormRunner() ? FormRunner()(form) : mrCancel;
}

int ShowModal(QDialog& dialog) {
  // Tested before the runner, so a replacement is refused too.
  if (TNoModalSection::Active()) {
    std::fprintf(stderr, "ShowModal refused inside a no-modal section: %s\n",
                 dialog.windowTitle().toUtf8().constData());
    return mrCancel;
  }
  if (Runner()) {
    return Runner()(dialog);
  }
  return dialog.exec();
}

} // namespace vkx::ui
