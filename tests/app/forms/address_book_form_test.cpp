// The address book windows in the main program: the strip's address book button shows the
// entries read at start, Enter dials the selected entry (an entry whose account is gone dials
// with none), the editor refuses OK until first name and phone are filled and keeps blanks as
// typed, every add, edit and delete is saved at once, and CSV import (appended or replacing, as
// the user answers) and export go through the file layer's RFC 4180 rules.
#include "account_system.h"
#include "address_book_file.h"
#include "app_globals.h"
#include "core_binding.h"
#include "forms/additional_main_form.h"
#include "forms/address_book_edit_form.h"
#include "forms/address_book_form.h"
#include "forms/dtmf_form.h"
#include "forms/main_window_view.h"
#include "forms/quickdial_form.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "skin/kv_list_view.h"
#include "ui/modal.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace vkx::app {
namespace {

const char* const kConfig = R"(<options><general><number_of_lines>2</number_of_lines></general>
<accounts><account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account>
<account><tech>0</tech><name>home</name><username>al</username><host>pbx2</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account></accounts>
</options>)";

const char* const kBook = R"(<?xml version="1.0" encoding="UTF-8"?>
<address_book>
    <address>
        <name>Smith</name>
        <first_name>Ann</first_name>
        <phone>0301</phone>
        <mailbox></mailbox>
        <department>Sales</department>
        <info></info>
        <quick_dial>1</quick_dial>
        <account>gone</account>
    </address>
    <address>
        <name>Brown</name>
        <first_name>Bob</first_name>
        <phone>0302</phone>
        <mailbox></mailbox>
        <department></department>
        <info></info>
        <quick_dial>0</quick_dial>
        <account>office</account>
    </address>
</address_book>
)";

class AddressBookFormTest : public testing::Test {
protected:
  void SetUp() override {
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(FAKE_CORE_PATH, error)) << error;
    log.SetEchoToStderr(false);
    Write("Mervak.conf", kConfig);
    Write("addressbook.conf", Book());
    QElapsedTimer clock;
    clock.start();
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + dir.path()}));
    ASSERT_TRUE(form->Globals()->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    ASSERT_TRUE(form->ActivateApplication());
    startMs = clock.elapsed();
    form->show();
    book = form->AddressBookForm();
    ASSERT_NE(book, nullptr);
    // Dialogs are answered here: the editor by `editorDoes`, message boxes by `answer`.
    ui::SetFormModalRunner([this](QWidget& w) {
      if (auto* editor = dynamic_cast<TAddressBookEditF*>(&w)) {
        editor->ModalResult = ui::mrCancel;
        if (editorDoes) {
          editorDoes(*editor);
        }
        return editor->ModalResult;
      }
      ++questions;
      return answer;
    });
  }
  // The address book the program starts with.
  virtual QByteArray Book() const { return kBook; }
  void TearDown() override {
    ui::SetFormModalRunner(nullptr);
    if (book) {
      book->hide();
    }
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    VoipLibrary::Instance().UnloadForTests();
  }
  void Write(const char* name, const QByteArray& bytes) {
    QFile file(dir.filePath(QLatin1String(name)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  QStringList Rows() const {
    QStringList rows;
    for (int i = 0; i < book->AddressBookLV->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = book->AddressBookLV->topLevelItem(i);
      rows << item->text(0) + "," + item->text(1) + "," + item->text(2) + "," + item->text(6) +
                  "," + item->text(7);
    }
    return rows;
  }
  void SelectRow(const QString& lastName) {
    const auto found = book->AddressBookLV->findItems(lastName, Qt::MatchExactly, 0);
    ASSERT_FALSE(found.isEmpty()) << lastName.toStdString();
    book->AddressBookLV->setCurrentItem(found.first());
  }
  // The entries the saved file holds now.
  TAddressList Saved() const {
    TAddressList list;
    TAddressBookFile file;
    EXPECT_EQ(file.Load(dir.filePath("addressbook.conf"), list),
              TAddressBookFile::TLoadResult::Loaded);
    return list;
  }

  QTemporaryDir dir;
  TLogSystem log;
  std::unique_ptr<TNimbaloMainF> form;
  TAddressBookF* book = nullptr;
  std::function<void(TAddressBookEditF&)> editorDoes;
  int answer = ui::mrYes;
  int questions = 0;
  qint64 startMs = 0; // from creating the main window to the end of its activation
};

TEST_F(AddressBookFormTest, OpensFromTheStripDialsAndSavesEveryChange) {
  // The strip opens from the key pad, as the user opens it.
  form->View()->ShowDTMFBClick();
  form->View()->ShowAdditionalMainBClick();
  auto* button = form->View()->AdditionalForm->Button("SkinAddressB");
  ASSERT_NE(button, nullptr);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(book->isVisible());
  EXPECT_EQ(book->ClientWidth(), 614);
  EXPECT_EQ(book->ClientHeight(), 407);
  EXPECT_EQ(Rows(), (QStringList{"Brown,Bob,0302,office,No", "Smith,Ann,0301,gone,Yes"}));
  EXPECT_FALSE(book->DialB->Enabled());
  EXPECT_FALSE(book->EditB->Enabled());

  QCoreApplication::processEvents();
  const QImage shot = book->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/address_book_window.png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  std::printf("screenshot: %s\n", path.c_str());
  EXPECT_EQ(shot.size(), book->size());
  // Every column heading is shown whole beside the room of the sort arrow.
  const QFontMetrics heading(book->AddressBookLV->header()->font());
  for (int i = 0; i < book->AddressBookLV->columnCount(); ++i) {
    EXPECT_LE(heading.horizontalAdvance(book->AddressBookLV->headerItem()->text(i)) + 16,
              book->AddressBookLV->columnWidth(i))
        << book->AddressBookLV->headerItem()->text(i).toStdString();
  }
  auto* viewport = book->AddressBookLV->viewport();
  const QColor list(shot.pixel(viewport->mapTo(book, QPoint(300, viewport->height() - 5))));
  EXPECT_GT(list.lightness(), 200);
  EXPECT_NE(QColor(shot.pixel(book->BottomP->mapTo(book, QPoint(300, 16)))), list);
  EXPECT_GT(book->DialB->mapTo(book, QPoint(0, 0)).y(), book->AddB->mapTo(book, QPoint(0, 0)).y());

  // Enter dials the selected entry; its account no longer exists, so it dials with none.
  SelectRow("Smith");
  ASSERT_TRUE(book->DialB->Enabled());
  QTest::keyClick(book, Qt::Key_Return);
  EXPECT_EQ(form->Globals()->NumberToDial, QStringLiteral("0301"));
  EXPECT_TRUE(book->isVisible());

  // Add: OK only with a first name and a phone; blanks stay as typed; saved at once.
  struct EditorState {
    bool afterFirstName = true, afterPhone = false;
  } seen;
  editorDoes = [&seen](TAddressBookEditF& editor) {
    EXPECT_FALSE(editor.OkB->Enabled());
    editor.FirstNameE->setText(QStringLiteral("Cleo"));
    seen.afterFirstName = editor.OkB->Enabled();
    editor.PhoneE->setText(QStringLiteral(" 0303 "));
    seen.afterPhone = editor.OkB->Enabled();
    editor.LastNameE->setText(QStringLiteral("Adams"));
    ASSERT_EQ(editor.AccountC->count(), 2);
    editor.AccountC->setCurrentIndex(editor.AccountC->findText(QStringLiteral("home")));
    editor.QuickDialCB->setChecked(true);
    QTest::keyClick(&editor, Qt::Key_Return);
  };
  QTest::mouseClick(book->AddB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(seen.afterFirstName);
  EXPECT_TRUE(seen.afterPhone);
  EXPECT_EQ(Rows().first(), QStringLiteral("Adams,Cleo, 0303 ,home,Yes"));
  TAddressList saved = Saved();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[2]->Phone, QStringLiteral(" 0303 "));
  EXPECT_EQ(saved[2]->Account, QStringLiteral("home"));
  EXPECT_TRUE(saved[2]->QuickDial);
  // The key pad's quick-dial list shows the new entry at once.
  QListWidget* quick = form->View()->DTMFForm->AddressbookLB;
  ASSERT_NE(quick, nullptr);
  EXPECT_FALSE(quick->findItems(QStringLiteral("Adams"), Qt::MatchExactly).isEmpty());

  // Edit shows the entry (a missing account selects none) and writes it back.
  SelectRow("Smith");
  QString accountShown = QStringLiteral("?");
  editorDoes = [&accountShown](TAddressBookEditF& editor) {
    EXPECT_EQ(editor.FirstNameE->text(), QStringLiteral("Ann"));
    EXPECT_TRUE(editor.OkB->Enabled());
    accountShown = editor.AccountC->currentText();
    editor.InfoE->setText(QStringLiteral("met at the fair"));
    EXPECT_EQ(editor.ClientWidth(), 533);
    EXPECT_EQ(editor.ClientHeight(), 321);
    const QImage shot = editor.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/address_book_editor.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path)));
    std::printf("screenshot: %s\n", path.c_str());
    // The edits sit on the body above the button panel, in the list background colour.
    const QColor edit(shot.pixel(editor.InfoE->mapTo(&editor, QPoint(200, 10))));
    EXPECT_GT(edit.lightness(), 200);
    EXPECT_NE(QColor(shot.pixel(editor.BottomP->mapTo(&editor, QPoint(20, 16)))), edit);
    QTest::mouseClick(editor.OkB, Qt::LeftButton, {}, QPoint(5, 5));
  };
  QTest::mouseClick(book->EditB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(accountShown, QString());
  saved = Saved();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]->Info, QStringLiteral("met at the fair"));
  // A cancelled edit changes nothing.
  editorDoes = [](TAddressBookEditF& editor) {
    editor.InfoE->setText(QStringLiteral("changed"));
    QTest::keyClick(&editor, Qt::Key_Escape);
  };
  QTest::mouseClick(book->EditB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(Saved()[0]->Info, QStringLiteral("met at the fair"));

  // Delete asks; No keeps the entry, Yes removes it from the list and the file.
  SelectRow("Brown");
  answer = ui::mrNo;
  QTest::mouseClick(book->DeleteB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(Saved().size(), 3u);
  answer = ui::mrYes;
  QTest::mouseClick(book->DeleteB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(questions, 2);
  saved = Saved();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0]->Name, QStringLiteral("Smith"));
  EXPECT_EQ(saved[1]->Name, QStringLiteral("Adams"));
  EXPECT_EQ(form->Globals()->Addresses().size(), 2u);
  EXPECT_FALSE(book->DeleteB->Enabled());
}

// The column headings fit the language the window shows in, whether the language changed while
// the window showed or while it was hidden (a hidden window measures nothing until it shows);
// a width the user set stays until the language changes.
TEST_F(AddressBookFormTest, HeadingsFitTheLanguageTheWindowShowsIn) {
  TLanguageSystem& language = *form->Globals()->LanguageSystem();
  QHeaderView& header = *book->AddressBookLV->header();
  auto widths = [&] {
    std::vector<int> w;
    for (int i = 0; i < book->AddressBookLV->columnCount(); ++i) {
      w.push_back(book->AddressBookLV->columnWidth(i));
    }
    return w;
  };
  auto expectFit = [&](const char* when) {
    const QFontMetrics heading(header.font());
    for (int i = 0; i < book->AddressBookLV->columnCount(); ++i) {
      const QString text = book->AddressBookLV->headerItem()->text(i);
      EXPECT_LE(heading.horizontalAdvance(text) + 16, book->AddressBookLV->columnWidth(i))
          << when << ": " << text.toStdString();
    }
  };
  book->show();
  const std::vector<int> english = widths();
  expectFit("English at first show");
  const struct {
    const char* language;
    bool whileShown;
  } cases[] = {{"Русский", true}, {"日本語", false}, {"Deutsch", false},
               {"English", true}, {"Magyar", false}, {"English", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.whileShown ? " while shown" : " while hidden"));
    if (!c.whileShown) {
      book->hide();
    }
    ASSERT_TRUE(language.SetLanguageByName(QString::fromUtf8(c.language)));
    EXPECT_EQ(book->AddressBookLV->headerItem()->text(0),
              language.GetText("addressbook_edit_last_name"));
    book->show();
    expectFit(c.language);
    if (language.CurrentCaption() == QLatin1String("English")) {
      EXPECT_EQ(widths(), english) << "the widths follow the language alone";
    }
  }
  // The user widens a column: hiding and showing the window keeps it, a new language refits.
  header.resizeSection(5, 333);
  book->hide();
  book->show();
  EXPECT_EQ(book->AddressBookLV->columnWidth(5), 333);
  ASSERT_TRUE(language.SetLanguageByName(QStringLiteral("Deutsch")));
  ASSERT_TRUE(language.SetLanguageByName(QStringLiteral("English")));
  EXPECT_EQ(widths(), english);
}

TEST_F(AddressBookFormTest, CsvImportAppendsOrReplacesAsAnsweredAndExportReadsBack) {
  struct Case {
    const char* label;
    int answer;
    QByteArray csv;
    QStringList rows; // sorted by last name
  };
  const Case cases[] = {
      {"appended, quoted comma and blank kept whole",
       ui::mrNo,
       "\"Mary Ann\",\"Lee, Jr.\",0400\r\n",
       {"Brown,Bob,0302,office,No", "Lee, Jr.,Mary Ann,0400,,No", "Smith,Ann,0301,gone,Yes"}},
      {"replacing, all eight columns and UTF-8",
       ui::mrYes,
       "太郎,山田,0500,mb,dep,info,1,office\r\n\r\nEve,,0600\r\n",
       {",Eve,0600,,No", "山田,太郎,0500,office,Yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write("in.csv", c.csv);
    answer = c.answer;
    book->AskOpenFile = [this](const QString&, const QString&) { return dir.filePath("in.csv"); };
    QTest::mouseClick(book->ImportB, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(Saved().size(), std::size_t(c.rows.size()));
  }
  // Nothing chosen: nothing changes.
  book->AskOpenFile = [](const QString&, const QString&) { return QString(); };
  QTest::mouseClick(book->ImportB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(Rows().size(), 2);
  // Export writes the list as CSV that imports back to the same entries.
  book->AskSaveFile = [this](const QString&, const QString&) { return dir.filePath("out.csv"); };
  QTest::mouseClick(book->ExportB, Qt::LeftButton, {}, QPoint(5, 5));
  QFile out(dir.filePath("out.csv"));
  ASSERT_TRUE(out.open(QIODevice::ReadOnly));
  const QByteArray bytes = out.readAll();
  EXPECT_EQ(bytes, TAddressBookFile::ExportCsv(form->Globals()->Addresses()));
  EXPECT_EQ(bytes, QByteArray("太郎,山田,0500,mb,dep,info,1,office\r\nEve,,0600,,,,0,\r\n"))
      << "the stored form others read";
  TAddressList back;
  EXPECT_EQ(TAddressBookFile::ImportCsv(bytes, back), 2);
  EXPECT_EQ(back[0]->FirstName, QStringLiteral("太郎"));
  // An export into a folder that does not exist is reported, not claimed done.
  questions = 0;
  book->AskSaveFile = [this](const QString&, const QString&) {
    return dir.filePath("missing/out.csv");
  };
  QTest::mouseClick(book->ExportB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(questions, 1);
}

// An address book of 100,000 entries, every second one for quick dial.
class LongAddressBookFormTest : public AddressBookFormTest {
protected:
  static constexpr int kEntries = 100000;
  QByteArray Book() const override {
    QByteArray book = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<address_book>\n";
    for (int i = 0; i < kEntries; ++i) {
      book += "<address><name>Name" + QByteArray::number(i) + "</name><first_name>F</first_name>" +
              "<phone>" + QByteArray::number(100000 + i) + "</phone><quick_dial>" +
              QByteArray::number(i % 2) + "</quick_dial><account>office</account></address>\n";
    }
    return book + "</address_book>\n";
  }
};

// The program starts with the long book and every list holds its rows. Each list is filled with
// its rows at once, also when the book changes: one row at a time, the key pad's and the
// quick-dial list took seconds at start-up and grew faster than the book.
TEST_F(LongAddressBookFormTest, StartsWithEveryEntryAndFillsEachListAtOnce) {
  RecordProperty("start_ms", int(startMs));
  EXPECT_LT(startMs, 60000) << "start-up with a long address book";
  TMainWindowView& view = *form->View();
  // The key pad takes its list when it first opens.
  view.ShowDTMFBClick();
  QListWidget* keypad = view.DTMFForm->AddressbookLB;
  ASSERT_NE(keypad, nullptr);
  // The quick-dial window's list is made when it first shows.
  view.QuickDialForm->show();
  QTreeWidget* quick = view.QuickDialForm->QuickDialLV;
  ASSERT_NE(quick, nullptr);
  QTreeWidget* all = book->AddressBookLV;
  ASSERT_EQ(keypad->count(), kEntries / 2);
  ASSERT_EQ(quick->topLevelItemCount(), kEntries / 2);
  ASSERT_EQ(all->topLevelItemCount(), kEntries);

  std::vector<int> insertions(3, 0);
  const QAbstractItemModel* models[] = {keypad->model(), quick->model(), all->model()};
  for (std::size_t i = 0; i < 3; ++i) {
    QObject::connect(models[i], &QAbstractItemModel::rowsInserted,
                     [&insertions, i] { ++insertions[i]; });
  }
  view.FillAgentLists(nullptr);
  book->DisplayAddressBook();
  EXPECT_EQ(insertions, (std::vector<int>{1, 1, 1})) << "key pad, quick dial, address book";
  ASSERT_EQ(keypad->count(), kEntries / 2);
  // The key pad's rows still name their entries: the last one dials its number.
  EXPECT_EQ(keypad->item(kEntries / 2 - 1)->text(), QStringLiteral("Name%1").arg(kEntries - 1));
  EXPECT_EQ(keypad->item(kEntries / 2 - 1)->data(Qt::UserRole).toInt(),
            form->Globals()->Addresses().back()->Id);
}

} // namespace
} // namespace vkx::app
