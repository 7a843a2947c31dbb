// TVostrelReasonFrame: one agent reason on the agent-console page. Every edit goes at once into
// the reason in memory; the delete button removes the reason (through the page).
#pragma once

#include <QFrame>
#include <functional>

class QLabel;
class QLineEdit;

namespace vkx::skin {
class TKovalinCheckBox;
class TKvBitmapButton;
} // namespace vkx::skin

namespace vkx::app {

class TGlobalPhoneVariables;
struct TReason;

class TVostrelReasonFrame : public QFrame {
  Q_OBJECT
public:
  TVostrelReasonFrame(TReason* reason, QWidget* page, TGlobalPhoneVariables& globals);

  TReason* Reason() const { return reason_; }
  // Cuts the frame from its reason (the reason is about to go): later edits reach nothing.
  void Detach();
  // Asks the page to delete this frame's reason.
  std::function<void(TReason*)> OnDelete;

  QLineEdit* NameE = nullptr;
  QLineEdit* URLE = nullptr;
  skin::TKovalinCheckBox* OpenBrowserCB = nullptr;
  skin::TKovalinCheckBox* ShowElapsedTimeCB = nullptr;
  skin::TKvBitmapButton* ReasonDeleteB = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* Label5 = nullptr;

private:
  TReason* reason_;
};

} // namespace vkx::app
