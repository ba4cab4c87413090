#include "connection.h"
#include "connection_p.h"

#include <QGuiApplication>
#include <QString>

namespace toolkit::x11 {

xcb_connection_t *applicationConnection()
{
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

bool reportsLostConnection(const QString &message)
{
    return message.startsWith(u"The X11 connection broke");
}

} // namespace toolkit::x11
