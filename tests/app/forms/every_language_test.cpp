// Every window of the program in every language: after the language is chosen, no text the user
// can see (window titles, captions, labels, hints, list and column headings, menu items) is the
// Japanese text of another language. Names are left alone: the languages' own names in the
// language menu and the data the user typed.
#include "forms/additional_main_form.h"
#include "forms/options/options_password_protection_form.h"
#include "forms/options/treeview_options_form.h"
#include "main_window_fixture.h"
#include "skin/kv_base_button_control.h"
#include "skin/kv_bitmap_button.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QTableWidget>
#include <QTreeWidget>
#include <set>

namespace vkx::app {
namespace {
using namespace main_window_testing;

// Kana, or Han characters in a language that does not write them.
bool LooksJapanese(const QString& text, bool hanAllowed) {
  for (const QChar c : text) {
    const ushort u = c.unicode();
    const bool kana = (u >= 0x3040 && u <= 0x30FF) || (u >= 0xFF66 && u <= 0xFF9F);
    const bool han = u >= 0x4E00 && u <= 0x9FFF;
    if (kana || (han && !hanAllowed)) {
      return true;
    }
  }
  return false;
}

// The texts a widget shows, each with where it was found.
void Collect(QWidget* w, std::vector<std::pair<QString, QString>>& out) {
  const QString where = QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') +
                        w->objectName() + QLatin1String(" in ") + w->window()->objectName();
  auto add = [&](const QString& text, const char* what) {
    if (!text.isEmpty()) {
      out.emplace_back(text, where + QLatin1Char(' ') + QLatin1String(what));
    }
  };
  if (w->isWindow()) {
    add(w->windowTitle(), "title");
  }
  add(w->toolTip(), "hint");
  if (auto* l = qobject_cast<QLabel*>(w)) {
    add(l->text(), "text");
  }
  if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    add(b->text(), "text");
  }
  if (auto* b = dynamic_cast<skin::TKvBitmapButton*>(w)) {
    add(b->Caption(), "caption");
  }
  if (auto* b = dynamic_cast<skin::TKvBaseButtonControl*>(w)) {
    add(b->Caption(), "caption");
  }
  if (auto* g = dynamic_cast<skin::TKovalinGroupBox*>(w)) {
    add(g->Caption(), "caption");
  }
  if (auto* c = qobject_cast<QComboBox*>(w)) {
    for (int i = 0; i < c->count(); ++i) {
      add(c->itemText(i), "item");
    }
  }
  if (auto* t = qobject_cast<QTreeWidget*>(w)) {
    for (int col = 0; col < t->columnCount(); ++col) {
      add(t->headerItem()->text(col), "heading");
    }
    for (QTreeWidgetItemIterator it(t); *it; ++it) {
      for (int col = 0; col < t->columnCount(); ++col) {
        add((*it)->text(col), "item");
      }
    }
  }
  if (auto* list = qobject_cast<QListWidget*>(w)) {
    for (int i = 0; i < list->count(); ++i) {
      add(list->item(i)->text(), "item");
    }
  }
  if (auto* header = qobject_cast<QHeaderView*>(w); header && header->model()) {
    for (int i = 0; i < header->count(); ++i) {
      add(header->model()->headerData(i, header->orientation()).toString(), "heading");
    }
  }
  if (auto* menu = qobject_cast<QMenu*>(w)) {
    add(menu->title(), "menu");
  }
  for (QAction* action : w->actions()) {
    add(action->text(), "action");
  }
}

class EveryLanguage : public MainWindowTest {};

TEST_P(EveryLanguage, NoWindowShowsJapaneseOutsideJapanese) {
  const bool japanese = std::string(GetParam().tag) == "jp";
  if (japanese) {
    GTEST_SKIP() << "the reference language";
  }
  // Open what is made on first use, then choose the language again so every window takes it.
  form->OptionsForm();
  form->HistoryForm();
  form->ConferenceForm();
  form->AddressBookForm();
  view->ShowDTMFBClick();
  view->ShowAdditionalMainBClick();
  view->ShowLogPMIClick();
  TLanguageSystem& language = *form->Globals()->LanguageSystem();
  ASSERT_TRUE(language.SetLanguageByName(QStringLiteral("日本語")));
  ASSERT_TRUE(language.SetLanguageByName(QString::fromUtf8(GetParam().name)));
  // The languages' names in the language menu are names.
  std::set<QString> names;
  for (const auto& item : language.Languages()) {
    names.insert(item->Caption());
  }
  // The agent console's options node is named alike in every language.
  names.insert(QString::fromUtf8(kAgentConsoleNodeText));
  std::vector<std::pair<QString, QString>> texts;
  for (QWidget* w : QApplication::allWidgets()) {
    Collect(w, texts);
  }
  if (view->TrayMenu) {
    for (QAction* action : view->TrayMenu->actions()) {
      texts.emplace_back(action->text(), QStringLiteral("tray menu"));
    }
  }
  const bool hanAllowed = std::string(GetParam().tag) == "zh";
  int checked = 0;
  for (const auto& [text, where] : texts) {
    ++checked;
    if (names.count(text)) {
      continue;
    }
    EXPECT_FALSE(LooksJapanese(text, hanAllowed))
        << "'" << text.toStdString() << "' at " << where.toStdString();
  }
  EXPECT_GT(checked, 100);
}

// The options-password prompt's title is whole in every language: it ends before the close
// button (the prompt widens for a long title) and the controls keep to the prompt's width.
TEST_P(EveryLanguage, ThePasswordPromptsTitleIsWhole) {
  form->Globals()->OptionsPassword = QStringLiteral("secret");
  bool prompted = false;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto* prompt = dynamic_cast<TOptionsPasswordProtectionF*>(&w);
    if (!prompt) {
      return int(ui::mrCancel);
    }
    prompted = true;
    prompt->show();
    QCoreApplication::processEvents();
    const QString title = prompt->Caption();
    EXPECT_EQ(title, Text("options_password_protection_caption"));
    const QImage shot = prompt->grab().toImage();
    Save(shot, Name("options_password_prompt"));
    // The title is drawn after the frame, the caption icon and five pixels.
    const int border = skin::FrameMetricsOf(prompt->BorderStyle()).Border;
    const int icon = prompt->HasCaptionBitmap() && prompt->CaptionBitmap()
                         ? prompt->CaptionBitmap()->Width()
                         : 0;
    const int titleEnd =
        border + icon + 5 + QFontMetrics(prompt->Font().ToQFont()).horizontalAdvance(title);
    const skin::TRect close = prompt->CloseButtonRect();
    EXPECT_GT(close.Right, close.Left) << "the close button is drawn";
    EXPECT_LT(titleEnd, close.Left)
        << "'" << title.toStdString() << "' runs under the close button";
    EXPECT_LE(shot.width(), 1000) << "the prompt stays a prompt";
    for (QWidget* control :
         std::initializer_list<QWidget*>{prompt->PasswordE, prompt->OkB, prompt->CancelB}) {
      EXPECT_LE(control->mapTo(prompt->Client(), QPoint(control->width(), 0)).x(),
                prompt->ClientWidth())
          << control->objectName().toStdString();
    }
    prompt->hide();
    return int(ui::mrCancel);
  });
  EXPECT_FALSE(form->ShowOptionsDialog());
  ui::SetFormModalRunner(nullptr);
  EXPECT_TRUE(prompted);
}

INSTANTIATE_TEST_SUITE_P(Languages, EveryLanguage,
                         testing::Values(Language{"English", "en"}, Language{"Deutsch", "de"},
                                         Language{"Español", "es"}, Language{"Français", "fr"},
                                         Language{"Nederlands", "nl"}, Language{"Português", "pt"},
                                         Language{"Русский", "ru"}, Language{"日本語", "jp"},
                                         Language{"Italiano", "it"}, Language{"Polski", "pl"},
                                         Language{"Magyar", "hu"}, Language{"中文（简体）", "zh"},
                                         Language{"Hrvatski", "hr"}, Language{"Norske", "no"}),
                         [](const testing::TestParamInfo<Language>& info) {
                           return std::string(info.param.tag);
                         });

} // namespace
} // namespace vkx::app
