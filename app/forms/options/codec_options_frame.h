// TCodecOptionsFr: the codec page. Edits one codec list (the default list, or an account's own):
// the available (disabled) codecs on the left, the selected ones in priority order on the
// right; a codec moves between them with the two buttons, and the selected rows can be dragged
// into another order.
#pragma once

#include "forms/options/options_base_frame.h"

class QTableWidget;

namespace vkx::app {

class TCodecOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TCodecOptionsFr(QWidget* parent = nullptr);

  // The context's codec list is the one edited; without one the page stays as it is.
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  void ApplySkin(skin::TKvSkinDataParser& parser) override;
  QString GetHelpKey() const override { return QStringLiteral("codec_options_help"); }
  QString SkinSection() const override { return QStringLiteral("codec_options"); }

  void SelectCodecBClick();
  void DeselectCodecBClick();
  // Moves a row of the selected grid to another place (what dragging it does).
  void MoveSelectedRow(int from, int to);

  TCodecSystem* Codecs() const { return codecs_; }
  int AvailableCount() const { return available_count_; }
  // The codec ids of a grid, top to bottom.
  static std::vector<int> GridCodecs(const QTableWidget* grid);

  skin::TKovalinGroupBox* GroupBox1 = nullptr;
  skin::TKovalinGroupBox* GroupBox2 = nullptr;
  QTableWidget* AvailableCodecsG = nullptr;
  QTableWidget* SelectedCodecsG = nullptr;
  skin::TKvBitmapButton* SelectCodecB = nullptr;
  skin::TKvBitmapButton* DeselectCodecB = nullptr;

protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  static void AppendRow(QTableWidget* grid, int codecId);
  static int TakeRow(QTableWidget* grid, int row);
  static void Renumber(QTableWidget* grid);
  void FrameResize();

  TCodecSystem* codecs_ = nullptr;
  int available_count_ = 0;
  int drag_row_ = -1;
};

} // namespace vkx::app
