// TFaxOptionsFr: the fax page (section fax): receiving on or off, the folder received faxes go
// to, the program run for each received fax, and showing it at once.
#pragma once

#include "forms/options/options_base_frame.h"

#include <functional>

namespace vkx::app {

class TFaxOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TFaxOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  void ApplySkin(skin::TKvSkinDataParser& parser) override;
  QString GetHelpKey() const override { return QStringLiteral("fax_options_help"); }
  QString SkinSection() const override { return QStringLiteral("fax_options"); }

  void EnableFaxCBClick();
  void BrowseBClick();
  // The folder dialog; answers the chosen folder or nothing. Tests replace it.
  std::function<QString(const QString& start)> ChooseFolder;

  skin::TKovalinCheckBox* EnableFaxCB = nullptr;
  QLineEdit* DestinationFolderE = nullptr;
  skin::TKvBitmapButton* BrowseB = nullptr;
  QLineEdit* CustomCommandE = nullptr;
  skin::TKovalinCheckBox* AutomaticallyDisplayCB = nullptr;
  skin::TKovalinCheckBox* AutomaticallyPrintCB = nullptr;

private:
  void EnableControls(bool enabled);
};

} // namespace vkx::app
