// A configuration file with a value in every option the pages edit, loaded into fresh globals
// for each case, as the program loads it; pages made, skinned with the built-in skin and
// translated as the options dialog does.
#pragma once

#include "app_globals.h"
#include "config_file.h"
#include "forms/options/options_base_frame.h"
#include "language_system.h"
#include "log_service.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "spine_test_support.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace vkx::app::test {

inline const char* const kPagesConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <general>
    <record_calls>0</record_calls>
    <record_path>/home/agent/rec</record_path>
    <record_method>1</record_method>
    <always_on_top>0</always_on_top>
    <automatic_popup_on_incoming_call>1</automatic_popup_on_incoming_call>
    <popup_menu_on_incoming_call>0</popup_menu_on_incoming_call>
    <check_for_updates>0</check_for_updates>
    <catch_protocol_requests>1</catch_protocol_requests>
    <integrate_into_outlook>1</integrate_into_outlook>
    <use_windows_dialing_rules>0</use_windows_dialing_rules>
    <start_with_windows>0</start_with_windows>
    <show_hints>0</show_hints>
    <start_minimized>0</start_minimized>
    <automatic_url_open>0</automatic_url_open>
    <open_url_on_style>2</open_url_on_style>
    <open_url>https://crm.example.org/call</open_url>
    <on_transfer_request_style>1</on_transfer_request_style>
    <accept_server_auto_answer>0</accept_server_auto_answer>
    <number_of_lines>2</number_of_lines>
    <strip_dial_chars>-()</strip_dial_chars>
    <ready_url>https://agent.example.org/ready</ready_url>
    <ready_url_open_browser>0</ready_url_open_browser>
    <login_account_auto>1</login_account_auto>
    <login_account_style>0</login_account_style>
  </general>
  <general_additional>
    <dial_regex></dial_regex>
    <options_password></options_password>
  </general_additional>
  <audio>
    <input_device>Mic A</input_device>
    <output_device>Speaker B</output_device>
    <ringing_device>Headset C</ringing_device>
    <use_echo_cancellation>1</use_echo_cancellation>
    <ring_tone_file>/usr/share/sounds/ring.wav</ring_tone_file>
    <mic_boost>0</mic_boost>
    <pc_speaker_ring>0</pc_speaker_ring>
    <mute_on_early_media>0</mute_on_early_media>
    <ring_when_talking>1</ring_when_talking>
    <disable_dtmf_sounds>0</disable_dtmf_sounds>
    <use_alternate_timing>0</use_alternate_timing>
    <use_external_devices>0</use_external_devices>
    <auto_mic_selection>1</auto_mic_selection>
    <use_agc>1</use_agc>
    <use_noise_suppression>1</use_noise_suppression>
  </audio>
  <provision>
    <remember_username_password>1</remember_username_password>
    <login_automatically>0</login_automatically>
    <username>agent7</username>
  </provision>
  <diagnostics>
    <enable_debug_log>0</enable_debug_log>
    <enable_debug_audio>0</enable_debug_audio>
  </diagnostics>
  <fax>
    <fax_enabled>1</fax_enabled>
    <destination_folder>/home/agent/fax</destination_folder>
    <custom_command>lp $(FAX_FILENAME)</custom_command>
    <automatic_display>1</automatic_display>
    <automatic_print>0</automatic_print>
  </fax>
</options>
)";

class OptionPagesFixture : public testing::Test {
protected:
  static void SetUpTestSuite() { UseCore(REAL_CORE_PATH); }

  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    log.SetEchoToStderr(false);
    path = dir.path() + QStringLiteral("/Mervak.conf");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kPagesConfig);
    f.close();
    ASSERT_NO_FATAL_FAILURE(Reload());
    // The file as this program writes it: the reference every later save is compared with.
    ASSERT_TRUE(options->SaveToFile(path));
    baseline = ReadFile();
    ASSERT_NO_FATAL_FAILURE(Reload());
  }

  // Fresh globals and configuration read from the file.
  void Reload() {
    options.reset();
    globals = std::make_unique<TGlobalPhoneVariables>(&log);
    globals->DataFolder = dir.path() + QStringLiteral("/");
    globals->ExeFolder = dir.path() + QStringLiteral("/exe/");
    globals->Reasons().LoadFromFile(dir.path() + QStringLiteral("/reasons.conf"));
    ASSERT_TRUE(globals->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    options = std::make_unique<TNimbaloOptions>(*globals);
    options->SetDefaults();
    ASSERT_TRUE(options->LoadFromFile(path));
  }

  QByteArray ReadFile() const {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

  // The lines of the saved file that differ from the reference file, trimmed; when lines were
  // added or removed, every line between the parts both share at their start and their end.
  // Scrambled passwords read as SECRET.
  QStringList ChangedLines() const {
    const QStringList before = Lines(baseline);
    const QStringList after = Lines(ReadFile());
    QStringList changed;
    if (before.size() == after.size()) {
      for (int i = 0; i < after.size(); ++i) {
        if (before[i] != after[i]) {
          changed << after[i].trimmed();
        }
      }
      return changed;
    }
    int head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) {
      ++head;
    }
    int tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail]) {
      ++tail;
    }
    for (int i = head; i < after.size() - tail; ++i) {
      changed << after[i].trimmed();
    }
    return changed;
  }
  static QStringList Lines(const QByteArray& text) {
    QString s = QString::fromUtf8(text);
    static const QRegularExpression secret(
        QStringLiteral("<(password|options_password)>[^<]+</(password|options_password)>"));
    s.replace(secret, QStringLiteral("<\\1>SECRET</\\1>"));
    return s.split(QLatin1Char('\n'));
  }

  skin::TKvSkinDataParser& Parser() {
    if (!parser) {
      lists = std::make_unique<skin::TSkinImageListsF>();
      parser = std::make_unique<skin::TKvSkinDataParser>(lists->SkinText(), false, QString(),
                                                         &lists->ImageListTable(),
                                                         &lists->StoredPictureTable());
    }
    return *parser;
  }

  // Made, skinned and translated as the dialog makes a page, then loaded.
  template <typename TPage> std::unique_ptr<TPage> MakePage(TOptionsContext context = {}) {
    auto page = std::make_unique<TPage>();
    page->ApplySkin(Parser());
    page->ApplyLanguage(*globals->LanguageSystem());
    page->LoadOptions(*globals, globals->CallActivity(), context);
    page->SetAdvanced(true);
    page->show();
    QApplication::setActiveWindow(page.get());
    page->Relayout();
    return page;
  }

  QTemporaryDir dir;
  QString path;
  QByteArray baseline;
  TLogSystem log;
  std::unique_ptr<TGlobalPhoneVariables> globals;
  std::unique_ptr<TNimbaloOptions> options;
  std::unique_ptr<skin::TSkinImageListsF> lists;
  std::unique_ptr<skin::TKvSkinDataParser> parser;
};

} // namespace vkx::app::test
