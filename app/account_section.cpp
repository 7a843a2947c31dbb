/*
 * Converts accounts between XML elements and TAccount objects and hooks that conversion into the
 * configuration's accounts section. ReadAccountElement is the one parser: the section reader runs
 * it on each child element and gives the results to the account system, while ReadAccountFile runs
 * it on the root of a separate file and leaves the account with its caller. WriteAccountElement is
 * the counterpart and uses the same element names, so a field added to one needs its twin in the
 * other.
 */
#include "account_section.h"

#include "account_system.h"
#include "app_globals.h"
#include "config_file.h"
#include "log_service.h"
#include "protocol_option_sections.h"

#include <QFile>
#include <pugixml.hpp>

namespace vkx::app {

namespace {

using Kind = TNimbaloOptions::PasswordKind;

// Replaces an out-of-range value instead of clamping it: InRange(7, 0, 2, 1) gives 1, not 2.
int InRange(int value, int low, int high, int otherwise) {
  return value >= low && value <= high ? value : otherwise;
}

} // namespace

std::unique_ptr<TAccount> ReadAccountElement(pugi::xml_node e, const TNimbaloOptions& o) {
  const int tech = ReadIntElement(e, "tech", 1);
  if (tech != kTechSip && tech != kTechIax2 && tech != kTechRtsp) {
    return nullptr;
  }
  auto a = std::make_unique<TAccount>();
  a->Tech = tech;
  a->Name = ReadTextElement(e, "name");
  if (tech == kTechSip) {
    a->UseOutboundProxy = ReadBoolElement(e, "use_outbound_proxy", false);
  }
  a->Host = ReadTextElement(e, "host");
  a->UserName = ReadTextElement(e, "username");
  a->AuthUserName = ReadTextElement(e, "authentication_username");
  // At most one of Password and UnreadablePassword gets filled: no stored text leaves both empty,
  // text the current key cannot read goes to UnreadablePassword, and other text is unscrambled
  // into Password. WriteAccountElement relies on this split.
  const QString stored = ReadTextElement(e, "password");
  if (!stored.isEmpty() && o.IsUnreadableScrambled(stored)) {
    // Written under another key: scrambling garbage again would lose it for good.
    a->UnreadablePassword = stored;
    Log(o.Globals().Log(),
        QStringLiteral("Account - %1 : the stored password cannot be read with the current "
                       "password key; it is kept unchanged. Enter the password again in the "
                       "account's settings.")
            .arg(a->Name),
        0);
  } else {
    a->Password = stored.isEmpty()
                      ? QString()
                      : QString::fromUtf8(o.UnscramblePassword(stored, Kind::Account, {}));
  }
  a->Context = ReadTextElement(e, "context");
  a->CallerId = ReadTextElement(e, "callerid");
  a->Number = ReadTextElement(e, "number");
  a->RegisterOnStartup = ReadBoolElement(e, "register_on_startup", true);
  a->DoNotPlayRingbackTones = ReadBoolElement(e, "do_not_play_ringback_tones", false);
  a->VoicemailCheckExtension = ReadTextElement(e, "voicemail_check_extension");
  a->UseStun = InRange(ReadIntElement(e, "use_stun", 1), 0, 2, 1);
  a->StunHost = ReadTextElement(e, "stun_host");
  // Keeps the low 16 bits, so the port lies in 0 to 65535: 70000 becomes 4464.
  a->StunPort = ReadIntElement(e, "stun_port", 3478) & 0xFFFF;
  a->StunRefreshPeriod = ReadIntElement(e, "stun_refresh_period", 30);
  // Has to come before ReadCodecList: switching custom codecs on creates the list that is handed
  // over there, which is null until then.
  a->SetUseCustomCodecs(ReadBoolElement(e, "custom_codecs", false));
  if (a->CustomCodecs) {
    ReadCodecList(e.child("codecs"), a->Codecs.get());
  }
  a->Transport = InRange(ReadIntElement(e, "transport_type", a->Transport), 0, 3, 0);
  a->DtmfStyle = InRange(ReadIntElement(e, "dtmf_style", a->DtmfStyle), 0, 3, 0);
  a->Expiry = ReadIntElement(e, "reregistration_time", 3600);
  // Falls back to the Expiry read just above, so the order matters: a reregistration_time of 600
  // without a subscribe_time gives 600 for both.
  a->SubscribeTime = ReadIntElement(e, "subscribe_time", a->Expiry);
  a->UseRport = ReadBoolElement(e, "use_rport", true);
  a->UseRportMedia = ReadBoolElement(e, "use_rport_media", true);
  a->UseAssociatedPhone = ReadBoolElement(e, "use_associated_phone", false);
  a->AssociatedExtension = ReadTextElement(e, "associated_extension");
  a->UseKpml = ReadBoolElement(e, "use_kpml", false);
  a->UseOverlapDialing = ReadBoolElement(e, "use_overlap_dialing", false);
  a->DndStyle = InRange(ReadIntElement(e, "dnd_style", a->DndStyle), 0, 2, 0);
  a->DndEnableExtension = ReadTextElement(e, "dnd_enable_extension");
  a->DndDisableExtension = ReadTextElement(e, "dnd_disable_extension");
  // Without the element a SIP account gets 3 and the other kinds 0. RegisterAccount subscribes
  // before registering for 1 and 3, so by default just SIP accounts do.
  a->MwiSubscribeUsage =
      InRange(ReadIntElement(e, "mwi_subscribe_usage", tech == kTechSip ? 3 : 0), 0, 3, 3);
  a->ForceRfc3264 = ReadBoolElement(e, "force_rfc3264", false);
  if (tech == kTechRtsp) {
    a->RtspAllowBasic = ReadBoolElement(e, "rtsp_allow_basic_auth", false);
  }
  return a;
}

void WriteAccountElement(pugi::xml_node e, const TAccount& a, const TNimbaloOptions& o) {
  const bool sip = a.Tech == kTechSip;
  WriteIntElement(e, "tech", a.Tech);
  if (sip) {
    WriteBoolElement(e, "use_outbound_proxy", a.UseOutboundProxy);
  }
  WriteTextElement(e, "name", a.Name);
  WriteTextElement(e, "host", a.Host);
  WriteTextElement(e, "username", a.UserName);
  WriteTextElement(e, "authentication_username", a.AuthUserName);
  QString stored;
  // A password entered since loading wins over the kept unreadable text. With no new password that
  // text goes back unchanged, so the key that wrote it can still recover it; with neither, no
  // password element is written.
  if (!a.Password.isEmpty() && o.ScramblePassword(a.Password.toUtf8(), Kind::Account, stored)) {
    WriteTextElement(e, "password", stored);
  } else if (a.Password.isEmpty() && !a.UnreadablePassword.isEmpty()) {
    WriteTextElement(e, "password", a.UnreadablePassword);
  }
  WriteTextElement(e, "context", a.Context);
  WriteTextElement(e, "callerid", a.CallerId);
  WriteTextElement(e, "number", a.Number);
  WriteBoolElement(e, "register_on_startup", a.RegisterOnStartup);
  WriteBoolElement(e, "do_not_play_ringback_tones", a.DoNotPlayRingbackTones);
  WriteTextElement(e, "voicemail_check_extension", a.VoicemailCheckExtension);
  // STUN settings are kept for SIP accounts, the kind CreateCoreUser applies them to. Other kinds
  // get the reader's fallbacks on the next load: usage 1, port 3478, period 30.
  if (sip) {
    WriteIntElement(e, "use_stun", a.UseStun);
    WriteTextElement(e, "stun_host", a.StunHost);
    WriteIntElement(e, "stun_port", a.StunPort);
    WriteIntElement(e, "stun_refresh_period", a.StunRefreshPeriod);
  }
  WriteBoolElement(e, "custom_codecs", a.CustomCodecs);
  if (a.CustomCodecs && a.Codecs) {
    WriteCodecList(e.append_child("codecs"), *a.Codecs);
  }
  WriteIntElement(e, "transport_type", a.Transport);
  WriteIntElement(e, "dtmf_style", a.DtmfStyle);
  WriteIntElement(e, "reregistration_time", a.Expiry);
  WriteIntElement(e, "subscribe_time", a.SubscribeTime);
  WriteBoolElement(e, "use_rport", a.UseRport);
  WriteBoolElement(e, "use_rport_media", a.UseRportMedia);
  WriteBoolElement(e, "use_associated_phone", a.UseAssociatedPhone);
  WriteTextElement(e, "associated_extension", a.AssociatedExtension);
  WriteBoolElement(e, "use_kpml", a.UseKpml);
  WriteBoolElement(e, "use_overlap_dialing", a.UseOverlapDialing);
  WriteIntElement(e, "dnd_style", a.DndStyle);
  WriteTextElement(e, "dnd_enable_extension", a.DndEnableExtension);
  WriteTextElement(e, "dnd_disable_extension", a.DndDisableExtension);
  if (a.Tech == kTechRtsp) {
    WriteBoolElement(e, "rtsp_allow_basic_auth", a.RtspAllowBasic);
  }
  WriteIntElement(e, "mwi_subscribe_usage", a.MwiSubscribeUsage);
  WriteBoolElement(e, "force_rfc3264", a.ForceRfc3264);
}

// Fills error just on failure and accepts null for it. The returned account belongs to the caller
// and has no Serial until AddAccount gives it one.
std::unique_ptr<TAccount> ReadAccountFile(const QString& fileName, const TNimbaloOptions& o,
                                          QString* error) {
  auto fail = [error](const QString& reason) {
    if (error) {
      *error = reason;
    }
    return nullptr;
  };
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly)) {
    return fail(file.errorString());
  }
  // No more than the bound is read, whatever the file's length.
  const QByteArray bytes = file.read(kMaxAccountFileBytes + 1);
  // The extra byte requested above tells a file at the limit from a longer one: 1048576 bytes
  // pass, 1048577 do not.
  if (bytes.size() > kMaxAccountFileBytes) {
    return fail(QStringLiteral("the file is larger than an account file can be (%1 kB at most)")
                    .arg(kMaxAccountFileBytes / 1024));
  }
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // A failed or empty read also ends here, because pugixml reports a buffer without a document
  // element as an error.
  if (!result) {
    return fail(QString::fromUtf8(result.description()));
  }
  // The root's name is not checked. A foreign XML file without a tech element would pass as IAX2,
  // and it is the name test below that turns it away.
  std::unique_ptr<TAccount> account = ReadAccountElement(document.document_element(), o);
  if (!account) {
    return fail(QStringLiteral("the file holds no account of a known kind"));
  }
  // Without a name the account could be neither shown nor chosen.
  if (account->Name.trimmed().isEmpty()) {
    return fail(QStringLiteral("the account in the file has no name"));
  }
  return account;
}

void RegisterAccountSection(TNimbaloOptions& options) {
  TSectionHandler handler;
  handler.Read = [](pugi::xml_node section, TNimbaloOptions& o) {
    TAccountSystem* accounts = o.Globals().AccountSystem();
    for (pugi::xml_node child : section.children()) {
      if (child.type() != pugi::node_element) {
        continue;
      }
      // An element of an unknown kind is skipped and the rest still load. Accounts are appended to
      // those already listed, so a caller that wants to replace them clears the list first.
      if (std::unique_ptr<TAccount> account = ReadAccountElement(child, o)) {
        accounts->AddAccount(std::move(account));
      }
    }
  };
  handler.Write = [](pugi::xml_node section, TNimbaloOptions& o) {
    // Writes in list order, which matters on the next load: DefaultAccount and FindByName take the
    // first match.
    for (const auto& account : o.Globals().AccountSystem()->Accounts()) {
      WriteAccountElement(section.append_child("account"), *account, o);
    }
  };
  handler.Rebuilt = true;
  options.SetSectionHandler(csAccounts, std::move(handler));
}

} // namespace vkx::app
