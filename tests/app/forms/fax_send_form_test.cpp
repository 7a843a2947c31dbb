// The fax sending dialog in the main program: a fax file the printer publishes into the watched
// fax folder (written under a hidden name, then linked) opens the dialog with it chosen, the
// newest first and unreadable files left out; a fax file handed over on the command line opens
// it too; Send starts a fax call through the core only with a fax and a recipient, reports a
// refused fax or busy lines and keeps the dialog open then.
#include "account_system.h"
#include "app_globals.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "forms/additional_main_form.h"
#include "forms/fax_advanced_send_form.h"
#include "forms/main_window_view.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_lines.h"
#include "skin/al_combo_box.h"
#include "ui/modal.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <utime.h>

namespace vkx::app {
namespace {

const char* const kConfig = R"(<options><general><number_of_lines>2</number_of_lines></general>
<accounts><account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account></accounts>
</options>)";

// A fax TIFF as the printer writes it: `pages` 1-bit pages named `title`.
bool WriteFax(const QString& path, const char* title, int pages) {
  TIFF* tif = TIFFOpen(QFile::encodeName(path).constData(), "w");
  if (!tif) {
    return false;
  }
  std::vector<unsigned char> row(1728 / 8, 0);
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, title);
    for (int y = 0; y < 8; ++y) {
      TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
    }
    TIFFWriteDirectory(tif);
  }
  TIFFClose(tif);
  return true;
}

void SetMtime(const QString& path, time_t when) {
  utimbuf times{when, when};
  utime(QFile::encodeName(path).constData(), &times);
}

std::string TakeCoreCalls() {
  using TakeFn = int (*)(char*, int);
  auto take = reinterpret_cast<TakeFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreTakeCalls"));
  std::string buffer(65536, '\0');
  take(buffer.data(), static_cast<int>(buffer.size()));
  return buffer.c_str();
}

class FaxSendFormTest : public testing::Test {
protected:
  void SetUp() override {
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(FAKE_CORE_PATH, error)) << error;
    log.SetEchoToStderr(false);
    Write("Mervak.conf", kConfig);
    inbox = dir.filePath(QStringLiteral("newfax/"));
    ASSERT_TRUE(QDir().mkpath(inbox));
    // Two faxes printed before the start; the second one later.
    ASSERT_TRUE(WriteFax(inbox + "a.vkf", "Older letter", 1));
    ASSERT_TRUE(WriteFax(inbox + "b.vkf", "Newer invoice", 3));
    SetMtime(inbox + "a.vkf", 1700000000);
    SetMtime(inbox + "b.vkf", 1700000600);
    // Something that only claims to be a fax.
    Write("newfax/broken.vkf", "not a tiff");
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    ASSERT_TRUE(form->InitApplication(&log, {"CONFIG_PATH=" + dir.path()}));
    ASSERT_TRUE(form->Globals()->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    form->Globals()->FaxInboxFolder = inbox;
    form->Globals()->Addresses().push_back(std::make_unique<TAddress>(
        0, QStringLiteral("Smith"), QStringLiteral("Ann"), QStringLiteral("0301"), QString(),
        QString(), QString(), false, QStringLiteral("office")));
    ASSERT_TRUE(form->ActivateApplication());
    // Messages and level-3 lines come here (the message box writes its text to the log).
    log.SetMaxLevel(3);
    log.SetLogForm([this](const QString& line) { logged << line; });
    form->show();
    TakeCoreCalls();
  }
  void TearDown() override {
    ui::SetFormModalRunner(nullptr);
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
  // Runs `inside` once the fax sending dialog shows (bounded wait), then closes it if it is
  // still open; answers whether the dialog was seen.
  bool WhenDialogShows(std::function<void(TFaxAdvancedSendF&)> inside, int waitMs = 5000) {
    bool seen = false;
    QTimer poll;
    int ticks = 0;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      TFaxAdvancedSendF* dialog = form->FaxSendForm();
      if (!seen && dialog && dialog->isVisible()) {
        seen = true;
        QApplication::setActiveWindow(dialog);
        inside(*dialog);
        if (dialog->isVisible()) {
          QTest::keyClick(dialog, Qt::Key_Escape);
        }
      }
      ++ticks;
    });
    poll.start();
    // The dialog's own loop runs inside this wait while it is open.
    for (int i = 0; i < waitMs / 20 && !seen; ++i) {
      QTest::qWait(20);
    }
    poll.stop();
    return seen;
  }
  static QStringList Titles(const TFaxAdvancedSendF& dialog) {
    QStringList titles;
    for (int i = 0; i < dialog.AvailableFaxesLV->topLevelItemCount(); ++i) {
      titles << dialog.AvailableFaxesLV->topLevelItem(i)->text(0) + "/" +
                    dialog.AvailableFaxesLV->topLevelItem(i)->text(1);
    }
    return titles;
  }
  static QString Selected(const TFaxAdvancedSendF& dialog) {
    const auto items = dialog.AvailableFaxesLV->selectedItems();
    return items.isEmpty() ? QString() : items.first()->text(0);
  }
  bool Logged(const QString& part) const {
    return std::any_of(logged.begin(), logged.end(),
                       [&](const QString& line) { return line.contains(part); });
  }

  QTemporaryDir dir;
  QString inbox;
  TLogSystem log;
  QStringList logged;
  std::unique_ptr<TNimbaloMainF> form;
};

TEST_F(FaxSendFormTest, APublishedFaxFileOpensTheDialogWithItChosenNewestFirst) {
  // The printer writes under a hidden name first: that alone offers nothing.
  ASSERT_TRUE(WriteFax(inbox + ".c.vkf.part", "Printed just now", 2));
  EXPECT_FALSE(WhenDialogShows([](TFaxAdvancedSendF&) {}, 600));
  // Then it publishes the finished file with a link and removes the hidden name.
  ASSERT_EQ(::link(QFile::encodeName(inbox + ".c.vkf.part").constData(),
                   QFile::encodeName(inbox + "c.vkf").constData()),
            0);
  ASSERT_EQ(::unlink(QFile::encodeName(inbox + ".c.vkf.part").constData()), 0);
  SetMtime(inbox + "c.vkf", 1700001200);
  QStringList titles;
  QString selected, chosen, name;
  bool sendEnabled = true, deleteEnabled = false;
  QImage shot;
  QColor listPixel, panelPixel;
  ASSERT_TRUE(WhenDialogShows([&](TFaxAdvancedSendF& dialog) {
    titles = Titles(dialog);
    selected = Selected(dialog);
    chosen = dialog.ChosenFax();
    name = dialog.FaxNameL->text();
    sendEnabled = dialog.SendB->Enabled();
    deleteEnabled = dialog.DeleteB->Enabled();
    QCoreApplication::processEvents();
    shot = dialog.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/fax_send_dialog.png";
    EXPECT_TRUE(shot.save(QString::fromStdString(path)));
    std::printf("screenshot: %s\n", path.c_str());
    EXPECT_EQ(shot.size(), dialog.size());
    EXPECT_EQ(dialog.ClientWidth(), 521);
    EXPECT_EQ(dialog.ClientHeight(), 286);
    auto* viewport = dialog.AvailableFaxesLV->viewport();
    listPixel = QColor(shot.pixel(viewport->mapTo(&dialog, QPoint(300, viewport->height() - 6))));
    panelPixel = QColor(shot.pixel(dialog.Panel1->mapTo(&dialog, QPoint(20, 16))));
    EXPECT_GT(dialog.SendB->mapTo(&dialog, QPoint(0, 0)).y(),
              dialog.AddressbookC->mapTo(&dialog, QPoint(0, 0)).y());
  }));
  EXPECT_EQ(titles, (QStringList{"Printed just now/2", "Newer invoice/3", "Older letter/1"}));
  EXPECT_EQ(selected, QStringLiteral("Printed just now"));
  EXPECT_EQ(QFileInfo(chosen).fileName(), QStringLiteral("c.vkf"));
  EXPECT_EQ(name, QStringLiteral("Printed just now"));
  EXPECT_TRUE(deleteEnabled);
  EXPECT_FALSE(sendEnabled) << "no recipient yet";
  EXPECT_GT(listPixel.lightness(), 200);
  EXPECT_NE(panelPixel, listPixel);
  EXPECT_TRUE(Logged(QStringLiteral("Error reading file : ") + inbox + "broken.vkf"));
  EXPECT_FALSE(Logged(QStringLiteral("Fax file waits")));
}

TEST_F(FaxSendFormTest, AFaxFileHandedOverOpensTheDialogAndAFaxDroppedMeanwhileKeepsTheChoice) {
  form->HandOverArgument(QStringLiteral("fax_file=") + inbox + "a.vkf");
  QStringList before, after;
  QString selectedBefore, selectedAfter;
  ASSERT_TRUE(WhenDialogShows([&](TFaxAdvancedSendF& dialog) {
    before = Titles(dialog);
    selectedBefore = Selected(dialog);
    // A new fax printed while the dialog is open: the list refreshes, the choice stays.
    ASSERT_TRUE(WriteFax(inbox + ".d.vkf.part", "Late fax", 1));
    ASSERT_EQ(::rename(QFile::encodeName(inbox + ".d.vkf.part").constData(),
                       QFile::encodeName(inbox + "d.vkf").constData()),
              0);
    for (int i = 0; i < 250 && dialog.AvailableFaxesLV->topLevelItemCount() < 3; ++i) {
      QTest::qWait(20);
    }
    after = Titles(dialog);
    selectedAfter = Selected(dialog);
  }));
  EXPECT_EQ(before, (QStringList{"Newer invoice/3", "Older letter/1"}));
  EXPECT_EQ(selectedBefore, QStringLiteral("Older letter"));
  EXPECT_EQ(after.size(), 3);
  EXPECT_TRUE(after.contains(QStringLiteral("Late fax/1")));
  EXPECT_EQ(selectedAfter, QStringLiteral("Older letter"));
  EXPECT_FALSE(Logged(QStringLiteral("Fax file waits")));
}

// Many faxes printed one after another while the dialog is open: each change of the folder
// reads only the file that is new (or rewritten), not every file again, and the unreadable file
// is logged once, not at every change.
TEST_F(FaxSendFormTest, AFolderFillingUpReadsEachNewFileOnceAndLogsAnUnreadableOneOnce) {
  constexpr int kFaxes = 40;
  form->HandOverArgument(QStringLiteral("fax_file=") + inbox + "a.vkf");
  int listed = 0;
  std::string reads;
  QString rewritten;
  ASSERT_TRUE(WhenDialogShows([&](TFaxAdvancedSendF& dialog) {
    TakeCoreCalls();
    // Each published as the printer does: written under a hidden name, then renamed.
    const auto publish = [&](const QString& name, const char* title, int pages) {
      const QString part = inbox + "." + name + ".part";
      ASSERT_TRUE(WriteFax(part, title, pages));
      ASSERT_EQ(::rename(QFile::encodeName(part).constData(),
                         QFile::encodeName(inbox + name).constData()),
                0);
    };
    for (int i = 0; i < kFaxes; ++i) {
      const int before = dialog.AvailableFaxesLV->topLevelItemCount();
      publish(QStringLiteral("many%1.vkf").arg(i), "Many", 1);
      for (int w = 0; w < 250 && dialog.AvailableFaxesLV->topLevelItemCount() == before; ++w) {
        QTest::qWait(20);
      }
    }
    listed = dialog.AvailableFaxesLV->topLevelItemCount();
    reads = TakeCoreCalls();
    // A fax file replaced by a new one of the same name is read again.
    publish(QStringLiteral("b.vkf"), "Newer invoice", 5);
    for (int w = 0; w < 250 && !Titles(dialog).contains(QStringLiteral("Newer invoice/5")); ++w) {
      QTest::qWait(20);
    }
    rewritten = Titles(dialog).filter(QStringLiteral("Newer invoice")).join(QLatin1Char(','));
  }));
  EXPECT_EQ(listed, 2 + kFaxes);
  std::size_t count = 0;
  for (std::size_t at = reads.find("GetTiffDocumentInfo "); at != std::string::npos;
       at = reads.find("GetTiffDocumentInfo ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, std::size_t(kFaxes)) << "files read while " << kFaxes << " were added";
  EXPECT_EQ(rewritten, QStringLiteral("Newer invoice/5"));
  EXPECT_EQ(logged.filter(QStringLiteral("Error reading file : ") + inbox + "broken.vkf").size(), 1)
      << logged.join(QLatin1Char('\n')).toStdString();
}

// The key pad's extra strip has the fax button, which opens the dialog; a TIFF put into the
// folder by hand carries no title and is called by its file name, in the list and beside "Fax to
// send".
TEST_F(FaxSendFormTest, TheStripsFaxButtonOpensTheDialogAndAFileWithoutTitleShowsItsName) {
  ASSERT_TRUE(WriteFax(inbox + "scan 7.vkf", "", 2));
  SetMtime(inbox + "scan 7.vkf", 1700003000);
  form->View()->ShowDTMFBClick();
  form->View()->ShowAdditionalMainBClick();
  skin::TKvBitmapButton* fax = form->View()->AdditionalForm->Button("SkinSendFaxB");
  ASSERT_NE(fax, nullptr);
  QStringList titles;
  QString name, deleteQuestion;
  QTimer::singleShot(0, [fax] { QTest::mouseClick(fax, Qt::LeftButton, {}, QPoint(26, 14)); });
  ASSERT_TRUE(WhenDialogShows([&](TFaxAdvancedSendF& dialog) {
    titles = Titles(dialog);
    dialog.AvailableFaxesLV->setCurrentItem(dialog.AvailableFaxesLV->topLevelItem(0));
    name = dialog.FaxNameL->text();
    const auto messageBox = dialog.MessageBox;
    dialog.MessageBox = [&](const QString&, const QString& text, int) {
      deleteQuestion = text;
      return 7; // No
    };
    dialog.DeleteBClick();
    dialog.MessageBox = messageBox;
  }));
  EXPECT_EQ(titles, (QStringList{"scan 7.vkf/2", "Newer invoice/3", "Older letter/1"}));
  EXPECT_EQ(name, QStringLiteral("scan 7.vkf"));
  EXPECT_TRUE(deleteQuestion.contains(QStringLiteral("scan 7.vkf")))
      << deleteQuestion.toStdString();
  EXPECT_TRUE(QFile::exists(inbox + "scan 7.vkf"));
}

TEST_F(FaxSendFormTest, SendStartsAFaxCallOnlyWithAFaxAndARecipientAndReportsRefusals) {
  using AcceptFn = void (*)(int);
  auto accept =
      reinterpret_cast<AcceptFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreAcceptFaxImages"));
  ASSERT_NE(accept, nullptr);
  struct Case {
    const char* label;
    bool chooseFax;
    const char* recipient; // typed; nullptr: the address-book entry
    bool coreAccepts;
    bool linesBusy;
    bool sendEnabled;
    bool closes;          // the dialog ended with OK
    const char* coreCall; // expected among the core's calls ("" none)
    const char* message;  // expected in the message box text ("" none)
  };
  const Case cases[] = {
      {"no fax chosen", false, "555", true, false, false, false, "", ""},
      {"no recipient", true, "", true, false, false, false, "", ""},
      {"core without faxes", true, " 555\t", false, false, true, false, "FaxImageStart ",
       "cannot prepare the fax image"},
      {"every line busy", true, "555", true, true, true, false, "", "No free line"},
      {"typed recipient", true, "  555 \t", true, false, true, true, "FaxImageStart ", ""},
      {"address-book entry", true, nullptr, true, false, true, true, "FaxImageStart ", ""},
  };
  const QString noFreeLines =
      form->Globals()->LanguageSystem()->GetText("fax_advanced_send_no_free_lines");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    accept(c.coreAccepts ? 1 : 0);
    logged.clear();
    TakeCoreCalls();
    for (const auto& line : form->Lines()->Lines()) {
      line->CurrentCall = nullptr;
      while (!line->Calls().empty()) {
        line->DestroyCall(line->Calls().front().get());
      }
      if (c.linesBusy) {
        line->CreateCall(300 + line->LineNumber, true);
      }
    }
    form->Globals()->NumberToDial.clear();
    bool enabled = false, stillOpen = false;
    int result = -1;
    QTimer::singleShot(0, form.get(), [&] {
      result = 0;
      form->ShowFaxSend(QString());
      result = form->FaxSendForm()->ModalResult;
    });
    ASSERT_TRUE(WhenDialogShows([&](TFaxAdvancedSendF& dialog) {
      if (c.chooseFax) {
        dialog.AvailableFaxesLV->setCurrentItem(dialog.AvailableFaxesLV->topLevelItem(0));
      }
      if (c.recipient) {
        dialog.AddressbookC->setEditText(QLatin1String(c.recipient));
      } else {
        dialog.AddressbookC->setCurrentIndex(0);
      }
      enabled = dialog.SendB->Enabled();
      QTest::keyClick(&dialog, Qt::Key_Return);
      stillOpen = dialog.isVisible();
    }));
    QTest::qWait(10);
    EXPECT_EQ(enabled, c.sendEnabled);
    EXPECT_EQ(stillOpen, !c.closes);
    EXPECT_EQ(result == ui::mrOk, c.closes);
    const std::string calls = TakeCoreCalls();
    if (*c.coreCall) {
      EXPECT_NE(calls.find(std::string(c.coreCall) + (inbox + "b.vkf").toStdString()),
                std::string::npos)
          << calls;
    } else {
      EXPECT_EQ(calls.find("FaxImageStart"), std::string::npos) << calls;
    }
    if (*c.message) {
      const QString expected = QLatin1String(c.message) == QLatin1String("No free line")
                                   ? noFreeLines
                                   : QLatin1String(c.message);
      EXPECT_TRUE(Logged(expected)) << logged.join("\n").toStdString();
    }
    TPhoneLine* first = form->Lines()->Line(0);
    if (c.closes) {
      // The first free line prepares the fax: the call waits for the image in PrepareImage.
      ASSERT_NE(first->CurrentCall, nullptr);
      EXPECT_TRUE(first->CurrentCall->IsFax);
      EXPECT_EQ(first->CurrentCall->State, TCallState::PrepareImage);
      EXPECT_EQ(form->Globals()->NumberToDial, c.recipient ? "555" : "0301");
      // The image loaded: the line dials the fax call with the prepared image.
      const int image = first->CurrentCall->FaxImageId;
      form->Handlers()->FaxImageLoaded(image, 0);
      ASSERT_NE(first->CurrentCall, nullptr);
      EXPECT_EQ(first->CurrentCall->State, TCallState::Dialing);
      EXPECT_EQ(first->CurrentCall->FaxImageId, VOIP_INVALID_ID);
      const std::string dialled = TakeCoreCalls();
      EXPECT_NE(dialled.find("CallCreateFax"), std::string::npos) << dialled;
      EXPECT_NE(dialled.find(c.recipient ? " 555 " : " 0301 "), std::string::npos) << dialled;
    } else if (!c.linesBusy) {
      EXPECT_EQ(first->CurrentCall, nullptr);
    }
  }
}

} // namespace
} // namespace vkx::app
