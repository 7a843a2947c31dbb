// TVostrelAddressbookFrame: one address-book entry on the agent-console page. Every edit goes
// at once into the entry in memory; the delete button removes the entry (through the page).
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

class TAddress;
class TGlobalPhoneVariables;

class TVostrelAddressbookFrame : public QFrame {
  Q_OBJECT
public:
  TVostrelAddressbookFrame(TAddress* entry, QWidget* page, TGlobalPhoneVariables& globals);

  TAddress* Entry() const { return entry_; }
  // Cuts the frame from its entry (the entry is about to go): later edits reach nothing.
  void Detach();
  std::function<void(TAddress*)> OnDelete;

  QLineEdit* NameE = nullptr;
  QLineEdit* PhoneE = nullptr;
  QLineEdit* InfoE = nullptr;
  skin::TKovalinCheckBox* QuickCB = nullptr;
  skin::TKvBitmapButton* AddressDeleteB = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;

private:
  TAddress* entry_;
};

} // namespace vkx::app
