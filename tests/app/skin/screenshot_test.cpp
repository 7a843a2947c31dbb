// Screenshots of the built-in skin for a person to judge: a skinned dialog, the main window (full
// and compact), the keypad window and the incoming-call prompt. Their paths are printed last.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QSet>
#include <cstdio>
#include <cstdlib>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_form.h"
#include "skin/kv_transparent_control.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "skin/skin_values.h"

using namespace vkx::skin;

namespace {

// Paths of the shots saved so far. A function-local static is built on first use, so SaveShot,
// which calls this before it registers PrintShots with atexit, makes sure the vector is still
// alive when the exit handler reads it: exit work runs in reverse order of setup.
std::vector<std::string>& Written() {
  static std::vector<std::string> paths;
  return paths;
}

// Prints the screenshot paths at exit, after the test summary: the last lines of the output.
void PrintShots() {
  for (const std::string& path : Written()) {
    std::printf("screenshot: %s\n", path.c_str());
  }
  std::fflush(stdout);
}

// The window as the screen shows it: colour-keyed pixels left out.
void SaveShot(TKovalinForm& form, const char* name) {
  QImage shot = form.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  // The region holds the pixels to keep; every pixel outside it is set to 0, fully transparent.
  // That is why the grab is first converted to a format with an alpha channel.
  const QRegion keep = form.ColorKeyRegion();
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (!keep.contains(QPoint(x, y))) {
        shot.setPixel(x, y, 0);
      }
    }
  }
  // What any of these windows must show: its own size, most of it kept by the colour key, and
  // a drawn skin (images and text), not one flat colour.
  EXPECT_EQ(shot.size(), form.size()) << name;
  int kept = 0;
  QSet<QRgb> colours;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      if (qAlpha(shot.pixel(x, y)) != 0) {
        ++kept;
        // The check below needs only 8 colours, so collecting stops at 64 and the set stays small
        // however varied the picture is.
        if (colours.size() < 64) {
          colours.insert(shot.pixel(x, y));
        }
      }
    }
  }
  // Strictly more than half must remain: a 450 by 150 shot has 67500 pixels, so at least 33751 of
  // them.
  EXPECT_GT(kept, shot.width() * shot.height() / 2) << name;
  EXPECT_GE(colours.size(), 8) << name;
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/" + name + ".png";
  ASSERT_TRUE(shot.save(QString::fromStdString(path)));
  // Registers the printer once, with the first shot. A failed save has already returned at the
  // assertion above, so only files that were written get listed.
  if (Written().empty()) {
    std::atexit(PrintShots);
  }
  Written().push_back(path);
}

// A control that is missing or of another class turns into a null pointer here, and that null is
// what ApplyButtonImages receives.
void Faces(TKvSkinDataParser& parser, QWidget* form, const char* control, const char* button) {
  ApplyButtonImages(dynamic_cast<TKvBitmapButton*>(parser.GetControl(control, form)),
                    parser.GetButtonImages(button));
}

// A missing control, or one that is not a label, is skipped without a failure; the gap then shows
// only in the picture.
void Text(TKvSkinDataParser& parser, QWidget* form, const char* control, const QString& text) {
  if (auto* label = dynamic_cast<QLabel*>(parser.GetControl(control, form))) {
    label->setText(text);
  }
}

// Each test gets its own fixture and so its own parser. The parser is given addresses of tables
// inside lists, so lists is declared first and destroyed last.
struct Screens : ::testing::Test {
  TSkinImageListsF lists;
  std::unique_ptr<TKvSkinDataParser> parser;
  void SetUp() override {
    parser = std::make_unique<TKvSkinDataParser>(
        lists.SkinText(), false, ".", &lists.ImageListTable(), &lists.StoredPictureTable());
  }
};

} // namespace

TEST_F(Screens, SkinnedDialog) {
  TKovalinForm form;
  form.SetBorderStyle(bsSingle);
  ApplyFormSkin(form, "messagebox", *parser);
  form.SetClientWidth(320);
  form.SetClientHeight(130);
  form.SetCaption("Notice");
  form.SetColor(0xF7F4F2);
  // The body covers the top 88 of 130 rows. The 42 rows below keep the form's own colour and hold
  // the buttons.
  auto* body = new TKvTransparentControl(form.Client());
  body->setGeometry(0, 0, 320, 88);
  body->SetGradientStyle(gsLinearV);
  body->SetGradientColorBegin(ReadColorText(
      parser->GetFormValue("messagebox", "body_gradient_begin").toUtf8().constData(), 0));
  body->SetGradientColorEnd(0xF1EBE6);
  auto* text = new QLabel("The call was transferred to 201.", body);
  text->setGeometry(20, 30, 280, 24);
  QFont font("DejaVu Sans");
  font.setPixelSize(13);
  text->setFont(font);
  const std::pair<const char*, const char*> buttons[] = {{"btn_ok", "OK"},
                                                         {"btn_cancel", "Cancel"}};
  // Buttons are 80 wide at a step of 90: they start at 140 and 230, the second ends at 310, and 10
  // pixels stay free on the right.
  int x = 140;
  for (const auto& [name, caption] : buttons) {
    auto* button = new TKvBitmapButton(form.Client());
    button->setGeometry(x, 96, 80, 25);
    QString key;
    ApplyButtonTemplate(button, parser->GetButtonTemplate(name, &key));
    button->SetCaption(caption);
    x += 90;
  }
  form.show();
  SaveShot(form, "skinned_dialog");
}

TEST_F(Screens, MainWindowFullAndCompact) {
  TKovalinForm form;
  ApplyFormSkin(form, "main", *parser);
  parser->ApplyFormControls("main", &form);
  // The fixed coordinates used further down assume this size, so the test stops here if the skin
  // gives another.
  ASSERT_EQ(form.ClientWidth(), 450);
  ASSERT_EQ(form.ClientHeight(), 150);
  const std::pair<const char*, const char*> faces[] = {
      {"SkinDialB", "btn_dial"},
      {"SkinHangupB", "btn_hangup"},
      {"SkinHoldB", "btn_hold"},
      {"SkinTransferB", "btn_forward"},
      {"SkinDNDB", "btn_dnd"},
      {"SkinVostrelReadyB", "btn_vostrel_ready"},
      {"SkinShowDTMFB", "btn_display_dtmf"},
      {"SkinShowQuickDialB", "btn_display_quickdial"},
      {"SkinInputMuteB", "btn_microphone_normal"}};
  for (const auto& [control, button] : faces) {
    Faces(*parser, &form, control, button);
  }
  // Three phone lines in a row from the line layout keys; line 0 selected.
  const int x0 = parser->GetFormValue("main", "lines_origin_x").toInt();
  const int y0 = parser->GetFormValue("main", "lines_origin_y").toInt();
  const int w = parser->GetFormValue("main", "line_width").toInt();
  const int h = parser->GetFormValue("main", "line_height").toInt();
  const int d = parser->GetFormValue("main", "line_offset").toInt();
  std::vector<TKvBitmapButton*> lines;
  for (int i = 0; i < 3; ++i) {
    auto* line = new TKvBitmapButton(form.Client());
    line->setGeometry(x0 + i * (w + d), y0, w, h);
    QString key;
    ApplyButtonTemplate(line,
                        parser->GetButtonTemplate(
                            i == 0 ? "btn_middle_line_selected" : "btn_middle_line_normal", &key));
    line->SetCaption(QString::number(i + 1));
    lines.push_back(line);
  }
  // The last line depends on all five keys: with a width of 30 its left edge is x0 + 2 * (30 + d),
  // which must come to 185.
  EXPECT_EQ(lines[2]->geometry(), QRect(185, 10, 30, 23));
  Text(*parser, &form, "SkinLogoClickL", "Mervak");
  Text(*parser, &form, "SkinCallerNumberL", "Anna Novak <204>");
  Text(*parser, &form, "SkinHoldDurationL", "02:17");
  Text(*parser, &form, "SkinExtensionDisplayL", "+420 555 0134");
  Text(*parser, &form, "SkinRegistrationL", "Registered");
  if (auto* combo = dynamic_cast<QComboBox*>(parser->GetControl("SkinAccountC", &form))) {
    // The first item added to an empty combo box becomes the current one, so this text appears in
    // the shot.
    combo->addItem("office@pbx.local");
  }
  form.show();
  SaveShot(form, "main_window");

  // The same form is reused for the compact picture. Setting the smaller background also shrinks
  // the client area, from 150 rows to 37.
  form.SetBackgroundBitmap(parser->GetImage("image_small_main_background"));
  EXPECT_EQ(form.ClientHeight(), 37);
  for (const char* hidden : {"SkinCallerNumberL", "SkinShowQuickDialB", "SkinInputMuteB",
                             "SkinInputVolumeTBPB", "SkinOutputVolumeTBPB", "SkinHoldDurationL"}) {
    if (QWidget* control = parser->GetControl(hidden, &form)) {
      control->hide();
    }
  }
  // The controls that stay are moved up into the low strip; both labels end at row 30 of 37.
  parser->GetControl("SkinRegistrationL", &form)->setGeometry(290, 10, 130, 20);
  parser->GetControl("SkinExtensionDisplayL", &form)->setGeometry(118, 8, 170, 22);
  parser->GetControl("SkinShowDTMFB", &form)->move(430, 10);
  // Row 100 lies below the 37 visible rows, which takes the line buttons out of the shot without
  // hiding or deleting them.
  for (TKvBitmapButton* line : lines) {
    line->move(line->x(), 100);
  }
  SaveShot(form, "main_window_compact");
}

TEST_F(Screens, KeypadAndIncomingCall) {
  TKovalinForm keypad;
  ApplyFormSkin(keypad, "DTMF", *parser);
  parser->ApplyFormControls("DTMF", &keypad);
  const char* keys[] = {"1", "2", "3", "A", "4", "5", "6", "B", "7", "8", "9", "C"};
  for (const char* k : keys) {
    const std::string control = std::string("SkinDTMF") + k + "B";
    // Digits sort below 'A', so one comparison picks the name. "7" gives SkinDTMF7B with
    // btn_digit_7, and "B" gives SkinDTMFBB with btn_letter_b, the letter lowered by the character
    // arithmetic.
    const std::string button = (k[0] >= 'A') ? std::string("btn_letter_") + char(k[0] - 'A' + 'a')
                                             : std::string("btn_digit_") + k;
    Faces(*parser, &keypad, control.c_str(), button.c_str());
  }
  Faces(*parser, &keypad, "SkinDTMF0B", "btn_digit_0");
  Faces(*parser, &keypad, "SkinDTMFDB", "btn_letter_d");
  Faces(*parser, &keypad, "SkinDTMFStarB", "btn_asterisk");
  Faces(*parser, &keypad, "SkinDTMFNumberB", "btn_pound");
  Faces(*parser, &keypad, "SkinHideB", "btn_display_quickdial");
  Faces(*parser, &keypad, "SkinShowAdditionalB", "btn_display_dtmf");
  keypad.show();
  SaveShot(keypad, "keypad_window");

  TKovalinForm prompt;
  ApplyFormSkin(prompt, "incoming_call_reaction", *parser);
  parser->ApplyFormControls("incoming_call_reaction", &prompt);
  Faces(*parser, &prompt, "SkinReactionAcceptB", "btn_vostrel_accept");
  Faces(*parser, &prompt, "SkinReactionRejectB", "btn_vostrel_reject");
  Faces(*parser, &prompt, "SkinReactionIgnoreB", "btn_vostrel_ignore");
  Text(*parser, &prompt, "SkinCallerwoDNIDL", "Anna Novak");
  Text(*parser, &prompt, "SkinCallerDNIDL", "204");
  prompt.show();
  SaveShot(prompt, "incoming_call");
}
