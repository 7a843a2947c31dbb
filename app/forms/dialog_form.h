// TDialogForm: the frame every dialog of the program shares. On show it takes the window band
// the always-on-top option asks for, comes to the front and re-applies the shapes of its bitmap
// buttons; keys are handled on release before the controls see them (Escape and Enter by each
// dialog's rule); a modal run ends when a button sets the modal result and hides the form.
// Modal runs never start inside a no-modal section (the core's poll).
#pragma once

#include "skin/kv_bitmap_button.h"
#include "skin/kv_form.h"
#include "skin/kv_transparent_control.h"

#include <QKeyEvent>
#include <QPointer>
#include <QString>
#include <functional>
#include <initializer_list>
#include <set>
#include <utility>

class QChildEvent;
class QKeyEvent;

class QScreen;

namespace vkx::skin {
class TKvSkinDataParser;
class TKvTemplateTypeButton;
} // namespace vkx::skin

namespace vkx::app {

class TLanguageSystem;
class TTabChain;
using ui::TColor;

class TDialogForm : public skin::TKovalinForm {
  Q_OBJECT
public:
  explicit TDialogForm(QWidget* parent = nullptr);

  // Runs the form modally and answers its modal result (mrCancel when refused).
  int ShowModal();
  // Sets the modal result and hides the form (the end of a modal run).
  void EndModal(int result);
  int ModalResult = 0;
  bool InModalRun() const { return modal_depth_ > 0; }
  // While a modal run shows the form, waits (asleep in the event loop, the user still able to
  // answer it) until that run is answered, at most a day. True when the form is free for a new
  // run; false when the wait ended otherwise: then the form may be gone and must not be used.
  bool WaitForOpenRun();

signals:
  // The form was hidden: a modal run showing it has ended.
  void Hidden();

public:
  // Centres the dialog on `owner`, kept whole on the owner's screen (a window at the screen's
  // edge gets its dialog beside the edge, not past it). Nothing happens without an owner.
  void PlaceOver(const QWidget* owner);
  // `at` moved just enough for a window of `size` to lie whole in the screen's free area
  // (unchanged without a screen; a window larger than the area keeps its top-left corner in it).
  static QPoint KeptOnScreen(QPoint at, const QSize& size, const QScreen* screen);

  // The always-on-top option; read on every show.
  std::function<bool()> AlwaysOnTop;

  // Defers building the form's face (its skin, picture and controls) until it first shows or
  // a caller needs it sooner (Build): a window nobody opens holds none of it. `OnBuilt` runs
  // after the build, for the owner to give the new controls the state it keeps.
  void BuildOnFirstShow(std::function<void()> build);
  void Build();
  bool Built() const { return !build_; }
  std::function<void()> OnBuilt;
  void setVisible(bool visible) override;
  // When false the band is left as it is on show (only raised).
  bool ApplyBandOnShow = true;

  // Reads a colour value of the form's skin element (falling back to `all`).
  static TColor FormColor(skin::TKvSkinDataParser& parser, const QString& form, const char* key,
                          TColor def = 0);
  // A template button of the skin's `buttons` section applied to `button`; the caption key is
  // kept in `captionKey`.
  static void ApplyTemplate(skin::TKvSkinDataParser& parser, skin::TKvBitmapButton* button,
                            const char* name, QString* captionKey);
  // The captions of template buttons in `language`: a button whose template named a caption key
  // (kept by ApplyTemplate) takes that key's text, the others keep theirs.
  static void ApplyTemplateCaptions(
      TLanguageSystem& language,
      std::initializer_list<std::pair<skin::TKvBitmapButton*, const QString*>> buttons);
  // Image faces of the skin's `buttons` entry on a skin-created button (when both exist).
  static void ApplyFaces(skin::TKvSkinDataParser& parser, QWidget* button, const char* name);
  // The skin of a small prompt: the form, its label and edit in the form's font colour, the
  // edit on the control background, the button strip and the body in their gradients.
  static void ApplyPromptSkin(TKovalinForm& form, skin::TKvSkinDataParser& parser,
                              const QString& formName, QWidget* label, QWidget* edit,
                              skin::TKvTransparentControl* buttonStrip,
                              skin::TKvTransparentControl* body);
  // A bitmap button of `width` x 25 at (`left`, `top`) in `parent`, named and captioned as
  // designed.
  static skin::TKvBitmapButton* NewButton(QWidget* parent, const char* name, const char* caption,
                                          int left, int top = 4, int width = 78);
  // Makes `button` one of the dialog's command buttons (OK, Cancel, Apply...): a tab stop that
  // Tab reaches after the dialog's other controls, in reading order; Space or Enter clicks it.
  static void MakeCommandButton(skin::TKvBitmapButton* button);
  // A panel with a vertical gradient from two form colours.
  static void SetPanelGradient(skin::TKvTransparentControl* panel, TColor begin, TColor end);

protected:
  // Enter and Escape released in any control of the dialog reach KeyUp: an edit takes their
  // release and passes it on to nobody. Controls given to PreviewKeys lose their press as well.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void childEvent(QChildEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  // A released key (Qt key code); true when handled.
  virtual bool KeyUp(int key);
  // The keys most dialogs share: Enter (either key) runs `onEnter` while `enterAllowed` and is
  // taken either way; Escape ends the modal run with mrCancel. True when the key was one of them.
  bool EnterOrEscape(int key, bool enterAllowed, const std::function<void()>& onEnter);
  // The form sees Enter and Escape before `control` and its children (an editable combo box
  // would take them for itself).
  void PreviewKeys(QWidget* control);
  // Centres the dialog on its owner (the active window, else the main window), on the screen.
  void PlaceOverOwner();
  QWidget* Owner() const;
  // The order Tab takes: the controls in reading order, then the command buttons.
  TTabChain TabChain();
  bool focusNextPrevChild(bool next) override;

private:
  // Watches `widget` and every control below it for Enter and Escape.
  void WatchKeys(QObject* widget);
  // Puts the command buttons at the end of Qt's own focus chain, which picks the control that
  // has the keyboard when the dialog opens (controls made later, the pages of a dialog, would
  // otherwise follow them).
  void CommandButtonsLast();

  // The deferred build, empty once it ran (or when there is none).
  std::function<void()> build_;
  // Runs of the modal loop under way (a run waits in the one before it once that was answered).
  int modal_depth_ = 0;
  std::function<void()> quit_loop_;
  // True while a show re-creates the native window for another band.
  bool changing_band_ = false;
  // Enter and Escape are watched in the controls (from the first show on).
  bool watching_keys_ = false;
  // The control Tab or Shift+Tab moved the keyboard to last.
  QPointer<QWidget> tabbed_to_;
  // Enter and Escape keys that went down in this dialog. A release whose press went elsewhere
  // (to an open drop-down list, which takes the key, or to the window that opened the dialog) is
  // not the dialog's.
  std::set<int> keys_down_;
  // Notes a press of Enter or Escape; answers whether `key` is one of them.
  bool NoteKeyDown(const QKeyEvent& key);
  // True when the release of Enter or Escape follows its press in this dialog.
  bool TakeKeyDown(int key);
};

} // namespace vkx::app
