// TAudioGeneralOptionsFr: the default audio page (section audio): a custom ring tone file,
// muting on early media, ringing while talking, the PC speaker and the DTMF sounds.
#pragma once

#include "forms/options/options_base_frame.h"

#include <functional>

namespace vkx::app {

class TAudioGeneralOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TAudioGeneralOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  void ApplySkin(skin::TKvSkinDataParser& parser) override;
  QString GetHelpKey() const override { return QStringLiteral("audio_general_options_help"); }
  QString SkinSection() const override { return QStringLiteral("audio_general_options"); }

  void BrowseBClick();
  // The file-open dialog (wave files); answers the chosen file or nothing. Tests replace it.
  std::function<QString(const QString& start)> ChooseFile;

  QLineEdit* RingtonePathE = nullptr;
  skin::TKvBitmapButton* BrowseB = nullptr;
  skin::TKovalinCheckBox* MuteOnRingingCB = nullptr;
  skin::TKovalinCheckBox* RingWhenTalkingCB = nullptr;
  skin::TKovalinCheckBox* PCSpeakerCB = nullptr;
  skin::TKovalinCheckBox* DisableDTMFSoundsCB = nullptr;
};

} // namespace vkx::app
