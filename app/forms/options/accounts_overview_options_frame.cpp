#include "forms/options/accounts_overview_options_frame.h"

#include "account_system.h"
#include "app_globals.h"
#include "forms/dialog_form.h"
#include "language_system.h"
#include "skin/kv_group_box.h"
#include "skin/kv_list_view.h"
#include "skin/kv_panel.h"
#include "skin/skin_data_parser.h"

#include <QEvent>
#include <QHeaderView>

namespace vkx::app {

namespace {
constexpr int kListHeight = 380;
constexpr int kColumnWidths[] = {120, 70, 100, 130};
} // namespace

TAccountsOverviewFrame::TAccountsOverviewFrame(int tech) : tech_(tech) {
  const bool sip = tech == kTechSip;
  setObjectName(sip ? QStringLiteral("SIPAccountsOverviewFr")
                    : QStringLiteral("IAXAccountsOverviewFr"));
  CaptionKey(NormalOptionsGB,
             sip ? "account_overview_sip_caption" : "account_overview_iax_caption");
  AccountsLV = new skin::TKovalinListView(NormalOptionsGB);
  AccountsLV->setObjectName(QStringLiteral("AccountsLV"));
  AccountsLV->setColumnCount(4);
  AccountsLV->setRootIsDecorated(false);
  AccountsLV->setSelectionBehavior(QAbstractItemView::SelectRows);
  AccountsLV->setEditTriggers(QAbstractItemView::NoEditTriggers);
  AccountsLV->SetAutoSort(true);
  AccountsLV->SetHeaderDrawType(skin::hdtCustom); // painted in the skin's header colours
  for (int column = 0; column < 4; ++column) {
    AccountsLV->setColumnWidth(column, kColumnWidths[column]);
  }
  AccountsLV->header()->setMinimumSectionSize(20);
  AccountsLV->header()->setStretchLastSection(false);
  AddRow(NormalOptionsGB, nullptr, AccountsLV, 0, kListHeight);
  AccountsLV->viewport()->installEventFilter(this);
  connect(AccountsLV, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    auto* account = reinterpret_cast<TAccount*>(item->data(0, Qt::UserRole).value<quintptr>());
    if (OnSelectPage && AccountPage) {
      if (TOptionsBaseFrame* page = AccountPage(account)) {
        OnSelectPage(page);
      }
    }
  });
  connect(AccountsLV->header(), &QHeaderView::sectionResized, this, [this] { FitColumns(); });
}

QString TAccountsOverviewFrame::SkinSection() const {
  return tech_ == kTechSip ? QStringLiteral("sip_accounts_overview")
                           : QStringLiteral("iax_accounts_overview");
}

int TAccountsOverviewFrame::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                        const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  Modified = false;
  return 0;
}

void TAccountsOverviewFrame::ArrangeHeight() {
  TOptionsBaseFrame::ArrangeHeight();
}

bool TAccountsOverviewFrame::eventFilter(QObject* watched, QEvent* event) {
  if (watched == AccountsLV->viewport() && event->type() == QEvent::Resize) {
    FitColumns();
  }
  return TOptionsBaseFrame::eventFilter(watched, event);
}

void TAccountsOverviewFrame::FitColumns() {
  int sum = 0;
  for (int column = 0; column < 4; ++column) {
    sum += AccountsLV->columnWidth(column);
  }
  const int difference = AccountsLV->viewport()->width() - sum;
  if (difference != 0) {
    const QSignalBlocker block(AccountsLV->header());
    AccountsLV->setColumnWidth(3, std::max(20, AccountsLV->columnWidth(3) + difference));
  }
}

void TAccountsOverviewFrame::Relayout() {
  TOptionsBaseFrame::Relayout();
  AccountsLV->clear();
  if (!Globals) {
    return;
  }
  TLanguageSystem* language = Globals->LanguageSystem();
  const QString yes = language->GetText("true"), no = language->GetText("false");
  for (const auto& account : Globals->AccountSystem()->Accounts()) {
    if (account->Tech != tech_) {
      continue;
    }
    auto* item = new QTreeWidgetItem(AccountsLV);
    item->setText(0, account->Name);
    item->setText(1, account->RegistrationState == rsRegistered ? yes : no);
    item->setTextAlignment(1, Qt::AlignCenter);
    item->setText(2, account->UserName);
    item->setText(3, tech_ == kTechSip ? account->Context : account->Host);
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(account.get())));
  }
  if (parser_) {
    AccountsLV->SetHeaderImages(parser_->FindImageList(QStringLiteral("arrow_icon")));
  }
  FitColumns();
}

void TAccountsOverviewFrame::ApplySkin(skin::TKvSkinDataParser& parser) {
  TOptionsBaseFrame::ApplySkin(parser);
  parser_ = &parser;
  const QString form = SkinSection();
  AccountsLV->SetHeaderColor(TDialogForm::FormColor(parser, form, "header_color"));
  AccountsLV->SetHeaderFrameColor(TDialogForm::FormColor(parser, form, "header_frame_color"));
  AccountsLV->SetHeaderHighlightColor(
      TDialogForm::FormColor(parser, form, "header_highlight_color"));
  AccountsLV->SetHeaderShadowColor(TDialogForm::FormColor(parser, form, "header_shadow_color"));
  AccountsLV->SetHeaderFontColor(TDialogForm::FormColor(parser, form, "header_font_color"));
}

void TAccountsOverviewFrame::ApplyLanguage(TLanguageSystem& language) {
  TOptionsBaseFrame::ApplyLanguage(language);
  AccountsLV->setHeaderLabels(
      {language.GetText("account_overview_account_name"),
       language.GetText("account_overview_registered"),
       language.GetText("account_overview_username"),
       language.GetText(tech_ == kTechSip ? "account_overview_domain" : "account_overview_host")});
  AccountsLV->headerItem()->setTextAlignment(1, Qt::AlignCenter);
}

TSIPAccountsOverviewFr::TSIPAccountsOverviewFr() : TAccountsOverviewFrame(kTechSip) {}

TIAXAccountsOverviewFr::TIAXAccountsOverviewFr() : TAccountsOverviewFrame(kTechIax2) {}

} // namespace vkx::app
