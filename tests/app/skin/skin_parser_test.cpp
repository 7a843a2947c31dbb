// The skin data parser: value forms, defaults and fallbacks, pictures, templates and the
// control registry (qualified by form, emptied as controls go).
#include <gtest/gtest.h>

#include <QLabel>
#include <functional>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_form.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_values.h"

using namespace vkx::skin;

namespace {

// Runs one small skin document through the skin parser and checks what comes out: typed values,
// pictures, templates, live controls and the registry that finds those controls again. Tests that
// use the fixture build a parser of their own, so cached pictures and registered controls do not
// pass from one test to the next. ApplyFormControls has to run before a form's controls can be
// looked up, and the form pointer is part of each lookup. The document mixes good entries with
// broken ones, and the expected results depend on its exact texts and nesting.
const char* const kDocument = R"(<?xml version="1.0"?>
<skin sub_dir="skins\test">
  <images>
    <pic_a type="index" list_name="faces">1</pic_a>
    <pic_bad type="index" list_name="faces">&gt;11</pic_bad>
    <pic_nolist type="index" list_name="nowhere">0</pic_nolist>
    <stored_one type="stored_image"></stored_one>
    <pic_strange type="other">0</pic_strange>
    <l type="index" list_name="faces">0</l>
    <m type="index" list_name="faces">1</m>
    <r type="index" list_name="faces">2</r>
  </images>
  <templates>
    <tpl type="button"><normal_left>l</normal_left><normal_middle>m</normal_middle><normal_right>r</normal_right>
      <font_name>DejaVu Sans</font_name><font_size>x</font_size><font_height>-11</font_height><font_color>000000FF</font_color><paint_mode>normal</paint_mode></tpl>
    <tpl_crop type="button"><paint_mode>weird</paint_mode></tpl_crop>
    <not_a_button type="panel"></not_a_button>
  </templates>
  <buttons>
    <btn_img type="images"><normal>pic_a</normal><pressed>pic_bad</pressed></btn_img>
    <btn_tpl type="template"><template>tpl</template><caption>button_ok_caption</caption></btn_tpl>
  </buttons>
  <forms>
    <all><frame_color>00123456</frame_color><width>300</width></all>
    <quickdial><height>77</height></quickdial>
    <test>
      <border_style>Sizable</border_style>
      <controls>
        <control type="panel"><name>P</name><left>5</left><top>6</top><width>50</width><height>40</height>
          <control type="button"><name>Inner</name></control>
        </control>
        <control type="panel"></control>
        <control type="label"></control>
        <control type="gizmo"><name>G</name><control type="button"><name>Lost</name></control></control>
        <control type="button"><name>Full</name><transparent>7</transparent><color>00FF00FF</color>
          <gradient_style>Diamond</gradient_style><font_style>italic</font_style><tick_marks>sideways</tick_marks>
          <paint_mode>crop</paint_mode><auto_repeat>yes</auto_repeat><width>abc</width></control>
      </controls>
    </test>
  </forms>
</skin>)";

// Owns what the parser is given by pointer. Members are destroyed in reverse order, so the parser,
// declared last, goes before the tables, and the tables go before the image list and the picture
// they point to.
struct Fixture {
  vkx::ui::TImageList faces{4, 3};
  QImage stored{5, 5, QImage::Format_RGB32};
  TNameTable<vkx::ui::TImageList> lists;
  TNameTable<QImage> pictures;
  std::unique_ptr<TKvSkinDataParser> parser;

  Fixture() {
    // The list index picks the colour: 0 is blue, 1 is green and 2 is red. The document's pictures
    // l, m and r are these three in turn, and pic_a is index 1, so green.
    for (QRgb c : {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u}) {
      QImage one(4, 3, QImage::Format_RGB32);
      one.fill(c);
      faces.Add(one);
    }
    stored.fill(Qt::yellow);
    // Added as Faces, while the document writes faces and a test asks for FACES: list names ignore
    // case.
    lists.Add("Faces", &faces);
    pictures.Add("stored_one", &stored);
    parser =
        std::make_unique<TKvSkinDataParser>(kDocument, false, "/nonexistent", &lists, &pictures);
  }
};

} // namespace

// Feeds each text to both readers because they differ: a colour is hexadecimal, an integer is
// decimal and may have a sign. So 123 reads as 0x123, which is 291, in the first and as 123 in the
// second. The fallback -7 is no row's parsed value, so getting it back means the text was refused.
TEST(SkinValues, ColourIntegerAndFlagForms) {
  struct Case {
    const char* text;
    int color, integer;
  };
  // The value limits a colour, not the number of digits: 007F7F7F1 has nine digits and reads as
  // 0x07F7F7F1, while 1FFFFFFFF needs 33 bits and falls back.
  const Case cases[] = {
      {"00FF00FF", 0x00FF00FF, -7},
      {"007F7F7F1", 0x07F7F7F1, -7},
      {"000FAF3EF", 0x00FAF3EF, -7},
      {"zz", -7, -7},
      {"", -7, -7},
      {"123", 0x123, 123},
      {"-13", -7, -13},
      {"1FFFFFFFF", -7, -7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadColorText(c.text, -7), c.color) << c.text;
    EXPECT_EQ(ReadIntegerText(c.text, -7), c.integer) << c.text;
  }
  EXPECT_TRUE(SkinValueToBool(" 1 ", false));
  EXPECT_FALSE(SkinValueToBool("0", true));
  // Text that is no integer gives the caller's default, so the true comes from the second argument
  // and not from the word yes.
  EXPECT_TRUE(SkinValueToBool("yes", true));
  // Style names are matched by exact case: sizable is found and replaces bsNone, Sizable is not
  // found and leaves bsDialog.
  EXPECT_EQ(SkinValueToBorderStyle("sizable", bsNone), bsSizeable);
  EXPECT_EQ(SkinValueToBorderStyle("Sizable", bsDialog), bsDialog);
  EXPECT_EQ(SkinValueToBorderStyle("dialog", bsNone), bsDialog);
}

TEST(SkinParser, ControlValuesDefaultsAndFallbacks) {
  Fixture f;
  // Declared after the fixture, so the form and its controls are destroyed while the parser that
  // registered them still exists.
  TKovalinForm form;
  f.parser->ApplyFormControls("test", &form);
  const TKvSkinControl* full = f.parser->FindSkinControl("full", &form); // names ignore case
  ASSERT_NE(full, nullptr);
  struct Row {
    const char* what;
    // One getter type serves fields of different types: flags, numbers and enumerators all convert
    // to long long for the comparison.
    std::function<long long(const TKvSkinControl&)> get;
    long long expected;
  };
  // Bad text and a missing entry need not give the same result. Tick marks hold the unknown word
  // sideways here and become 0, while panel P below has no such entry and gets 2.
  const Row rows[] = {
      {"flag: any non-zero integer", [](auto& c) { return c.Transparent; }, 1},
      {"flag: text is false", [](auto& c) { return c.AutoRepeat; }, 0},
      {"colour magenta", [](auto& c) { return c.Color; }, 0x00FF00FF},
      {"gradient style by name", [](auto& c) { return c.GradientStyle; }, gsDiamond},
      {"font style italic only", [](auto& c) { return c.FontStyle; }, 1 << vkx::ui::fsItalic},
      {"tick marks outside the table", [](auto& c) { return c.TickMarks; }, 0},
      {"paint mode crop", [](auto& c) { return c.PaintMode; }, pmCrop},
      {"bad integer: default width", [](auto& c) { return c.Width; }, 20},
      {"missing height", [](auto& c) { return c.Height; }, 10},
      {"missing max", [](auto& c) { return c.Max; }, 100},
      {"missing round corner", [](auto& c) { return c.RoundCorner; }, 1},
      {"missing auto size", [](auto& c) { return c.AutoSize; }, 1},
      {"missing border style", [](auto& c) { return c.BorderStyle; }, 1},
      {"missing tick style", [](auto& c) { return c.TickStyle; }, 1},
      {"missing gradient colour", [](auto& c) { return c.GradientBegin; }, 0xFFFFFF},
      {"missing font size", [](auto& c) { return c.FontSize; }, 8},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.get(*full), row.expected) << row.what;
  }
  auto* button = dynamic_cast<TKvBitmapButton*>(f.parser->GetControl("Full", &form));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->PaintMode(), pmCrop);
  // An outermost control is a child of the form's client widget, not of the form itself.
  EXPECT_EQ(button->parentWidget(), form.Client());

  const TKvSkinControl* panel = f.parser->FindSkinControl("P", &form);
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->GradientStyle, gsLinearV); // missing: LinearV
  EXPECT_EQ(panel->TickMarks, 2);             // missing: both
  QWidget* inner = f.parser->GetControl("Inner", &form);
  ASSERT_NE(inner, nullptr);
  // Nesting in the document becomes widget parenting, so Inner's position counts from P's corner.
  // Inner gives no geometry and gets the defaults: 0, 0, 20 and 10.
  EXPECT_EQ(inner->parentWidget(), f.parser->GetControl("P", &form));
  EXPECT_EQ(inner->geometry(), QRect(0, 0, 20, 10));
  EXPECT_EQ(f.parser->GetControl("P", &form)->geometry(), QRect(5, 6, 50, 40));

  // Controls without a name are numbered in document order: the unnamed panel comes first, the
  // unnamed label second.
  EXPECT_NE(f.parser->GetControl("noname1", &form), nullptr);
  EXPECT_NE(dynamic_cast<QLabel*>(f.parser->GetControl("noname2", &form)), nullptr);
  // The type gizmo is unknown, so no widget is made for it, and the button nested inside it is
  // dropped as well.
  EXPECT_EQ(f.parser->GetControl("G", &form), nullptr);
  EXPECT_EQ(f.parser->GetControl("Lost", &form), nullptr);
}

TEST(SkinParser, PicturesTemplatesButtonsAndFormValues) {
  Fixture f;
  const QImage* a = f.parser->GetImage("pic_a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pixel(0, 0), 0xFF00FF00u);
  EXPECT_EQ(f.parser->GetImage("pic_a"), a); // shared from the cache
  auto copy = f.parser->GetImageCopy("pic_a");
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), a);
  // Once the entity is decoded the text is >11, which is no integer, so there is no index to
  // fetch.
  EXPECT_EQ(f.parser->GetImage("pic_bad"), nullptr);
  EXPECT_EQ(f.parser->GetImage("pic_bad"), nullptr); // nothing cached
  EXPECT_EQ(f.parser->GetImage("pic_nolist"), nullptr);
  EXPECT_EQ(f.parser->GetImage("pic_strange"), nullptr);
  EXPECT_EQ(f.parser->GetImage(""), nullptr);
  // A stored image is found under its own entry name, and the caller gets the address of the
  // table's picture, not a copy.
  EXPECT_EQ(f.parser->GetImage("stored_one"), &f.stored);
  EXPECT_EQ(f.parser->FindImageList("FACES"), &f.faces);

  const TButtonImages faces = f.parser->GetButtonImages("btn_img");
  // The faces come from the same cache as GetImage, hence the same pointer. An unreadable picture
  // and an absent entry both leave a null face.
  EXPECT_EQ(faces.Normal, a);
  EXPECT_EQ(faces.Pressed, nullptr);
  EXPECT_EQ(faces.Hover, nullptr);
  EXPECT_EQ(f.parser->GetButtonImages("btn_missing").Normal, nullptr);

  QString caption;
  const TKvTemplateTypeButton* tpl = f.parser->GetButtonTemplate("btn_tpl", &caption);
  ASSERT_NE(tpl, nullptr);
  EXPECT_EQ(caption, "button_ok_caption");
  EXPECT_EQ(tpl->FontSize, 0); // bad text keeps 0
  EXPECT_EQ(tpl->FontHeight, -11);
  EXPECT_EQ(tpl->FontColor, 0xFF);
  EXPECT_EQ(tpl->PaintMode, pmNormal);
  // An unknown paint mode such as weird ends up as pmCrop. The lookup also checks the type, so the
  // panel entry below is not returned as a button template.
  EXPECT_EQ(f.parser->FindTemplate("tpl_crop")->PaintMode, pmCrop);
  EXPECT_EQ(f.parser->FindTemplate("not_a_button"), nullptr);
  EXPECT_EQ(f.parser->GetButtonTemplate("btn_img", &caption), nullptr);

  TKvBitmapButton button;
  // Twelve columns hold three pictures of 4: column 0 lies in the left one, which is blue, and
  // column 11 in the right one, which is red.
  button.resize(12, 3);
  ApplyButtonTemplate(&button, tpl);
  EXPECT_EQ(button.PaintMode(), pmNormal);
  EXPECT_EQ(button.Font().Height, -11);
  EXPECT_EQ(button.FaceImage(TKvBitmapButton::Face::Normal).pixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(button.FaceImage(TKvBitmapButton::Face::Normal).pixel(11, 0), 0xFFFF0000u);

  EXPECT_EQ(f.parser->GetFormValue("quickdial", "frame_color"), "00123456"); // from all
  EXPECT_EQ(f.parser->GetFormValue("quickdial", "height"), "77");
  // The all section also answers for a form that has no section of its own.
  EXPECT_EQ(f.parser->GetFormValue("missing_form", "width"), "300");
  EXPECT_EQ(f.parser->GetFormValue("quickdial", "nothing"), "");
  EXPECT_EQ(f.parser->SubDir(), "skins\\test");
}

// The values come from two sections: test supplies only the border style, while the width and the
// frame colour come from all.
TEST(SkinParser, ApplyFormSkinKeepsCurrentValuesOnBadText) {
  Fixture f;
  TKovalinForm form;
  form.SetBorderStyle(bsDialog);
  ApplyFormSkin(form, "test", *f.parser);
  EXPECT_EQ(form.BorderStyle(), bsDialog); // "Sizable" is not a name of the table
  EXPECT_EQ(form.ClientWidth(), 300);
  EXPECT_EQ(form.FrameColor(), 0x123456);
  EXPECT_EQ(form.GradientStyle(), gsLinearV);
}

TEST(SkinParser, BrokenDocumentRaisesCannotLoadSkin) {
  try {
    TKvSkinDataParser parser("<skin><images>", false, ".", nullptr, nullptr);
    FAIL();
  } catch (const ESkinError& e) {
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot load skin. ", 0), 0u) << e.what();
  }
}

// Both forms are skinned from the same section, so their controls have equal names and only the
// form instance tells them apart.
TEST(SkinRegistry, LookupsAreQualifiedByFormInstance) {
  Fixture f;
  TKovalinForm first, second;
  f.parser->ApplyFormControls("test", &first);
  f.parser->ApplyFormControls("test", &second);
  QWidget* a = f.parser->GetControl("P", &first);
  QWidget* b = f.parser->GetControl("P", &second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->window(), &first);
  EXPECT_EQ(b->window(), &second);
  EXPECT_NE(f.parser->FormIdentity(&first), f.parser->FormIdentity(&second));

  // The same instance skinned twice: a second set exists, lookups keep the first.
  const int registered = f.parser->RegisteredControlCount();
  f.parser->ApplyFormControls("test", &first);
  // Only the two unnamed controls add entries: they get fresh names.
  EXPECT_EQ(f.parser->RegisteredControlCount(), registered + 2);
  EXPECT_EQ(f.parser->GetControl("P", &first), a);
  // The second P is a real widget beside the first, although lookups by name do not reach it.
  EXPECT_EQ(first.Client()->findChildren<QWidget*>("P", Qt::FindDirectChildrenOnly).size(), 2);
}

TEST(SkinRegistry, DestroyedControlsAndFormsLeaveNoEntries) {
  Fixture f;
  auto form = std::make_unique<TKovalinForm>();
  f.parser->ApplyFormControls("test", form.get());
  const int identity = f.parser->FormIdentity(form.get());
  const int registered = f.parser->RegisteredControlCount();
  // Full has no nested controls, so exactly one entry goes with it. Deleting P would take Inner's
  // entry too.
  delete f.parser->GetControl("Full", form.get());
  EXPECT_EQ(f.parser->GetControl("Full", form.get()), nullptr);
  EXPECT_EQ(f.parser->RegisteredControlCount(), registered - 1);
  form.reset();
  EXPECT_EQ(f.parser->RegisteredControlCount(), 0);
  TKovalinForm later;
  EXPECT_NE(f.parser->FormIdentity(&later), identity); // identities are never reused
  // No skin was applied to this form, so a name used on the earlier form finds nothing here.
  EXPECT_EQ(f.parser->GetControl("P", &later), nullptr);
}
