#include "forms/options/stun_options_frame.h"

#include "account_system.h"
#include "app_globals.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QLabel>
#include <QLineEdit>

namespace vkx::app {

TSTUNOptionsFr::TSTUNOptionsFr() {
  setObjectName(QStringLiteral("STUNOptionsFr"));
  CaptionKey(NormalOptionsGB, "stun_options_caption");
  STUNEnabledCB =
      AddCheck(NormalOptionsGB, "STUNEnabledCB", "stun_options_enable", TChange::Modified);
  HostE = AddEdit(NormalOptionsGB, "HostE", "Label1", "stun_options_host", 100, TChange::Modified);
  PortME = AddPortEdit(NormalOptionsGB, "PortME", "Label2", "stun_options_port", TChange::Modified);
  Label1 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label1"));
  Label2 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label2"));
  CaptionKey(CreateAdvancedGroup(), "stun_options_advanced");
  RefreshPeriodME = AddNumberEdit(AdvancedOptionsGB, "RefreshPeriodME", "Label3",
                                  "stun_options_refresh_period", 3, TChange::Modified);
  // The switch needs a host; every change re-checks that.
  connect(HostE, &QLineEdit::textChanged, this, [this] { Changed(); });
  connect(PortME, &QLineEdit::textChanged, this, [this] { Changed(); });
  connect(RefreshPeriodME, &QLineEdit::textChanged, this, [this] { Changed(); });
  STUNEnabledCB->OnClick = [this] { Changed(); };
}

void TSTUNOptionsFr::Changed() {
  STUNEnabledCB->setEnabled(!HostE->text().isEmpty());
  STUNEnabledCB->update();
  Modified = true;
}

int TSTUNOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  account_ = context.Account;
  if (!account_) {
    const TAccountSystem& accounts = *globals.AccountSystem();
    STUNEnabledCB->SetChecked(accounts.StunEnabled);
    HostE->setText(accounts.StunHost);
    PortME->setText(QString::number(accounts.StunPort));
    RefreshPeriodME->setText(QString::number(accounts.StunRefreshPeriod));
  } else {
    // Without the switch the host and port rows move up into its place.
    STUNEnabledCB->setVisible(false);
    Label1->move(Label1->x(), 30);
    HostE->move(HostE->x(), 27);
    Label2->move(Label2->x(), 66);
    PortME->move(PortME->x(), 63);
    HostE->setText(account_->StunHost);
    PortME->setText(QString::number(account_->StunPort));
    RefreshPeriodME->setText(QString::number(account_->StunRefreshPeriod));
  }
  STUNEnabledCB->setEnabled(!HostE->text().isEmpty());
  STUNEnabledCB->update();
  Modified = false;
  return 0;
}

void TSTUNOptionsFr::SaveOptions() {
  if (!account_) {
    TAccountSystem& accounts = *Globals->AccountSystem();
    if (HostE->text().isEmpty()) {
      STUNEnabledCB->SetChecked(false);
    }
    accounts.StunEnabled = STUNEnabledCB->Checked();
    accounts.StunHost = HostE->text();
    accounts.StunPort = NumberOr(PortME->text(), accounts.StunPort);
    accounts.StunRefreshPeriod = NumberOr(RefreshPeriodME->text(), accounts.StunRefreshPeriod);
  } else {
    account_->StunHost = HostE->text();
    account_->StunPort = NumberOr(PortME->text(), account_->StunPort);
    account_->StunRefreshPeriod = NumberOr(RefreshPeriodME->text(), account_->StunRefreshPeriod);
  }
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
