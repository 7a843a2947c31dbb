#include "forms/options/general_options_frame.h"

#include "app_globals.h"
#include "skin/al_combo_box.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QLabel>
#include <QSignalBlocker>

namespace vkx::app {

TGeneralOptionsFr::TGeneralOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("GeneralOptionsFr"));
  CaptionKey(NormalOptionsGB, "general_options_caption");
  StartMinimizedCB =
      AddCheck(NormalOptionsGB, "StartMinimizedCB", "general_options_minimized", TChange::Modified);
  StartWithWindowsCB =
      AddCheck(NormalOptionsGB, "StartWithWindowsCB", "general_options_start", TChange::Modified);
  CheckForUpdatesCB =
      AddCheck(NormalOptionsGB, "CheckForUpdatesCB", "general_options_updates", TChange::Modified);
  AutomaticURLOpenCB =
      AddCheck(NormalOptionsGB, "AutomaticURLOpenCB", "general_options_urls", TChange::Modified);
  ShowHintsCB =
      AddCheck(NormalOptionsGB, "ShowHintsCB", "general_options_hints", TChange::Modified);
  AlwaysOnTopCB =
      AddCheck(NormalOptionsGB, "AlwaysOnTopCB", "general_options_always", TChange::Modified);
  NumberOfLinesC = AddCombo(NormalOptionsGB, "NumberOfLinesC", "Label1",
                            "general_options_number_of_lines", {}, TChange::Modified, 60);
  Label1 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label1"));
  CallLocked({Label1, NumberOfLinesC});
}

int TGeneralOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                   const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  StartMinimizedCB->SetChecked(globals.StartMinimized);
  StartWithWindowsCB->SetChecked(globals.StartWithWindows);
  CheckForUpdatesCB->SetChecked(globals.CheckForUpdates);
  AutomaticURLOpenCB->SetChecked(globals.AutomaticUrlOpen);
  ShowHintsCB->SetChecked(globals.ShowHints);
  AlwaysOnTopCB->SetChecked(globals.AlwaysOnTop);
  {
    const QSignalBlocker block(NumberOfLinesC);
    NumberOfLinesC->clear();
    NumberOfLinesC->addItems({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
    const int lines = globals.NumberOfLines;
    NumberOfLinesC->setCurrentIndex(lines >= 1 && lines <= 3 ? lines - 1 : 2);
  }
  LinesChanged = false;
  Modified = false;
  return 0;
}

void TGeneralOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.StartMinimized = StartMinimizedCB->GetChecked();
  g.StartWithWindows = StartWithWindowsCB->GetChecked();
  g.CheckForUpdates = CheckForUpdatesCB->GetChecked();
  g.AutomaticUrlOpen = AutomaticURLOpenCB->GetChecked();
  g.ShowHints = ShowHintsCB->GetChecked();
  g.AlwaysOnTop = AlwaysOnTopCB->GetChecked();
  const int lines = NumberOfLinesC->currentIndex() + 1;
  if (lines >= 1) {
    LinesChanged = lines != g.NumberOfLines;
    g.NumberOfLines = lines;
  }
  TOptionsBaseFrame::SaveOptions();
}

void TGeneralOptionsFr::Relayout() {
  TOptionsBaseFrame::Relayout();
  CheckForUpdatesCB->setEnabled(false);
  CheckForUpdatesCB->update();
  ShowHintsCB->setVisible(false);
}

} // namespace vkx::app
