#include "forms/options/audio_general_options_frame.h"

#include "app_globals.h"
#include "audio_system.h"
#include "forms/options/option_page_buttons.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QFileDialog>
#include <QLineEdit>

namespace vkx::app {

TAudioGeneralOptionsFr::TAudioGeneralOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("AudioGeneralOptionsFr"));
  CaptionKey(NormalOptionsGB, "audio_general_options_caption");
  RingtonePathE =
      AddEdit(NormalOptionsGB, "RingtonePathE", "Label1",
              "audio_general_options_custom_ringtone_path", 32767, TChange::Modified, 190);
  BrowseB = new skin::TKvBitmapButton(NormalOptionsGB); // faces: ApplySkin
  // A picture without caption or hint: what assistive technology reads.
  BrowseB->setAccessibleName(QStringLiteral("Browse"));
  BrowseB->setObjectName(QStringLiteral("BrowseB"));
  BrowseB->resize(21, 25);
  BrowseB->move(RingtonePathE->x() + RingtonePathE->width() + 6, RingtonePathE->y());
  BrowseB->OnClick = [this] { BrowseBClick(); };
  MuteOnRingingCB =
      AddCheck(NormalOptionsGB, "MuteOnRingingCB", "audio_general_options_mute", TChange::Modified);
  RingWhenTalkingCB = AddCheck(NormalOptionsGB, "RingWhenTalkingCB",
                               "audio_general_options_ring_when_talking", TChange::Modified);
  PCSpeakerCB =
      AddCheck(NormalOptionsGB, "PCSpeakerCB", "audio_general_options_speaker", TChange::Modified);
  DisableDTMFSoundsCB = AddCheck(NormalOptionsGB, "DisableDTMFSoundsCB",
                                 "audio_general_options_disable_dtmf_sounds", TChange::Modified);
  ChooseFile = [this](const QString& start) {
    return QFileDialog::getOpenFileName(this, QString(), start,
                                        QStringLiteral("Wave files (*.wav);;All files (*)"),
                                        nullptr, QFileDialog::ReadOnly);
  };
}

int TAudioGeneralOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                        const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  const TAudioSystem& audio = *globals.AudioSystem();
  RingtonePathE->setText(audio.RingToneFile);
  MuteOnRingingCB->SetChecked(audio.MuteOnEarlyMedia);
  RingWhenTalkingCB->SetChecked(audio.RingWhenTalking);
  PCSpeakerCB->SetChecked(audio.PcSpeakerRing);
  DisableDTMFSoundsCB->SetChecked(audio.DisableDtmfSounds);
  Modified = false;
  return 0;
}

void TAudioGeneralOptionsFr::SaveOptions() {
  TAudioSystem& audio = *Globals->AudioSystem();
  audio.RingToneFile = RingtonePathE->text();
  audio.MuteOnEarlyMedia = MuteOnRingingCB->GetChecked();
  audio.RingWhenTalking = RingWhenTalkingCB->GetChecked();
  audio.PcSpeakerRing = PCSpeakerCB->GetChecked();
  audio.DisableDtmfSounds = DisableDTMFSoundsCB->GetChecked();
  TOptionsBaseFrame::SaveOptions();
}

void TAudioGeneralOptionsFr::ApplySkin(skin::TKvSkinDataParser& parser) {
  TOptionsBaseFrame::ApplySkin(parser);
  ApplyPictureButton(parser, BrowseB, "btn_browse");
}

void TAudioGeneralOptionsFr::Relayout() {
  TOptionsBaseFrame::Relayout();
  BrowseB->UpdateShape();
}

void TAudioGeneralOptionsFr::BrowseBClick() {
  const QString file = ChooseFile ? ChooseFile(RingtonePathE->text()) : QString();
  if (!file.isEmpty()) {
    RingtonePathE->setText(file); // marks the page modified
  }
}

} // namespace vkx::app
