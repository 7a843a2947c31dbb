#include "forms/additional_main_form.h"

#include "language_system.h"
#include "skin/skin_data_parser.h"

#include <utility>

namespace vkx::app {

namespace {
constexpr std::pair<const char*, const char*> kButtons[] = {
    {"SkinForwardDisplayB", "btn_forward_display"},
    {"SkinConferenceB", "btn_conference"},
    {"SkinVoicemailB", "btn_voicemail"},
    {"SkinOptionsB", "btn_options"},
    {"SkinAddressB", "btn_addressbook"},
    {"SkinHistoryB", "btn_history_normal"},
    {"SkinSendFaxB", "btn_fax_normal"},
    {"SkinHideB", "btn_display_quickdial"}};
} // namespace

TAdditionalMainF::TAdditionalMainF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("AdditionalMainF"));
  SetBorderStyle(skin::bsNone);
  SetClientWidth(434);
  SetClientHeight(320);
}

void TAdditionalMainF::ApplySkin(skin::TKvSkinDataParser& parser,
                                 std::map<QString, std::function<void()>> commands) {
  commands_ = std::move(commands);
  BuildOnFirstShow([this, &parser] { BuildFace(parser); });
}

void TAdditionalMainF::OfferCommand(const QString& name, std::function<void()> command) {
  if (Built()) {
    if (skin::TKvBitmapButton* button = Button(name.toLatin1().constData());
        button && !button->OnClick) {
      button->OnClick = std::move(command);
    }
    return;
  }
  commands_.try_emplace(name, std::move(command));
}

void TAdditionalMainF::BuildFace(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("additional_main");
  skin::ApplyFormSkin(*this, form, parser);
  parser.ApplyFormControls(form, this);
  for (const auto& [name, faces] : kButtons) {
    auto* button =
        dynamic_cast<skin::TKvBitmapButton*>(parser.GetControl(QLatin1String(name), this));
    if (!button) {
      continue;
    }
    buttons_[QLatin1String(name)] = button;
    ApplyFaces(parser, button, faces);
    if (QLatin1String(name) == QLatin1String("SkinHideB")) {
      button->OnClick = [this] {
        hide();
        if (OnHidden) {
          OnHidden();
        }
      };
    } else if (auto it = commands_.find(QLatin1String(name)); it != commands_.end()) {
      button->OnClick = it->second;
    }
  }
}

void TAdditionalMainF::ApplyLanguage(TLanguageSystem& language) {
  // The strip's buttons repeat the main window's commands and say so with the same hints (the
  // history button's hint follows the missed calls: the main window sets it).
  constexpr std::pair<const char*, const char*> kHints[] = {
      {"SkinConferenceB", "main_hint_conference_b"}, {"SkinVoicemailB", "main_hint_voicemail_b"},
      {"SkinOptionsB", "main_hint_options_b"},       {"SkinAddressB", "main_hint_addressbook_b"},
      {"SkinSendFaxB", "main_hint_sendfax_b"},       {"SkinHideB", "mervak_colapse"}};
  for (const auto& [name, key] : kHints) {
    if (skin::TKvBitmapButton* button = Button(name)) {
      button->SetHint(language.GetText(key));
    }
  }
}

skin::TKvBitmapButton* TAdditionalMainF::Button(const char* name) const {
  const auto it = buttons_.find(QLatin1String(name));
  return it == buttons_.end() ? nullptr : it->second;
}

void TAdditionalMainF::SetPosition(int left, int top, int height, int width) {
  move(left + width / 2 - this->width() / 2, top + height);
}

} // namespace vkx::app
