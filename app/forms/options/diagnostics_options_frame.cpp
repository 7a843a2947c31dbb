#include "forms/options/diagnostics_options_frame.h"

#include "app_globals.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

namespace vkx::app {

TDiagnosticsOptionsFr::TDiagnosticsOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("DiagnosticsOptionsFr"));
  CaptionKey(NormalOptionsGB, "diagnostics_options_caption");
  EnableDebugLogCB = AddCheck(NormalOptionsGB, "EnableDebugLogCB",
                              "diagnostics_options_enable_debug_log", TChange::Modified);
  EnableAudioDebugCB = AddCheck(NormalOptionsGB, "EnableAudioDebugCB",
                                "diagnostics_options_enable_debug_audio", TChange::Modified);
}

int TDiagnosticsOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                       const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  EnableDebugLogCB->SetChecked(globals.EnableDebugLog);
  EnableAudioDebugCB->SetChecked(globals.EnableDebugAudio);
  Modified = false;
  return 0;
}

void TDiagnosticsOptionsFr::SaveOptions() {
  Globals->EnableDebugLog = EnableDebugLogCB->GetChecked();
  Globals->EnableDebugAudio = EnableAudioDebugCB->GetChecked();
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
