// TSIPAccountsOverviewFr and TIAXAccountsOverviewFr: the accounts of one technology in a
// read-only list (name, registered, user name, domain or host); a double click opens the
// account's page.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::skin {
class TKovalinListView;
}

namespace vkx::app {

class TAccountsOverviewFrame : public TOptionsBaseFrame {
  Q_OBJECT
public:
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void Relayout() override;
  void ArrangeHeight() override;
  QString SkinSection() const override;
  void ApplySkin(skin::TKvSkinDataParser& parser) override;
  void ApplyLanguage(TLanguageSystem& language) override;
  // Widens or narrows the last column so the columns fill the list.
  void FitColumns();

  skin::TKovalinListView* AccountsLV = nullptr;

protected:
  explicit TAccountsOverviewFrame(int tech);

private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  int tech_;
  skin::TKvSkinDataParser* parser_ = nullptr;
};

class TSIPAccountsOverviewFr : public TAccountsOverviewFrame {
  Q_OBJECT
public:
  TSIPAccountsOverviewFr();
};

class TIAXAccountsOverviewFr : public TAccountsOverviewFrame {
  Q_OBJECT
public:
  TIAXAccountsOverviewFr();
};

} // namespace vkx::app
