// TAdditionalMainF: the strip of extra buttons that hangs under the key pad window: address
// book, conference, history, voice mail, options, fax and a hide button; each repeats a command
// of the main window.
#pragma once

#include "forms/dialog_form.h"

#include <functional>
#include <map>

namespace vkx::app {

class TAdditionalMainF : public TDialogForm {
  Q_OBJECT
public:
  explicit TAdditionalMainF(QWidget* parent = nullptr);

  // `commands` maps a skin button name to the main window's command it runs. The buttons are
  // made when the strip first shows (until then Button answers null).
  void ApplySkin(skin::TKvSkinDataParser& parser,
                 std::map<QString, std::function<void()>> commands);
  // Gives the skin button of that name `command` unless it has one already (made or not yet).
  void OfferCommand(const QString& name, std::function<void()> command);
  void ApplyLanguage(TLanguageSystem& language);
  // Centred under the window of those bounds.
  void SetPosition(int left, int top, int height, int width);
  skin::TKvBitmapButton* Button(const char* name) const;

  // Runs when the strip's own hide button hid it.
  std::function<void()> OnHidden;

private:
  void BuildFace(skin::TKvSkinDataParser& parser);
  std::map<QString, std::function<void()>> commands_;
  std::map<QString, skin::TKvBitmapButton*> buttons_;
};

} // namespace vkx::app
