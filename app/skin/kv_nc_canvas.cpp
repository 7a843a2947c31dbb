/*
 * Passes handle creation and release on to ui::TCanvas, attaching window_ just before the handle
 * is made; without a window, WindowRect gives a default TRect.
 */
#include "skin/kv_nc_canvas.h"

namespace vkx::skin {

TNCCanvas::TNCCanvas(QWidget* window) : ui::TCanvas(nullptr), window_(window) {}

TNCCanvas::~TNCCanvas() {
  TNCCanvas::FreeHandle();
}

void TNCCanvas::CreateHandle() {
  Attach(window_);
  ui::TCanvas::CreateHandle();
}

void TNCCanvas::FreeHandle() {
  ui::TCanvas::FreeHandle();
}

ui::TRect TNCCanvas::WindowRect() const {
  if (window_ == nullptr) {
    return ui::TRect{};
  }
  return ui::Rect(0, 0, window_->width() - 1, window_->height() - 1);
}

} // namespace vkx::skin
