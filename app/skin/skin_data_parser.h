// TKvSkinDataParser: reads the skin document once, resolves picture references, holds the button
// templates, creates the extra controls of a form's skin section and answers the forms' key
// lookups. It only reads; nothing writes a skin document.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_form.h"
#include "skin/kv_skin_control.h"
#include "skin/kv_template_type_button.h"
#include "skin/name_table.h"
#include "ui/image_list.h"

namespace vkx::skin {

// A skin document that cannot be loaded; the message starts with "Cannot load skin. ".
class ESkinError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TButtonImages {
  const QImage* Normal = nullptr;
  const QImage* Hover = nullptr;
  const QImage* Pressed = nullptr;
  const QImage* Disabled = nullptr;
};

class TKvSkinDataParser {
public:
  // Loads the document from the text, or from the file it names when isFile; then loads the
  // list images and the templates. The tables are not owned and must outlive the parser.
  TKvSkinDataParser(const QString& source, bool isFile, const QString& baseFolder,
                    const TNameTable<ui::TImageList>* imageLists,
                    const TNameTable<QImage>* storedPictures);
  ~TKvSkinDataParser();
  TKvSkinDataParser(const TKvSkinDataParser&) = delete;
  TKvSkinDataParser& operator=(const TKvSkinDataParser&) = delete;

  // The shared picture of that name (cached or stored; not to be freed), or null.
  const QImage* GetImage(const QString& name);
  // A new copy of the picture owned by the caller, or null.
  std::unique_ptr<QImage> GetImageCopy(const QString& name);
  ui::TImageList* FindImageList(const QString& name) const;
  const QImage* FindStoredImage(const QString& name) const;
  const TKvTemplateTypeButton* FindTemplate(const QString& name) const;

  // The four faces of a `buttons` entry of type images (all null when the entry is missing).
  TButtonImages GetButtonImages(const QString& buttonName);
  // The template of a `buttons` entry of type template and its caption key; null otherwise.
  const TKvTemplateTypeButton* GetButtonTemplate(const QString& buttonName, QString* captionKey);
  // The key's text in the form's element, else in `all`; empty when neither has it.
  QString GetFormValue(const QString& formName, const QString& key) const;

  // Creates the controls of the form's `controls` section with the form as parent (its client
  // area for a skinned form), registered for that form instance.
  void ApplyFormControls(const QString& formName, QWidget* form);
  // The control of that name created for that form instance (the label for a label); null when
  // none is registered or it was destroyed.
  QWidget* GetControl(const QString& name, const QWidget* form) const;
  const TKvSkinControl* FindSkinControl(const QString& name, const QWidget* form) const;
  // The identity of a form instance: never reused within the parser's life.
  int FormIdentity(const QWidget* form);
  int RegisteredControlCount() const { return static_cast<int>(registry_.size()); }

  const QString& SubDir() const { return sub_dir_; }
  const pugi::xml_document& Document() const { return document_; }
  int TemplateCount() const { return static_cast<int>(templates_.size()); }

private:
  pugi::xml_node FindImageEntry(const QString& name) const;
  pugi::xml_node FindButtonEntry(const QString& name) const;
  QString PicturePath(const char* fileName) const;
  QImage LoadPicture(const char* fileName) const;
  void LoadListImages();
  void LoadTemplates();
  void ReadControl(const pugi::xml_node& node, QWidget* parent, int identity);
  static QString RegistryKey(const QString& name, int identity);

  pugi::xml_document document_;
  pugi::xml_node all_;
  std::map<QString, std::unique_ptr<QImage>> picture_cache_;
  std::map<QString, std::unique_ptr<TKvTemplateTypeButton>> templates_;
  std::map<QString, std::unique_ptr<TKvSkinControl>> registry_;
  const TNameTable<ui::TImageList>* image_lists_;
  const TNameTable<QImage>* stored_pictures_;
  QString base_folder_;
  QString sub_dir_;
  int unnamed_counter_ = 1;
  std::map<const QWidget*, int> form_identities_;
  int next_identity_ = 1;
  // Context of the connections that forget destroyed forms and controls.
  QObject guard_;
};

// Sets every face that is given (a face of another size than the button is ignored by it).
void ApplyButtonImages(TKvBitmapButton* button, const TButtonImages& faces);
// Sets the template's slice faces, font and paint mode; the caller sets the caption.
void ApplyButtonTemplate(TKvBitmapButton* button, const TKvTemplateTypeButton* tmpl);
// Applies the form-level keys of the form's skin section.
void ApplyFormSkin(TKovalinForm& form, const QString& formName, TKvSkinDataParser& parser);

} // namespace vkx::skin
