// The desktop portal's file chooser, as the page's end-to-end test needs it on its private
// session bus: owns org.freedesktop.portal.Desktop and answers every OpenFile as a user who picked
// FOLDER.
//
//   desktop_portal FOLDER   prints "ready", then one JSON line per OpenFile call
//
// The answer is a signal on the request object, and a client can only subscribe to it once it
// holds that object's path, that is after our reply. Signals sent before the subscription are
// lost, so the answer waits until the bus holds the client's match rule for the path.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>
#include <cstdio>

namespace {

constexpr int poll_ms = 20;
constexpr qint64 give_up_ms = 10000;

class FileChooser : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
    // Version 3 is the first that opens folders; clients fall back to their own dialog below it.
    Q_PROPERTY(uint version READ version)
public:
    explicit FileChooser(QString folder) : folder_(std::move(folder)) {}

    uint version() const { return 3; }

public Q_SLOTS:
    QDBusObjectPath OpenFile(const QString& parent_window, const QString& title,
                             const QVariantMap& options, const QDBusMessage& message)
    {
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/pick%2")
                                 .arg(sender)
                                 .arg(++requests_);
        QJsonObject call{{"parent_window", parent_window},
                         {"title", title},
                         {"directory", options.value("directory").toBool()},
                         {"multiple", options.value("multiple").toBool()},
                         {"handle", path}};
        std::printf("%s\n", QJsonDocument(call).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
        answer_when_subscribed(path);
        return QDBusObjectPath(path);
    }

private:
    static bool subscribed(const QString& path)
    {
        const QDBusMessage call =
            QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus.Debug.Stats", "GetAllMatchRules");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return false;
        }
        const QString needle = QStringLiteral("path='%1'").arg(path);
        // a{sas}: each connection's rules; the text form is enough to find ours.
        const QDBusArgument rules = reply.arguments().first().value<QDBusArgument>();
        QMap<QString, QStringList> by_connection;
        rules >> by_connection;
        for (const QStringList& list : std::as_const(by_connection)) {
            for (const QString& rule : list) {
                if (rule.contains(needle)) {
                    return true;
                }
            }
        }
        return false;
    }

    void answer_when_subscribed(const QString& path)
    {
        auto* timer = new QTimer(this);
        QElapsedTimer waited;
        waited.start();
        connect(timer, &QTimer::timeout, this, [this, timer, waited, path] {
            if (!subscribed(path) && waited.elapsed() < give_up_ms) {
                return;
            }
            timer->stop();
            timer->deleteLater();
            QDBusMessage response =
                QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
            const QStringList uris{QUrl::fromLocalFile(folder_).toString()};
            response << 0u << QVariantMap{{"uris", uris}};
            QDBusConnection::sessionBus().send(response);
        });
        timer->start(poll_ms);
    }

    QString folder_;
    int requests_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: desktop_portal FOLDER\n");
        return 2;
    }
    auto bus = QDBusConnection::sessionBus();
    static FileChooser chooser(QString::fromLocal8Bit(argv[1]));
    if (!bus.registerObject("/org/freedesktop/portal/desktop", &chooser,
                            QDBusConnection::ExportAllSlots |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService("org.freedesktop.portal.Desktop")) {
        std::fprintf(stderr, "cannot own org.freedesktop.portal.Desktop\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

#include "desktop_portal.moc"
