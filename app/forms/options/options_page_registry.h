// The option pages the options dialog knows: each kind of page has an id, a factory and the
// activation that runs after the dialog saved it. The dialog's tree and its save order name
// pages by id; a page kind that is not registered simply has no node (its category shows as a
// heading when it has children). The list of kinds lives in options_page_list.cpp, one line
// per page.
#pragma once

#include <QString>
#include <functional>
#include <map>

namespace vkx::app {

class TOptionsBaseFrame;
class TTreeViewOptionsF;
class TNimbaloMainF;
class TGlobalPhoneVariables;

// Ids of the pages of the page set (one page each) and of the per-account pages.
namespace page_id {
inline constexpr const char* kSipAccountsOverview = "sip_accounts_overview";
inline constexpr const char* kIaxAccountsOverview = "iax_accounts_overview";
inline constexpr const char* kSipOptions = "sip_options";
inline constexpr const char* kIaxOptions = "iax_options";
inline constexpr const char* kRtp = "rtp_options";
inline constexpr const char* kStun = "stun_options";
inline constexpr const char* kNetwork = "network_options";
inline constexpr const char* kAudioGeneral = "audio_general_options";
inline constexpr const char* kAudioDevices = "audio_devices_options";
inline constexpr const char* kDefaultCodecs = "codec_options";
inline constexpr const char* kGeneral = "general_options";
inline constexpr const char* kCallEvents = "call_events_options";
inline constexpr const char* kIntegration = "integration_options";
inline constexpr const char* kProvision = "provision_options";
inline constexpr const char* kDiagnostics = "diagnostic_options";
inline constexpr const char* kFax = "fax_options";
inline constexpr const char* kOptionsAccess = "options_password_protection_options";
inline constexpr const char* kAgentConsole = "agent_console_options";
// Per account: made on demand and kept with the account.
inline constexpr const char* kSipAccount = "sip_account";
inline constexpr const char* kIaxAccount = "iax_account";
inline constexpr const char* kAccountBehaviour = "account_behaviour";
inline constexpr const char* kAccountCodecs = "account_codecs";
inline constexpr const char* kAccountStun = "account_stun";
} // namespace page_id

// What an activation gets: the dialog (for ApplyWhenIdle and its own window band), the main
// window (null where the dialog runs without one, as in page tests), the globals and the page
// just saved.
struct TOptionsSaveContext {
  TTreeViewOptionsF& Dialog;
  TNimbaloMainF* Main;
  TGlobalPhoneVariables& Globals;
  TOptionsBaseFrame& Page;
};

struct TOptionsPageKind {
  std::function<TOptionsBaseFrame*()> Create;
  // Runs after the page was saved by OK or Apply; may be empty.
  std::function<void(TOptionsSaveContext&)> Activate;
};

class TOptionsPageRegistry {
public:
  void Add(const char* id, std::function<TOptionsBaseFrame*()> create,
           std::function<void(TOptionsSaveContext&)> activate = {});
  template <typename TPage>
  void Add(const char* id, std::function<void(TOptionsSaveContext&)> activate = {}) {
    Add(
        id, [] { return static_cast<TOptionsBaseFrame*>(new TPage()); }, std::move(activate));
  }
  const TOptionsPageKind* Find(const QString& id) const;

private:
  std::map<QString, TOptionsPageKind> kinds_;
};

// Fills the registry with every page the program has (options_page_list.cpp).
void RegisterOptionPages(TOptionsPageRegistry& registry);

} // namespace vkx::app
