#include "forms/options/treeview_options_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "config_file.h"
#include "core_binding.h"
#include "forms/new_account_form.h"
#include "forms/options/vostrel_options_frame.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_line.h"
#include "phone_lines.h"
#include "skin/kv_check_box.h"
#include "skin/kv_panel.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <exception>

namespace vkx::app {

namespace {

constexpr int kClientWidth = 707;
constexpr int kClientHeight = 494;
constexpr int kLeftWidth = 213;
constexpr int kContainerHeight = 449;
constexpr int kStripHeight = 10;
constexpr int kButtonStripHeight = 35;
constexpr int kCheckHeight = 22;
constexpr int kPageRole = Qt::UserRole;
constexpr int kKindRole = Qt::UserRole + 1;

// The pages of the page set, in the order they are made and loaded.
constexpr const char* kPageSet[] = {page_id::kAudioGeneral,
                                    page_id::kAudioDevices,
                                    page_id::kDefaultCodecs,
                                    page_id::kSipOptions,
                                    page_id::kIaxOptions,
                                    page_id::kRtp,
                                    page_id::kCallEvents,
                                    page_id::kGeneral,
                                    page_id::kIntegration,
                                    page_id::kIaxAccountsOverview,
                                    page_id::kSipAccountsOverview,
                                    page_id::kStun,
                                    page_id::kProvision,
                                    page_id::kDiagnostics,
                                    page_id::kNetwork,
                                    page_id::kFax,
                                    page_id::kOptionsAccess,
                                    page_id::kAgentConsole};

// After the protocol step, the pages saved and activated in this order.
constexpr const char* kSaveOrder[] = {
    page_id::kRtp,          page_id::kStun,        page_id::kDefaultCodecs, page_id::kAudioDevices,
    page_id::kAudioGeneral, page_id::kCallEvents,  page_id::kGeneral,       page_id::kIntegration,
    page_id::kProvision,    page_id::kDiagnostics, page_id::kFax,           page_id::kOptionsAccess,
    page_id::kNetwork,      page_id::kAgentConsole};

// Picture `index` of an image list with its masked pixels left out.
QIcon MaskedIcon(const ui::TImageList& list, int index) {
  QImage image = list.GetBitmap(index).convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (list.IsMasked(index, x, y)) {
        image.setPixel(x, y, qRgba(0, 0, 0, 0));
      }
    }
  }
  return QIcon(QPixmap::fromImage(image));
}

// Every QTreeWidgetItem of the tree in depth-first order.
std::vector<QTreeWidgetItem*> TreeOrder(QTreeWidget* tree) {
  std::vector<QTreeWidgetItem*> items;
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    items.push_back(*it);
  }
  return items;
}

} // namespace

TTreeViewOptionsF::TTreeViewOptionsF(TNimbaloMainF* main, TNimbaloOptions* options, QWidget* parent)
    : TDialogForm(parent), main_(main), options_(options) {
  setObjectName(QStringLiteral("TreeViewOptionsF"));
  SetBorderStyle(skin::bsDialog);
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  setMinimumWidth(700);
  SetCaption(QStringLiteral("Options"));
  RegisterOptionPages(registry_);
  QWidget* client = Client();

  ChooseCategoryP = new skin::TKovalinPanel(client);
  ChooseCategoryP->setObjectName(QStringLiteral("ChooseCategoryP"));
  ChooseCategoryP->setGeometry(0, 0, kLeftWidth, kClientHeight);
  CategoriesTV = new QTreeWidget(ChooseCategoryP);
  CategoriesTV->setObjectName(QStringLiteral("CategoriesTV"));
  CategoriesTV->setGeometry(6, 6, kLeftWidth - 12, kClientHeight - 12 - kCheckHeight - 4);
  CategoriesTV->setHeaderHidden(true);
  CategoriesTV->setIndentation(19);
  CategoriesTV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  CategoriesTV->setMouseTracking(true); // hot tracking
  CategoriesTV->setContextMenuPolicy(Qt::NoContextMenu);
  CategoriesTV->installEventFilter(this);
  CategoriesTV->viewport()->installEventFilter(this);
  ShowAdvancedOptionsCB = new skin::TKovalinCheckBox(ChooseCategoryP);
  ShowAdvancedOptionsCB->setObjectName(QStringLiteral("ShowAdvancedOptionsCB"));
  ShowAdvancedOptionsCB->SetCaption(QStringLiteral("Show advanced options"));
  ShowAdvancedOptionsCB->setGeometry(8, kClientHeight - kCheckHeight - 4, kLeftWidth - 12,
                                     kCheckHeight);
  ShowAdvancedOptionsCB->OnClick = [this] { ShowAdvancedOptionsCBClick(); };

  Panel1 = new skin::TKovalinPanel(client);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(kLeftWidth, 0, kClientWidth - kLeftWidth, kClientHeight);
  OptionsContainerP = new skin::TKovalinPanel(Panel1);
  OptionsContainerP->setObjectName(QStringLiteral("OptionsContainerP"));
  OptionsContainerP->setGeometry(0, 0, Panel1->width(), kContainerHeight);
  AdditionalOptionsP = new skin::TKovalinPanel(Panel1);
  AdditionalOptionsP->setObjectName(QStringLiteral("AdditionalOptionsP"));
  AdditionalOptionsP->setGeometry(0, kContainerHeight, Panel1->width(), kStripHeight);
  OptionsContainerP->SetTransparent(true);
  AdditionalOptionsP->SetTransparent(true);
  // A page taller than the container makes the dialog's right column (and the dialog) grow.
  OptionsContainerP->installEventFilter(this);
  KovalinPanel1 = new skin::TKovalinPanel(Panel1);
  KovalinPanel1->setObjectName(QStringLiteral("KovalinPanel1"));
  KovalinPanel1->setGeometry(0, kClientHeight - kButtonStripHeight, Panel1->width(),
                             kButtonStripHeight);
  OkB = NewButton(KovalinPanel1, "OkB", "OK", 20, 5, 80);
  CancelB = NewButton(KovalinPanel1, "CancelB", "Cancel", 106, 5, 80);
  ApplyB = NewButton(KovalinPanel1, "ApplyB", "Apply", 192, 5, 80);
  OkB->OnClick = [this] { OkBClick(); };
  CancelB->OnClick = [this] { CancelBClick(); };
  ApplyB->OnClick = [this] { ApplyBClick(); };
  // An account page offers its deletion in sight (the account menu and the Delete key do it
  // too).
  DeleteAccountB = NewButton(KovalinPanel1, "DeleteAccountB", "Delete", 394, 5, 90);
  DeleteAccountB->OnClick = [this] {
    if (CurrentPage) {
      DeleteAccountNode(FindNodeOfPage(CurrentPage), true);
      UpdateDeleteAccountButton();
    }
  };
  DeleteAccountB->hide();

  AccountPM = new QMenu(this);
  AccountPM->setObjectName(QStringLiteral("AccountPM"));
  DeletePMI = AccountPM->addAction(QStringLiteral("Delete"));
  DeletePMI->setObjectName(QStringLiteral("DeletePMI"));
  connect(DeletePMI, &QAction::triggered, this, [this] { DeletePMIClick(); });

  connect(&held_timer_, &QTimer::timeout, this, [this] { RunHeldBack(); });
  connect(CategoriesTV, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
            if (Building) {
              return;
            }
            PreviousNode = previous;
            SwitchPage(current);
          });
}

TTreeViewOptionsF::~TTreeViewOptionsF() {
  if (globals_ && activity_hooked_) {
    globals_->OnCallActivityChange = previous_activity_handler_;
  }
  if (globals_) {
    if (TLanguageSystem* language = globals_->LanguageSystem()) {
      for (auto& [id, page] : pages_) {
        language->UnregisterApplyLanguage(page, &TOptionsBaseFrame::ApplyLanguage);
      }
      for (auto& [account, pages] : account_pages_) {
        for (TOptionsBaseFrame* page : {pages.Account, pages.Behaviour, pages.Codecs, pages.Stun}) {
          if (page) {
            language->UnregisterApplyLanguage(page, &TOptionsBaseFrame::ApplyLanguage);
          }
        }
      }
    }
  }
}

QString TTreeViewOptionsF::Text(const char* key) const {
  TLanguageSystem* language = globals_ ? globals_->LanguageSystem() : nullptr;
  return language ? language->GetText(key) : QLatin1String(key);
}

int TTreeViewOptionsF::Ask(const QString& caption, const QString& text, int style) {
  if (MessageBox) {
    return MessageBox(caption, text, style);
  }
  if (main_) {
    return main_->ShowMessageBox(caption, text, style);
  }
  if (globals_ && globals_->Log()) {
    Log(globals_->Log(), caption + QStringLiteral(" : ") + text, 0);
  }
  return style == 1 ? ui::mrNo : ui::mrOk;
}

bool TTreeViewOptionsF::Restricted(const char* name) const {
  return globals_ && globals_->Restrictions.test(RestrictionIndex(QLatin1String(name)));
}

bool TTreeViewOptionsF::DeleteRestricted(const TAccount* account) const {
  return account->Tech == kTechIax2 ? Restricted("options_iax_account_delete")
                                    : Restricted("options_sip_account_delete");
}

TOptionsBaseFrame* TTreeViewOptionsF::Page(const char* id) const {
  const auto it = pages_.find(QLatin1String(id));
  return it == pages_.end() ? nullptr : it->second;
}

void TTreeViewOptionsF::PreparePage(TOptionsBaseFrame* page) {
  page->setParent(OptionsContainerP);
  page->move(0, 0);
  page->setVisible(false);
  if (globals_ && globals_->SkinDataParser) {
    page->ApplySkin(*globals_->SkinDataParser);
  }
  if (globals_ && globals_->LanguageSystem()) {
    globals_->LanguageSystem()->RegisterApplyLanguage(page, &TOptionsBaseFrame::ApplyLanguage);
  }
}

TOptionsBaseFrame* TTreeViewOptionsF::MakePage(const char* id) {
  const TOptionsPageKind* kind = registry_.Find(QLatin1String(id));
  if (!kind || !kind->Create) {
    return nullptr;
  }
  TOptionsBaseFrame* page = kind->Create();
  PreparePage(page);
  return page;
}

void TTreeViewOptionsF::DropPage(TOptionsBaseFrame*& page) {
  if (!page) {
    return;
  }
  if (CurrentPage == page) {
    CurrentPage = nullptr;
  }
  if (globals_ && globals_->LanguageSystem()) {
    globals_->LanguageSystem()->UnregisterApplyLanguage(page, &TOptionsBaseFrame::ApplyLanguage);
  }
  // Nodes may still carry it until the tree is rebuilt: clear them first.
  for (QTreeWidgetItem* item : TreeOrder(CategoriesTV)) {
    if (NodePage(item) == page) {
      item->setData(0, kPageRole, QVariant());
    }
  }
  delete page;
  page = nullptr;
}

void TTreeViewOptionsF::CreatePages() {
  for (const char* id : kPageSet) {
    if (pages_.count(QLatin1String(id)) == 0) {
      if (TOptionsBaseFrame* page = MakePage(id)) {
        pages_[QLatin1String(id)] = page;
        if (QLatin1String(id) == QLatin1String(page_id::kSipAccountsOverview) ||
            QLatin1String(id) == QLatin1String(page_id::kIaxAccountsOverview)) {
          page->OnSelectPage = [this](TOptionsBaseFrame* target) { SelectPage(target); };
          page->AccountPage = [this](TAccount* account) {
            TAccountPages* pages = AccountPages(account);
            return pages ? pages->Account : nullptr;
          };
        }
      }
    }
  }
  const std::uint8_t activity = globals_->CallActivity();
  for (const char* id : kPageSet) {
    if (TOptionsBaseFrame* page = Page(id)) {
      TOptionsContext context;
      if (QLatin1String(id) == QLatin1String(page_id::kDefaultCodecs)) {
        context.Codecs = globals_->CodecSystem();
      }
      page->LoadOptions(*globals_, activity, context);
    }
  }
}

TTreeViewOptionsF::TAccountPages* TTreeViewOptionsF::AccountPages(TAccount* account) {
  const auto it = account_pages_.find(account);
  return it == account_pages_.end() ? nullptr : &it->second;
}

TAccount* TTreeViewOptionsF::AccountOfPage(const TOptionsBaseFrame* page) const {
  if (!page) {
    return nullptr;
  }
  for (const auto& [account, pages] : account_pages_) {
    if (pages.Account == page) {
      return account;
    }
  }
  return nullptr;
}

TOptionsBaseFrame* TTreeViewOptionsF::NodePage(const QTreeWidgetItem* node) const {
  if (!node || node->data(0, kKindRole).toInt() != nkPage) {
    return nullptr;
  }
  return reinterpret_cast<TOptionsBaseFrame*>(node->data(0, kPageRole).value<quintptr>());
}

QTreeWidgetItem* TTreeViewOptionsF::AddNode(QTreeWidgetItem* parent, const QString& text, int image,
                                            TOptionsBaseFrame* page, TNodeKind kind) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(CategoriesTV);
  item->setText(0, text);
  item->setData(0, kKindRole, page || kind == nkNewAccount ? kind : nkHeading);
  item->setData(0, kPageRole, QVariant::fromValue(reinterpret_cast<quintptr>(page)));
  if (globals_ && globals_->SkinDataParser) {
    if (ui::TImageList* list =
            globals_->SkinDataParser->FindImageList(QStringLiteral("16x16_icon"))) {
      if (image >= 0 && image < list->Count()) {
        item->setIcon(0, MaskedIcon(*list, image));
      }
    }
  }
  return item;
}

void TTreeViewOptionsF::AddAccountNodes(TAccount& account, bool reload, QTreeWidgetItem* sipNode,
                                        QTreeWidgetItem* iaxNode) {
  const bool sip = account.Tech == kTechSip;
  if (!sip && account.Tech != kTechIax2) {
    return; // accounts of other technologies have no pages
  }
  if (Restricted(sip ? "options_sip_accounts" : "options_iax_accounts")) {
    return;
  }
  const std::uint8_t activity = globals_->CallActivity();
  TOptionsContext context;
  context.Account = &account;
  TAccountPages& pages = account_pages_[&account];
  auto make = [&](TOptionsBaseFrame*& page, const char* id, const TOptionsContext& c) {
    if (!page) {
      page = MakePage(id);
      if (page) {
        page->LoadOptions(*globals_, activity, c);
      }
    } else if (reload) {
      page->LoadOptions(*globals_, activity, c);
    }
  };
  make(pages.Account, sip ? page_id::kSipAccount : page_id::kIaxAccount, context);
  make(pages.Behaviour, page_id::kAccountBehaviour, context);
  if (account.CustomCodecs && account.Codecs) {
    TOptionsContext codecs = context;
    codecs.Codecs = account.Codecs.get();
    make(pages.Codecs, page_id::kAccountCodecs, codecs);
  } else {
    DropPage(pages.Codecs);
  }
  if (sip && account.UseStun == 2) {
    make(pages.Stun, page_id::kAccountStun, context);
  } else {
    DropPage(pages.Stun);
  }
  QTreeWidgetItem* parent = sip ? sipNode : iaxNode;
  QTreeWidgetItem* node = AddNode(parent, account.Name, 6, pages.Account);
  if (!Restricted(sip ? "options_sip_account_extras" : "options_iax_account_extras")) {
    AddNode(node, Text("treeview_options_category_account_behaviour"), 6, pages.Behaviour);
  }
  if (pages.Codecs) {
    AddNode(node, Text("treeview_options_category_default_audio_codecs"), 6, pages.Codecs);
  }
  if (pages.Stun) {
    AddNode(node, Text("treeview_options_category_stun"), 6, pages.Stun);
  }
}

void TTreeViewOptionsF::BuildTree(bool reload) {
  Building = true;
  new_sip_node_ = nullptr;
  new_iax_node_ = nullptr;
  sip_accounts_node_ = nullptr;
  iax_accounts_node_ = nullptr;
  CategoriesTV->setUpdatesEnabled(false);
  CategoriesTV->clear();
  const bool advanced = ShowAdvancedOptionsCB->Checked();
  auto r = [this](const char* name) { return Restricted(name); };
  if (!r("options_sip_accounts_overview")) {
    sip_accounts_node_ = AddNode(nullptr, Text("treeview_options_category_sip_accounts"), 0,
                                 Page(page_id::kSipAccountsOverview));
  }
  if (!r("options_iax_accounts_overview")) {
    iax_accounts_node_ = AddNode(nullptr, Text("treeview_options_category_iax_accounts"), 1,
                                 Page(page_id::kIaxAccountsOverview));
  }
  // Pages of accounts that are gone (deleted elsewhere, replaced by provisioning) go too.
  for (auto it = account_pages_.begin(); it != account_pages_.end();) {
    bool present = false;
    for (const auto& a : globals_->AccountSystem()->Accounts()) {
      present = present || a.get() == it->first;
    }
    if (present) {
      ++it;
      continue;
    }
    DropPage(it->second.Account);
    DropPage(it->second.Behaviour);
    DropPage(it->second.Codecs);
    DropPage(it->second.Stun);
    it = account_pages_.erase(it);
  }
  for (const auto& account : globals_->AccountSystem()->Accounts()) {
    AddAccountNodes(*account, reload, sip_accounts_node_, iax_accounts_node_);
  }
  if (!new_account_) {
    new_account_ = std::make_unique<TNewAccountF>();
    // A taken name is refused in the prompt itself, which stays open for another.
    new_account_->AcceptName = [this](const QString& name) {
      if (!AccountNameTaken(name)) {
        return true;
      }
      Ask(Text("error"), Text("account_options_account_exists"), 0);
      return false;
    };
    if (globals_->SkinDataParser) {
      new_account_->ApplySkin(*globals_->SkinDataParser);
    }
    if (globals_->LanguageSystem()) {
      globals_->LanguageSystem()->RegisterApplyLanguage(new_account_.get(),
                                                        &TNewAccountF::ApplyLanguage);
    }
  }
  if (sip_accounts_node_ && !r("options_sip_new_account") && !r("options_sip_accounts")) {
    new_sip_node_ = AddNode(sip_accounts_node_, Text("treeview_options_category_new_sip_account"),
                            9, nullptr, nkNewAccount);
  }
  if (iax_accounts_node_ && !r("options_iax_new_account") && !r("options_iax_accounts")) {
    new_iax_node_ = AddNode(iax_accounts_node_, Text("treeview_options_category_new_iax_account"),
                            10, nullptr, nkNewAccount);
  }
  if (advanced &&
      !(r("options_sip") && r("options_iax") && r("options_rtp") && r("options_stun"))) {
    QTreeWidgetItem* protocol =
        AddNode(nullptr, Text("treeview_options_category_protocol"), 2, nullptr);
    if (!r("options_sip")) {
      AddNode(protocol, Text("treeview_options_category_sip"), 6, Page(page_id::kSipOptions));
    }
    if (!r("options_iax")) {
      AddNode(protocol, Text("treeview_options_category_iax"), 6, Page(page_id::kIaxOptions));
    }
    if (!r("options_rtp")) {
      AddNode(protocol, Text("treeview_options_category_rtp"), 6, Page(page_id::kRtp));
    }
    if (!r("options_stun")) {
      AddNode(protocol, Text("treeview_options_category_stun"), 6, Page(page_id::kStun));
    }
  }
  if (advanced && !r("options_network")) {
    AddNode(nullptr, Text("treeview_options_category_network"), 13, Page(page_id::kNetwork));
  }
  if (!r("options_audio_general") || !(r("options_audio_devices") && r("options_audio_codecs"))) {
    QTreeWidgetItem* audio =
        AddNode(nullptr, Text("treeview_options_category_default_audio"), 4,
                r("options_audio_general") ? nullptr : Page(page_id::kAudioGeneral));
    if (!r("options_audio_devices")) {
      AddNode(audio, Text("treeview_options_category_default_audio_devices"), 6,
              Page(page_id::kAudioDevices));
    }
    if (!r("options_audio_codecs")) {
      AddNode(audio, Text("treeview_options_category_default_audio_codecs"), 6,
              Page(page_id::kDefaultCodecs));
    }
  }
  if (!r("options_general") || !(r("options_call_events") && r("options_integration"))) {
    QTreeWidgetItem* general = AddNode(nullptr, Text("treeview_options_category_general"), 5,
                                       r("options_general") ? nullptr : Page(page_id::kGeneral));
    if (!r("options_call_events")) {
      AddNode(general, Text("treeview_options_category_general_events"), 6,
              Page(page_id::kCallEvents));
    }
    if (!r("options_integration")) {
      AddNode(general, Text("treeview_options_category_general_automation_integration"), 6,
              Page(page_id::kIntegration));
    }
  }
  if (!r("options_provision")) {
    AddNode(nullptr, Text("treeview_options_category_provision"), 11, Page(page_id::kProvision));
  }
  if (!r("options_fax")) {
    AddNode(nullptr, Text("treeview_options_category_fax"), 14, Page(page_id::kFax));
  }
  if (!r("options_password_protection")) {
    AddNode(nullptr, Text("treeview_options_category_password_protection"), 16,
            Page(page_id::kOptionsAccess));
  }
  AddNode(nullptr, QString::fromUtf8(kAgentConsoleNodeText), 5, Page(page_id::kAgentConsole));
  if (advanced && !r("options_diagnostics")) {
    AddNode(nullptr, Text("treeview_options_category_diagnostics"), 12,
            Page(page_id::kDiagnostics));
  }
  CategoriesTV->expandAll();
  CategoriesTV->setCurrentItem(nullptr);
  CategoriesTV->setUpdatesEnabled(true);
  Building = false;
}

QTreeWidgetItem* TTreeViewOptionsF::FindPageNode(QTreeWidgetItem* node, int direction) const {
  const std::vector<QTreeWidgetItem*> items = TreeOrder(CategoriesTV);
  auto at = std::find(items.begin(), items.end(), node);
  if (at == items.end()) {
    return nullptr;
  }
  std::ptrdiff_t i = at - items.begin();
  const std::ptrdiff_t step = direction > 0 ? 1 : -1;
  for (; i >= 0 && i < static_cast<std::ptrdiff_t>(items.size()); i += step) {
    if (NodePage(items[static_cast<std::size_t>(i)])) {
      return items[static_cast<std::size_t>(i)];
    }
  }
  return nullptr;
}

void TTreeViewOptionsF::SelectPageNode(TOptionsBaseFrame* page) {
  if (!page) {
    return;
  }
  for (QTreeWidgetItem* item : TreeOrder(CategoriesTV)) {
    if (NodePage(item) == page) {
      CategoriesTV->setCurrentItem(item);
      return;
    }
  }
}

void TTreeViewOptionsF::SelectPage(TOptionsBaseFrame* page) {
  SelectPageNode(page);
  if (QTreeWidgetItem* node = CategoriesTV->currentItem(); node && NodePage(node) == page) {
    SwitchPage(node);
  }
}

void TTreeViewOptionsF::SwitchPage(QTreeWidgetItem* node) {
  if (Building || !node) {
    return;
  }
  const int kind = node->data(0, kKindRole).toInt();
  if (kind == nkNewAccount) {
    // The name is asked in a modal run: not from inside the tree's own notification.
    QTimer::singleShot(0, this, [this, node] {
      if (CategoriesTV->currentItem() == node) {
        CreateAccount(node);
      }
    });
    return;
  }
  TOptionsBaseFrame* page = NodePage(node);
  if (!page || page == CurrentPage) {
    return;
  }
  if (CurrentPage) {
    CurrentPage->setVisible(false);
  }
  CurrentPage = page;
  page->SetAdvanced(ShowAdvancedOptionsCB->Checked());
  page->SetCallState(globals_ ? globals_->CallActivity() : 0);
  page->setVisible(true);
  page->Relayout();
  UpdateDeleteAccountButton();
}

void TTreeViewOptionsF::UpdateDeleteAccountButton() {
  const TAccount* account = CurrentPage ? AccountOfPage(CurrentPage) : nullptr;
  DeleteAccountB->setVisible(account && !DeleteRestricted(account));
}

QTreeWidgetItem* TTreeViewOptionsF::FindNodeOfPage(const TOptionsBaseFrame* page) const {
  for (QTreeWidgetItemIterator it(CategoriesTV); *it; ++it) {
    if (NodePage(*it) == page) {
      return *it;
    }
  }
  return nullptr;
}

void TTreeViewOptionsF::CreateAccount(QTreeWidgetItem* node) {
  auto back = [this] {
    QTreeWidgetItem* previous = PreviousNode;
    if (previous && previous != CategoriesTV->currentItem()) {
      const QSignalBlocker block(CategoriesTV);
      CategoriesTV->setCurrentItem(previous);
    }
    if (previous) {
      SwitchPage(previous);
    }
  };
  const int result = new_account_->ShowNewAccount(node->text(0));
  const QString name = new_account_->Name();
  if (result != ui::mrOk) {
    back();
    return;
  }
  TAccountSystem& accounts = *globals_->AccountSystem();
  // The prompt takes neither an empty nor a taken name; this holds where it was answered
  // without it.
  if (name.isEmpty()) {
    back();
    return;
  }
  if (AccountNameTaken(name)) {
    Ask(Text("error"), Text("account_options_account_exists"), 0);
    back();
    return;
  }
  const bool sip = node->text(0) == Text("treeview_options_category_new_sip_account");
  auto created = std::make_unique<TAccount>();
  created->Name = name;
  created->Tech = sip ? kTechSip : kTechIax2;
  TAccount* account = accounts.AddAccount(std::move(created));
  TAccountPages& pages = account_pages_[account];
  TOptionsContext context;
  context.Account = account;
  const std::uint8_t activity = globals_->CallActivity();
  pages.Account = MakePage(sip ? page_id::kSipAccount : page_id::kIaxAccount);
  if (pages.Account) {
    pages.Account->LoadOptions(*globals_, activity, context);
    pages.Account->Modified = true;
    pages.Account->CriticalModified = true;
  }
  pages.Behaviour = MakePage(page_id::kAccountBehaviour);
  if (pages.Behaviour) {
    pages.Behaviour->LoadOptions(*globals_, activity, context);
  }
  QTreeWidgetItem* parent = node->parent();
  auto* item = new QTreeWidgetItem();
  item->setText(0, name);
  item->setData(0, kKindRole, pages.Account ? nkPage : nkHeading);
  item->setData(0, kPageRole, QVariant::fromValue(reinterpret_cast<quintptr>(pages.Account)));
  item->setIcon(0, node->icon(0));
  if (globals_->SkinDataParser) {
    if (ui::TImageList* list =
            globals_->SkinDataParser->FindImageList(QStringLiteral("16x16_icon"))) {
      if (list->Count() > 6) {
        item->setIcon(0, MaskedIcon(*list, 6));
      }
    }
  }
  if (parent) {
    parent->insertChild(parent->indexOfChild(node), item);
  } else {
    CategoriesTV->insertTopLevelItem(CategoriesTV->indexOfTopLevelItem(node), item);
  }
  AddNode(item, Text("treeview_options_category_account_behaviour"), 6, pages.Behaviour);
  item->setExpanded(true);
  {
    const QSignalBlocker block(CategoriesTV);
    CategoriesTV->setCurrentItem(item);
  }
  SwitchPage(item);
  accounts.Changed();
}

bool TTreeViewOptionsF::AccountNameTaken(const QString& name) const {
  // Names are compared without regard to case: "Office" and "office" would be one account.
  const auto& list = globals_->AccountSystem()->Accounts();
  return std::any_of(list.begin(), list.end(), [&](const auto& a) {
    return a->Name.compare(name, Qt::CaseInsensitive) == 0;
  });
}

void TTreeViewOptionsF::RemoveNode(QTreeWidgetItem* node) {
  delete node;
}

void TTreeViewOptionsF::DeleteAccountNode(QTreeWidgetItem* node, bool selectAnother) {
  TOptionsBaseFrame* page = NodePage(node);
  TAccount* account = AccountOfPage(page);
  if (!account) {
    return;
  }
  // The keyboard obeys the delete restriction as the menu does.
  if (DeleteRestricted(account)) {
    return;
  }
  TAccountSystem& accounts = *globals_->AccountSystem();
  // A call keeps its account until it ends: the user is told, and the account stays.
  if (accounts.InCall(*account)) {
    QString text = Text("account_options_account_in_call");
    ReplaceTextParam(1, account->Name, text);
    Ask(Text("notice"), text, 0);
    return;
  }
  QString question = Text("account_options_account_delete");
  ReplaceTextParam(1, account->Name, question);
  const int answer = Ask(Text("notice"), question, 1);
  if (answer == ui::mrCancel || answer == ui::mrNo) {
    return;
  }
  if (!accounts.DeleteAccount(account)) {
    return;
  }
  if (CurrentPage) {
    CurrentPage->setVisible(false);
  }
  CurrentPage = nullptr;
  node->setData(0, kPageRole, QVariant());
  node->setData(0, kKindRole, nkHeading);
  Building = true; // removing the node must not switch pages on its own
  if (selectAnother) {
    QTreeWidgetItem* target = nullptr;
    const std::vector<QTreeWidgetItem*> items = TreeOrder(CategoriesTV);
    const auto at = std::find(items.begin(), items.end(), node);
    if (at != items.begin() && at != items.end()) {
      target = FindPageNode(*(at - 1), -1);
    }
    if (!target) {
      // The nearest page after the node and its children.
      QTreeWidgetItem* after = nullptr;
      for (auto it = at; it != items.end(); ++it) {
        QTreeWidgetItem* item = *it;
        bool inside = false;
        for (QTreeWidgetItem* p = item; p; p = p->parent()) {
          inside = inside || p == node;
        }
        if (!inside) {
          after = item;
          break;
        }
      }
      target = after ? FindPageNode(after, 1) : nullptr;
    }
    CategoriesTV->setCurrentItem(target);
    Building = false;
    if (target) {
      SwitchPage(target);
    }
  }
  Building = true;
  if (PreviousNode == node) {
    PreviousNode = nullptr;
  }
  if (RightClickedNode == node) {
    RightClickedNode = nullptr;
  }
  RemoveNode(node);
  Building = false;
  auto it = account_pages_.find(account);
  if (it != account_pages_.end()) {
    DropPage(it->second.Account);
    DropPage(it->second.Behaviour);
    DropPage(it->second.Codecs);
    DropPage(it->second.Stun);
    account_pages_.erase(it);
  }
  accounts.Changed();
}

void TTreeViewOptionsF::DeletePMIClick() {
  if (RightClickedNode) {
    DeleteAccountNode(RightClickedNode, RightClickedNode == CategoriesTV->currentItem());
  }
}

void TTreeViewOptionsF::FitToPage() {
  // One size for every page of the view: tall enough for the tallest (a dialog that changed its
  // size with each page clipped its tree on the short ones).
  int content = std::max(kContainerHeight, OptionsContainerP->height());
  for (const TOptionsBaseFrame* page :
       OptionsContainerP->findChildren<TOptionsBaseFrame*>(Qt::FindDirectChildrenOnly)) {
    content = std::max(content, page->ArrangedHeight(ShowAdvancedOptionsCB->Checked()));
  }
  const int height = content + kStripHeight + kButtonStripHeight;
  if (ClientHeight() == height) {
    return;
  }
  SetClientHeight(height);
  ChooseCategoryP->resize(kLeftWidth, height);
  CategoriesTV->resize(CategoriesTV->width(), height - 12 - kCheckHeight - 4);
  ShowAdvancedOptionsCB->move(8, height - kCheckHeight - 4);
  Panel1->resize(Panel1->width(), height);
  AdditionalOptionsP->move(0, content);
  KovalinPanel1->move(0, content + kStripHeight);
}

bool TTreeViewOptionsF::eventFilter(QObject* watched, QEvent* event) {
  if (watched == OptionsContainerP && event->type() == QEvent::Resize) {
    FitToPage();
  }
  if (watched == CategoriesTV->viewport() && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::RightButton) {
      RightClickedNode = CategoriesTV->itemAt(mouse->position().toPoint());
      if (TAccount* account = AccountOfPage(NodePage(RightClickedNode));
          account && !DeleteRestricted(account)) {
        AccountPM->popup(mouse->globalPosition().toPoint());
      }
    }
  }
  if (watched == CategoriesTV && event->type() == QEvent::KeyRelease) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Delete && CategoriesTV->currentItem()) {
      DeleteAccountNode(CategoriesTV->currentItem(), true);
      return true;
    }
  }
  return TDialogForm::eventFilter(watched, event);
}

bool TTreeViewOptionsF::KeyUp(int key) {
  if (key == Qt::Key_Escape) {
    CancelBClick();
    return true;
  }
  return false;
}

void TTreeViewOptionsF::showEvent(QShowEvent* event) {
  TDialogForm::showEvent(event);
  if (CurrentPage) {
    CurrentPage->Relayout();
  }
}

void TTreeViewOptionsF::ShowAdvancedOptionsCBClick() {
  const bool advanced = ShowAdvancedOptionsCB->Checked();
  if (CurrentPage) {
    CurrentPage->SetAdvanced(advanced);
  }
  if (!globals_) {
    return; // not opened yet: the first opening builds the tree
  }
  TOptionsBaseFrame* remembered = NodePage(CategoriesTV->currentItem());
  BuildTree(false);
  Building = true; // the page stays shown until another category is chosen
  SelectPageNode(remembered);
  Building = false;
}

void TTreeViewOptionsF::CallActivityChanged() {
  if (!globals_) {
    return;
  }
  if (CurrentPage) {
    CurrentPage->SetCallState(globals_->CallActivity());
  }
  if (held_back_.Pending()) {
    // The change arrives from inside the core's poll: the held changes (a core restart among
    // them) run from the event loop.
    QTimer::singleShot(0, this, [this] { RunHeldBack(); });
  }
}

bool TTreeViewOptionsF::CallUp() const {
  if (globals_ && (globals_->CallActivity() & kCallActiveFlag) != 0) {
    return true;
  }
  // The activity flag drops when any call ends; another line may still talk.
  if (main_ && main_->Lines()) {
    for (const auto& line : main_->Lines()->Lines()) {
      if (!line->Calls().empty()) {
        return true;
      }
    }
  }
  return false;
}

void TTreeViewOptionsF::RunHeldBack() {
  if (!held_back_.Pending()) {
    held_timer_.stop();
    return;
  }
  held_back_.CallActivityChanged(CallUp());
  if (!held_back_.Pending()) {
    held_timer_.stop();
  }
}

void TTreeViewOptionsF::Prepare(TGlobalPhoneVariables& globals) {
  globals_ = &globals;
  if (!activity_hooked_) {
    previous_activity_handler_ = globals.OnCallActivityChange;
    activity_hooked_ = true;
    globals.OnCallActivityChange = [this](TGlobalPhoneVariables& g) {
      if (previous_activity_handler_) {
        previous_activity_handler_(g);
      }
      CallActivityChanged();
    };
  }
  Building = false;
  CreatePages();
  TOptionsBaseFrame* remembered = NodePage(CategoriesTV->currentItem());
  BuildTree(true);
  if (!remembered) {
    QTreeWidgetItem* start = sip_accounts_node_;
    if (QTreeWidgetItem* node = start ? FindPageNode(start, 1) : nullptr) {
      CategoriesTV->setCurrentItem(node);
    }
  } else {
    SelectPageNode(remembered);
  }
  PreviousNode = nullptr;
}

int TTreeViewOptionsF::Execute(TGlobalPhoneVariables& globals) {
  Prepare(globals);
  // The dialog opens centred on the screen (of the window it was asked from), wherever that
  // window is and wherever the dialog was left.
  const QWidget* owner = Owner();
  if (const QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen()) {
    const QRect room = screen->availableGeometry();
    const QSize size = frameGeometry().size();
    move(KeptOnScreen(room.center() - QPoint(size.width() / 2, size.height() / 2), size, screen));
  }
  return ShowModal();
}

void TTreeViewOptionsF::OkBClick() {
  if (SaveAll() || !isVisible()) {
    EndModal(ui::mrOk);
  }
}

void TTreeViewOptionsF::CancelBClick() {
  EndModal(ui::mrCancel);
}

void TTreeViewOptionsF::ApplyBClick() {
  SaveAll();
  Panel1->update();
}

void TTreeViewOptionsF::ApplyWhenIdle(const QString& key, std::function<void()> apply) {
  if (held_back_.Run(key, CallUp(), std::move(apply))) {
    held_this_save_ = true;
    // Looked at again now and then as well: the end of the last call is what counts.
    if (!held_timer_.isActive()) {
      held_timer_.start(500);
    }
    Log(globals_->Log(), QStringLiteral("Options: '%1' waits until no call is up").arg(key), 3);
  }
}

void TTreeViewOptionsF::Activate(const char* id) {
  TOptionsBaseFrame* page = Page(id);
  const TOptionsPageKind* kind = registry_.Find(QLatin1String(id));
  if (!page || !kind || !kind->Activate) {
    return;
  }
  TOptionsSaveContext context{*this, main_, *globals_, *page};
  try {
    kind->Activate(context);
  } catch (const std::exception& error) {
    Ask(Text("error"), QString::fromUtf8(error.what()), 0);
  }
}

bool TTreeViewOptionsF::ApplyAccountPages() {
  TAccountSystem& accounts = *globals_->AccountSystem();
  bool changed = false;
  for (const auto& owned : accounts.Accounts()) {
    TAccount* account = owned.get();
    TAccountPages* pages = AccountPages(account);
    if (!pages || !pages->Account) {
      continue;
    }
    if (pages->Behaviour && pages->Behaviour->Modified) {
      pages->Behaviour->SaveOptions();
    }
    TOptionsBaseFrame* page = pages->Account;
    const bool codecsModified = pages->Codecs && pages->Codecs->Modified;
    const bool stunModified = pages->Stun && pages->Stun->Modified;
    if (page->CriticalModified) {
      page->SaveOptions();
      if (pages->Stun) {
        pages->Stun->SaveOptions();
      }
      if (pages->Codecs) {
        pages->Codecs->SaveOptions();
      }
      const QString name = account->Name;
      ApplyWhenIdle(QStringLiteral("account:") + name, [this, name] {
        TAccountSystem& system = *globals_->AccountSystem();
        if (TAccount* a = system.FindByName(name)) {
          system.ReactivateAccount(*a, true);
          system.Changed();
        }
      });
      changed = true;
    } else if (page->Modified || codecsModified || stunModified) {
      const std::bitset<3> kinds = page->ChangeKinds;
      if (page->Modified) {
        page->SaveOptions();
      }
      if (codecsModified) {
        pages->Codecs->SaveOptions();
      }
      if (stunModified) {
        pages->Stun->SaveOptions();
      }
      accounts.ApplyAccountSettings(*account, kinds.test(ckCustomCodecs) || codecsModified,
                                    kinds.test(ckStunUsage) || stunModified,
                                    kinds.test(ckTransport));
      changed = changed || kinds.any();
    }
  }
  return changed;
}

bool TTreeViewOptionsF::SaveAll() {
  if (!globals_) {
    return false;
  }
  // Nothing is written while a page holds a value it cannot take.
  std::vector<TOptionsBaseFrame*> modified;
  for (const auto& [id, page] : pages_) {
    if (page->Modified) {
      modified.push_back(page);
    }
  }
  for (const auto& [account, pages] : account_pages_) {
    for (TOptionsBaseFrame* page : {pages.Account, pages.Behaviour, pages.Codecs, pages.Stun}) {
      if (page && page->Modified) {
        modified.push_back(page);
      }
    }
  }
  for (TOptionsBaseFrame* page : modified) {
    QWidget* field = nullptr;
    QString reason;
    if (!page->ValidateOptions(&field, &reason)) {
      SelectPage(page);
      if (field) {
        field->setFocus();
      }
      Ask(Text("error"), Text(reason.toUtf8().constData()), 0);
      return false;
    }
  }
  held_this_save_ = false;
  TOptionsBaseFrame* sip = Page(page_id::kSipOptions);
  TOptionsBaseFrame* iax = Page(page_id::kIaxOptions);
  TOptionsBaseFrame* network = Page(page_id::kNetwork);
  TOptionsBaseFrame* devices = Page(page_id::kAudioDevices);
  if ((sip && sip->Modified) || (iax && iax->Modified) || (network && network->CriticalModified) ||
      (devices && devices->CriticalModified)) {
    if (iax && iax->Modified) {
      iax->SaveOptions();
    }
    if (sip && sip->Modified) {
      sip->SaveOptions();
    }
    if (network && network->CriticalModified) {
      network->SaveOptions();
    }
    // The restart ends every call: while one is up it waits, and everything that lives in the
    // core is set up again right after it.
    ApplyWhenIdle(QStringLiteral("core restart"), [this] {
      TAccountSystem& accounts = *globals_->AccountSystem();
      try {
        if (main_) {
          main_->ActivateNetworkOptions();
          main_->ActivateProtocolOptions();
          main_->InitializeSounds();
        }
        accounts.DefaultStunId = VOIP_INVALID_ID;
        if (main_) {
          main_->ActivateRtpOptions();
          main_->ActivateStunOptions();
          main_->ActivateCodecOptions();
          main_->ActivateAudioDeviceOptions();
          main_->ActivateAudioGeneralOptions();
        }
      } catch (const std::exception& error) {
        Ask(Text("error"), QString::fromUtf8(error.what()), 0);
      }
      for (const auto& account : accounts.Accounts()) {
        account->UserId = VOIP_INVALID_ID; // the old core and its users are gone
        account->RegistrationState = rsNotRegistered;
        accounts.ReactivateAccount(*account, true);
      }
      accounts.Changed();
    });
  }
  for (const char* id : kSaveOrder) {
    TOptionsBaseFrame* page = Page(id);
    if (page && page->Modified) {
      page->SaveOptions();
      Activate(id);
    }
  }
  if (ApplyAccountPages()) {
    TOptionsBaseFrame* remembered = NodePage(CategoriesTV->currentItem());
    BuildTree(false);
    Building = true;
    SelectPageNode(remembered);
    Building = false;
  }
  globals_->AccountSystem()->Changed();
  if (held_this_save_) {
    Ask(Text("notice"), Text("options_applied_after_call"), 0);
  }
  bool saved = false;
  if (main_) {
    saved = main_->SaveConfiguration();
  } else if (options_) {
    saved = options_->SaveConfiguration();
    if (!saved) {
      Ask(Text("error"), Text("error_msg_saving_config_file"), 0);
    }
  }
  return saved;
}

void TTreeViewOptionsF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("treeview_options");
  skin::ApplyFormSkin(*this, form, parser);
  const QColor font = palette().color(QPalette::WindowText);
  QPalette p = CategoriesTV->palette();
  p.setColor(QPalette::Text, font);
  CategoriesTV->setPalette(p);
  ui::TFont f = ShowAdvancedOptionsCB->Font();
  f.Color = FormColor(parser, form, "font_color");
  ShowAdvancedOptionsCB->SetFont(f);
  SetPanelGradient(KovalinPanel1, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(Panel1, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  SetPanelGradient(ChooseCategoryP, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  Panel1->update();
  ApplyTemplate(parser, OkB, "btn_ok", &ok_key_);
  ApplyTemplate(parser, CancelB, "btn_cancel", &cancel_key_);
  ApplyTemplate(parser, ApplyB, "btn_apply", &apply_key_);
  ApplyTemplate(parser, DeleteAccountB, "btn_delete", &delete_key_);
}

void TTreeViewOptionsF::ApplyLanguage(TLanguageSystem& language) {
  ApplyTemplateCaptions(language, {{OkB, &ok_key_},
                                   {CancelB, &cancel_key_},
                                   {ApplyB, &apply_key_},
                                   {DeleteAccountB, &delete_key_}});
  SetCaption(language.GetText("treeview_options_caption"));
  ShowAdvancedOptionsCB->SetCaption(language.GetText("treeview_options_advanced"));
  DeletePMI->setText(language.GetText("button_delete_caption"));
}

} // namespace vkx::app
