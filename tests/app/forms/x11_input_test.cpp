// The windows under real X input: an Xvfb display of the test's own with a US keyboard, openbox
// managing the windows, and xdotool typing and clicking through the X server (XTEST), the way a
// user's keyboard and mouse reach the program. Star codes and "+" numbers typed into the main
// window are dialled as typed; Enter and Escape in an open drop-down list act on the list only;
// a quick click on the main window's background leaves no move going, while a drag still moves.
// Tab and Shift+Tab walk the dialogs' controls in reading order, round and round, each control
// showing that it has the keyboard.
#include "../common/peer_process.h"
#include "../common/xvfb_display.h"
#include "forms/about_form.h"
#include "forms/address_book_edit_form.h"
#include "forms/address_book_form.h"
#include "forms/conference_form.h"
#include "forms/fax_advanced_send_form.h"
#include "forms/history_form.h"
#include "forms/log_form.h"
#include "forms/open_url_form.h"
#include "forms/options/options_page_registry.h"
#include "forms/options/treeview_options_form.h"
#include "main_window_fixture.h"
#include "skin/skin_data_parser.h"

#include "ui/application.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

namespace vkx::app {
namespace {
using namespace main_window_testing;

std::string g_display;
bool g_window_manager = false;

// Runs xdotool with `arguments`; true when it ran and succeeded.
bool XDo(const QStringList& arguments) {
  vkxtest::PeerProcess tool;
  tool.setProgram(QStringLiteral(XDOTOOL_PATH));
  tool.setArguments(arguments);
  tool.start();
  if (!tool.waitForFinished(10000)) {
    tool.kill();
    tool.waitForFinished(2000);
    return false;
  }
  return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

// Where the X server has the window now (a window manager moves its frame; the program hears of
// the window's new place only when the move ends).
QPoint XPosition(const QWidget& window) {
  vkxtest::PeerProcess tool;
  tool.start(QStringLiteral(XDOTOOL_PATH),
             {QStringLiteral("getwindowgeometry"), QString::number(window.winId())});
  if (!tool.waitForFinished(10000)) {
    tool.kill();
    tool.waitForFinished(2000);
    return {-1, -1};
  }
  const QString text = QString::fromLocal8Bit(tool.readAllStandardOutput());
  const qsizetype at = text.indexOf(QStringLiteral("Position: "));
  if (at < 0) {
    return {-1, -1};
  }
  const QStringList xy = text.mid(at + 10).section(QLatin1Char(' '), 0, 0).split(QLatin1Char(','));
  return xy.size() == 2 ? QPoint(xy[0].toInt(), xy[1].toInt()) : QPoint(-1, -1);
}

// Presses `key` and lets it up a moment later, as a person does (the program acts on the press
// before the key comes up).
bool Hold(const QString& key) {
  if (!XDo({QStringLiteral("keydown"), key})) {
    return false;
  }
  RunUntil([] { return false; }, 150);
  return XDo({QStringLiteral("keyup"), key});
}

// Lets the X server's events reach the program for a while.
void Settle(int ms) {
  RunUntil([] { return false; }, ms);
}

// Gives the window the keyboard, as a click on it would.
bool Focus(QWidget& window) {
  window.raise();
  window.activateWindow();
  if (!XDo({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
            QString::number(window.winId())})) {
    return false;
  }
  const bool active = RunUntil([&] { return QApplication::activeWindow() == &window; }, 5000);
  if (!active) {
    std::fprintf(stderr, "active window: %s\n",
                 QApplication::activeWindow()
                     ? QApplication::activeWindow()->objectName().toLocal8Bit().constData()
                     : "none");
  }
  return active;
}

class X11Input : public MainWindowTest {
protected:
  void SetUp() override {
    ASSERT_FALSE(g_display.empty()) << "no X display";
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ASSERT_NO_FATAL_FAILURE(MainWindowTest::SetUp());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get(), 5000));
  }
  void TearDown() override {
    AcceptCalls(false);
    MainWindowTest::TearDown();
  }
  static void AcceptCalls(bool on) {
    test::FakeExport<void (*)(int)>("FakeCoreAcceptCalls")(on ? 1 : 0);
  }
  // Presses Return in the window with the keyboard and collects what the core is asked until a
  // call is made (bounded); nothing when xdotool could not press it.
  static std::optional<std::string> PressReturnAndTakeCalls() {
    if (!XDo({QStringLiteral("key"), QStringLiteral("Return")})) {
      return std::nullopt;
    }
    std::string calls;
    RunUntil(
        [&] {
          calls += test::TakeFakeCalls();
          return calls.find("CallCreate") != std::string::npos;
        },
        5000);
    return calls;
  }
  void HangUp() {
    TPhoneLine& line = *form->Lines()->Line(0);
    if (line.CurrentCall) {
      line.Hangup();
    }
  }
};

// What is typed on the keyboard is what is dialled: shifted characters keep their shift although
// xdotool (like a quick typist) lets Shift go before the key, at any speed.
TEST_P(X11Input, TypedStarCodesAndPlusNumbersAreDialledAsTyped) {
  struct Case {
    const char* typed;
    const char* delayMs;
  };
  AcceptCalls(true);
  QLabel* display = view->Label("SkinExtensionDisplayL");
  ASSERT_NE(display, nullptr);
  // (A key typed twice within the same millisecond is the X server's auto-repeat, and a held
  // key does not repeat here: doubled digits are typed at a human pace.)
  for (const Case c :
       {Case{"*72#", "1"}, Case{"*72#", "120"}, Case{"+4930512", "1"}, Case{"#31#200", "40"}}) {
    SCOPED_TRACE(std::string(c.typed) + " typed " + c.delayMs + " ms apart");
    display->clear();
    test::TakeFakeCalls();
    ASSERT_TRUE(Focus(*form));
    ASSERT_TRUE(XDo({QStringLiteral("type"), QStringLiteral("--delay"), QLatin1String(c.delayMs),
                     QLatin1String(c.typed)}));
    const QString typed = QLatin1String(c.typed);
    EXPECT_TRUE(RunUntil([&] { return display->text() == typed; }, 5000))
        << "the number shows " << display->text().toStdString();
    const std::optional<std::string> calls = PressReturnAndTakeCalls();
    ASSERT_TRUE(calls.has_value());
    EXPECT_NE(calls->find(std::string(" ") + c.typed + " -> "), std::string::npos) << *calls;
    HangUp();
  }
}

// Return chooses an item of the open account list; it does not also dial the number shown.
TEST_P(X11Input, EnterInTheOpenAccountListDoesNotDial) {
  AcceptCalls(true);
  auto* combo = dynamic_cast<QComboBox*>(view->Control("SkinAccountC"));
  ASSERT_NE(combo, nullptr);
  ASSERT_TRUE(Focus(*form));
  ASSERT_TRUE(XDo({QStringLiteral("type"), QStringLiteral("200")}));
  QLabel* display = view->Label("SkinExtensionDisplayL");
  ASSERT_TRUE(RunUntil([&] { return display->text() == QStringLiteral("200"); }, 5000));
  test::TakeFakeCalls();
  combo->setFocus();
  ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("alt+Down")}));
  ASSERT_TRUE(RunUntil([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
  ASSERT_TRUE(Hold(QStringLiteral("Return")));
  ASSERT_TRUE(RunUntil([] { return QApplication::activePopupWidget() == nullptr; }, 5000));
  Settle(300);
  EXPECT_EQ(test::TakeFakeCalls().find("CallCreate"), std::string::npos);
  EXPECT_EQ(form->Lines()->Line(0)->CurrentCall, nullptr);
  // Return pressed in the window itself still dials.
  ASSERT_TRUE(Focus(*form));
  const std::optional<std::string> calls = PressReturnAndTakeCalls();
  ASSERT_TRUE(calls.has_value());
  EXPECT_NE(calls->find(" 200 -> "), std::string::npos) << *calls;
  HangUp();
}

// Clicks at the screen point `at` with the mouse, through the X server.
bool ClickAt(const QPoint& at) {
  return XDo({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
              QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
}

// Clicks the middle of `control`.
bool ClickOn(const QWidget& control) {
  return ClickAt(control.mapToGlobal(control.rect().center()));
}

// Once the account list was used (closed with Escape, or an item picked with the mouse), the
// keyboard stays with the drop-down: what is typed after a click on the number display still
// goes to the display, spaces and brackets included, and Enter dials it. The list never opens.
TEST_P(X11Input, TypingAfterTheAccountListWasUsedGoesToTheNumber) {
  AcceptCalls(true);
  auto* combo = dynamic_cast<QComboBox*>(view->Control("SkinAccountC"));
  ASSERT_NE(combo, nullptr);
  QLabel* display = view->Label("SkinExtensionDisplayL");
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(Focus(*form));
  struct Case {
    const char* closedBy;
    const char* typed;
  };
  for (const Case c : {Case{"Escape", "7 8"}, Case{"a click on the item", "+49 (30) 123"}}) {
    SCOPED_TRACE(std::string("list closed by ") + c.closedBy);
    display->clear();
    ASSERT_TRUE(ClickOn(*combo));
    ASSERT_TRUE(RunUntil([] { return QApplication::activePopupWidget() != nullptr; }, 5000));
    if (std::string(c.closedBy) == "Escape") {
      ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("Escape")}));
    } else {
      QAbstractItemView* list = combo->view();
      ASSERT_TRUE(ClickAt(
          list->viewport()->mapToGlobal(list->visualRect(list->model()->index(0, 0)).center())));
    }
    ASSERT_TRUE(RunUntil([] { return QApplication::activePopupWidget() == nullptr; }, 5000));
    ASSERT_TRUE(combo->hasFocus()) << "the drop-down did not keep the keyboard";
    ASSERT_TRUE(ClickOn(*display));
    test::TakeFakeCalls();
    ASSERT_TRUE(XDo({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"),
                     QLatin1String(c.typed)}));
    EXPECT_TRUE(RunUntil([&] { return display->text() == QLatin1String(c.typed); }, 5000))
        << "the number shows '" << display->text().toStdString() << "'";
    Settle(200);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "a typed key opened the list";
    EXPECT_EQ(combo->currentIndex(), 0) << "a typed key chose another account";
    const std::optional<std::string> calls = PressReturnAndTakeCalls();
    ASSERT_TRUE(calls.has_value());
    EXPECT_NE(calls->find("CallCreate"), std::string::npos) << *calls;
    HangUp();
    if (QApplication::activePopupWidget()) {
      XDo({QStringLiteral("key"), QStringLiteral("Escape")});
      RunUntil([] { return QApplication::activePopupWidget() == nullptr; }, 5000);
    }
  }
}

// In the address-book entry editor, Return in the open account list chooses the account and
// Escape closes the list; the editor stays open through both, and Return in the editor then
// confirms it.
TEST_P(X11Input, EnterAndEscapeInAnOpenListActOnTheListOnly) {
  TAddressBookEditF editor;
  editor.ApplySkin(*form->SkinDataParser());
  editor.ApplyLanguage(*form->Globals()->LanguageSystem());
  editor.ClearFields();
  editor.FirstNameE->setText(QStringLiteral("Anna"));
  editor.PhoneE->setText(QStringLiteral("201"));
  editor.AccountC->addItems({QStringLiteral("office"), QStringLiteral("home")});
  editor.AccountC->setCurrentIndex(0);
  editor.UpdateOk();
  struct Seen {
    bool openAfterReturn = false;
    QString chosen;
    bool openAfterEscape = false;
    QString afterEscape;
  } seen;
  bool drove = false;
  QTimer::singleShot(0, &editor, [&] {
    // Whatever happens below, the editor's run ends.
    QTimer::singleShot(30000, &editor, [&] { editor.EndModal(ui::mrNo); });
    if (!QTest::qWaitForWindowExposed(&editor, 5000) || !Focus(editor)) {
      editor.EndModal(ui::mrNo);
      return;
    }
    auto openList = [&] {
      editor.AccountC->setFocus();
      return XDo({QStringLiteral("key"), QStringLiteral("alt+Down")}) &&
             RunUntil([] { return QApplication::activePopupWidget() != nullptr; }, 5000);
    };
    auto listClosed = [] {
      return RunUntil([] { return QApplication::activePopupWidget() == nullptr; }, 5000);
    };
    if (!openList() || !XDo({QStringLiteral("key"), QStringLiteral("Down")}) ||
        !Hold(QStringLiteral("Return")) || !listClosed()) {
      editor.EndModal(ui::mrNo);
      return;
    }
    Settle(300);
    seen.openAfterReturn = editor.isVisible();
    seen.chosen = editor.AccountC->currentText();
    if (!openList() || !XDo({QStringLiteral("key"), QStringLiteral("Up")}) ||
        !Hold(QStringLiteral("Escape")) || !listClosed()) {
      editor.EndModal(ui::mrNo);
      return;
    }
    Settle(300);
    seen.openAfterEscape = editor.isVisible();
    seen.afterEscape = editor.AccountC->currentText();
    drove = true;
    if (!Focus(editor) || !XDo({QStringLiteral("key"), QStringLiteral("Return")})) {
      editor.EndModal(ui::mrNo);
    }
  });
  const int result = editor.ShowModal();
  ASSERT_TRUE(drove) << "the keys could not be driven";
  EXPECT_TRUE(seen.openAfterReturn) << "Return in the list also confirmed the editor";
  EXPECT_EQ(seen.chosen, QStringLiteral("home"));
  EXPECT_TRUE(seen.openAfterEscape) << "Escape in the list also cancelled the editor";
  EXPECT_EQ(seen.afterEscape, QStringLiteral("home")) << "Escape leaves the choice as it was";
  EXPECT_EQ(result, ui::mrOk) << "Return in the editor confirms it";
}

// Under a window manager a quick click (press and release back to back) on the background is a
// click: the window does not follow the pointer afterwards. Dragging with the button held still
// moves it, and it stops when the button comes up.
TEST_P(X11Input, AQuickClickOnTheBackgroundLeavesNoMoveGoing) {
  ASSERT_TRUE(g_window_manager) << "openbox did not start";
  ASSERT_TRUE(RunUntil([&] { return form->windowHandle() != nullptr; }, 2000));
  // A point of the background: inside the window's shape, over no control but labels (which
  // leave the mouse to the window) and not the logo (a click on it changes the view).
  QWidget* client = form->Client();
  const QRegion shape = form->ColorKeyRegion();
  QPoint spot(-1, -1);
  for (int y = 4; y < client->height() - 4 && spot.x() < 0; y += 3) {
    for (int x = 4; x < client->width() - 4 && spot.x() < 0; x += 3) {
      QWidget* at = client->childAt(x, y);
      const bool background =
          !at || (qobject_cast<QLabel*>(at) && at->objectName() != QLatin1String("SkinLogoClickL"));
      if (background && shape.contains(client->mapTo(form.get(), QPoint(x, y)))) {
        spot = QPoint(x, y);
      }
    }
  }
  ASSERT_GE(spot.x(), 0) << "no background to click on";
  form->move(200, 200);
  Settle(300);
  const QPoint global = client->mapToGlobal(spot);
  const QPoint before = XPosition(*form);
  ASSERT_NE(before, QPoint(-1, -1));
  ASSERT_TRUE(
      XDo({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
           QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")}));
  Settle(500);
  for (int step = 0; step < 4; ++step) {
    ASSERT_TRUE(XDo({QStringLiteral("mousemove_relative"), QStringLiteral("--sync"),
                     QStringLiteral("30"), QStringLiteral("20")}));
    Settle(150);
  }
  Settle(300);
  EXPECT_EQ(XPosition(*form), before) << "the window followed the pointer after a click";
  // Whatever was going on ends with a click elsewhere.
  XDo({QStringLiteral("click"), QStringLiteral("1")});
  Settle(300);

  // A drag: the button held while the pointer travels.
  form->move(200, 200);
  Settle(300);
  const QPoint start = XPosition(*form);
  ASSERT_TRUE(
      XDo({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
           QString::number(global.y()), QStringLiteral("mousedown"), QStringLiteral("1")}));
  Settle(300);
  for (int step = 0; step < 6; ++step) {
    ASSERT_TRUE(XDo({QStringLiteral("mousemove_relative"), QStringLiteral("--sync"),
                     QStringLiteral("10"), QStringLiteral("8")}));
    Settle(100);
  }
  const bool moved = RunUntil([&] { return XPosition(*form) != start; }, 3000);
  ASSERT_TRUE(XDo({QStringLiteral("mouseup"), QStringLiteral("1")}));
  Settle(300);
  EXPECT_TRUE(moved) << "a drag did not move the window";
  const QPoint dropped = XPosition(*form);
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(XDo({QStringLiteral("mousemove_relative"), QStringLiteral("--sync"),
                     QStringLiteral("25"), QStringLiteral("25")}));
    Settle(150);
  }
  EXPECT_EQ(XPosition(*form), dropped) << "the window kept following after the button came up";
}

INSTANTIATE_TEST_SUITE_P(English, X11Input, testing::Values(Language{"English", "en"}));

// The control that has the keyboard, named by itself or by the nearest named control it is part
// of (an editable drop-down's edit).
QWidget* Focused() {
  QWidget* w = QApplication::focusWidget();
  while (w && w->objectName().isEmpty() && !w->isWindow()) {
    w = w->parentWidget();
  }
  return w;
}

QString NameOf(const QWidget* w) {
  return w ? w->objectName() : QStringLiteral("(none)");
}

// What Tab reached, press after press: the control and how it looked with the keyboard.
struct TStep {
  QPointer<QWidget> Control;
  QImage Focused;
};

// Presses `key` `count` times through the X server; after each press, the control that has the
// keyboard once the focus moved (or a moment later when it stays).
std::vector<TStep> Walk(const QString& key, int count) {
  std::vector<TStep> steps;
  for (int i = 0; i < count; ++i) {
    QWidget* before = QApplication::focusWidget();
    if (!XDo({QStringLiteral("key"), key})) {
      break;
    }
    RunUntil([&] { return QApplication::focusWidget() != before; }, 1500);
    Settle(30);
    QWidget* now = Focused();
    steps.push_back({now, now ? now->grab().toImage() : QImage()});
  }
  return steps;
}

QStringList Names(const std::vector<TStep>& steps) {
  QStringList names;
  for (const TStep& step : steps) {
    names << NameOf(step.Control);
  }
  return names;
}

// The names in one line, as a failure shows them.
std::string Line(const QStringList& names) {
  return names.join(QLatin1Char(' ')).toStdString();
}

// The pixels in which two pictures of one control differ.
int Differing(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) {
    return a.width() * a.height();
  }
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      count += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
    }
  }
  return count;
}

// Every control Tab reached looks otherwise without the keyboard: it shows the focus, in more
// than a few pixels (a style's sign drawn over by the skin leaves two corners).
void ExpectFocusShown(const std::vector<TStep>& steps) {
  std::map<QWidget*, QImage> seen;
  for (const TStep& step : steps) {
    if (step.Control && !seen.count(step.Control)) {
      seen[step.Control] = step.Focused;
    }
  }
  for (const auto& [control, focused] : seen) {
    if (control->hasFocus()) {
      continue;
    }
    EXPECT_GE(Differing(control->grab().toImage(), focused), 20)
        << NameOf(control).toStdString() << " does not show that it has the keyboard";
  }
}

// The pictures, for a person to look at: `window` with each control of `steps` focused in turn.
void SavePictures(QWidget& window, const std::vector<TStep>& steps, const QString& name) {
  int n = 0;
  for (const TStep& step : steps) {
    if (step.Control) {
      step.Control->setFocus(Qt::TabFocusReason);
      Settle(30);
      window.grab().save(QStringLiteral(VKX_TEST_OUTPUT_DIR "/tab_%1_%2_%3.png")
                             .arg(name)
                             .arg(n++)
                             .arg(NameOf(step.Control)));
    }
  }
}

class X11TabOrder : public X11Input {
protected:
  // Skins `dialog` and puts it in the language, as the main window does with its dialogs.
  template <typename Form> std::unique_ptr<Form> Made() {
    auto dialog = std::make_unique<Form>();
    dialog->ApplySkin(*form->SkinDataParser());
    dialog->ApplyLanguage(*form->Globals()->LanguageSystem());
    return dialog;
  }
  // Shows `dialog` and gives it the keyboard, on its first control.
  bool Open(TDialogForm& dialog, QWidget* first) {
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog, 5000) || !Focus(dialog)) {
      return false;
    }
    first->setFocus(Qt::OtherFocusReason);
    return RunUntil([&] { return Focused() == first; }, 2000);
  }
};

// The options window: Tab goes from the tree through the chosen page's controls in reading
// order (a disabled and a hidden check box left out), then OK, Cancel and Apply, and round
// again; Shift+Tab goes the same way back; after another page is chosen in the tree, Tab walks
// that page and never a control of a page not shown.
TEST_P(X11TabOrder, OptionsWindowWalksTheTreeThePageAndItsButtonsRoundAndRound) {
  TTreeViewOptionsF& options = *form->OptionsForm();
  options.Prepare(*form->Globals());
  options.SelectPage(options.Page(page_id::kGeneral));
  ASSERT_NE(options.CurrentPage, nullptr);
  ASSERT_TRUE(Open(options, options.CategoriesTV));
  const QStringList round = {"ShowAdvancedOptionsCB",
                             "StartMinimizedCB",
                             "StartWithWindowsCB",
                             "AutomaticURLOpenCB",
                             "AlwaysOnTopCB",
                             "NumberOfLinesC",
                             "OkB",
                             "CancelB",
                             "ApplyB",
                             "CategoriesTV"};
  const std::vector<TStep> forward = Walk(QStringLiteral("Tab"), 2 * round.size());
  EXPECT_EQ(Line(Names(forward)), Line(round + round));
  ExpectFocusShown(forward);
  SavePictures(options, {forward.begin(), forward.begin() + round.size()}, "options");
  forward.back().Control->setFocus(Qt::TabFocusReason);

  QStringList back;
  for (qsizetype i = round.size() - 2; i >= 0; --i) {
    back << round[i];
  }
  back << round.last();
  EXPECT_EQ(Line(Names(Walk(QStringLiteral("shift+Tab"), back.size()))), Line(back));

  // Another page, chosen with the keyboard in the tree.
  ASSERT_EQ(Focused(), options.CategoriesTV);
  TOptionsBaseFrame* general = options.CurrentPage;
  ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("Down")}));
  ASSERT_TRUE(RunUntil([&] { return options.CurrentPage != general; }, 3000));
  TOptionsBaseFrame* page = options.CurrentPage;
  ASSERT_NE(page, nullptr);
  const std::vector<TStep> next = Walk(QStringLiteral("Tab"), 40);
  const QStringList names = Names(next);
  const qsizetype ok = names.indexOf(QStringLiteral("OkB"));
  ASSERT_GE(ok, 3) << names.join(' ').toStdString();
  EXPECT_EQ(Line(names.mid(ok, 4)), "OkB CancelB ApplyB CategoriesTV");
  EXPECT_EQ(names.indexOf(QStringLiteral("OkB"), ok + 1) - ok, ok + 4)
      << "not one round: " << names.join(' ').toStdString();
  const QPoint origin = options.mapToGlobal(QPoint(0, 0));
  QRect previous;
  for (qsizetype i = 1; i < ok; ++i) {
    QWidget* control = next[static_cast<std::size_t>(i)].Control;
    ASSERT_NE(control, nullptr);
    SCOPED_TRACE(NameOf(control).toStdString());
    EXPECT_TRUE(control->isVisible());
    EXPECT_TRUE(page->isAncestorOf(control)) << "not a control of the page shown";
    // Reading order: never back up a row, and left to right along one.
    const QRect at(control->mapToGlobal(QPoint(0, 0)) - origin, control->size());
    if (previous.isValid()) {
      const bool sameRow = at.top() < previous.center().y() && at.center().y() > previous.top();
      EXPECT_TRUE(sameRow ? at.left() > previous.left() : at.top() >= previous.center().y())
          << "after a control at " << previous.x() << "," << previous.y() << " comes one at "
          << at.x() << "," << at.y();
    }
    previous = at;
  }
  for (const TStep& step : next) {
    for (TOptionsBaseFrame* other : {general}) {
      EXPECT_FALSE(step.Control && other->isAncestorOf(step.Control))
          << NameOf(step.Control).toStdString() << " of a page not shown";
    }
  }
  ExpectFocusShown(next);
  options.hide();
}

// The other dialogs: Tab walks their lists, boxes and buttons once in reading order (buttons
// that cannot be used now left out), the command buttons last, and comes back to the first.
TEST_P(X11TabOrder, DialogsWalkTheirControlsOnceInReadingOrder) {
  struct Case {
    const char* dialog;
    std::function<TDialogForm*()> open;
    QStringList order;
  };
  std::unique_ptr<TAboutF> about;
  std::unique_ptr<TLogF> log;
  std::unique_ptr<TFaxAdvancedSendF> fax;
  std::unique_ptr<TOpenURLF> url;
  const std::vector<Case> cases = {
      {"address book",
       [&]() -> TDialogForm* { return form->AddressBookForm(); },
       {"AddressBookLV", "AddB", "ImportB", "ExportB", "CloseB"}},
      {"history",
       [&]() -> TDialogForm* { return form->HistoryForm(); },
       {"HistoryLV", "ClearB", "CloseB"}},
      {"fax send",
       [&]() -> TDialogForm* {
         fax = Made<TFaxAdvancedSendF>();
         return fax.get();
       },
       {"AvailableFaxesLV", "BrowseB", "AddressbookC", "CancelB"}},
      {"about",
       [&]() -> TDialogForm* {
         about = Made<TAboutF>();
         about->AboutRE->setPlainText(QStringLiteral("Mervak"));
         return about.get();
       },
       {"AboutRE", "CloseB"}},
      {"log",
       [&]() -> TDialogForm* {
         log = Made<TLogF>();
         log->Build(); // its controls are made when it first shows
         return log.get();
       },
       {"LogM", "CloseB"}},
      {"conference",
       [&]() -> TDialogForm* { return form->ConferenceForm(); },
       {"CurrentLB", "AvailableLB", "CloseB"}},
      {"open URL",
       [&]() -> TDialogForm* {
         url = Made<TOpenURLF>();
         url->URLL->SetText(QStringLiteral("https://example.org/caller"));
         return url.get();
       },
       {"URLL", "CancelB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    TDialogForm* dialog = c.open();
    ASSERT_NE(dialog, nullptr);
    QWidget* first = dialog->findChild<QWidget*>(c.order.first());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(Open(*dialog, first));
    // One round, and a step on: the first control, too, is seen with and without the keyboard.
    const std::vector<TStep> steps =
        Walk(QStringLiteral("Tab"), static_cast<int>(c.order.size()) + 1);
    QStringList expected = c.order.mid(1);
    expected << c.order.first() << c.order[1];
    EXPECT_EQ(Line(Names(steps)), Line(expected));
    ExpectFocusShown(steps);
    SavePictures(*dialog, steps, QString::fromLatin1(c.dialog).replace(' ', '_'));
    dialog->hide();
    Settle(100);
  }
}

// A button reached with Tab is clicked by Enter (not the dialog's own Enter, which does nothing
// here); the address, reached with Tab, opens with Space as with a click.
TEST_P(X11TabOrder, SpaceAndEnterClickTheButtonThatHasTheKeyboard) {
  std::unique_ptr<TOpenURLF> url = Made<TOpenURLF>();
  QStringList opened;
  url->OpenWebAddress = [&](const QString& address) {
    opened << address;
    return false; // the dialog stays open
  };
  url->URLL->SetText(QStringLiteral("https://example.org/caller"));
  ASSERT_TRUE(Open(*url, url->URLL));
  ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("Return")}));
  Settle(200);
  EXPECT_TRUE(opened.isEmpty() && url->isVisible()) << "Enter did something";
  ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("space")}));
  EXPECT_TRUE(RunUntil([&] { return !opened.isEmpty(); }, 3000)) << "Space did not open it";
  EXPECT_EQ(opened, QStringList{QStringLiteral("https://example.org/caller")});
  ASSERT_EQ(Line(Names(Walk(QStringLiteral("Tab"), 1))), "CancelB");
  ASSERT_TRUE(XDo({QStringLiteral("key"), QStringLiteral("Return")}));
  EXPECT_TRUE(RunUntil([&] { return !url->isVisible(); }, 3000)) << "Enter did not cancel";
  EXPECT_EQ(url->ModalResult, ui::mrCancel);
}

INSTANTIATE_TEST_SUITE_P(English, X11TabOrder, testing::Values(Language{"English", "en"}));

// Instant forwarding switched on with "keep settings after restart": the program starts with it.
class X11KeptForwarding : public X11Input {
protected:
  QByteArray Config() const override {
    return R"(<options><general><number_of_lines>3</number_of_lines>
<keep_settings_after_restart>1</keep_settings_after_restart><call_forwarding>1</call_forwarding>
<forward_type>0</forward_type><forward_extension>300</forward_extension></general>
<accounts><account><tech>0</tech><name>office</name><username>alice</username><host>pbx</host>
<context>example.org</context><register_on_startup>0</register_on_startup></account></accounts>
</options>)";
  }
};

// After a restart the forwarding button shows the forwarding that is on, and one click on it
// turns forwarding off (and shows that), without the dialog.
TEST_P(X11KeptForwarding, TheButtonShowsForwardingKeptOverARestart) {
  TGlobalPhoneVariables& g = *form->Globals();
  ASSERT_TRUE(g.CallForwarding) << "the configuration was not kept";
  skin::TKvBitmapButton* button = view->Button("SkinTransferB");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->Pressed()) << "forwarding is on but the button shows it off";
  EXPECT_EQ(button->Hint(), Text("main_hint_forwarding_enabled"));
  ASSERT_TRUE(Focus(*form));
  ASSERT_TRUE(ClickOn(*button));
  EXPECT_TRUE(RunUntil([&] { return !g.CallForwarding; }, 5000));
  Settle(200);
  EXPECT_FALSE(button->Pressed());
  EXPECT_EQ(button->Hint(), Text("main_hint_forwarding_auto_answer_disabled"));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the click opened a dialog";
}

// In the language the program starts in (the configuration names none), so that nothing but
// the start-up itself can show the kept state (a change of language would redraw the button).
INSTANTIATE_TEST_SUITE_P(Japanese, X11KeptForwarding, testing::Values(Language{"日本語", "jp"}));

} // namespace
} // namespace vkx::app

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vkxtest::TTestDesktop desktop(XVFB_PATH, testing::GTEST_FLAG(list_tests));
  vkx::app::g_display = desktop.Display();
  // The window manager, up before the program connects (it learns the manager's features then).
  vkx::app::g_window_manager = desktop.StartWindowManager(OPENBOX_PATH);
  int result = 0;
  {
    vkx::ui::TApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
