// TKvTransparentControl: the base of the painted skinned controls. Gives each control one of
// three backgrounds (its plain colour, a stretched gradient, or a copy of what its parent shows
// under it) kept in an off-screen cache; descendants paint their content over it.
#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

#include "skin/kv_gradient.h"
#include "ui/canvas.h"
#include "ui/color.h"
#include "ui/rect.h"

namespace vkx::skin {

class TKvTransparentControl : public QWidget {
  Q_OBJECT
public:
  explicit TKvTransparentControl(QWidget* parent = nullptr);
  ~TKvTransparentControl() override;

  TColor Color() const { return color_; }
  void SetColor(TColor color);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);
  bool GradientBackground() const { return gradient_background_; }
  void SetGradientBackground(bool value);

  TColor GradientColorBegin() const { return gradient_.ColorBegin(); }
  void SetGradientColorBegin(TColor color);
  TColor GradientColorEnd() const { return gradient_.ColorEnd(); }
  void SetGradientColorEnd(TColor color);
  bool GradientReverse() const { return gradient_.Reverse(); }
  void SetGradientReverse(bool value);
  int GradientRotation() const { return gradient_.Rotation(); }
  void SetGradientRotation(int value);
  int GradientShift() const { return gradient_.Shift(); }
  void SetGradientShift(int value);
  TGradientStyle GradientStyle() const { return gradient_.Style(); }
  void SetGradientStyle(TGradientStyle style);
  const TKovalinGradient& Gradient() const { return gradient_; }

  // Gives a child the part Rect (this control's client coordinates) of this control's background.
  virtual bool CopyBackgroundTo(QImage& bitmap, const ui::TRect& rect);
  // Rebuilds the cache when it is stale; answers whether it holds the current background.
  bool UpdateBackground();
  bool BackgroundValid() const { return background_valid_; }
  void InvalidateBackground() { background_valid_ = false; }
  const QImage* BackgroundCache() const { return background_cache_.get(); }
  // Number of cache rebuilds that did work (tests see whether a change was real).
  int RebuildCount() const { return rebuild_count_; }

  // The control can paint now: it exists and is visible.
  static bool CanPaintBackground(const QWidget* control);
  // The nearest ancestor that is not a frame; a form's client area stands for its form.
  QWidget* GetBackgroundParent() const;
  // Every transparent painted control under container gets its background rebuilt (and is
  // repainted when repaint is set); other painted controls are left alone, since their own
  // rebuild refreshes their children.
  static void UpdateChildBackgrounds(QWidget* container, bool repaint);

protected:
  // Paints the background; descendants call it first and draw over it.
  virtual void Paint(ui::TCanvas& canvas);
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void SyncGradientActive() { gradient_.SetActive(!transparent_ && gradient_background_); }
  void Rebuild();

  std::unique_ptr<QImage> background_cache_;
  bool transparent_ = false;
  bool gradient_background_ = true;
  TKovalinGradient gradient_;
  bool background_busy_ = false;
  bool background_valid_ = false;
  TColor color_ = ui::clBtnFace;
  int rebuild_count_ = 0;
};

} // namespace vkx::skin
