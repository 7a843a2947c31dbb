/*
 * Connects the program's option sections to the fields behind TNimbaloOptions::Globals(). For a
 * section it supplies functions that set defaults, read the XML element into the globals and write
 * the globals back; RegisterApplicationSections hands these to the options object, which can then
 * call them without knowing the fields. The functions share no state but the globals. Many readers
 * pass a field's present value as fallback, so the defaults have to be in place before a read for
 * unreadable text to end in the documented default. Passwords pass through the options object's
 * scrambling on their way in and out.
 */
#include "option_sections.h"

#include "account_section.h"
#include "account_system.h"
#include "protocol_option_sections.h"

#include "app_globals.h"
#include "config_file.h"
#include "language_system.h"

namespace vkx::app {

namespace {

using Kind = TNimbaloOptions::PasswordKind;

// An integer in [low, high], else `outside`; a text that is no integer gives `fallback`.
int ReadRange(pugi::xml_node e, const char* name, int fallback, int low, int high, int outside) {
  // The fallback goes through the same range test as a read value, so it should itself lie in the
  // range. With bounds 0 to 2 and `outside` 2, a stored 1 stays 1 and a stored 7 becomes 2.
  const int value = ReadIntElement(e, name, fallback);
  return value < low || value > high ? outside : value;
}

// Sets the starting values of the general section. ReadGeneral repeats some of them as literals
// (30 for both waiting times, 3 for the lines, 0 for the forward type), so a changed default has
// to be changed there too.
void GeneralDefaults(TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  g.RecordCalls = false;
  g.RecordPath.clear();
  g.RecordMethod = 0;
  g.AlwaysOnTop = false;
  g.AutomaticPopupOnIncomingCall = true;
  g.PopupMenuOnIncomingCall = true;
  g.UserDataVisible = true;
  g.VolumeControlsVisible = true;
  g.LogVisible = false;
  g.DefaultAccountName.clear();
  g.CheckForUpdates = false;
  g.CatchProtocolRequests = true;
  g.IntegrateIntoOutlook = true;
  g.UseWindowsDialingRules = true;
  g.StartWithWindows = false;
  g.ShowHints = false;
  g.StartMinimized = false;
  g.ForwardType = 0;
  g.ForwardSeconds = 30;
  g.ForwardExtension.clear();
  g.AutoanswerSeconds = 30;
  g.PlaySoundOnAutoAnswer = true;
  g.KeepSettingsAfterRestart = false;
  g.AutoAnswer = false;
  g.CallForwarding = false;
  g.AutomaticUrlOpen = false;
  g.OpenUrlOnStyle = 0;
  g.OpenUrl.clear();
  g.OnTransferRequestStyle = 2;
  g.AcceptServerAutoAnswer = false;
  g.NumberOfLines = 3;
  g.StripDialChars = QStringLiteral("-()[]{}");
  g.LastRunVersion.clear();
  g.ReadyUrl.clear();
  g.ReadyUrlOpenBrowser = false;
  g.LoginAccountAuto = true;
  g.LoginAccountStyle = 0;
  g.LastLoginAccount.clear();
  // The language system may be absent, and it may have no current language; in either case the
  // caption is left alone. Otherwise the default is the language in use now, not a fixed one.
  if (TLanguageSystem* language = g.LanguageSystem(); language && language->CurrentLanguage()) {
    language->SetCurrentCaption(language->CurrentLanguage()->Caption());
  }
}

// Loads the general section over what the globals hold. Most booleans hand in their present value
// as fallback, while plain text elements have no fallback and simply replace the field. The order
// matters in two places: catch_protocol_requests and keep_settings_after_restart decide how later
// elements are treated.
void ReadGeneral(pugi::xml_node e, TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  g.RecordCalls = ReadBoolElement(e, "record_calls", g.RecordCalls);
  g.RecordPath = ReadTextElement(e, "record_path");
  g.RecordMethod = ReadRange(e, "record_method", 0, 0, 2, 0);
  g.AlwaysOnTop = ReadBoolElement(e, "always_on_top", g.AlwaysOnTop);
  g.AutomaticPopupOnIncomingCall =
      ReadBoolElement(e, "automatic_popup_on_incoming_call", g.AutomaticPopupOnIncomingCall);
  g.PopupMenuOnIncomingCall =
      ReadBoolElement(e, "popup_menu_on_incoming_call", g.PopupMenuOnIncomingCall);
  g.UserDataVisible = ReadBoolElement(e, "user_data_visible", g.UserDataVisible);
  g.VolumeControlsVisible = ReadBoolElement(e, "volume_controls_visible", g.VolumeControlsVisible);
  g.LogVisible = ReadBoolElement(e, "log_visible", g.LogVisible);
  // Only the name is loaded here. WriteGeneral takes the name from the account system's default
  // account instead, so changing this field alone does not change what is saved.
  g.DefaultAccountName = ReadTextElement(e, "default_account");
  // check_for_updates is written and never read back.
  g.CatchProtocolRequests = ReadBoolElement(e, "catch_protocol_requests", g.CatchProtocolRequests);
  // Depends on the line above having run. With protocol requests off this becomes false whatever
  // the element says, and the next write stores that false, so switching the requests on again
  // does not bring an earlier true back from the file.
  g.IntegrateIntoOutlook = g.CatchProtocolRequests &&
                           ReadBoolElement(e, "integrate_into_outlook", g.IntegrateIntoOutlook);
  g.UseWindowsDialingRules =
      ReadBoolElement(e, "use_windows_dialing_rules", g.UseWindowsDialingRules);
  g.StartWithWindows = ReadBoolElement(e, "start_with_windows", g.StartWithWindows);
  g.ShowHints = ReadBoolElement(e, "show_hints", g.ShowHints);
  g.StartMinimized = ReadBoolElement(e, "start_minimized", g.StartMinimized);
  g.ForwardType = ReadIntElement(e, "forward_type", 0);
  g.ForwardSeconds = ReadIntElement(e, "forward_seconds", 30);
  g.ForwardExtension = ReadTextElement(e, "forward_extension");
  g.AutoanswerSeconds = ReadIntElement(e, "autoanswer_seconds", 30);
  g.PlaySoundOnAutoAnswer =
      ReadBoolElement(e, "play_sound_on_auto_answer", g.PlaySoundOnAutoAnswer);
  g.KeepSettingsAfterRestart =
      ReadBoolElement(e, "keep_settings_after_restart", g.KeepSettingsAfterRestart);
  // The switch is applied on reading, not on writing: WriteGeneral stores both states regardless.
  // Without it the two fields keep their present values, which are false after GeneralDefaults, so
  // a saved auto_answer of true has no effect at the next start.
  if (g.KeepSettingsAfterRestart) {
    g.AutoAnswer = ReadBoolElement(e, "auto_answer", g.AutoAnswer);
    g.CallForwarding = ReadBoolElement(e, "call_forwarding", g.CallForwarding);
  }
  g.AutomaticUrlOpen = ReadBoolElement(e, "automatic_url_open", g.AutomaticUrlOpen);
  // The range is tested on the full integer before it is narrowed to eight bits. A stored 257 is
  // therefore rejected and gives 0; narrowed first, it would pass as 1.
  g.OpenUrlOnStyle =
      static_cast<std::uint8_t>(ReadRange(e, "open_url_on_style", g.OpenUrlOnStyle, 0, 6, 0));
  g.OpenUrl = ReadTextElement(e, "open_url");
  // Here a value out of range gives 2, the same as the default, and not 0 as for the other styles.
  g.OnTransferRequestStyle = static_cast<std::uint8_t>(
      ReadRange(e, "on_transfer_request_style", g.OnTransferRequestStyle, 0, 2, 2));
  g.AcceptServerAutoAnswer =
      ReadBoolElement(e, "accept_server_auto_answer", g.AcceptServerAutoAnswer);
  // Three is the upper limit as well as the fallback: 5 becomes 3, 2 stays 2, and text that is no
  // integer gives 3.
  g.NumberOfLines = std::min(ReadIntElement(e, "number_of_lines", 3), 3);
  // A missing element keeps the default set of characters, while an element that is present but
  // empty is a valid choice and means that nothing is stripped. Reading without this test would
  // lose that difference.
  if (HasElement(e, "strip_dial_chars")) {
    g.StripDialChars = ReadTextElement(e, "strip_dial_chars");
  }
  if (TLanguageSystem* language = g.LanguageSystem()) {
    language->SetCurrentCaption(ReadTextElement(e, "language"));
  }
  g.LastRunVersion = ReadTextElement(e, "last_run_version");
  g.ReadyUrl = ReadTextElement(e, "ready_url");
  g.ReadyUrlOpenBrowser = ReadBoolElement(e, "ready_url_open_browser", g.ReadyUrlOpenBrowser);
  g.LoginAccountAuto = ReadBoolElement(e, "login_account_auto", g.LoginAccountAuto);
  g.LoginAccountStyle =
      static_cast<std::uint8_t>(ReadRange(e, "login_account_style", g.LoginAccountStyle, 0, 1, 0));
  g.LastLoginAccount = ReadTextElement(e, "last_login_account");
}

// Stores the general section under the element names ReadGeneral looks for; the two lists have to
// change together, or a setting is saved and not found again.
void WriteGeneral(pugi::xml_node e, TNimbaloOptions& o) {
  const TGlobalPhoneVariables& g = o.Globals();
  WriteBoolElement(e, "record_calls", g.RecordCalls);
  WriteTextElement(e, "record_path", g.RecordPath);
  WriteIntElement(e, "record_method", g.RecordMethod);
  WriteBoolElement(e, "always_on_top", g.AlwaysOnTop);
  WriteBoolElement(e, "automatic_popup_on_incoming_call", g.AutomaticPopupOnIncomingCall);
  WriteBoolElement(e, "popup_menu_on_incoming_call", g.PopupMenuOnIncomingCall);
  WriteBoolElement(e, "user_data_visible", g.UserDataVisible);
  WriteBoolElement(e, "volume_controls_visible", g.VolumeControlsVisible);
  WriteBoolElement(e, "log_visible", g.LogVisible);
  // Written only while the account system holds a default account; else the file keeps its
  // own value.
  if (const TAccountSystem* accounts = g.AccountSystem()) {
    if (const TAccount* account = accounts->DefaultAccount()) {
      WriteTextElement(e, "default_account", account->Name);
    }
  }
  WriteBoolElement(e, "check_for_updates", g.CheckForUpdates);
  WriteBoolElement(e, "catch_protocol_requests", g.CatchProtocolRequests);
  WriteBoolElement(e, "integrate_into_outlook", g.IntegrateIntoOutlook);
  WriteBoolElement(e, "use_windows_dialing_rules", g.UseWindowsDialingRules);
  WriteBoolElement(e, "start_with_windows", g.StartWithWindows);
  WriteBoolElement(e, "show_hints", g.ShowHints);
  WriteBoolElement(e, "start_minimized", g.StartMinimized);
  WriteIntElement(e, "forward_type", g.ForwardType);
  WriteIntElement(e, "forward_seconds", g.ForwardSeconds);
  WriteTextElement(e, "forward_extension", g.ForwardExtension);
  WriteIntElement(e, "autoanswer_seconds", g.AutoanswerSeconds);
  WriteBoolElement(e, "play_sound_on_auto_answer", g.PlaySoundOnAutoAnswer);
  WriteBoolElement(e, "keep_settings_after_restart", g.KeepSettingsAfterRestart);
  // Stored even while keep_settings_after_restart is off; the reader then ignores both this and
  // call_forwarding.
  WriteBoolElement(e, "auto_answer", g.AutoAnswer);
  WriteBoolElement(e, "call_forwarding", g.CallForwarding);
  WriteBoolElement(e, "automatic_url_open", g.AutomaticUrlOpen);
  WriteIntElement(e, "open_url_on_style", g.OpenUrlOnStyle);
  WriteTextElement(e, "open_url", g.OpenUrl);
  WriteIntElement(e, "on_transfer_request_style", g.OnTransferRequestStyle);
  WriteBoolElement(e, "accept_server_auto_answer", g.AcceptServerAutoAnswer);
  WriteIntElement(e, "number_of_lines", g.NumberOfLines);
  WriteTextElement(e, "strip_dial_chars", g.StripDialChars);
  const TLanguageSystem* language = g.LanguageSystem();
  WriteTextElement(e, "language", language ? language->CurrentCaption() : QString());
  // The program's own version goes out, not the loaded LastRunVersion. That field thus goes on
  // naming the version that last wrote the file until the section is read again.
  WriteTextElement(e, "last_run_version", QStringLiteral("2.39"));
  WriteTextElement(e, "ready_url", g.ReadyUrl);
  WriteBoolElement(e, "ready_url_open_browser", g.ReadyUrlOpenBrowser);
  WriteBoolElement(e, "login_account_auto", g.LoginAccountAuto);
  WriteIntElement(e, "login_account_style", g.LoginAccountStyle);
  WriteTextElement(e, "last_login_account", g.LastLoginAccount);
}

void ReadGeneralAdditional(pugi::xml_node e, TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  g.DialRegex = ReadTextElement(e, "dial_regex");
  // The password is kept scrambled in the file and plain in the globals. The present password goes
  // along as the last argument, which is why the section's defaults clear it first.
  g.OptionsPassword = QString::fromUtf8(o.UnscramblePassword(
      ReadTextElement(e, "options_password"), Kind::Options, g.OptionsPassword.toUtf8()));
}

void WriteGeneralAdditional(pugi::xml_node e, TNimbaloOptions& o) {
  const TGlobalPhoneVariables& g = o.Globals();
  WriteTextElement(e, "dial_regex", g.DialRegex);
  // An empty password is written out as an empty element. Merely skipping the write would leave
  // the former password in the file.
  if (g.OptionsPassword.isEmpty()) {
    WriteTextElement(e, "options_password", {});
    return;
  }
  QString stored;
  // If scrambling fails, nothing is written, so the file keeps its earlier value and the plain
  // password never goes out in its place.
  if (o.ScramblePassword(g.OptionsPassword.toUtf8(), Kind::Options, stored)) {
    WriteTextElement(e, "options_password", stored);
  }
}

// Reads a comma-separated list of restriction names. It only sets flags and clears none, so the
// reset in the section's defaults has to come first if names dropped from the list are to lose
// their effect. A name listed twice changes nothing more.
void RestrictionsRead(pugi::xml_node e, TNimbaloOptions& o) {
  const QStringList items = QString::fromUtf8(e.text().get()).split(QLatin1Char(','));
  for (const QString& item : items) {
    QString name = item;
    // Strips spaces, tabs, line breaks and other characters up to code 32 from the front, and the
    // next loop does so from the back. Inner spaces stay. The emptiness test comes first because
    // front() and back() need at least one character, and a blank item shrinks to nothing.
    while (!name.isEmpty() && name.front().unicode() <= 32) {
      name.remove(0, 1);
    }
    while (!name.isEmpty() && name.back().unicode() <= 32) {
      name.chop(1);
    }
    const std::uint8_t index = RestrictionIndex(name);
    // A name that is not known is passed over and the rest of the list still counts.
    if (index != kUnknownRestriction) {
      o.Globals().Restrictions.set(index);
    }
  }
}

// Loads the login data whatever remember_username_password says; that switch takes effect in
// WriteProvision.
void ReadProvision(pugi::xml_node e, TNimbaloOptions& o) {
  TGlobalPhoneVariables& g = o.Globals();
  g.RememberUsernamePassword =
      ReadBoolElement(e, "remember_username_password", g.RememberUsernamePassword);
  g.LoginAutomatically = ReadBoolElement(e, "login_automatically", g.LoginAutomatically);
  g.ProvisionUsername = ReadTextElement(e, "username");
  g.ProvisionPassword = QString::fromUtf8(o.UnscramblePassword(
      ReadTextElement(e, "password"), Kind::Provision, g.ProvisionPassword.toUtf8()));
}

void WriteProvision(pugi::xml_node e, TNimbaloOptions& o) {
  const TGlobalPhoneVariables& g = o.Globals();
  WriteBoolElement(e, "remember_username_password", g.RememberUsernamePassword);
  WriteBoolElement(e, "login_automatically", g.LoginAutomatically);
  // When the user's data is not to be remembered, both elements are emptied rather than skipped,
  // so a name and password saved earlier disappear from the file. The two switches have already
  // been written and are kept.
  if (!g.RememberUsernamePassword) {
    WriteTextElement(e, "username", {});
    WriteTextElement(e, "password", {});
    return;
  }
  WriteTextElement(e, "username", g.ProvisionUsername);
  QString stored;
  // The password element is written only for a password that is not empty and could be scrambled.
  // Otherwise it is left as it stands, unlike options_password, which is emptied for an empty
  // password.
  if (!g.ProvisionPassword.isEmpty() &&
      o.ScramblePassword(g.ProvisionPassword.toUtf8(), Kind::Provision, stored)) {
    WriteTextElement(e, "password", stored);
  }
}

} // namespace

// Gives the options object the handlers of the application's sections; nothing is read or written
// yet. The lambdas capture nothing and work on the object passed to them, so they hold no
// reference to `options`. In each set the order is defaults, reader, writer.
void RegisterApplicationSections(TNimbaloOptions& options) {
  RegisterAccountSection(options);
  RegisterProtocolSections(options);
  options.SetSectionHandler(csGeneral, {GeneralDefaults, ReadGeneral, WriteGeneral, false});
  options.SetSectionHandler(csGeneralAdditional,
                            {[](TNimbaloOptions& o) {
                               o.Globals().DialRegex.clear();
                               o.Globals().OptionsPassword.clear();
                             },
                             ReadGeneralAdditional, WriteGeneralAdditional, false});
  options.SetSectionHandler(csTransfer,
                            {[](TNimbaloOptions& o) {
                               o.Globals().ParkExtension = QStringLiteral("700");
                               o.Globals().VoicemailPrefix = QStringLiteral("mail");
                             },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               // These reads have no fallback, so whatever they return replaces
                               // the defaults 700 and "mail".
                               o.Globals().ParkExtension = ReadTextElement(e, "park_extension");
                               o.Globals().VoicemailPrefix = ReadTextElement(e, "voicemail_prefix");
                             },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               WriteTextElement(e, "park_extension", o.Globals().ParkExtension);
                               WriteTextElement(e, "voicemail_prefix", o.Globals().VoicemailPrefix);
                             },
                             false});
  options.SetSectionHandler(
      csDiagnostics, {[](TNimbaloOptions& o) {
                        o.Globals().EnableDebugLog = false;
                        o.Globals().EnableDebugAudio = false;
                      },
                      [](pugi::xml_node e, TNimbaloOptions& o) {
                        auto& g = o.Globals();
                        g.EnableDebugLog = ReadBoolElement(e, "enable_debug_log", g.EnableDebugLog);
                        g.EnableDebugAudio =
                            ReadBoolElement(e, "enable_debug_audio", g.EnableDebugAudio);
                      },
                      [](pugi::xml_node e, TNimbaloOptions& o) {
                        WriteBoolElement(e, "enable_debug_log", o.Globals().EnableDebugLog);
                        WriteBoolElement(e, "enable_debug_audio", o.Globals().EnableDebugAudio);
                      },
                      false});
  options.SetSectionHandler(
      csFax, {[](TNimbaloOptions& o) {
                auto& g = o.Globals();
                g.FaxEnabled = true;
                g.FaxDestinationFolder.clear();
                g.FaxCustomCommand.clear();
                g.FaxAutomaticDisplay = true;
                g.FaxAutomaticPrint = false;
              },
              [](pugi::xml_node e, TNimbaloOptions& o) {
                auto& g = o.Globals();
                // Only this element carries the fax_ prefix in the file; the other four do not.
                // The names form the file's format and must stay equal in reader and writer.
                g.FaxEnabled = ReadBoolElement(e, "fax_enabled", g.FaxEnabled);
                g.FaxDestinationFolder = ReadTextElement(e, "destination_folder");
                g.FaxCustomCommand = ReadTextElement(e, "custom_command");
                g.FaxAutomaticDisplay =
                    ReadBoolElement(e, "automatic_display", g.FaxAutomaticDisplay);
                g.FaxAutomaticPrint = ReadBoolElement(e, "automatic_print", g.FaxAutomaticPrint);
              },
              [](pugi::xml_node e, TNimbaloOptions& o) {
                const auto& g = o.Globals();
                WriteBoolElement(e, "fax_enabled", g.FaxEnabled);
                WriteTextElement(e, "destination_folder", g.FaxDestinationFolder);
                WriteTextElement(e, "custom_command", g.FaxCustomCommand);
                WriteBoolElement(e, "automatic_display", g.FaxAutomaticDisplay);
                WriteBoolElement(e, "automatic_print", g.FaxAutomaticPrint);
              },
              false});
  options.SetSectionHandler(csNetwork,
                            {[](TNimbaloOptions& o) {
                               o.Globals().SignalDscp = 46;
                               o.Globals().MediaDscp = 46;
                             },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               auto& g = o.Globals();
                               // The present value is the fallback, so text that is no integer
                               // leaves the 46 set by the defaults.
                               g.SignalDscp = ReadIntElement(e, "signal_dscp", g.SignalDscp);
                               g.MediaDscp = ReadIntElement(e, "media_dscp", g.MediaDscp);
                             },
                             [](pugi::xml_node e, TNimbaloOptions& o) {
                               WriteIntElement(e, "signal_dscp", o.Globals().SignalDscp);
                               WriteIntElement(e, "media_dscp", o.Globals().MediaDscp);
                             },
                             false});
  // There is a reader but no writer: restrictions are taken from the file, and the program
  // supplies no function to store them.
  options.SetSectionHandler(csRestrictions,
                            {[](TNimbaloOptions& o) { o.Globals().Restrictions.reset(); },
                             RestrictionsRead, nullptr, false});
  options.SetSectionHandler(TNimbaloOptions::kProvisionSection,
                            {[](TNimbaloOptions& o) {
                               auto& g = o.Globals();
                               g.RememberUsernamePassword = false;
                               g.LoginAutomatically = false;
                               g.ProvisionUsername.clear();
                               g.ProvisionPassword.clear();
                             },
                             ReadProvision, WriteProvision, false});
}

} // namespace vkx::app
