// What screen readers see of the windows and do with the menus, through the
// toolkit's accessibility interfaces (AT-SPI on Linux).
#pragma once

namespace toolkit {

// Each window shows as a frame named by its title, whose activation screen
// readers hear of once it has changed, and an item of a drop-down chosen by a
// screen reader is chosen as by a click: the menu closes first, then the
// action runs in turn with the window's other input. Once, with the application.
void installAccessibility();

} // namespace toolkit
