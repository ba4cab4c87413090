// What screen readers see of the windows and do with the menus, through the
// toolkit's accessibility interfaces (AT-SPI on Linux).
#pragma once

class QWidget;

namespace toolkit {

// Each window shows as a frame named by its title, and an item of a
// drop-down chosen by a screen reader is chosen as by a click: the menu
// closes first, then the action runs in turn with the window's other input.
// Once, with the application.
void installAccessibility();

// Screen readers hear of the window's activation once it has changed. For
// each window, as it is made.
void reportActivationOnceChanged(QWidget *window);

} // namespace toolkit
