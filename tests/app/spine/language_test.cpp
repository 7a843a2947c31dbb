#include "language_system.h"
#include "log_service.h"

#include <QAction>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vkx::app {
namespace {

std::vector<std::string> ReferenceKeys() {
  QFile file(QStringLiteral(TEXT_KEYS_PATH));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  std::vector<std::string> keys;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.trimmed().isEmpty()) {
      keys.push_back(line.trimmed().toStdString());
    }
  }
  return keys;
}

// The placeholders a text uses, such as {1, 2}.
std::set<int> Placeholders(const QString& text) {
  std::set<int> found;
  QRegularExpressionMatchIterator it =
      QRegularExpression(QStringLiteral("%([1-9])")).globalMatch(text);
  while (it.hasNext()) {
    found.insert(it.next().captured(1).toInt());
  }
  return found;
}

class LanguageTest : public testing::Test {
protected:
  LanguageTest() { log.SetEchoToStderr(false); }
  TLogSystem log;
  TLanguageSystem system{&log};
  TLanguage* Language(const char* code) {
    for (const auto& language : system.Languages()) {
      if (language->Code() == QLatin1String(code)) {
        return language.get();
      }
    }
    return nullptr;
  }
};

TEST_F(LanguageTest, StartsInJapaneseWithFourteenLanguagesInMenuOrder) {
  ASSERT_EQ(system.Languages().size(), 14u);
  const char* codes[] = {"en", "de", "es", "fr", "nl", "pt", "ru",
                         "jp", "it", "pl", "hu", "zh", "hr", "no"};
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(system.Languages()[i]->Code(), QLatin1String(codes[i]));
  }
  ASSERT_TRUE(system.Loaded());
  EXPECT_EQ(system.CurrentCaption(), QString::fromUtf8("日本語"));
  EXPECT_TRUE(system.CurrentLanguage()->MenuItem()->isChecked());
}

TEST_F(LanguageTest, EveryDocumentHoldsTheReferenceKeysWithItsKnownGaps) {
  const std::vector<std::string> reference = ReferenceKeys();
  ASSERT_EQ(reference.size(), 643u);
  const std::set<std::string> videoGaps = {"video_devices_options_capture_size",
                                           "video_devices_options_capture_size_low",
                                           "video_devices_options_capture_size_medium",
                                           "video_devices_options_capture_size_high",
                                           "video_devices_options_capture_fps",
                                           "video_devices_options_capture_fps_medium",
                                           "video_devices_options_capture_fps_high",
                                           "main_hint_stop_video_b",
                                           "main_hint_start_video_call_b",
                                           "main_hint_start_video_b",
                                           "main_hint_accept_call_video_b",
                                           "main_hint_accept_call_b"};
  const std::map<std::string, std::set<std::string>> gaps = {
      {"ru",
       {"general_options_browser_other", "main_history_incoming_fax", "main_history_outgoing_fax"}},
      {"it", videoGaps},
      {"pl", videoGaps}};
  const std::set<std::string> extras = {"general_options_associated_extension",
                                        "general_options_use_associated_phone"};
  // Texts the program adds in every language: why a button or option cannot act, and the agent
  // console's caption (a fixed Japanese text before).
  const std::set<std::string> added = {
      "main_ready_no_url", "main_voicemail_no_number", "vostrel_options_caption",
      "account_options_stun_usage", "account_options_transport", "account_options_dtmf_mode",
      "general_options_not_on_linux",
      // why a call's audio cannot be played, why a TLS
      // server's certificate was refused
      "main_stream_unplayable", "call_info_stream_unplayable", "main_tls_certificate_refused",
      "tls_reason_untrusted", "tls_reason_signature", "tls_reason_validity", "tls_reason_revoked",
      "tls_reason_other", "tls_reason_name_mismatch"};

  std::map<std::string, QString> english;
  for (const auto& language : system.Languages()) {
    const std::string code = language->Code().toStdString();
    SCOPED_TRACE(code);
    pugi::xml_document document;
    const QByteArray text = language->DocumentText();
    ASSERT_TRUE(document.load_buffer(text.constData(), static_cast<std::size_t>(text.size())));
    pugi::xml_node root = document.document_element();
    EXPECT_STREQ(root.name(), "literals");
    EXPECT_TRUE(root.attribute("used_language"));
    std::set<std::string> keys;
    int duplicates = 0;
    std::map<std::string, QString> texts;
    for (pugi::xml_node node : root.child("texts").children()) {
      if (!keys.insert(node.name()).second) {
        ++duplicates;
      } else {
        texts[node.name()] = QString::fromUtf8(node.text().get());
      }
    }
    std::set<std::string> expected;
    for (const std::string& key : reference) {
      if (!gaps.count(code) || !gaps.at(code).count(key)) {
        expected.insert(key);
      }
    }
    if (code == "pl" || code == "hu") {
      expected.insert(extras.begin(), extras.end());
    }
    expected.insert(added.begin(), added.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(duplicates, code == "pt" ? 4 : 0);
    if (code == "en") {
      english = texts;
    }
    for (const auto& [key, value] : texts) {
      EXPECT_FALSE(value.isEmpty()) << key;
      if (english.count(key)) {
        EXPECT_EQ(Placeholders(value), Placeholders(english[key])) << key;
      }
    }
  }
}

TEST_F(LanguageTest, EveryLanguageLoadsAndAnswersLookUps) {
  for (const auto& language : system.Languages()) {
    system.SetLanguage(language.get());
    EXPECT_EQ(system.CurrentLanguage(), language.get());
    EXPECT_FALSE(system.GetText("error_library_init_failed").isEmpty())
        << language->Code().toStdString();
    EXPECT_TRUE(system.GetText("no_such_key").isEmpty());
  }
  ASSERT_TRUE(system.SetLanguageByName(QStringLiteral("English")));
  EXPECT_EQ(system.GetText("main_outgoing_call"),
            QStringLiteral("Line %1 : outgoing call to '%2'"));
  EXPECT_EQ(system.GetText("main_registered_account_state"), QStringLiteral(" (Registered)"));
  EXPECT_EQ(system.GetText("main_new_version_unix"),
            QStringLiteral("A newer version of %4 is available: %1\n\nLibrary revision: "
                           "%2\nUpdate url: %3"));
  EXPECT_EQ(system.GetText("cause_code_17"), QStringLiteral("user busy"));
  ASSERT_TRUE(system.SetLanguageByName(QStringLiteral("Italiano")));
  EXPECT_TRUE(system.GetText("main_hint_accept_call_b").isEmpty());
}

// The texts are read out of the document once and the document let go: every key of every
// document still answers its text (the first of a repeated key), also once other documents were
// read after it (into memory the let-go document may have had), and after switching languages
// back and forth.
TEST_F(LanguageTest, EveryKeyAnswersItsDocumentsTextOnceTheDocumentIsGone) {
  const auto& languages = system.Languages();
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < languages.size(); ++i) {
      const auto& language = languages[i];
      SCOPED_TRACE(language->Code().toStdString());
      pugi::xml_document own;
      const QByteArray text = language->DocumentText();
      ASSERT_TRUE(own.load_buffer(text.constData(), static_cast<std::size_t>(text.size())));
      ASSERT_TRUE(system.SetLanguage(language.get()) || system.CurrentLanguage() == language.get());
      std::vector<pugi::xml_document> others(3);
      for (std::size_t k = 0; k < others.size(); ++k) {
        const QByteArray other = languages[(i + 1 + k) % languages.size()]->DocumentText();
        ASSERT_TRUE(
            others[k].load_buffer(other.constData(), static_cast<std::size_t>(other.size())));
      }
      std::set<std::string> seen;
      for (const pugi::xml_node node : own.document_element().child("texts").children()) {
        if (seen.insert(node.name()).second) {
          EXPECT_EQ(system.GetText(node.name()), QString::fromUtf8(node.text().get()))
              << node.name();
        }
      }
      EXPECT_GT(seen.size(), 600u);
    }
  }
}

TEST_F(LanguageTest, NorskeSelectsTheFourteenthDocument) {
  EXPECT_TRUE(system.SetLanguageByName(QStringLiteral("Norske")));
  EXPECT_EQ(system.CurrentLanguage(), system.Languages()[13].get());
  EXPECT_FALSE(system.SetLanguageByName(QStringLiteral("Klingon")));
  EXPECT_EQ(system.CurrentLanguage(), system.Languages()[13].get());
}

struct Form {
  int applied = 0;
  void ApplyLanguage(TLanguageSystem&) { ++applied; }
};

TEST_F(LanguageTest, CallbacksRunAtRegistrationAndOnEveryChange) {
  Form a, b;
  system.RegisterApplyLanguage(&a, &Form::ApplyLanguage);
  system.RegisterApplyLanguage(&b, &Form::ApplyLanguage);
  EXPECT_EQ(a.applied, 1);
  EXPECT_FALSE(system.SetLanguage(system.CurrentLanguage())) << "same language again";
  EXPECT_EQ(a.applied, 1);
  system.UnregisterApplyLanguage(&a, &Form::ApplyLanguage);
  EXPECT_TRUE(system.SetLanguage(Language("de")));
  EXPECT_EQ(a.applied, 1);
  EXPECT_EQ(b.applied, 2) << "the other object's registration stays";
  // The menu items are radio items of the languages.
  Language("fr")->MenuItem()->trigger();
  EXPECT_EQ(system.CurrentLanguage(), Language("fr"));
  EXPECT_TRUE(Language("fr")->MenuItem()->isChecked());
  EXPECT_FALSE(Language("de")->MenuItem()->isChecked());
  EXPECT_EQ(b.applied, 3);
  system.UnregisterApplyLanguage(&b, &Form::ApplyLanguage);
}

TEST(ReplaceTextParam, ReplacesEveryOccurrence) {
  QString text = QStringLiteral("%1 and %1, %2");
  ReplaceTextParam(1, QStringLiteral("x"), text);
  EXPECT_EQ(text, QStringLiteral("x and x, %2"));
  ReplaceTextParam(3, QStringLiteral("y"), text);
  EXPECT_EQ(text, QStringLiteral("x and x, %2"));
  ReplaceTextParam(2, QStringLiteral("%1"), text);
  EXPECT_EQ(text, QStringLiteral("x and x, %1")) << "no re-expansion of replaced text";
  // Names of one digit and of more: "%1" is also the start of "%12".
  struct Case {
    int index;
    const char* before;
    const char* after;
  };
  for (const Case& c :
       {Case{12, "%12 %1 %120", "z %1 z0"}, Case{1, "%12 %1", "z2 z"}, Case{0, "%0%00", "zz0"},
        Case{9, "%9%", "z%"}, Case{-1, "%-1 %1", "z %1"}}) {
    QString t = QString::fromLatin1(c.before);
    ReplaceTextParam(c.index, QStringLiteral("z"), t);
    EXPECT_EQ(t, QString::fromLatin1(c.after)) << c.index << " in " << c.before;
  }
}

} // namespace
} // namespace vkx::app
