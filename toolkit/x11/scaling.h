// Window sizes at any scale factor. On screen a window measures its size in
// units times the scale factor, rounded up to whole pixels, and so does its
// minimum size. The toolkit rounds to the nearest pixel instead, and paints a
// window only as far as its logical size times the factor, rounded.
#pragma once

#include <QSizeF>

class QWidget;

namespace toolkit::x11 {

// In units; kept until the window is made.
void requestScaledSize(QWidget *window, QSizeF size);

// Makes the native window, without showing it, at its requested size in
// pixels, with a logical size whose painting covers all of it.
void makeAtRequestedSize(QWidget *window);

} // namespace toolkit::x11
