// The skin factory creates the real skinned controls with the values and pictures of the
// document, the built-in skin's main window and quick-dial controls among them, and a test form
// holding every skinned control in the built-in skin's colours is saved as a screenshot.
#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "pixel_probe.h"
#include "skin/al_combo_box.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"
#include "skin/kv_form.h"
#include "skin/kv_group_box.h"
#include "skin/kv_image.h"
#include "skin/kv_line.h"
#include "skin/kv_list_view.h"
#include "skin/kv_number_edit.h"
#include "skin/kv_panel.h"
#include "skin/kv_radio_button.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "skin/q_progress_bar.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_image_lists_mervak_form.h"
#include "skin/skin_values.h"
#include "skin/xi_track_bar.h"

using namespace vkx::skin;
using namespace vkx::skin::test;
using vkx::ui::TColor;

namespace {

// A small skin with one control of every kind the first test looks up. The image tags lead to the
// tables that Document fills: slide, thumb and level are entries 0, 1 and 2 of the list "pics",
// and photo is a stored picture. The line sits inside the panel's element, which is how its parent
// is set. Changing a value here means changing the matching expectation in the test.
const char* const kDocument = R"(<?xml version="1.0"?>
<skin sub_dir="skins\test">
  <images>
    <slide type="index" list_name="pics">0</slide>
    <thumb type="index" list_name="pics">1</thumb>
    <level type="index" list_name="pics">2</level>
    <photo type="stored_image"></photo>
  </images>
  <forms>
    <all></all>
    <test>
      <controls>
        <control type="panel"><name>P</name><left>1</left><top>2</top><width>100</width><height>80</height>
          <gradient>1</gradient><gradient_begin>000000FF</gradient_begin><gradient_end>00FF0000</gradient_end>
          <gradient_style>LinearH</gradient_style>
          <control type="line"><name>L</name><width>50</width><height>2</height><color>00404040</color>
            <highlight_color>00F0F0F0</highlight_color><orientation>vertical</orientation></control>
        </control>
        <control type="groupbox"><name>G</name><width>185</width><height>105</height>
          <font_color>000000FF</font_color><font_height>-12</font_height><transparent>1</transparent></control>
        <control type="combobox"><name>C</name><width>121</width><height>18</height><style>dropdownlist</style>
          <color>00F0F0F0</color><font_color>00595959</font_color></control>
        <control type="trackbar"><name>T</name><width>100</width><height>28</height><min>5</min><max>50</max>
          <tick_style>manual</tick_style><tick_marks>top_left</tick_marks><frequency>5</frequency>
          <color>00E0E0E0</color></control>
        <control type="progressbar"><name>B</name><width>64</width><height>16</height><color>00EEEEEE</color>
          <gradient_begin>0000FF00</gradient_begin><gradient_end>00FF0000</gradient_end><max>200</max>
          <round_corner>0</round_corner><show_full_block>1</show_full_block>
          <progressbar_kind>cylinder</progressbar_kind><progressbar_look>glass</progressbar_look>
          <font_name>DejaVu Sans</font_name><font_size>9</font_size></control>
        <control type="track_and_progressbar"><name>V</name><width>40</width><height>21</height>
          <min>0</min><max>10</max><reverse_position>1</reverse_position><tick_color>000000FF</tick_color>
          <slide_style>image</slide_style><slide_image_tag>slide</slide_image_tag>
          <slide_paint_mode>transparent</slide_paint_mode>
          <thumb_style>image</thumb_style><thumb_image_normal_tag>thumb</thumb_image_normal_tag>
          <progressbar_style>image</progressbar_style><progressbar_image_tag>level</progressbar_image_tag>
          <thumb_face_color_hover>00123456</thumb_face_color_hover></control>
        <control type="image"><name>I</name><image>photo</image><auto_size>1</auto_size></control>
      </controls>
    </test>
  </forms>
</skin>)";

// Owns everything the parser is given by address. The tables point at pics and photo, and the
// parser gets pointers to the tables, so the parser is declared last: members are destroyed in
// reverse order and it goes first.
struct Document {
  vkx::ui::TImageList pics{30, 21};
  QImage photo{33, 22, QImage::Format_RGB32};
  TNameTable<vkx::ui::TImageList> lists;
  TNameTable<QImage> pictures;
  std::unique_ptr<TKvSkinDataParser> parser;

  Document() {
    // One plain colour per entry, in index order: blue for slide (0), red for thumb (1), green for
    // level (2). A single pixel then tells which picture reached which part of a control.
    for (QRgb c : {0xFF0000C8u, 0xFFC80000u, 0xFF00C800u}) {
      QImage one(30, 21, QImage::Format_RGB32);
      one.fill(c);
      pics.Add(one);
    }
    photo.fill(qRgb(10, 20, 30));
    lists.Add("pics", &pics);
    pictures.Add("photo", &photo);
    // Created only after the list and both tables are filled, so every name in the document can
    // already be found.
    parser =
        std::make_unique<TKvSkinDataParser>(kDocument, false, "/nonexistent", &lists, &pictures);
  }
};

// Finds a control by name and checks its class. It returns a value, so it can't use the ASSERT
// macros, which need a void function; it records failures and returns null instead. Callers
// therefore assert on the result before they use it. A missing name gives two failures, one for
// the widget and one for the cast.
template <typename T> T* Control(TKvSkinDataParser& parser, const char* name, QWidget* form) {
  QWidget* widget = parser.GetControl(QString::fromLatin1(name), form);
  EXPECT_NE(widget, nullptr) << name;
  auto* control = dynamic_cast<T*>(widget);
  EXPECT_NE(control, nullptr) << name << " has the wrong class";
  return control;
}

TColor FormColor(TKvSkinDataParser& parser, const char* form, const char* key) {
  // The temporary byte array from toUtf8 lives until the end of the full expression, so the
  // pointer stays valid for the call. Splitting this line would need a named variable for the
  // bytes.
  return ReadColorText(parser.GetFormValue(form, key).toUtf8().constData(), 0);
}

} // namespace

TEST(SkinFactory, EveryKindBecomesItsControlWithTheDocumentsValues) {
  Document d;
  TKovalinForm form;
  d.parser->ApplyFormControls("test", &form);

  auto* panel = Control<TKovalinPanel>(*d.parser, "P", &form);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->geometry(), QRect(1, 2, 100, 80));
  EXPECT_TRUE(panel->GradientBackground());
  EXPECT_EQ(panel->GradientStyle(), gsLinearH);
  // The document writes colours as eight hex digits, so 00FF0000 has to arrive as 0xFF0000.
  EXPECT_EQ(panel->GradientColorEnd(), 0xFF0000);

  auto* line = Control<TKovalinLine>(*d.parser, "L", &form);
  ASSERT_NE(line, nullptr);
  // Nesting in the document becomes nesting of widgets: the line is a child of the panel, not of
  // the form.
  EXPECT_EQ(line->parentWidget(), panel);
  EXPECT_EQ(line->Orientation(), trVertical);
  EXPECT_EQ(line->HighlightColor(), 0xF0F0F0);
  EXPECT_EQ(line->Color(), 0x404040);

  auto* group = Control<TKovalinGroupBox>(*d.parser, "G", &form);
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->Transparent());
  EXPECT_EQ(group->Font().Color, 0x0000FF);
  // The sign must survive the reading of the text, as -12 and 12 are different font heights.
  EXPECT_EQ(group->Font().Height, -12);

  auto* combo = Control<TALComboBox>(*d.parser, "C", &form);
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->Style(), TALComboBox::csDropDownList);
  EXPECT_FALSE(combo->isEditable());
  EXPECT_EQ(combo->Color(), 0xF0F0F0);
  EXPECT_EQ(combo->Font().Color, 0x595959);

  auto* track = Control<TXiTrackBar>(*d.parser, "T", &form);
  ASSERT_NE(track, nullptr);
  EXPECT_EQ(track->Min(), 5);
  EXPECT_EQ(track->Max(), 50);
  EXPECT_EQ(track->TickStyle(), tsManual);
  EXPECT_EQ(track->TickMarks(), tmTopLeft);
  EXPECT_EQ(track->Frequency(), 5);
  EXPECT_EQ(track->BackColor(), 0xE0E0E0);

  auto* bar = Control<TQProgressBar>(*d.parser, "B", &form);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->backgroundColor(), 0xEEEEEE);
  EXPECT_EQ(bar->startColor(), 0x00FF00);
  EXPECT_EQ(bar->finalColor(), 0xFF0000);
  EXPECT_EQ(bar->maximum(), 200);
  // Flags are written as 0 and 1. One of each is checked, so a reader that ignored the text and
  // gave both the same value would fail.
  EXPECT_FALSE(bar->roundCorner());
  EXPECT_TRUE(bar->showFullBlock());
  EXPECT_EQ(bar->barKind(), bkCylinder);
  EXPECT_EQ(bar->barLook(), blGlass);
  EXPECT_EQ(bar->font().Name, QStringLiteral("DejaVu Sans"));
  EXPECT_EQ(bar->CaptionFont().Name, QStringLiteral("DejaVu Sans")); // reaches the caption
  EXPECT_EQ(bar->CaptionFont().Size, 9);

  auto* slider = Control<TKovalinTrackBarAndProgressBar>(*d.parser, "V", &form);
  ASSERT_NE(slider, nullptr);
  EXPECT_EQ(slider->Max(), 10);
  EXPECT_TRUE(slider->ReversePosition());
  EXPECT_EQ(slider->TickColor(), 0x0000FF);
  EXPECT_EQ(slider->SlidePaintMode(), pmTransparent);
  EXPECT_EQ(slider->OverThumbFaceColor(), 0x123456);
  // These three pixels prove the whole path from tag to list name to index: the slide shows entry
  // 0 in blue, the thumb entry 1 in red and the meter entry 2 in green. Swapped tags would swap
  // the colours.
  EXPECT_EQ(slider->SlideImage().pixel(0, 0), 0xFF0000C8u);
  EXPECT_EQ(slider->ThumbImageNormal().pixel(0, 0), 0xFFC80000u);
  EXPECT_EQ(slider->ProgressBarImage().pixel(0, 0), 0xFF00C800u);
  // The document asks for a width of 40, but the slide picture is 30 wide and the picture wins.
  EXPECT_EQ(slider->width(), 30); // the slide picture's length

  auto* image = Control<TKovalinImage>(*d.parser, "I", &form);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size(), QSize(33, 22)); // auto size from the picture
  EXPECT_EQ(image->Image().pixel(5, 5), qRgb(10, 20, 30));
}

TEST(SkinFactory, BuiltInMainWindowAndQuickDialControls) {
  TSkinImageListsF lists;
  TKvSkinDataParser parser(lists.SkinText(), false, ".", &lists.ImageListTable(),
                           &lists.StoredPictureTable());
  TKovalinForm main;
  parser.ApplyFormControls("main", &main);
  auto* account = Control<TALComboBox>(parser, "SkinAccountC", &main);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->Style(), TALComboBox::csDropDownList);
  EXPECT_EQ(account->geometry(), QRect(252, 116, 121, 18));
  // Both volume sliders must come out alike. The names are added to some of the messages because
  // the loop runs the same checks twice.
  for (const char* name : {"SkinInputVolumeTBPB", "SkinOutputVolumeTBPB"}) {
    auto* slider = Control<TKovalinTrackBarAndProgressBar>(parser, name, &main);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->size(), QSize(69, 21)) << name;
    EXPECT_TRUE(slider->Transparent());
    EXPECT_EQ(slider->SlideStyle(), dsImage);
    EXPECT_EQ(slider->ThumbStyle(), dsImage);
    EXPECT_EQ(slider->ProgressBarStyle(), dsImage);
    EXPECT_EQ(slider->TickStyle(), tsNone);
    EXPECT_EQ(slider->SlideImage().size(), QSize(69, 21));
    // The thumb picture is 6 wide and as high as the slide picture, 21, so the two line up without
    // an offset.
    EXPECT_EQ(slider->ThumbImageNormal().size(), QSize(6, 21));
    EXPECT_FALSE(slider->ProgressBarImage().isNull());
  }
  TKovalinForm quick;
  parser.ApplyFormControls("quickdial", &quick);
  auto* panel = Control<TKovalinPanel>(parser, "SkinQuickDialP", &quick);
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->GradientBackground());
  EXPECT_EQ(panel->GradientColorEnd(), 0xE4C4B0);
}

TEST(SkinFactory, BuiltInVolumeSliderShowsTheWindowAroundItsGroove) {
  TSkinImageListsF lists;
  TKvSkinDataParser parser(lists.SkinText(), false, ".", &lists.ImageListTable(),
                           &lists.StoredPictureTable());
  TKovalinForm main;
  // The form needs its skin as well as its controls here, since the test compares the slider with
  // the background picture of the window.
  ApplyFormSkin(main, "main", parser);
  parser.ApplyFormControls("main", &main);
  auto* slider = Control<TKovalinTrackBarAndProgressBar>(parser, "SkinInputVolumeTBPB", &main);
  ASSERT_NE(slider, nullptr);
  slider->SetTrackBarPosition(70);
  slider->SetProgressBarPosition(50);
  main.show();
  const QImage shot = Shot(*slider);
  const QImage& background = *main.BackgroundBitmap();
  // Above the groove, left of the thumb (which is 6 pixels long): the window's own picture,
  // not the key colour of the slider pictures, whether the meter is there or not.
  int keyed = 0;
  // Samples rows 1 and 19 of the 21 across all 69 columns, 138 pixels in total. Counting the hits
  // gives one failure with a number instead of up to 138 separate ones.
  for (int x = 0; x < 69; ++x) {
    for (int y : {1, 19}) {
      keyed += At(shot, x, y) == 0xFF00FF ? 1 : 0;
    }
  }
  EXPECT_EQ(keyed, 0);
  // The slider stands at (252, 10) in the window, so its pixel (20, 1) lies over background pixel
  // (272, 11). The alpha bits are set on the expected side because the shot is opaque.
  EXPECT_EQ(shot.pixel(20, 1), background.pixel(252 + 20, 10 + 1) | 0xFF000000);
}

namespace {

// Saves the picture and returns its path for reading back. A failed save is recorded but the path
// is still returned, so the caller has to check that the image loads.
std::string SaveControlsShot(QWidget& form, const char* name) {
  const QImage shot = form.grab().toImage();
  const std::string path = std::string(VKX_TEST_OUTPUT_DIR) + "/" + name + ".png";
  EXPECT_TRUE(shot.save(QString::fromStdString(path)));
  static std::vector<std::string> written;
  // The static vector is built before this first atexit call, so it is destroyed after the handler
  // has run. Being static, it can also be used in a lambda without captures, the only kind atexit
  // accepts.
  if (written.empty()) {
    std::atexit([] {
      for (const std::string& p : written) {
        std::printf("screenshot: %s\n", p.c_str());
      }
      std::fflush(stdout);
    });
  }
  written.push_back(path);
  return path;
}

} // namespace

TEST(SkinControlsScreen, EveryControlInTheBuiltInSkin) {
  TSkinImageListsF lists;
  TKvSkinDataParser parser(lists.SkinText(), false, ".", &lists.ImageListTable(),
                           &lists.StoredPictureTable());
  const TColor border = FormColor(parser, "options", "border_color");
  const TColor borderHighlight = FormColor(parser, "options", "border_highlight_color");
  const TColor comboButton = FormColor(parser, "options", "combo_button_color");
  const TColor controlBack = FormColor(parser, "options", "control_background_color");
  const TColor trackBorder = FormColor(parser, "main", "track_bar_border_color");
  const TColor trackInside = FormColor(parser, "main", "track_bar_inside_color");
  const TColor pbBegin = FormColor(parser, "main", "progress_bar_gradient_begin");
  const TColor pbEnd = FormColor(parser, "main", "progress_bar_gradient_end");
  const TColor pbBorder = FormColor(parser, "main", "progress_bar_border_color");
  const TColor pbBack = FormColor(parser, "main", "progress_bar_background_color");
  // These variables both paint the controls and serve as expected values later, so a wrong colour
  // would match itself. Fixing two of them to known numbers shows that the lookup really reads the
  // skin.
  ASSERT_EQ(border, 0x6A6A6A);
  ASSERT_EQ(pbBorder, 0xABABAB);

  TKovalinForm form;
  form.SetBorderStyle(bsSingle);
  ApplyFormSkin(form, "options", parser);
  form.SetClientWidth(520);
  form.SetClientHeight(330);
  form.SetCaption("Skinned controls");
  QWidget* client = form.Client();

  // The body panel fills the whole 520 by 330 client area, so its gradient is the background
  // behind all the controls.
  auto* body = new TKovalinPanel(client);
  body->setGeometry(0, 0, 520, 330);
  body->SetGradientStyle(gsLinearV);
  body->SetGradientColorBegin(FormColor(parser, "options", "body_gradient_begin"));
  body->SetGradientColorEnd(FormColor(parser, "options", "body_gradient_end"));

  // Group box with check boxes and radio buttons.
  auto* group = new TKovalinGroupBox(body);
  group->setGeometry(10, 8, 230, 130);
  group->SetTransparent(true);
  group->SetFrameShadow(border);
  group->SetFrameHighlight(borderHighlight);
  group->SetCaption(QStringLiteral("&Behaviour"));
  // One box for each of the three states, plus a disabled checked one, so that the locked look is
  // in the picture too.
  const struct {
    const char* caption;
    TCheckBoxState state;
    bool enabled;
  } boxes[] = {{"Auto answer", cbChecked, true},
               {"Hide on start", cbUnchecked, true},
               {"Mixed", cbGrayed, true},
               {"Locked", cbChecked, false}};
  TKovalinCheckBox* firstBox = nullptr;
  for (int i = 0; i < 4; ++i) {
    auto* box = new TKovalinCheckBox(group);
    // The rows start at 22, 46, 70 and 94; the last ends at 111, inside the 130 high group. The
    // radio buttons use the same rows in a second column.
    box->setGeometry(10, 22 + 24 * i, 110, 17);
    box->SetTransparent(true);
    box->SetAllowGrayed(true);
    box->SetCaption(QString::fromLatin1(boxes[i].caption));
    box->SetState(boxes[i].state);
    box->setEnabled(boxes[i].enabled);
    // Keeps the first box, which is checked: it gets the focus later and its glyph is probed pixel
    // by pixel.
    firstBox = firstBox != nullptr ? firstBox : box;
  }
  TKovalinRadioButton* radios[3];
  for (int i = 0; i < 3; ++i) {
    radios[i] = new TKovalinRadioButton(group);
    radios[i]->setGeometry(125, 22 + 24 * i, 100, 17);
    radios[i]->SetTransparent(true);
    radios[i]->SetCaption(QStringList{"SIP", "IAX2", "Both"}[i]);
  }
  // The middle button is checked and its neighbours are not, which gives the dot test below both a
  // positive and a negative case.
  radios[1]->SetChecked(true);

  // Bordered panel with a line and the logo picture.
  auto* framed = new TKovalinPanel(body);
  framed->setGeometry(250, 8, 260, 70);
  framed->SetBorder(true);
  framed->SetGradientStyle(gsLinearH);
  framed->SetGradientColorBegin(FormColor(parser, "quickdial", "quickdial_gradient_begin"));
  framed->SetGradientColorEnd(FormColor(parser, "quickdial", "quickdial_gradient_end"));
  framed->SetFrameFirstColor(FormColor(parser, "quickdial", "first_frame_color"));
  framed->SetFrameSecondColor(FormColor(parser, "quickdial", "second_frame_color"));
  framed->SetFrameThirdColor(FormColor(parser, "quickdial", "third_frame_color"));
  framed->SetFrameFourthColor(FormColor(parser, "quickdial", "fourth_frame_color"));
  auto* logo = new TKovalinImage(framed);
  logo->move(8, 8);
  logo->SetAutoSize(true);
  logo->SetTransparent(true);
  logo->SetImage(parser.GetImage(QStringLiteral("logo_nimbalo_index")));
  auto* line = new TKovalinLine(framed);
  // Two rows high, one for each colour: the checks below expect the line colour in row 0 and the
  // highlight in row 1.
  line->setGeometry(8, 40, 244, 2);
  line->SetColor(border);
  line->SetHighlightColor(borderHighlight);

  // Painted track bar and combo box.
  auto* track = new TXiTrackBar(body);
  track->setGeometry(250, 88, 160, 28);
  track->SetTransparent(true);
  track->SetTickStyle(tsAuto);
  track->SetFrequency(10);
  // Goes through pointers to member functions to give all five outlines one colour. Every setter
  // in the list must have the same signature, or the list's type can't be deduced.
  for (auto set : {&TXiTrackBar::SetOverThumbBorderColor, &TXiTrackBar::SetSlideBorderColor,
                   &TXiTrackBar::SetThumbBorderColor, &TXiTrackBar::SetTickColor,
                   &TXiTrackBar::SetDownThumbBorderColor}) {
    (track->*set)(trackBorder);
  }
  // Face and gradient colours get the same value, so slide and thumb are filled evenly, without a
  // visible gradient.
  for (auto set : {&TXiTrackBar::SetOverThumbFaceColor, &TXiTrackBar::SetOverThumbGradColor,
                   &TXiTrackBar::SetSlideFaceColor, &TXiTrackBar::SetSlideGradColor,
                   &TXiTrackBar::SetThumbFaceColor, &TXiTrackBar::SetThumbGradColor,
                   &TXiTrackBar::SetDownThumbFaceColor, &TXiTrackBar::SetDownThumbGradColor}) {
    (track->*set)(trackInside);
  }
  track->SetPosition(60);
  auto* desert = new TXiTrackBar(body);
  desert->setGeometry(420, 88, 90, 28);
  desert->SetTransparent(true);
  desert->SetColorScheme(csSky);
  desert->SetPosition(30);
  auto* combo = new TALComboBox(body);
  combo->setGeometry(250, 124, 160, 18);
  combo->SetStyle(TALComboBox::csDropDownList);
  combo->SetColor(controlBack);
  combo->SetButtonColor(comboButton);
  combo->SetBorderColor(border);
  combo->addItems({QStringLiteral("office@pbx.local"), QStringLiteral("home@pbx.local")});

  // The volume sliders exactly as the built-in main window creates them.
  TKovalinForm main;
  ApplyFormSkin(main, "main", parser);
  parser.ApplyFormControls("main", &main);
  int sliderX = 420;
  for (const char* name : {"SkinInputVolumeTBPB", "SkinOutputVolumeTBPB"}) {
    auto* slider = Control<TKovalinTrackBarAndProgressBar>(parser, name, &main);
    ASSERT_NE(slider, nullptr);
    // The new parent takes over ownership too: the slider is now deleted with the body, not with
    // the form that created it.
    slider->setParent(body);
    slider->move(sliderX, 122);
    slider->SetTrackBarPosition(sliderX == 420 ? 70 : 40);
    slider->SetProgressBarPosition(sliderX == 420 ? 55 : 85);
    sliderX += 0;
    slider->move(420, name[4] == 'I' ? 122 : 146);
  }
  // Gets colours and no pictures, in contrast to the two image sliders above, so both ways of
  // drawing end up in one shot.
  auto* drawnSlider = new TKovalinTrackBarAndProgressBar(body);
  drawnSlider->setGeometry(250, 148, 160, 28);
  drawnSlider->SetTransparent(true);
  // If the skin gives the same colour for both ends, white is used as the start so that a gradient
  // can still be seen.
  drawnSlider->SetProgressBarGradientColorBegin(pbBegin == pbEnd ? 0xFFFFFF : pbBegin);
  drawnSlider->SetProgressBarGradientColorEnd(0x0000FF);
  drawnSlider->SetSlideBorderColor(trackBorder);
  drawnSlider->SetThumbBorderColor(trackBorder);
  drawnSlider->SetTrackBarPosition(35);
  drawnSlider->SetProgressBarPosition(75);

  // List view with its header in the skin's colours, and a number edit.
  auto* list = new TKovalinListView(body);
  list->setGeometry(10, 146, 230, 110);
  list->setColumnCount(2);
  list->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Number")});
  list->SetHeaderDrawType(hdtCustom);
  list->SetHeaderColor(FormColor(parser, "options", "header_color"));
  list->SetHeaderFrameColor(FormColor(parser, "options", "header_frame_color"));
  list->SetHeaderHighlightColor(FormColor(parser, "options", "header_highlight_color"));
  list->SetHeaderShadowColor(FormColor(parser, "options", "header_shadow_color"));
  list->SetHeaderFontColor(FormColor(parser, "options", "header_font_color"));
  // The image list belongs to lists, which is declared before the form and so outlives the list
  // view that is given this pointer.
  list->SetHeaderImages(lists.ImageListTable().Find("arrow_icon"));
  list->SetAutoSort(true);
  // Only the first entry names std::pair; the braces after it are converted to that same type. The
  // tree takes ownership of each item added.
  for (const auto& [who, number] : {std::pair{"carol", "103"}, {"Alice", "101"}, {"bob", "102"}}) {
    list->addTopLevelItem(new QTreeWidgetItem(QStringList{who, number}));
  }
  // Stands in for a user's click on the Name header, once the rows are in. No check below reads
  // the row order, so it is left to the person looking at the picture.
  list->ColumnClick(0);
  auto* number = new TKovalinNumberEdit(body);
  number->setGeometry(10, 264, 80, 22);
  // The limits are set before the value, so 5060 is entered with the range 1 to 65535 already in
  // force.
  number->SetMinNumber(1);
  number->SetMaxNumber(65535);
  number->SetNumber(5060);

  // Progress bars: flat in the main window's colours, and a blocked glass cylinder.
  auto* flat = new TQProgressBar(body);
  flat->setGeometry(250, 190, 160, 16);
  flat->setStartColor(pbBegin);
  // When both ends of the skin's gradient are equal, a green end colour takes over, so the bar
  // still shows a change along its length.
  flat->setFinalColor(pbEnd == pbBegin ? 0x00A000 : pbEnd);
  flat->setShapeColor(pbBorder);
  flat->setBackgroundColor(pbBack);
  flat->setPosition(64);
  auto* blocks = new TQProgressBar(body);
  blocks->setGeometry(250, 214, 160, 20);
  blocks->setBarKind(bkCylinder);
  blocks->setBarLook(blGlass);
  blocks->setBarColor(0xD08020);
  // A block of 8 and a space of 2 repeat every 10 pixels along the bar.
  blocks->setBlockSize(8);
  blocks->setSpaceSize(2);
  blocks->setShowInactivePos(true);
  blocks->setPosition(45);
  auto* metal = new TQProgressBar(body);
  metal->setGeometry(250, 242, 160, 20);
  metal->setBarKind(bkCylinder);
  metal->setStartColor(0x2060E0);
  metal->setFinalColor(0x20C040);
  vkx::ui::TFont captionFont;
  captionFont.Name = QStringLiteral("DejaVu Sans");
  captionFont.SetHeight(-11);
  captionFont.Color = 0xFFFFFF;
  metal->setFont(captionFont);
  metal->setCaptionAlign(taCenter);
  // No caption text is set on this bar: it is made from the position and shown as a percentage, in
  // the small white font set above.
  metal->SetAutoCaption(true);
  metal->SetShowPosAsPct(true);
  metal->setPosition(80);

  // Keyboard focus has a visible effect only in an active window, so the form must be active
  // before the first box takes the focus. The short wait then lets pending events and repaints
  // finish before the grab.
  ASSERT_TRUE(ShowActive(form));
  firstBox->setFocus();
  QTest::qWait(50);
  const std::string path = SaveControlsShot(form, "skinned_controls");
  // The probes read the saved file, not the live window, so they check exactly what a person will
  // open.
  const QImage shot = QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(shot.isNull());
  const QPoint origin = client->mapTo(&form, QPoint(0, 0));
  EXPECT_EQ(shot.size(), form.size());
  // The shot covers the whole form with its frame and caption, so a position inside a control has
  // to be mapped first. Point (0, 60) of the group is (10, 68) in the client area, and the
  // client's own offset in the form is added to that.
  const auto px = [&](QWidget* w, int x, int y) {
    const QPoint p = w->mapTo(&form, QPoint(x, y));
    return At(shot, p.x(), p.y());
  };
  EXPECT_EQ(origin, client->mapTo(&form, QPoint()));
  // Group box frame in the border colour with its highlight copy.
  EXPECT_EQ(px(group, 0, 60), border);
  // One pixel right and one down from the point before: the highlight is a copy of the frame
  // shifted by that much.
  EXPECT_EQ(px(group, 1, 61), borderHighlight);
  // Check box glyphs: grey corner, white inside, a mark in the checked box.
  EXPECT_EQ(px(firstBox, 2, 2), 0x808080);
  EXPECT_EQ(px(firstBox, 14, 14), 0xFFFFFF);
  EXPECT_EQ(px(firstBox, 7, 11), 0x000000);
  // The checked radio button's dot.
  EXPECT_EQ(px(radios[1], 7, 8), 0x000000);
  // The same spot in an unchecked button must stay white, which shows that the dark pixel is the
  // dot and not part of the glyph.
  EXPECT_EQ(px(radios[0], 7, 8), 0xFFFFFF);
  // Panel rings in the quick-dial frame colours.
  EXPECT_EQ(px(framed, 100, 0), FormColor(parser, "quickdial", "first_frame_color"));
  // The panel is 70 high, so row 69 is its bottom edge, while row 0 above is its top edge.
  EXPECT_EQ(px(framed, 100, 69), FormColor(parser, "quickdial", "fourth_frame_color"));
  EXPECT_EQ(px(line, 100, 1), borderHighlight);
  EXPECT_EQ(px(line, 100, 0), border);
  // Track bar thumb outline at its offset, combo frame and separator.
  EXPECT_EQ(px(track, track->ThumbOffset() + 1, 4), trackBorder);
  EXPECT_EQ(px(combo, 0, 0), border);
  // Column 144 of 160, where the separator next to the drop-down button is drawn.
  EXPECT_EQ(px(combo, 160 - 20 + 4, 8), border);
  // Progress bar frame and its bar.
  EXPECT_EQ(px(flat, 80, 0), pbBorder);
  // The expected colour comes from the bar's own calculation for column 3, so this checks that
  // painting agrees with ColorAt, not that the gradient itself is right.
  EXPECT_EQ(px(flat, 3, 8), Resolved(flat->ColorAt(3)));
  // The list header in the header colour.
  EXPECT_EQ(px(list->header()->viewport(), list->header()->sectionSize(0) - 8, 4),
            FormColor(parser, "options", "header_color"));
}

namespace {

struct LabelAlignmentCase {
  const char* alignment; // the document's spelling; empty: the element left out
  Qt::Alignment expected;
};

// GoogleTest finds this function through the namespace of the type, so it must stay beside the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const LabelAlignmentCase& c, std::ostream* out) {
  *out << '"' << c.alignment << '"';
}

class SkinLabel : public ::testing::TestWithParam<LabelAlignmentCase> {};

// A skinned label places its text where the document's alignment says: the dark text on the
// white label starts at the left edge, ends at the right edge or sits around the middle.
TEST_P(SkinLabel, TextSitsWhereTheDocumentAligns) {
  const LabelAlignmentCase& c = GetParam();
  // An empty string leaves the whole element out of the document, instead of writing an empty one.
  // That is how the default is tested.
  const QString alignment =
      *c.alignment ? QStringLiteral("<alignment>%1</alignment>").arg(QLatin1String(c.alignment))
                   : QString();
  const QString document = QStringLiteral(R"(<?xml version="1.0"?>
<skin><forms><all></all><test><controls>
  <control type="label"><name>A</name><left>0</left><top>0</top><width>300</width><height>24</height>
    <transparent>0</transparent><color>00FFFFFF</color><font_color>00000000</font_color>
    <font_name>DejaVu Sans</font_name><font_height>-14</font_height>%1</control>
</controls></test></forms></skin>)")
                               .arg(alignment);
  TNameTable<vkx::ui::TImageList> lists;
  TNameTable<QImage> pictures;
  TKvSkinDataParser parser(document, false, "/nonexistent", &lists, &pictures);
  TKovalinForm form;
  form.SetClientWidth(300);
  form.SetClientHeight(24);
  parser.ApplyFormControls("test", &form);
  auto* label = Control<QLabel>(parser, "A", &form);
  ASSERT_NE(label, nullptr);
  label->setText(QStringLiteral("WWWW"));
  const QImage shot = Shot(*label);
  // The limits below are in document pixels, so they hold only if the shot is exactly as wide as
  // the label.
  ASSERT_EQ(shot.width(), 300);

  // The columns that hold text (any pixel clearly darker than the white background).
  int first = -1, last = -1;
  // Scans column by column and leaves a column at its first dark pixel. The first hit sets first
  // once, and every hit moves last: dark columns from 5 to 62 give first 5, last 62 and a width of
  // 58.
  for (int x = 0; x < shot.width(); ++x) {
    for (int y = 0; y < shot.height(); ++y) {
      if (qGray(shot.pixel(x, y)) < 128) {
        first = first < 0 ? x : first;
        last = x;
        break;
      }
    }
  }
  ASSERT_GE(first, 0) << "no text painted";
  const int width = last - first + 1;
  // Text that filled the label would touch both edges under every alignment, and the checks below
  // could not tell the cases apart.
  ASSERT_LT(width, 150) << "the text is short: it cannot fill the label";
  if (c.expected == Qt::AlignLeft) {
    EXPECT_LT(first, 10) << "left-aligned text starts at the left edge";
  } else if (c.expected == Qt::AlignRight) {
    EXPECT_GT(last, 300 - 10) << "right-aligned text ends at the right edge";
  } else {
    // Text in columns 120 to 179 has its middle at 149.5, well within the 6 pixels allowed around
    // 150.
    EXPECT_NEAR((first + last) / 2.0, 150.0, 6.0) << "centred text sits around the middle";
    EXPECT_GT(first, 20);
    EXPECT_LT(last, 280);
  }
}

// A missing element and "left" expect the same result, so left is the default. Each expected value
// must be one of the three that the test's branches handle, since anything but left and right is
// checked as centred.
INSTANTIATE_TEST_SUITE_P(Table, SkinLabel,
                         ::testing::Values(LabelAlignmentCase{"", Qt::AlignLeft},
                                           LabelAlignmentCase{"left", Qt::AlignLeft},
                                           LabelAlignmentCase{"center", Qt::AlignHCenter},
                                           LabelAlignmentCase{"right", Qt::AlignRight}),
                         [](const auto& info) {
                           // GoogleTest needs a non-empty, unique name made of letters, digits or
                           // underscores for each case, so the empty spelling is shown as "unset".
                           return std::string(*info.param.alignment ? info.param.alignment
                                                                    : "unset");
                         });

} // namespace
