// The agent-console page: reasons and quick-dial entries edited in place through their frames,
// deleting them (also the current reason, also from inside the frame's own delete button),
// adding, the lists shown elsewhere refilled when the page is left, and the page's save.
#include "option_pages_fixture.h"

#include "forms/options/vostrel_options_addressbook_frame.h"
#include "forms/options/vostrel_options_frame.h"
#include "forms/options/vostrel_options_reasons_frame.h"
#include "skin/al_combo_box.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

namespace vkx::app::test {
namespace {

class AgentConsolePageTest : public OptionPagesFixture {
protected:
  void SetUp() override {
    OptionPagesFixture::SetUp();
    QFile f(dir.path() + QStringLiteral("/reasons.conf"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reasons>"
            "<reason><name>Lunch</name><open_url>https://a.example/lunch</open_url>"
            "<open_browser>1</open_browser><show_elpased_time>1</show_elpased_time></reason>"
            "<reason><name>Meeting</name><show_elpased_time>1</show_elpased_time></reason>"
            "<reason><name>Training</name><show_elpased_time>0</show_elpased_time></reason>"
            "</reasons>\n");
    f.close();
    ASSERT_NO_FATAL_FAILURE(Reload());
    for (int i = 0; i < 3; ++i) {
      globals->Addresses().push_back(std::make_unique<TAddress>(
          i, QStringLiteral("Entry %1").arg(i), QString(), QStringLiteral("20%1").arg(i), QString(),
          QString(), QString(), i == 1, QString()));
    }
    globals->OnAgentListsChanged = [this] { ++refills; };
  }

  QStringList ReasonNames() const {
    QStringList names;
    for (const auto& r : globals->Reasons().Reasons()) {
      names << r->Name;
    }
    return names;
  }
  static QStringList FrameNames(const TVostrelOptionsFr& page) {
    QStringList names;
    for (const TVostrelReasonFrame* f : page.ReasonFrames()) {
      names << f->NameE->text();
    }
    return names;
  }
  static void Click(QWidget* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(10, 10));
  }

  int refills = 0;
};

TEST_F(AgentConsolePageTest, LoadsEveryListAndIsAlwaysSaved) {
  auto page = MakePage<TVostrelOptionsFr>();
  EXPECT_TRUE(page->Modified) << "every OK writes the reasons and the address book";
  EXPECT_EQ(FrameNames(*page), (QStringList{"Lunch", "Meeting", "Training"}));
  ASSERT_EQ(page->AddressFrames().size(), 3u);
  EXPECT_TRUE(page->AddressFrames()[1]->QuickCB->GetChecked());
  EXPECT_EQ(page->LanguageCB->currentText(), QStringLiteral("English"));
  EXPECT_EQ(page->ReadyButtonURLE->text(), QStringLiteral("https://agent.example.org/ready"));
}

// Typing in a frame changes the reason at once; deleting the current reason from its own
// frame's button leaves the agent ready and nothing pointing at the freed reason.
TEST_F(AgentConsolePageTest, DeletingTheCurrentReasonFromItsFrame) {
  auto page = MakePage<TVostrelOptionsFr>();
  TReasonSystem& reasons = globals->Reasons();
  reasons.SetCurrentReason(reasons.Reasons()[1].get());
  ASSERT_FALSE(reasons.GetElapsedTimeText().isEmpty());

  TVostrelReasonFrame* meeting = page->ReasonFrames()[1];
  meeting->NameE->selectAll();
  QTest::keyClicks(meeting->NameE, QStringLiteral("Standup"));
  EXPECT_EQ(reasons.Reasons()[1]->Name, QStringLiteral("Standup"));
  EXPECT_TRUE(reasons.GetElapsedTimeText().startsWith(QStringLiteral("Standup")));

  QPointer<TVostrelReasonFrame> gone = meeting;
  refills = 0;
  Click(meeting->ReasonDeleteB);
  EXPECT_EQ(ReasonNames(), (QStringList{"Lunch", "Training"}));
  EXPECT_EQ(reasons.CurrentReason(), nullptr);
  EXPECT_TRUE(reasons.GetElapsedTimeText().isEmpty());
  EXPECT_EQ(FrameNames(*page), (QStringList{"Lunch", "Training"}));
  EXPECT_GE(refills, 1) << "the lists elsewhere are refilled at once";
  // The old frame goes once its click has returned, and no longer reaches any reason.
  ASSERT_FALSE(gone.isNull());
  EXPECT_EQ(gone->Reason(), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(gone.isNull());
}

TEST_F(AgentConsolePageTest, DeletingAnotherReasonKeepsTheCurrentOne) {
  auto page = MakePage<TVostrelOptionsFr>();
  TReasonSystem& reasons = globals->Reasons();
  TReason* lunch = reasons.Reasons()[0].get();
  reasons.SetCurrentReason(lunch);
  Click(page->ReasonFrames()[2]->ReasonDeleteB);
  EXPECT_EQ(reasons.CurrentReason(), lunch);
  EXPECT_EQ(FrameNames(*page), (QStringList{"Lunch", "Meeting"}));
}

TEST_F(AgentConsolePageTest, AddingAndDeletingAddressEntries) {
  auto page = MakePage<TVostrelOptionsFr>();
  Click(page->AddressFrames()[0]->AddressDeleteB);
  ASSERT_EQ(globals->Addresses().size(), 2u);
  EXPECT_EQ(globals->Addresses()[0]->Name, QStringLiteral("Entry 1"));
  ASSERT_EQ(page->AddressFrames().size(), 2u);
  EXPECT_EQ(page->AddressFrames()[0]->NameE->text(), QStringLiteral("Entry 1"));

  Click(page->AddressAddB);
  ASSERT_EQ(globals->Addresses().size(), 3u);
  TVostrelAddressbookFrame* added = page->AddressFrames().back();
  EXPECT_TRUE(added->NameE->text().isEmpty());
  EXPECT_EQ(globals->Addresses().back()->Id, 3);
  QTest::keyClicks(added->PhoneE, QStringLiteral("+49 30 1"));
  QTest::mouseClick(added->QuickCB, Qt::LeftButton, {}, QPoint(7, 8));
  EXPECT_EQ(globals->Addresses().back()->Phone, QStringLiteral("+49 30 1"));
  EXPECT_TRUE(globals->Addresses().back()->QuickDial);

  Click(page->ReasonAddB);
  ASSERT_EQ(globals->Reasons().Reasons().size(), 4u);
  const TReason& fresh = *globals->Reasons().Reasons().back();
  EXPECT_TRUE(fresh.Name.isEmpty());
  EXPECT_FALSE(fresh.OpenBrowser);
  EXPECT_FALSE(fresh.ShowElapsedTime);
  EXPECT_FALSE(page->ReasonFrames().back()->ShowElapsedTimeCB->GetChecked());
}

// Leaving the page (Cancel closes the dialog) refills the lists that show the reasons and the
// entries, which the frames changed in memory; nothing is undone.
TEST_F(AgentConsolePageTest, LeavingThePageRefillsTheListsElsewhere) {
  auto page = MakePage<TVostrelOptionsFr>();
  QTest::keyClicks(page->ReasonFrames()[0]->NameE, QStringLiteral(" break"));
  refills = 0;
  page->hide();
  EXPECT_EQ(refills, 1);
  EXPECT_EQ(globals->Reasons().Reasons()[0]->Name, QStringLiteral("Lunch break"));
}

TEST_F(AgentConsolePageTest, SaveWritesTheReasonsTheOptionsAndTheLanguage) {
  auto page = MakePage<TVostrelOptionsFr>();
  Click(page->ReasonFrames()[1]->ReasonDeleteB);
  page->ReadyButtonURLE->selectAll();
  QTest::keyClicks(page->ReadyButtonURLE, QStringLiteral("https://agent.example.org/r2"));
  page->LanguageCB->setCurrentIndex(page->LanguageCB->findText(QString::fromUtf8("日本語")));
  page->AccountAutoLoginCB->setCurrentIndex(1);
  page->SaveOptions();
  EXPECT_FALSE(page->Modified);
  EXPECT_EQ(globals->LanguageSystem()->CurrentCaption(), QString::fromUtf8("日本語"));
  EXPECT_EQ(globals->LoginAccountStyle, 1);
  ASSERT_TRUE(options->SaveToFile(path));
  const QStringList changed = ChangedLines();
  EXPECT_TRUE(changed.contains(QString::fromUtf8("<language>日本語</language>")))
      << changed.join('|').toStdString();
  EXPECT_TRUE(
      changed.contains(QStringLiteral("<ready_url>https://agent.example.org/r2</ready_url>")));
  EXPECT_TRUE(changed.contains(QStringLiteral("<login_account_style>1</login_account_style>")));
  EXPECT_EQ(changed.size(), 3);

  TReasonSystem reread;
  ASSERT_TRUE(reread.LoadFromFile(dir.path() + QStringLiteral("/reasons.conf")));
  ASSERT_EQ(reread.Reasons().size(), 2u);
  EXPECT_EQ(reread.Reasons()[0]->Name, QStringLiteral("Lunch"));
  EXPECT_EQ(reread.Reasons()[1]->Name, QStringLiteral("Training"));
}

} // namespace
} // namespace vkx::app::test
