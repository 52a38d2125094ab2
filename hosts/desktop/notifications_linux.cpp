#include "services.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QGuiApplication>
#include <QVariantMap>

void Notifications::post(const QString& title, const QString& body) const
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // app name, replaces id, icon, summary, body, actions, hints, timeout (-1: the server's).
    call << QGuiApplication::applicationDisplayName() << 0u << QString() << title << body
         << QStringList() << QVariantMap() << -1;
    // Nobody waits for the answer: a missing or refusing server is not the core's business.
    (void)QDBusConnection::sessionBus().asyncCall(call);
}
