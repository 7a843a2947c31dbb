// TTreeViewOptionsF: the options dialog. A tree of categories on the left (built from the
// accounts and the restrictions), the page of the selected category on the right, OK, Cancel
// and Apply below. On OK or Apply every changed page is checked, written back into the options
// held in memory, its group activated, and the configuration saved; a failed save is reported.
// Activations that would end the calls that are up wait until no call is up (the user is told).
#pragma once

#include "forms/dialog_form.h"
#include "forms/options/options_base_frame.h"
#include "forms/options/options_held_back.h"
#include "forms/options/options_page_registry.h"

#include <QPointer>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>

class QTreeWidget;
class QTreeWidgetItem;
class QMenu;
class QAction;

namespace vkx::skin {
class TKovalinPanel;
class TKovalinCheckBox;
} // namespace vkx::skin

namespace vkx::app {

class TAccount;
class TNewAccountF;
class TNimbaloOptions;

// The agent-console node's text: the same in every language, a name rather than a text key.
inline constexpr const char* kAgentConsoleNodeText = "Mervak 専用オプション";

class TTreeViewOptionsF : public TDialogForm {
  Q_OBJECT
public:
  // `main` may be null (the dialog then activates nothing in the core and saves through
  // `options`); `options` is the configuration written on OK and Apply.
  TTreeViewOptionsF(TNimbaloMainF* main, TNimbaloOptions* options, QWidget* parent = nullptr);
  ~TTreeViewOptionsF() override;

  // Reloads every page from the options and shows the dialog modally.
  int Execute(TGlobalPhoneVariables& globals);
  // Prepares the pages and the tree as Execute does, without the modal run (tests drive the
  // dialog shown non-modally).
  void Prepare(TGlobalPhoneVariables& globals);
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // The handlers.
  void OkBClick();
  void CancelBClick();
  void ApplyBClick();
  void ShowAdvancedOptionsCBClick();
  void DeletePMIClick();
  void CallActivityChanged();

  // Checks, saves and activates every changed page, then writes the configuration. False when
  // a page refused a value (nothing is saved then) or the configuration could not be written.
  bool SaveAll();
  void BuildTree(bool reload);
  QTreeWidgetItem* FindPageNode(QTreeWidgetItem* node, int direction) const;
  void SelectPageNode(TOptionsBaseFrame* page);
  void SelectPage(TOptionsBaseFrame* page);
  // Deletes the account of the node after asking; refused when the delete restriction of its
  // technology is set.
  void DeleteAccountNode(QTreeWidgetItem* node, bool selectAnother);

  // Runs `apply` now, or, while a call is up, once no call is up any more; the user is told
  // that the change waits. The same key replaces a waiting change.
  void ApplyWhenIdle(const QString& key, std::function<void()> apply);
  THeldBackChanges& HeldBack() { return held_back_; }
  // A call is up on some line.
  bool CallUp() const;

  // The page of an id in the page set (null when not registered or not made yet).
  TOptionsBaseFrame* Page(const char* id) const;
  // The pages of an account (made on demand).
  struct TAccountPages {
    TOptionsBaseFrame* Account = nullptr;
    TOptionsBaseFrame* Behaviour = nullptr;
    TOptionsBaseFrame* Codecs = nullptr;
    TOptionsBaseFrame* Stun = nullptr;
  };
  TAccountPages* AccountPages(TAccount* account);
  // The account a SIP or IAX account page edits; null for any other page.
  TAccount* AccountOfPage(const TOptionsBaseFrame* page) const;
  void UpdateDeleteAccountButton();
  QTreeWidgetItem* FindNodeOfPage(const TOptionsBaseFrame* page) const;
  TOptionsBaseFrame* CurrentPage = nullptr;
  TOptionsBaseFrame* NodePage(const QTreeWidgetItem* node) const;

  // Asks the user (style 0 OK, 1 Yes/No); answers the modal result. Defaults to the main
  // window's message box (tests replace it).
  std::function<int(const QString& caption, const QString& text, int style)> MessageBox;

  skin::TKovalinPanel* ChooseCategoryP = nullptr;
  QTreeWidget* CategoriesTV = nullptr;
  skin::TKovalinCheckBox* ShowAdvancedOptionsCB = nullptr;
  skin::TKovalinPanel* Panel1 = nullptr;
  skin::TKovalinPanel* OptionsContainerP = nullptr;
  skin::TKovalinPanel* AdditionalOptionsP = nullptr;
  skin::TKovalinPanel* KovalinPanel1 = nullptr;
  skin::TKvBitmapButton* OkB = nullptr;
  skin::TKvBitmapButton* CancelB = nullptr;
  skin::TKvBitmapButton* ApplyB = nullptr;
  // Deletes the account of the page shown; seen only on an account page that may be deleted.
  skin::TKvBitmapButton* DeleteAccountB = nullptr;
  QMenu* AccountPM = nullptr;
  QAction* DeletePMI = nullptr;
  TNewAccountF* NewAccountForm() const { return new_account_.get(); }
  QTreeWidgetItem* PreviousNode = nullptr;
  QTreeWidgetItem* RightClickedNode = nullptr;
  bool Building = false;

protected:
  bool KeyUp(int key) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

private:
  enum TNodeKind { nkHeading = 0, nkPage = 1, nkNewAccount = 2 };
  void CreatePages();
  TOptionsBaseFrame* MakePage(const char* id);
  void PreparePage(TOptionsBaseFrame* page);
  void DropPage(TOptionsBaseFrame*& page);
  void SwitchPage(QTreeWidgetItem* node);
  void CreateAccount(QTreeWidgetItem* node);
  bool Restricted(const char* name) const;
  bool DeleteRestricted(const TAccount* account) const;
  QTreeWidgetItem* AddNode(QTreeWidgetItem* parent, const QString& text, int image,
                           TOptionsBaseFrame* page, TNodeKind kind = nkPage);
  void AddAccountNodes(TAccount& account, bool reload, QTreeWidgetItem* sipNode,
                       QTreeWidgetItem* iaxNode);
  void RemoveNode(QTreeWidgetItem* node);
  // An account of that name exists (letter case aside).
  bool AccountNameTaken(const QString& name) const;
  bool ApplyAccountPages();
  void Activate(const char* id);
  void RunHeldBack();
  void FitToPage();
  int Ask(const QString& caption, const QString& text, int style);
  QString Text(const char* key) const;

  TNimbaloMainF* main_;
  TNimbaloOptions* options_;
  TGlobalPhoneVariables* globals_ = nullptr;
  TOptionsPageRegistry registry_;
  std::map<QString, TOptionsBaseFrame*> pages_;
  std::map<TAccount*, TAccountPages> account_pages_;
  std::unique_ptr<TNewAccountF> new_account_;
  THeldBackChanges held_back_;
  QTimer held_timer_;
  std::function<void(TGlobalPhoneVariables&)> previous_activity_handler_;
  bool activity_hooked_ = false;
  bool held_this_save_ = false;
  QString ok_key_, cancel_key_, apply_key_;
  QTreeWidgetItem* sip_accounts_node_ = nullptr;
  QTreeWidgetItem* iax_accounts_node_ = nullptr;
  QTreeWidgetItem* new_sip_node_ = nullptr;
  QTreeWidgetItem* new_iax_node_ = nullptr;
  QString delete_key_;
};

} // namespace vkx::app
