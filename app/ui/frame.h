// TFrame: a reusable group of controls placed on a form. Painted controls look through frames
// to the nearest ancestor that is not one when they need the background under them.
#pragma once

#include <QWidget>

namespace vkx::ui {

class TFrame : public QWidget {
public:
  explicit TFrame(QWidget* parent = nullptr) : QWidget(parent) {}
};

} // namespace vkx::ui
