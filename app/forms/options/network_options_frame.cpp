#include "forms/options/network_options_frame.h"

#include "app_globals.h"
#include "skin/al_combo_box.h"
#include "skin/kv_group_box.h"

#include <QLabel>

namespace vkx::app {

namespace {

// "----" is "not set"; then the class selectors, assured forwarding and expedited forwarding.
const QStringList kDscpTexts = {"----", "CS0",  "CS1",  "CS2",  "CS3",  "CS4",  "CS5",  "CS6",
                                "CS7",  "AF11", "AF12", "AF13", "AF21", "AF22", "AF23", "AF31",
                                "AF32", "AF33", "AF41", "AF42", "AF43", "EF"};
const std::vector<int> kDscpValues = {-1, 0,  8,  16, 24, 32, 40, 48, 56, 10, 12,
                                      14, 18, 20, 22, 26, 28, 30, 34, 36, 38, 46};

} // namespace

TNetworkOptionsFr::TNetworkOptionsFr() {
  setObjectName(QStringLiteral("NetworkOptionsFr"));
  CaptionKey(NormalOptionsGB, "network_options_caption");
  SignalingC = AddFixedCombo(NormalOptionsGB, "SignalingC", "Label1", "network_options_signaling",
                             kDscpTexts, kDscpValues, TChange::Critical, 120);
  MediaC = AddFixedCombo(NormalOptionsGB, "MediaC", "Label2", "network_options_media", kDscpTexts,
                         kDscpValues, TChange::Modified, 120);
  Label1 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label1"));
  Label2 = NormalOptionsGB->findChild<QLabel*>(QStringLiteral("Label2"));
  CallLocked({Label1, SignalingC, Label2, MediaC});
}

int TNetworkOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                   const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  SelectValue(SignalingC, globals.SignalDscp);
  SelectValue(MediaC, globals.MediaDscp);
  ClearFlags();
  return 0;
}

void TNetworkOptionsFr::SaveOptions() {
  // A box without a selection (a stored value of no item) keeps the stored value.
  Globals->SignalDscp = SelectedValue(SignalingC, Globals->SignalDscp);
  Globals->MediaDscp = SelectedValue(MediaC, Globals->MediaDscp);
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
