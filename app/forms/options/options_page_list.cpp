// Every option page the options dialog offers, one line per page: its id, its class and what
// runs after the dialog saved it.
#include "forms/options/account_behaviour_options_frame.h"
#include "forms/options/accounts_overview_options_frame.h"
#include "forms/options/network_options_frame.h"
#include "forms/options/options_page_registry.h"
#include "forms/options/rtp_options_frame.h"
#include "forms/options/sip_account_options_frame.h"
#include "forms/options/sip_options_frame.h"
#include "forms/options/stun_options_frame.h"
#include "forms/options/treeview_options_form.h"
#include "main_form.h"

namespace vkx::app {

namespace {
// An activation that calls one routine of the main window (nothing without one).
template <void (TNimbaloMainF::*Routine)()> void Run(TOptionsSaveContext& c) {
  if (c.Main) {
    (c.Main->*Routine)();
  }
}
} // namespace

void RegisterOptionPages(TOptionsPageRegistry& r) {
  using namespace page_id;
  r.Add<TSIPAccountsOverviewFr>(kSipAccountsOverview);
  r.Add<TIAXAccountsOverviewFr>(kIaxAccountsOverview);
  r.Add<TSIPAccountOptionsFr>(kSipAccount);
  r.Add<TIAXAccountOptionsFr>(kIaxAccount);
  r.Add<TAccountBehaviourOptionsFr>(kAccountBehaviour);
  r.Add<TSTUNOptionsFr>(kAccountStun);
  // The SIP and IAX ports are activated by the dialog's core restart.
  r.Add<TSIPOptionsFr>(kSipOptions);
  r.Add<TIAXOptionsFr>(kIaxOptions);
  r.Add<TRTPOptionsFr>(kRtp, Run<&TNimbaloMainF::ActivateRtpOptions>);
  r.Add<TSTUNOptionsFr>(kStun, Run<&TNimbaloMainF::ActivateStunOptions>);
  r.Add<TNetworkOptionsFr>(kNetwork, Run<&TNimbaloMainF::ActivateNetworkOptions>);
}

} // namespace vkx::app
