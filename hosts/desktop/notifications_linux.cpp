#include "services.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QVariantMap>

namespace {

void send(const QString& title, const QString& body)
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

} // namespace

QString Notifications::body_for(const QString& body, bool server_reads_markup)
{
    // A server with "body-markup" reads the body as a small XML-like markup, so git's hints such
    // as <conflicted_files> would vanish or garble; the summary is always plain text.
    return server_reads_markup ? body.toHtmlEscaped() : body;
}

void Notifications::post(const QString& title, const QString& body) const
{
    if (reads_markup_) {
        send(title, body_for(body, *reads_markup_));
        return;
    }
    // The server's capabilities are asked once, without blocking the GUI thread; a server that
    // does not answer is taken to read plain text.
    QDBusMessage ask = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(ask, 3000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [this, title, body](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<QStringList> reply = *w;
                         if (!reply.isError()) {
                             reads_markup_ = reply.value().contains("body-markup");
                         }
                         send(title, body_for(body, reads_markup_.value_or(false)));
                         w->deleteLater();
                     });
}
