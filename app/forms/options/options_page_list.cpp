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

#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "forms/options/audio_devices_options_frame.h"
#include "forms/options/audio_general_options_frame.h"
#include "forms/options/codec_options_frame.h"
#include "forms/options/diagnostics_options_frame.h"
#include "forms/options/fax_options_frame.h"
#include "forms/options/general_call_events_options_frame.h"
#include "forms/options/general_integration_options_frame.h"
#include "forms/options/general_options_frame.h"
#include "forms/options/options_password_protection_options_frame.h"
#include "forms/options/provision_options_frame.h"
#include "forms/options/vostrel_options_frame.h"
#include "language_system.h"

namespace vkx::app {

namespace {
// An activation that calls one routine of the main window (nothing without one).
template <void (TNimbaloMainF::*Routine)()> void Run(TOptionsSaveContext& c) {
  if (c.Main) {
    (c.Main->*Routine)();
  }
}

// The general page: the appearance at once; laying the lines out anew frees every line, so a
// changed number of lines waits until no call is up.
void ActivateGeneral(TOptionsSaveContext& c) {
  TNimbaloMainF* main = c.Main;
  if (!main) {
    return;
  }
  main->ActivateGeneralAppearanceOptions();
  if (static_cast<TGeneralOptionsFr&>(c.Page).LinesChanged) {
    c.Dialog.ApplyWhenIdle(QStringLiteral("phone lines"),
                           [main] { main->ActivateGeneralOptions(); });
  } else {
    main->ActivateGeneralOptions();
  }
}

// The audio devices page: the automatic microphone selection is a setting of the core's audio
// driver, taken at its next start (the core restart the dialog runs once no call is up).
void ActivateAudioDevices(TOptionsSaveContext& c) {
  if (const auto setAudioOption = Voip().SetAudioOption) {
    setAudioOption(c.Globals.AudioSystem()->AutoMicSelection ? 1 : 0);
  }
  if (c.Main) {
    c.Main->ActivateAudioDeviceOptions();
  }
}

// The agent-console page: the lists that show reasons and quick-dial entries, and the address
// book file.
void ActivateAgentConsole(TOptionsSaveContext& c) {
  if (c.Globals.OnAgentListsChanged) {
    c.Globals.OnAgentListsChanged();
  }
  if (c.Main && !c.Main->SaveAddressBook()) {
    const TLanguageSystem& language = *c.Globals.LanguageSystem();
    c.Main->ShowMessageBox(language.GetText("error"),
                           language.GetText("error_saving_addressbook_file"), 0);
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
  r.Add<TAudioGeneralOptionsFr>(kAudioGeneral, Run<&TNimbaloMainF::ActivateAudioGeneralOptions>);
  r.Add<TAudioDevicesOptionsFr>(kAudioDevices, ActivateAudioDevices);
  r.Add<TCodecOptionsFr>(kDefaultCodecs, Run<&TNimbaloMainF::ActivateCodecOptions>);
  r.Add<TCodecOptionsFr>(kAccountCodecs);
  r.Add<TGeneralOptionsFr>(kGeneral, ActivateGeneral);
  r.Add<TGeneralCallEventsOptionsFr>(kCallEvents);
  r.Add<TGeneralIntegrationOptionsFr>(kIntegration,
                                      Run<&TNimbaloMainF::ActivateIntegrationOptions>);
  r.Add<TProvisionOptionsFr>(kProvision);
  r.Add<TDiagnosticsOptionsFr>(kDiagnostics, Run<&TNimbaloMainF::ActivateDiagnosticOptions>);
  r.Add<TFaxOptionsFr>(kFax, Run<&TNimbaloMainF::ActivateFaxOptions>);
  r.Add<TOptionsPasswordProtectionOptionsFr>(kOptionsAccess);
  r.Add<TVostrelOptionsFr>(kAgentConsole, ActivateAgentConsole);
}

} // namespace vkx::app
