// TConferenceF: the window of the program's one local conference, which the core mixes. It
// lists the lines whose calls take part ("current") and the lines whose calls could join
// ("available"), moves lines between the two, and mutes a participant by a click on its icon.
// List rows carry line numbers, never line or call objects: a row whose line was rebuilt or
// whose call ended is found stale and dropped, and a line is listed at most once whatever
// events arrive for it (early media, then the answer).
#pragma once

#include "forms/dialog_form.h"
#include "skin/kv_group_box.h"

#include <QImage>

class QLabel;
class QListWidget;
class QListWidgetItem;

namespace vkx::app {

class TGlobalPhoneVariables;
class TPhoneLines;
class TPhoneLine;

class TConferenceF : public TDialogForm {
  Q_OBJECT
public:
  explicit TConferenceF(QWidget* parent = nullptr);

  // The lines and globals the window works on (set once the lines exist).
  void Init(TPhoneLines& lines, TGlobalPhoneVariables& globals);
  // Fills both lists from every line with a call the core knows and shows the window.
  void ShowConference(TPhoneLines& lines, TGlobalPhoneVariables& globals);
  // Lists the line in "current" when its call is a member, else in "available"; a line that
  // is listed already moves.
  void AddLineToList(TPhoneLine& line);
  void RemoveLineFromLists(const TPhoneLine& line);
  bool AddToConference(TPhoneLine& line);
  bool RemoveFromConference(TPhoneLine& line);
  // Holds or resumes the whole conference (and marks its members' calls).
  void SetConferenceHold(bool hold);
  void DestroyConferenceIfEmpty();
  void UpdateButtons();

  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // The line numbers listed in each list, in list order.
  QList<int> CurrentLines() const;
  QList<int> AvailableLines() const;
  // Toggles the conference mute of the participant in that row of the current list.
  void ToggleMute(int row);

  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  skin::TKvTransparentControl* ContainerP = nullptr;
  skin::TKovalinGroupBox* ParticipantsGB = nullptr;
  QLabel* CurrentL = nullptr;
  QLabel* AvailableL = nullptr;
  QListWidget* CurrentLB = nullptr;
  QListWidget* AvailableLB = nullptr;
  skin::TKvBitmapButton* AddToConferenceB = nullptr;
  skin::TKvBitmapButton* RemoveFromConferenceB = nullptr;
  skin::TKvBitmapButton* CloseB = nullptr;
  QImage TalkingIcon, MutedIcon;

  void AddToConferenceBClick();
  void RemoveFromConferenceBClick();
  void CloseBClick();

protected:
  bool KeyUp(int key) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void EnsureConference();
  void LayOutParticipants();
  // The line a row stands for, when it still has a call the core knows; else null.
  TPhoneLine* LineOf(const QListWidgetItem* item) const;
  QString ItemText(const TPhoneLine& line) const;
  void RefreshLineButton(TPhoneLine& line);

  TPhoneLines* lines_ = nullptr;
  TGlobalPhoneVariables* globals_ = nullptr;
  TLanguageSystem* language_ = nullptr;
  QString close_key_;
};

} // namespace vkx::app
