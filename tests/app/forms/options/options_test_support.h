// A small world for option page tests: the log, the globals in English (or Japanese), the
// built-in skin, the configuration object with every section reader and writer, a data folder
// of its own and the options dialog (without a main window). Pages are loaded from a
// configuration text and saved back to it, so a test can compare the file's bytes.
#pragma once

#include "account_section.h"
#include "account_system.h"
#include "app_globals.h"
#include "config_file.h"
#include "core_binding.h"
#include "forms/options/options_base_frame.h"
#include "forms/options/treeview_options_form.h"
#include "language_system.h"
#include "log_service.h"
#include "option_sections.h"
#include "protocol_option_sections.h"
#include "skin/kv_check_box.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <memory>

namespace vkx::app::test {

class OptionsWorld {
public:
  explicit OptionsWorld(const char* language = "English") {
    log.SetEchoToStderr(false);
    globals = std::make_unique<TGlobalPhoneVariables>(&log);
    globals->LanguageSystem()->SetLanguageByName(QLatin1String(language));
    globals->DataFolder = dir.path() + "/";
    globals->ExeFolder = dir.path() + "/exe/";
    parser = std::make_unique<skin::TKvSkinDataParser>(
        lists.SkinText(), false, dir.path(), &lists.ImageListTable(), &lists.StoredPictureTable());
    globals->SkinDataParser = parser.get();
    options = std::make_unique<TNimbaloOptions>(*globals);
    RegisterApplicationSections(*options);
    RegisterProtocolSections(*options);
    RegisterAccountSection(*options);
    globals->Options = options.get();
    dialog = std::make_unique<TTreeViewOptionsF>(nullptr, options.get());
    dialog->ApplySkin(*parser);
    globals->LanguageSystem()->RegisterApplyLanguage(dialog.get(),
                                                     &TTreeViewOptionsF::ApplyLanguage);
    dialog->MessageBox = [this](const QString& caption, const QString& text, int style) {
      messages << caption + ": " + text;
      return style == 1 ? answer : 1;
    };
  }
  ~OptionsWorld() {
    dialog.reset();
    options.reset();
    globals.reset();
  }

  QString ConfigPath() const { return globals->DataFolder + QLatin1String(kConfigFileName); }
  // Writes the configuration text and loads every section from it.
  void LoadConfig(const QByteArray& text) {
    QFile file(ConfigPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    globals->AccountSystem()->ClearAccounts();
    ASSERT_TRUE(options->LoadFromFile(ConfigPath()));
  }
  QByteArray ConfigText() const {
    QFile file(ConfigPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Prepares the dialog as an opening does and shows it without a modal run.
  void Open(bool advanced = true) {
    dialog->ShowAdvancedOptionsCB->SetChecked(advanced);
    dialog->Prepare(*globals);
    dialog->show();
    QCoreApplication::processEvents();
  }
  // The texts of the tree's nodes in depth-first order, children indented by two blanks.
  QStringList TreeTexts() const {
    QStringList texts;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
      texts << QString(depth * 2, QLatin1Char(' ')) + item->text(0);
      for (int i = 0; i < item->childCount(); ++i) {
        walk(item->child(i), depth + 1);
      }
    };
    for (int i = 0; i < dialog->CategoriesTV->topLevelItemCount(); ++i) {
      walk(dialog->CategoriesTV->topLevelItem(i), 0);
    }
    return texts;
  }
  QTreeWidgetItem* Node(const QString& text) const {
    const auto found = dialog->CategoriesTV->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
    return found.isEmpty() ? nullptr : found.front();
  }
  QString Text(const char* key) const { return globals->LanguageSystem()->GetText(key); }

  QTemporaryDir dir;
  TLogSystem log;
  std::unique_ptr<TGlobalPhoneVariables> globals;
  skin::TSkinImageListsF lists;
  std::unique_ptr<skin::TKvSkinDataParser> parser;
  std::unique_ptr<TNimbaloOptions> options;
  std::unique_ptr<TTreeViewOptionsF> dialog;
  QStringList messages;
  int answer = 6; // Yes to questions
};

// The labels of a page's rows (the 180-pixel column at x 12) show their texts whole.
inline void ExpectRowLabelsWhole(const QWidget& page) {
  for (const QLabel* label : page.findChildren<QLabel*>()) {
    if (label->x() != 12 || label->width() != 180 || label->text().isEmpty()) {
      continue;
    }
    const QRect needed = label->fontMetrics().boundingRect(
        QRect(0, 0, label->width(), 1000), label->wordWrap() ? int(Qt::TextWordWrap) : 0,
        label->text());
    EXPECT_LE(needed.width(), label->width()) << label->text().toStdString();
    EXPECT_LE(needed.height(), label->height()) << label->text().toStdString();
  }
}

// Loads the real core for the password scrambling entries (no initialisation needed).
inline void UseRealCore() {
  if (!VoipLibrary::Instance().Loaded()) {
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(REAL_CORE_PATH, error)) << error;
  }
}

} // namespace vkx::app::test
