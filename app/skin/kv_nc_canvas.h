// TNCCanvas: a canvas on the whole window of a form, frame and caption included; made for one
// painting pass of the form's own frame.
#pragma once

#include <QWidget>

#include "ui/canvas.h"

namespace vkx::skin {

class TNCCanvas : public ui::TCanvas {
public:
  // A canvas for the window; painting starts on first use.
  explicit TNCCanvas(QWidget* window);
  ~TNCCanvas() override;

  void FreeHandle() override;
  // The window's rectangle in its own coordinates with inclusive right and bottom edges.
  ui::TRect WindowRect() const;

protected:
  void CreateHandle() override;

private:
  QWidget* window_;
};

} // namespace vkx::skin
