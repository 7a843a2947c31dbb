// The account, protocol, STUN and network pages: each control changed through its widget
// changes exactly its element of the configuration file; unchanged saves give the same bytes.
#include "forms/options/accounts_overview_options_frame.h"
#include "forms/options/network_options_frame.h"
#include "forms/options/sip_account_options_frame.h"
#include "forms/options/stun_options_frame.h"
#include "options_test_support.h"
#include "skin/al_combo_box.h"
#include "skin/kv_check_box.h"
#include "skin/kv_list_view.h"

#include <QTest>
#include <pugixml.hpp>

namespace vkx::app {
namespace {

using test::OptionsWorld;

const QByteArray kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <sip_options><port>5060</port></sip_options>
  <iax_options><port>4569</port></iax_options>
  <rtp_options><port>8000</port><session_name>Mervak_session</session_name><user_name>Mervak_user</user_name><url>http://example.org</url><email>me@example.org</email></rtp_options>
  <stun_options><enable_stun>1</enable_stun><stun_host>stun.example.org</stun_host><stun_port>3478</stun_port><stun_refresh_period>30</stun_refresh_period></stun_options>
  <accounts>
    <account><tech>0</tech><use_outbound_proxy>0</use_outbound_proxy><name>office</name><host>proxy.example.org</host><username>100</username><authentication_username>auth100</authentication_username><context>example.org</context><callerid>Desk</callerid><number></number><register_on_startup>1</register_on_startup><do_not_play_ringback_tones>0</do_not_play_ringback_tones><voicemail_check_extension>*97</voicemail_check_extension><use_stun>1</use_stun><stun_host>own.example.org</stun_host><stun_port>3478</stun_port><stun_refresh_period>30</stun_refresh_period><custom_codecs>0</custom_codecs><transport_type>0</transport_type><dtmf_style>0</dtmf_style><reregistration_time>3600</reregistration_time><subscribe_time>3600</subscribe_time><use_rport>1</use_rport><use_rport_media>1</use_rport_media><use_associated_phone>0</use_associated_phone><associated_extension>12</associated_extension><use_kpml>0</use_kpml><use_overlap_dialing>0</use_overlap_dialing><dnd_style>0</dnd_style><dnd_enable_extension>*78</dnd_enable_extension><dnd_disable_extension>*79</dnd_disable_extension><mwi_subscribe_usage>3</mwi_subscribe_usage><force_rfc3264>0</force_rfc3264></account>
    <account><tech>1</tech><name>pbx</name><host>pbx.example.org</host><username>200</username><authentication_username></authentication_username><context>default</context><callerid>Front</callerid><number>555</number><register_on_startup>1</register_on_startup><do_not_play_ringback_tones>0</do_not_play_ringback_tones><voicemail_check_extension>8500</voicemail_check_extension><custom_codecs>0</custom_codecs><transport_type>0</transport_type><dtmf_style>0</dtmf_style><reregistration_time>60</reregistration_time><subscribe_time>60</subscribe_time><use_rport>1</use_rport><use_rport_media>1</use_rport_media><use_associated_phone>0</use_associated_phone><associated_extension></associated_extension><use_kpml>0</use_kpml><use_overlap_dialing>0</use_overlap_dialing><dnd_style>0</dnd_style><dnd_enable_extension></dnd_enable_extension><dnd_disable_extension></dnd_disable_extension><mwi_subscribe_usage>0</mwi_subscribe_usage><force_rfc3264>0</force_rfc3264></account>
  </accounts>
  <network><signal_dscp>46</signal_dscp><media_dscp>46</media_dscp></network>
</options>
)";

// Every element with text as "path=text"; repeated names get their position ("account[2]").
std::map<std::string, std::string> Flatten(const QByteArray& text) {
  pugi::xml_document doc;
  doc.load_buffer(text.constData(), static_cast<std::size_t>(text.size()));
  std::map<std::string, std::string> out;
  std::function<void(pugi::xml_node, const std::string&)> walk = [&](pugi::xml_node node,
                                                                     const std::string& path) {
    std::map<std::string, int> seen;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_pcdata) {
        out[path] = child.value();
        continue;
      }
      if (child.type() != pugi::node_element) {
        continue;
      }
      const int n = ++seen[child.name()];
      walk(child, path + "/" + child.name() + (n > 1 ? "[" + std::to_string(n) + "]" : ""));
    }
  };
  walk(doc, "");
  return out;
}

// The entries that differ, as "path=new text" (a missing entry has the text "<none>").
std::vector<std::string> Diff(const QByteArray& before, const QByteArray& after) {
  const auto a = Flatten(before), b = Flatten(after);
  std::vector<std::string> diff;
  for (const auto& [path, value] : b) {
    const auto it = a.find(path);
    if (it == a.end() || it->second != value) {
      diff.push_back(path + "=" + value);
    }
  }
  for (const auto& [path, value] : a) {
    if (!b.count(path)) {
      diff.push_back(path + "=<none>");
    }
  }
  return diff;
}

struct ControlCase {
  const char* name;
  const char* page;    // a page id of the page set, or the name of an account
  const char* control; // object name of the widget
  const char* input;   // typed text (edits), "click" (check boxes), "down"/"up" (combo boxes)
  std::vector<const char*> changes; // "path=text"; a text "*" matches any new text
};

class PageControls : public testing::TestWithParam<ControlCase> {
protected:
  static void SetUpTestSuite() { test::UseRealCore(); }
};

TOptionsBaseFrame* PageOf(OptionsWorld& w, const char* page) {
  if (TOptionsBaseFrame* p = w.dialog->Page(page)) {
    return p;
  }
  // "name" is an account's page, "name/behaviour" its behaviour page.
  const QStringList parts = QString::fromUtf8(page).split('/');
  TAccount* account = w.globals->AccountSystem()->FindByName(parts.front());
  auto* pages = account ? w.dialog->AccountPages(account) : nullptr;
  if (!pages) {
    return nullptr;
  }
  return parts.size() > 1 ? pages->Behaviour : pages->Account;
}

void Operate(QWidget* control, const char* input) {
  const QByteArray in(input);
  if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, QString::fromUtf8(input));
  } else if (auto* combo = qobject_cast<QComboBox*>(control)) {
    QTest::keyClick(combo, in == "up" ? Qt::Key_Up : Qt::Key_Down);
  } else {
    QTest::mouseClick(control, Qt::LeftButton, {}, QPoint(5, control->height() / 2));
  }
}

TEST_P(PageControls, OnlyTheControlsElementChanges) {
  const ControlCase& c = GetParam();
  OptionsWorld w;
  w.LoadConfig(kConfig);
  w.Open();
  ASSERT_TRUE(w.dialog->SaveAll());
  const QByteArray first = w.ConfigText();
  ASSERT_TRUE(w.dialog->SaveAll());
  ASSERT_EQ(w.ConfigText(), first) << "an unchanged save changed the file";

  TOptionsBaseFrame* page = PageOf(w, c.page);
  ASSERT_NE(page, nullptr);
  w.dialog->SelectPage(page);
  ASSERT_EQ(w.dialog->CurrentPage, page);
  auto* control = page->findChild<QWidget*>(QLatin1String(c.control));
  ASSERT_NE(control, nullptr) << c.control;
  ASSERT_TRUE(control->isVisible() && control->isEnabled()) << c.control;
  EXPECT_FALSE(page->Modified);
  Operate(control, c.input);
  EXPECT_TRUE(page->Modified);
  ASSERT_TRUE(w.dialog->SaveAll());
  std::vector<std::string> diff = Diff(first, w.ConfigText());
  std::vector<std::string> expected;
  for (const char* change : c.changes) {
    const std::string want(change);
    if (want.size() > 2 && want.substr(want.size() - 2) == "/*") {
      // A whole new subtree: at least one entry under it, all of them new.
      const std::string prefix = want.substr(0, want.size() - 1);
      const auto under = std::remove_if(diff.begin(), diff.end(), [&](const std::string& d) {
        return d.rfind(prefix, 0) == 0 && d.find("=<none>") == std::string::npos;
      });
      EXPECT_NE(under, diff.end()) << "nothing under " << prefix;
      diff.erase(under, diff.end());
    } else {
      expected.push_back(want);
    }
  }
  ASSERT_EQ(diff.size(), expected.size()) << testing::PrintToString(diff);
  for (std::size_t i = 0; i < diff.size(); ++i) {
    const std::string& want = expected[i];
    if (want.size() > 1 && want.substr(want.size() - 2) == "=*") {
      EXPECT_EQ(diff[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
      EXPECT_NE(diff[i].substr(want.size() - 1), "");
    } else {
      EXPECT_EQ(diff[i], want);
    }
  }
  // Saved again untouched: the same bytes.
  const QByteArray second = w.ConfigText();
  ASSERT_TRUE(w.dialog->SaveAll());
  EXPECT_EQ(w.ConfigText(), second);
}

#define SIP "/options/accounts/account/"
#define IAX "/options/accounts/account[2]/"

INSTANTIATE_TEST_SUITE_P(
    Pages, PageControls,
    testing::Values(
        ControlCase{"SipPort", "sip_options", "PortME", "5070", {"/options/sip_options/port=5070"}},
        ControlCase{"IaxPort", "iax_options", "PortME", "4570", {"/options/iax_options/port=4570"}},
        ControlCase{"RtpPort", "rtp_options", "PortME", "9000", {"/options/rtp_options/port=9000"}},
        ControlCase{"RtpSessionNameLosesBlanks",
                    "rtp_options",
                    "SessionNameE",
                    "my session",
                    {"/options/rtp_options/session_name=mysession"}},
        ControlCase{"RtpUserBlankGivesDefault", "rtp_options", "UsernameE", "  ", {}},
        ControlCase{"RtpUrl",
                    "rtp_options",
                    "URLE",
                    "http://x.test",
                    {"/options/rtp_options/url=http://x.test"}},
        ControlCase{"RtpEmail",
                    "rtp_options",
                    "EmailE",
                    "a@b.test",
                    {"/options/rtp_options/email=a@b.test"}},
        ControlCase{"StunSwitch",
                    "stun_options",
                    "STUNEnabledCB",
                    "click",
                    {"/options/stun_options/enable_stun=0"}},
        ControlCase{
            "StunHostClearedSwitchesOff",
            "stun_options",
            "HostE",
            "",
            {"/options/stun_options/enable_stun=0", "/options/stun_options/stun_host=<none>"}},
        ControlCase{
            "StunPort", "stun_options", "PortME", "3479", {"/options/stun_options/stun_port=3479"}},
        ControlCase{"StunRefresh",
                    "stun_options",
                    "RefreshPeriodME",
                    "60",
                    {"/options/stun_options/stun_refresh_period=60"}},
        ControlCase{"SignalingDscp",
                    "network_options",
                    "SignalingC",
                    "up",
                    {"/options/network/signal_dscp=38"}},
        ControlCase{
            "MediaDscp", "network_options", "MediaC", "up", {"/options/network/media_dscp=38"}},
        ControlCase{"SipUser", "office", "UsernameE", "101", {SIP "username=101"}},
        ControlCase{"SipPassword", "office", "PasswordE", "n3w", {SIP "password=*"}},
        ControlCase{"SipCallerId", "office", "CallerIDE", "Me", {SIP "callerid=Me"}},
        ControlCase{"SipDomain", "office", "DomainE", "example.net", {SIP "context=example.net"}},
        ControlCase{"SipVoicemail",
                    "office",
                    "VoicemailCheckExtensionE",
                    "*98",
                    {SIP "voicemail_check_extension=*98"}},
        ControlCase{"SipCustomCodecs",
                    "office",
                    "CustomCodecsCB",
                    "click",
                    {SIP "codecs/*", SIP "custom_codecs=1"}},
        ControlCase{"SipStunUsage", "office", "STUNUsageC", "down", {SIP "use_stun=2"}},
        ControlCase{"SipOutboundProxy",
                    "office",
                    "UseOutboundProxyCB",
                    "click",
                    {SIP "use_outbound_proxy=1"}},
        ControlCase{"SipTransport", "office", "TransportTypeC", "down", {SIP "transport_type=1"}},
        ControlCase{"SipDtmf", "office", "DTMFStyleC", "down", {SIP "dtmf_style=1"}},
        ControlCase{
            "SipAuthUser", "office", "AuthUsernameE", "a2", {SIP "authentication_username=a2"}},
        ControlCase{"SipReregistrationTrimmed",
                    "office",
                    "ReregistrationTimeE",
                    " 12 ",
                    {SIP "reregistration_time=12"}},
        ControlCase{"SipReregistrationBlankKeeps", "office", "ReregistrationTimeE", "", {}},
        ControlCase{"SipRport", "office", "UseRPortCB", "click", {SIP "use_rport=0"}},
        ControlCase{
            "SipRportMedia", "office", "UseRPortMediaCB", "click", {SIP "use_rport_media=0"}},
        ControlCase{"SipKpml", "office", "UseKPMLCB", "click", {SIP "use_kpml=1"}},
        ControlCase{"SipMwi", "office", "MWISubscribeUsageC", "up", {SIP "mwi_subscribe_usage=2"}},
        ControlCase{"SipRfc3264", "office", "UseForeceRFC3264CB", "click", {SIP "force_rfc3264=1"}},
        ControlCase{"BehaviourRegisterOnStartup",
                    "office/behaviour",
                    "RegisterOnStartupCB",
                    "click",
                    {SIP "register_on_startup=0"}},
        ControlCase{"BehaviourRingback",
                    "office/behaviour",
                    "DoNotPlayRingBackTonesCB",
                    "click",
                    {SIP "do_not_play_ringback_tones=1"}},
        ControlCase{"BehaviourAssociatedPhone",
                    "office/behaviour",
                    "UseAssocPhoneCB",
                    "click",
                    {SIP "use_associated_phone=1"}},
        ControlCase{"BehaviourAssociatedExtension",
                    "office/behaviour",
                    "AssocExtensionE",
                    "13",
                    {SIP "associated_extension=13"}},
        ControlCase{"BehaviourOverlapDialing",
                    "office/behaviour",
                    "OverlapDialingCB",
                    "click",
                    {SIP "use_overlap_dialing=1"}},
        ControlCase{
            "BehaviourDndStyle", "office/behaviour", "DNDStyleC", "down", {SIP "dnd_style=1"}},
        ControlCase{"BehaviourDndOn",
                    "office/behaviour",
                    "DNDEnableExtensionE",
                    "*70",
                    {SIP "dnd_enable_extension=*70"}},
        ControlCase{"BehaviourDndOff",
                    "office/behaviour",
                    "DNDDisableExtensionE",
                    "*71",
                    {SIP "dnd_disable_extension=*71"}},
        ControlCase{"IaxHost", "pbx", "HostE", "pbx2.test", {IAX "host=pbx2.test"}},
        ControlCase{"IaxUser", "pbx", "UsernameE", "201", {IAX "username=201"}},
        ControlCase{"IaxCallerId", "pbx", "CallerIDE", "F2", {IAX "callerid=F2"}},
        ControlCase{"IaxNumber", "pbx", "NumberE", "556", {IAX "number=556"}},
        ControlCase{"IaxContext", "pbx", "ContextE", "ctx", {IAX "context=ctx"}},
        ControlCase{"IaxVoicemail",
                    "pbx",
                    "VoicemailCheckExtensionE",
                    "8501",
                    {IAX "voicemail_check_extension=8501"}},
        ControlCase{"IaxReregistration",
                    "pbx",
                    "ReregistrationTimeE",
                    "120",
                    {IAX "reregistration_time=120"}},
        ControlCase{"IaxDtmfInband", "pbx", "DTMFStyleC", "down", {IAX "dtmf_style=2"}}),
    [](const testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

} // namespace
} // namespace vkx::app
