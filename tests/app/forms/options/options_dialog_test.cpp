// The options dialog: the tree per restriction set, the password prompt, the Delete key and the
// held-back activations.
#include "forms/options/options_password_protection_form.h"
#include "options_test_support.h"
#include "ui/modal.h"

#include <QKeyEvent>
#include <QTest>

namespace vkx::app {
namespace {

using test::OptionsWorld;

struct TreeCase {
  const char* name;
  std::vector<const char*> restrictions;
  bool advanced;
  // Node texts as text keys ("=" prefix: a fixed text), children indented by two blanks.
  std::vector<const char*> nodes;
};

class OptionsTree : public testing::TestWithParam<TreeCase> {};

TEST_P(OptionsTree, NodesFollowTheRestrictionsAndTheAdvancedView) {
  OptionsWorld w;
  w.LoadConfig(R"(<?xml version="1.0" encoding="UTF-8"?>
<options><accounts>
<account><tech>0</tech><name>office</name><username>100</username><context>example.org</context></account>
<account><tech>1</tech><name>pbx</name><username>200</username><host>pbx.example.org</host></account>
</accounts></options>)");
  for (const char* r : GetParam().restrictions) {
    w.globals->Restrictions.set(RestrictionIndex(QLatin1String(r)));
  }
  w.Open(GetParam().advanced);
  QStringList expected;
  for (const char* node : GetParam().nodes) {
    const QString text = QString::fromUtf8(node);
    const int depth = static_cast<int>(text.size() - text.trimmed().size());
    const QString key = text.trimmed();
    expected << QString(depth, QLatin1Char(' ')) +
                    (key.startsWith('=') ? key.mid(1) : w.Text(key.toUtf8().constData()));
  }
  EXPECT_EQ(w.TreeTexts().join('\n').toStdString(), expected.join('\n').toStdString());
}

const std::vector<const char*> kAudio = {"treeview_options_category_default_audio",
                                         "  treeview_options_category_default_audio_devices",
                                         "  treeview_options_category_default_audio_codecs"};

std::vector<const char*> Join(std::initializer_list<std::vector<const char*>> parts) {
  std::vector<const char*> all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

const std::vector<const char*> kAccounts = {"treeview_options_category_sip_accounts",
                                            "  =office",
                                            "    treeview_options_category_account_behaviour",
                                            "  treeview_options_category_new_sip_account",
                                            "treeview_options_category_iax_accounts",
                                            "  =pbx",
                                            "    treeview_options_category_account_behaviour",
                                            "  treeview_options_category_new_iax_account"};
const std::vector<const char*> kGeneralAndRest = {
    "treeview_options_category_general",
    "  treeview_options_category_general_events",
    "  treeview_options_category_general_automation_integration",
    "treeview_options_category_provision",
    "treeview_options_category_fax",
    "treeview_options_category_password_protection",
    "=Mervak 専用オプション"};
const std::vector<const char*> kProtocol = {
    "treeview_options_category_protocol", "  treeview_options_category_sip",
    "  treeview_options_category_iax",    "  treeview_options_category_rtp",
    "  treeview_options_category_stun",   "treeview_options_category_network"};

INSTANTIATE_TEST_SUITE_P(
    Restrictions, OptionsTree,
    testing::Values(
        TreeCase{"NormalView", {}, false, Join({kAccounts, kAudio, kGeneralAndRest})},
        TreeCase{"AdvancedView",
                 {},
                 true,
                 Join({kAccounts,
                       kProtocol,
                       kAudio,
                       kGeneralAndRest,
                       {"treeview_options_category_diagnostics"}})},
        TreeCase{"SipOverviewRestrictedPutsSipAccountsOnTop",
                 {"options_sip_accounts_overview"},
                 false,
                 Join({{"treeview_options_category_iax_accounts", "  =pbx",
                        "    treeview_options_category_account_behaviour",
                        "  treeview_options_category_new_iax_account", "=office",
                        "  treeview_options_category_account_behaviour"},
                       kAudio,
                       kGeneralAndRest})},
        TreeCase{"AccountsExtrasAndNewAccountsRestricted",
                 {"options_iax_accounts", "options_sip_account_extras", "options_sip_new_account"},
                 false,
                 Join({{"treeview_options_category_sip_accounts", "  =office",
                        "treeview_options_category_iax_accounts"},
                       kAudio,
                       kGeneralAndRest})},
        TreeCase{"EveryProtocolPageRestrictedDropsTheHeading",
                 {"options_sip", "options_iax", "options_rtp", "options_stun", "options_network",
                  "options_diagnostics", "options_audio_devices", "options_audio_codecs",
                  "options_call_events", "options_integration", "options_provision", "options_fax",
                  "options_password_protection", "options_general", "options_audio_general"},
                 true,
                 Join({kAccounts, {"=Mervak 専用オプション"}})},
        TreeCase{"AudioHeadingStaysForItsChildren",
                 {"options_audio_general", "options_audio_devices"},
                 false,
                 Join({kAccounts,
                       {"treeview_options_category_default_audio",
                        "  treeview_options_category_default_audio_codecs"},
                       kGeneralAndRest})}),
    [](const testing::TestParamInfo<TreeCase>& info) { return info.param.name; });

// Answers the next modal runs of skinned forms with a given text typed into a line edit.
class FormAnswers {
public:
  explicit FormAnswers(std::function<int(QWidget&)> answer) {
    ui::SetFormModalRunner(std::move(answer));
  }
  ~FormAnswers() { ui::SetFormModalRunner(nullptr); }
};

// Only the exact password opens. A mistyped text waits (selected, so typing replaces it) in the
// next prompt; the right password never does, whether it opened or was cancelled.
TEST(OptionsPasswordPrompt, OnlyTheExactPasswordOpensAndAMistypedTextWaitsForTheNextTry) {
  TOptionsPasswordProtectionF prompt;
  struct Case {
    const char* typed;
    int result;
    bool opens;
    const char* seenAtOpening; // what the prompt holds when it opens
  } cases[] = {{"secret", ui::mrOk, false, ""},       {"Secret ", ui::mrOk, false, "secret"},
               {"Secret", ui::mrOk, true, "Secret "}, {"Secret", ui::mrCancel, false, ""},
               {"Secre", ui::mrCancel, false, ""},    {"Secret", ui::mrOk, true, "Secre"},
               {"x", ui::mrCancel, false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    QString seenAtOpening = QStringLiteral("unset");
    bool okEnabledEmpty = true;
    FormAnswers answers([&](QWidget&) {
      seenAtOpening = prompt.PasswordE->text();
      okEnabledEmpty = prompt.OkB->isEnabled();
      QTest::keyClicks(prompt.PasswordE, QString::fromUtf8(c.typed));
      EXPECT_EQ(prompt.PasswordE->text(), QString::fromUtf8(c.typed));
      EXPECT_TRUE(prompt.OkB->isEnabled());
      return c.result;
    });
    EXPECT_EQ(prompt.Verify(QStringLiteral("Secret")), c.opens);
    EXPECT_EQ(seenAtOpening, QString::fromUtf8(c.seenAtOpening));
    EXPECT_EQ(okEnabledEmpty, *c.seenAtOpening != 0);
  }
}

} // namespace
} // namespace vkx::app
