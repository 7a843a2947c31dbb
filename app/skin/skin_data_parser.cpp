/*
 * Turns one skin document into pictures, button templates, form settings and live widgets. The
 * constructor parses the XML, fills the image lists and builds the templates. Later calls go back
 * to the parsed tree by element name, and pictures they resolve are kept in a cache whose pointers
 * are handed out without giving up ownership. Controls built for a form are registered under their
 * name plus a number for that form instance, so name lookups find nothing until ApplyFormControls
 * has run for the form. Destroyed signals take forms and controls out of the maps again. The free
 * functions at the end copy resolved values onto buttons and forms.
 */
#include "skin/skin_data_parser.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "skin/skin_values.h"

namespace vkx::skin {

namespace {

// Lower-cases names for the parser's own maps, so cache, template and registry lookups ignore
// case. XML element lookups do not go through it: there the name must match the document's case
// exactly.
QString Key(const QString& name) {
  return name.toLower();
}

// pugixml is called here with char strings, so names and messages cross over from QString as
// UTF-8.
std::string Utf8(const QString& text) {
  return text.toUtf8().toStdString();
}

} // namespace

// Throws ESkinError when the source can't be opened or parsed, or has no skin element; no parser
// object exists then.
TKvSkinDataParser::TKvSkinDataParser(const QString& source, bool isFile, const QString& baseFolder,
                                     const TNameTable<ui::TImageList>* imageLists,
                                     const TNameTable<QImage>* storedPictures)
    : image_lists_(imageLists), stored_pictures_(storedPictures), base_folder_(baseFolder) {
  pugi::xml_parse_result result;
  if (isFile) {
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) {
      throw ESkinError("Cannot load skin. " + Utf8(file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // load_buffer makes its own copy of the data, so the tree stays valid after bytes goes out of
    // scope.
    result = document_.load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()));
  } else {
    const QByteArray bytes = source.toUtf8();
    result = document_.load_buffer(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  if (!result) {
    throw ESkinError(std::string("Cannot load skin. ") + result.description() + " at offset " +
                     std::to_string(result.offset));
  }
  const pugi::xml_node root = document_.child("skin");
  if (!root) {
    throw ESkinError("Cannot load skin. The document has no skin element.");
  }
  sub_dir_ = QString::fromUtf8(root.attribute("sub_dir").value());
  // A missing forms or all element leaves a null node. pugixml lets a null node be searched and
  // returns another null node, so GetFormValue needs no check for it.
  all_ = root.child("forms").child("all");
  // The lists come first: a template slice may name a picture of type index, which GetImage cuts
  // from an image list and caches. In the other order the slice would hold the list's picture from
  // before the document's replacements. Both steps need sub_dir_ already set, because PicturePath
  // uses it.
  LoadListImages();
  LoadTemplates();
}

TKvSkinDataParser::~TKvSkinDataParser() {
  // Controls still alive belong to their forms from here on.
  QObject::disconnect(&guard_, nullptr, nullptr, nullptr);
  for (auto& [key, control] : registry_) {
    control->Release();
  }
}

// Returns a null node for an empty or unknown name; callers test the node before reading its type.
pugi::xml_node TKvSkinDataParser::FindImageEntry(const QString& name) const {
  if (name.isEmpty()) {
    return {};
  }
  return document_.child("skin").child("images").child(Utf8(name).c_str());
}

pugi::xml_node TKvSkinDataParser::FindButtonEntry(const QString& name) const {
  if (name.isEmpty()) {
    return {};
  }
  return document_.child("skin").child("buttons").child(Utf8(name).c_str());
}

// Builds base folder, sub_dir and file name into one path, or returns an empty string to refuse
// the name. With sub_dir "blue" and file "btn\ok.png" the result is the base folder followed by
// "/blue/btn/ok.png".
QString TKvSkinDataParser::PicturePath(const char* fileName) const {
  // Pictures stay inside the skin folder: no absolute names and no parent steps.
  const QString relative = QString::fromUtf8(fileName).replace('\\', '/');
  const QString folder = QString(sub_dir_).replace('\\', '/');
  // The check covers sub_dir as well as the file name, since both come from the document.
  // Comparing whole path parts refuses "a/../b" but accepts a file called "a..b.png".
  for (const QString& part : (folder + '/' + relative).split('/', Qt::SkipEmptyParts)) {
    if (part == QLatin1String("..")) {
      return {};
    }
  }
  if (relative.isEmpty() || QDir::isAbsolutePath(relative) || QDir::isAbsolutePath(folder)) {
    return {};
  }
  return base_folder_ + '/' + folder + '/' + relative;
}

// Gives a null image for a refused path or an unreadable file, so callers have one failure to
// test. Every loaded picture is converted to RGB32, which carries no alpha; see-through pixels in
// lists come from a mask colour instead.
QImage TKvSkinDataParser::LoadPicture(const char* fileName) const {
  const QString path = PicturePath(fileName);
  QImage image;
  if (!path.isEmpty()) {
    image.load(path);
  }
  return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_RGB32);
}

// Puts the pictures of type list into the image lists passed to the constructor. The lists are not
// the parser's own, so the change is visible to their other users too.
void TKvSkinDataParser::LoadListImages() {
  for (const pugi::xml_node entry : document_.child("skin").child("images").children()) {
    if (std::string_view(entry.attribute("type").value()) != "list") {
      continue;
    }
    ui::TImageList* list = FindImageList(QString::fromUtf8(entry.attribute("list_name").value()));
    if (list == nullptr) {
      continue;
    }
    const QImage bitmap = LoadPicture(entry.child_value());
    const int index = ReadIntegerText(entry.attribute("index").value(), 0);
    // An empty list takes its cell size from the first picture loaded into it: a 48 by 32 bitmap
    // makes the cells 48 by 32. A list that already has pictures keeps its size.
    if (list->Count() == 0 && !bitmap.isNull()) {
      list->SetSize(bitmap.width(), bitmap.height());
    }
    if (std::string_view(entry.attribute("transparent").value()) == "on" && !bitmap.isNull()) {
      // The mask colour is whatever the top left pixel holds, so a picture marked transparent
      // needs its background colour in that corner.
      list->ReplaceMasked(index, bitmap, ui::FromQRgb(bitmap.pixel(0, 0)));
    } else {
      list->Replace(index, bitmap);
    }
  }
}

// Builds a template from each entry of type button. Slices point at pictures owned by the cache or
// the stored picture table, and a slice that is absent or can't be resolved stays null. Names are
// stored in lower case, so a later template whose name differs only in case replaces the earlier
// one.
void TKvSkinDataParser::LoadTemplates() {
  // The order within a state is left, right, middle, which puts hover_middle in slot 5. It has to
  // agree with TKvTemplateTypeButton::Index, through which ApplyButtonTemplate reads the slots.
  static const char* const kSliceNames[12] = {"normal_left",   "normal_right",   "normal_middle",
                                              "hover_left",    "hover_right",    "hover_middle",
                                              "pressed_left",  "pressed_right",  "pressed_middle",
                                              "disabled_left", "disabled_right", "disabled_middle"};
  for (const pugi::xml_node node : document_.child("skin").child("templates").children()) {
    if (std::string_view(node.attribute("type").value()) != "button") {
      continue;
    }
    auto tmpl = std::make_unique<TKvTemplateTypeButton>();
    for (int i = 0; i < 12; ++i) {
      tmpl->Slices[i] = GetImage(QString::fromUtf8(node.child(kSliceNames[i]).child_value()));
    }
    tmpl->FontName = ReadText(node, "font_name", QString());
    // Zero for the size or height means "not given": ApplyButtonTemplate then leaves the button's
    // own value. Charset and colour have no such marker, and their zero is applied.
    tmpl->FontSize = ReadInteger(node, "font_size", 0);
    tmpl->FontHeight = ReadInteger(node, "font_height", 0);
    tmpl->FontCharset = ReadInteger(node, "font_charset", 0);
    tmpl->FontColor = ReadColor(node, "font_color", 0);
    if (std::string_view(node.child("paint_mode").child_value()) == "normal") {
      tmpl->PaintMode = pmNormal;
    }
    templates_[Key(QString::fromUtf8(node.name()))] = std::move(tmpl);
  }
}

// Resolves a name by its entry's type. Results for index and path are cached as heap objects, so a
// returned pointer stays valid while further pictures are added to the map. Failures are not
// cached, and the next call tries again.
const QImage* TKvSkinDataParser::GetImage(const QString& name) {
  const pugi::xml_node entry = FindImageEntry(name);
  if (!entry) {
    return nullptr;
  }
  const std::string_view type = entry.attribute("type").value();
  if (type == "index") {
    const ui::TImageList* list =
        FindImageList(QString::fromUtf8(entry.attribute("list_name").value()));
    if (list == nullptr) {
      return nullptr;
    }
    const auto cached = picture_cache_.find(Key(name));
    if (cached != picture_cache_.end()) {
      return cached->second.get();
    }
    // A picture of type index takes its number from the element's text; without one, -1 is asked
    // for. What gets cached is a snapshot, so replacing the list's picture later does not change
    // it.
    const int index = ReadIntegerText(entry.child_value(), -1);
    QImage picture = list->GetBitmap(index);
    if (picture.isNull()) {
      return nullptr;
    }
    auto& slot = picture_cache_[Key(name)];
    slot = std::make_unique<QImage>(std::move(picture));
    return slot.get();
  }
  if (type == "stored_image") {
    // Stored pictures are found under the entry's own name, not its text. They bypass the cache,
    // so each call asks the table, which can read a released picture again.
    return FindStoredImage(name);
  }
  if (type == "path") {
    const auto cached = picture_cache_.find(Key(name));
    if (cached != picture_cache_.end()) {
      return cached->second.get();
    }
    QImage picture = LoadPicture(entry.child_value());
    if (picture.isNull()) {
      return nullptr;
    }
    auto& slot = picture_cache_[Key(name)];
    slot = std::make_unique<QImage>(std::move(picture));
    return slot.get();
  }
  return nullptr;
}

// Follows the same types as GetImage but neither reads nor fills the cache: a path picture is
// loaded from disk on each call, and the caller may alter the result without touching the shared
// one.
std::unique_ptr<QImage> TKvSkinDataParser::GetImageCopy(const QString& name) {
  const pugi::xml_node entry = FindImageEntry(name);
  if (!entry) {
    return nullptr;
  }
  const std::string_view type = entry.attribute("type").value();
  QImage picture;
  if (type == "index") {
    const ui::TImageList* list =
        FindImageList(QString::fromUtf8(entry.attribute("list_name").value()));
    if (list != nullptr) {
      picture = list->GetBitmap(ReadIntegerText(entry.child_value(), -1));
    }
  } else if (type == "stored_image") {
    if (const QImage* stored = FindStoredImage(name)) {
      // copy() duplicates the pixels, so the result does not depend on the stored picture's
      // memory.
      picture = stored->copy();
    }
  } else if (type == "path") {
    picture = LoadPicture(entry.child_value());
  }
  return picture.isNull() ? nullptr : std::make_unique<QImage>(std::move(picture));
}

ui::TImageList* TKvSkinDataParser::FindImageList(const QString& name) const {
  return image_lists_ != nullptr ? image_lists_->Find(name) : nullptr;
}

const QImage* TKvSkinDataParser::FindStoredImage(const QString& name) const {
  return stored_pictures_ != nullptr ? stored_pictures_->Find(name) : nullptr;
}

const TKvTemplateTypeButton* TKvSkinDataParser::FindTemplate(const QString& name) const {
  const auto it = templates_.find(Key(name));
  return it != templates_.end() ? it->second.get() : nullptr;
}

// A face whose element is missing or whose picture can't be resolved is null on its own; the other
// faces are still returned.
TButtonImages TKvSkinDataParser::GetButtonImages(const QString& buttonName) {
  TButtonImages faces;
  const pugi::xml_node entry = FindButtonEntry(buttonName);
  if (!entry || std::string_view(entry.attribute("type").value()) != "images") {
    return faces;
  }
  faces.Normal = GetImage(QString::fromUtf8(entry.child("normal").child_value()));
  faces.Hover = GetImage(QString::fromUtf8(entry.child("hover").child_value()));
  faces.Pressed = GetImage(QString::fromUtf8(entry.child("pressed").child_value()));
  faces.Disabled = GetImage(QString::fromUtf8(entry.child("disabled").child_value()));
  return faces;
}

const TKvTemplateTypeButton* TKvSkinDataParser::GetButtonTemplate(const QString& buttonName,
                                                                  QString* captionKey) {
  // Cleared before any early return, so a caller never sees a key left over from a previous
  // button.
  if (captionKey != nullptr) {
    captionKey->clear();
  }
  const pugi::xml_node entry = FindButtonEntry(buttonName);
  if (!entry || std::string_view(entry.attribute("type").value()) != "template") {
    return nullptr;
  }
  if (captionKey != nullptr) {
    *captionKey = QString::fromUtf8(entry.child("caption").child_value());
  }
  // The caption key is already set here, so a button naming an unknown template yields null
  // together with its caption.
  return FindTemplate(QString::fromUtf8(entry.child("template").child_value()));
}

// The form's element wins as soon as it exists, even if empty: an empty width under the form hides
// the width under all.
QString TKvSkinDataParser::GetFormValue(const QString& formName, const QString& key) const {
  const std::string keyName = Utf8(key);
  const pugi::xml_node form = document_.child("skin").child("forms").child(Utf8(formName).c_str());
  if (const pugi::xml_node value = form.child(keyName.c_str())) {
    return QString::fromUtf8(value.child_value());
  }
  if (const pugi::xml_node value = all_.child(keyName.c_str())) {
    return QString::fromUtf8(value.child_value());
  }
  return {};
}

// Numbers form instances from 1 upwards. The address alone would not do as a key, since a new form
// can be allocated where an old one was.
int TKvSkinDataParser::FormIdentity(const QWidget* form) {
  const auto it = form_identities_.find(form);
  if (it != form_identities_.end()) {
    return it->second;
  }
  const int identity = next_identity_++;
  form_identities_[form] = identity;
  // A later form at the same address is another instance and gets a new identity.
  QObject::connect(form, &QObject::destroyed, &guard_,
                   [this, form] { form_identities_.erase(form); });
  return identity;
}

// Name "OkButton" on form 3 gives "okbutton=3". The part after the last equals sign is digits
// only, so a name that itself contains one can't collide with another form's key.
QString TKvSkinDataParser::RegistryKey(const QString& name, int identity) {
  return Key(name) + '=' + QString::number(identity);
}

void TKvSkinDataParser::ApplyFormControls(const QString& formName, QWidget* form) {
  if (form == nullptr) {
    return;
  }
  const int identity = FormIdentity(form);
  auto* skinned = dynamic_cast<TKovalinForm*>(form);
  QWidget* parent = skinned != nullptr ? skinned->Client() : form;
  const pugi::xml_node controls =
      document_.child("skin").child("forms").child(Utf8(formName).c_str()).child("controls");
  for (const pugi::xml_node node : controls.children("control")) {
    ReadControl(node, parent, identity);
  }
}

// Creates one control and then, recursively, the controls nested in it. An unknown type skips the
// whole branch, as nested controls would have no parent widget.
void TKvSkinDataParser::ReadControl(const pugi::xml_node& node, QWidget* parent, int identity) {
  const int kind = LookupValue(kControlKindTable, node.attribute("type").value(), skUnknown);
  if (kind == skUnknown) {
    return;
  }
  auto control =
      std::make_unique<TKvSkinControl>(static_cast<TSkinControlKind>(kind), identity, parent);
  if (const pugi::xml_node name = node.child("name")) {
    control->Name = QString::fromUtf8(name.child_value());
  } else {
    // The counter runs across the parser, not per form, giving noname1, noname2 and so on in the
    // order the controls are read.
    control->Name = QStringLiteral("noname") + QString::number(unnamed_counter_++);
  }
  control->Read(node);
  QWidget* created = control->CreateControl();
  control->AssignPictures(*this);

  const QString key = RegistryKey(control->Name, identity);
  if (registry_.find(key) == registry_.end()) {
    // The entry goes when its control does, so no lookup hands out a freed control.
    QObject::connect(created, &QObject::destroyed, &guard_, [this, key] {
      const auto it = registry_.find(key);
      if (it != registry_.end()) {
        it->second->Release();
        registry_.erase(it);
      }
    });
    registry_[key] = std::move(control);
  } else {
    // The same form instance skinned twice: the first set stays registered; the second set
    // belongs to its parent.
    control->Release();
  }
  // Uses created, not control: after the move into the registry the local pointer is null. Nested
  // controls are registered under the same form identity, so they are found by name at any depth.
  for (const pugi::xml_node child : node.children("control")) {
    ReadControl(child, created, identity);
  }
}

// Looks the identity up without assigning one, so asking about a form that was never skinned adds
// nothing to the maps.
const TKvSkinControl* TKvSkinDataParser::FindSkinControl(const QString& name,
                                                         const QWidget* form) const {
  const auto identity = form_identities_.find(form);
  if (identity == form_identities_.end()) {
    return nullptr;
  }
  const auto it = registry_.find(RegistryKey(name, identity->second));
  return it != registry_.end() ? it->second.get() : nullptr;
}

QWidget* TKvSkinDataParser::GetControl(const QString& name, const QWidget* form) const {
  const TKvSkinControl* control = FindSkinControl(name, form);
  return control != nullptr ? control->Control() : nullptr;
}

// A null face leaves the button's present face in place. Updates are off during the changes so
// that half-changed states are not painted.
void ApplyButtonImages(TKvBitmapButton* button, const TButtonImages& faces) {
  if (button == nullptr) {
    return;
  }
  button->setUpdatesEnabled(false);
  if (faces.Normal != nullptr) {
    button->SetNormalFace(faces.Normal);
  }
  if (faces.Hover != nullptr) {
    button->SetHoverFace(faces.Hover);
  }
  if (faces.Pressed != nullptr) {
    button->SetPressedFace(faces.Pressed);
  }
  if (faces.Disabled != nullptr) {
    button->SetDisabledFace(faces.Disabled);
  }
  button->setUpdatesEnabled(true);
  button->update();
}

void ApplyButtonTemplate(TKvBitmapButton* button, const TKvTemplateTypeButton* tmpl) {
  if (button == nullptr || tmpl == nullptr) {
    return;
  }
  using S = TKvTemplateTypeButton;
  const auto& s = tmpl->Slices;
  button->setUpdatesEnabled(false);
  // The setters take left, middle, right, while the slots are stored left, right, middle; going
  // through Index keeps the two orders apart. Null slices are passed on, unlike the null faces in
  // ApplyButtonImages.
  button->SetNormalFaceSlices(s[S::Index(0, S::Left)], s[S::Index(0, S::Middle)],
                              s[S::Index(0, S::Right)]);
  button->SetHoverFaceSlices(s[S::Index(1, S::Left)], s[S::Index(1, S::Middle)],
                             s[S::Index(1, S::Right)]);
  button->SetPressedFaceSlices(s[S::Index(2, S::Left)], s[S::Index(2, S::Middle)],
                               s[S::Index(2, S::Right)]);
  button->SetDisabledFaceSlices(s[S::Index(3, S::Left)], s[S::Index(3, S::Middle)],
                                s[S::Index(3, S::Right)]);
  // The changes are made on a local font and handed over with one SetFont. If the template gives
  // both size and height, the height is applied last.
  ui::TFont font = button->Font();
  if (!tmpl->FontName.isEmpty()) {
    font.Name = tmpl->FontName;
  }
  font.Charset = tmpl->FontCharset;
  if (tmpl->FontSize != 0) {
    font.SetSize(tmpl->FontSize);
  }
  font.Color = tmpl->FontColor;
  if (tmpl->FontHeight != 0) {
    font.SetHeight(tmpl->FontHeight);
  }
  button->SetFont(font);
  if (tmpl->PaintMode != button->PaintMode()) {
    button->SetPaintMode(tmpl->PaintMode);
  }
  button->setUpdatesEnabled(true);
  button->update();
}

// Every key goes through GetFormValue, so a form without its own value takes the one under all.
// Each reader is also given a default, such as the form's current width for width.
void ApplyFormSkin(TKovalinForm& form, const QString& formName, TKvSkinDataParser& parser) {
  const auto value = [&](const char* key) { return parser.GetFormValue(formName, key); };
  const auto color = [&](const char* key, ui::TColor def) {
    return ReadColorText(value(key).toUtf8().constData(), def);
  };
  const auto integer = [&](const char* key, int def) {
    return ReadIntegerText(value(key).toUtf8().constData(), def);
  };
  form.SetCaptionBitmap(parser.FindImageList(value("caption_image_list")));
  form.SetCloseButtonImageList(parser.FindImageList(value("close_window_btn_image_list")));
  form.SetGradientColorBegin(color("titlebar_gradient_begin", 0));
  form.SetGradientColorEnd(color("titlebar_gradient_end", 0));
  form.SetGradientStyle(gsLinearV);
  form.SetFrameColor(color("frame_color", 0));
  form.SetHighliteColor(color("highlight_color", 0));
  form.SetMinorHighliteColor(color("minor_highlight_color", 0));
  form.SetShadowColor(color("shadow_color", 0));
  form.SetMinorShadowColor(color("minor_shadow_color", 0));
  form.SetClientWidth(integer("width", form.ClientWidth()));
  form.SetClientHeight(integer("height", form.ClientHeight()));
  form.SetBorderStyle(SkinValueToBorderStyle(value("border_style"), form.BorderStyle()));
  // The form gets a pointer to a picture it does not own, or null when no background is named or
  // it can't be resolved.
  form.SetBackgroundBitmap(parser.GetImage(value("background_image")));
  form.SetTransparentColor(SkinValueToBool(value("transparent"), false));
  form.SetTransparentColorValue(color("transparent_color", 0));
  form.SetFullWindowMoving(SkinValueToBool(value("full_window_move"), false));
  ui::TFont font = form.Font();
  font.Color = color("font_color", 0);
  font.SetSize(integer("font_size", font.Size));
  // The default is read after SetSize, so without a font_height key the height that goes with the
  // new size is kept. A font_height other than zero is applied after the size.
  const int height = integer("font_height", font.Height);
  if (height != 0) {
    font.SetHeight(height);
  }
  form.SetFont(font);
}

} // namespace vkx::skin
