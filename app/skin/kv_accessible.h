// What assistive technology learns of the painted controls: each one is presented as what it is
// (push button, check box, radio button, slider, group, picture, separator, panel) with a name
// (its caption, or its hint where it has none), its checked, pressed and disabled states and
// the action that clicks it. Without this Qt presents every painted control as an unnamed
// generic widget.
#pragma once

#include <QAccessible>
#include <QString>

namespace vkx::skin {

// Installs the presentation for the program's lifetime (once; later calls do nothing).
void InstallSkinAccessibility();

// A caption as read aloud: the accelerator's "&" left out, "&&" read as one "&".
QString AccessibleCaption(const QString& caption);

} // namespace vkx::skin
