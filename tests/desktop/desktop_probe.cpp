// Test helper for the desktop end-to-end run, one job per sub-command:
//
//   desktop_probe notifyd FILE [CAPS]  owns org.freedesktop.Notifications on the session bus,
//                                answers GetCapabilities with CAPS (comma-separated; "body"),
//                                appends one JSON line per Notify call to FILE; prints "ready"
//   desktop_probe close WINDOW   asks an X window to close, as a window manager would
//                                (WM_DELETE_WINDOW); returns once the server has delivered it
//   desktop_probe watch WINDOW   prints "map NS" or "unmap NS" (CLOCK_MONOTONIC nanoseconds) the
//                                moment the X window is mapped or unmapped
//   desktop_probe menu NAME      prints, as JSON, the items of the popup menus of the
//                                application NAME, read through the accessibility bus
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantMap>
#include <cstdio>
#include <ctime>
#include <xcb/xcb.h>

namespace {

// Each sub-command is a job for one process: main picks it by its first argument and argument
// count, and the job's return value becomes the exit code, 0 for done, 1 for a failed job and 2
// for bad usage. The notification job answers bus calls from the Qt event loop, while the two
// window jobs open their own X connection and need no event loop. The menu job walks the
// accessibility tree with blocking calls that all go through ask, and its small readers turn a
// failed call into an empty value, so an object that does not answer looks like one with nothing
// to tell.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    FakeNotifications(QString file, QStringList capabilities)
        : file_(std::move(file)), capabilities_(std::move(capabilities))
    {
    }

public Q_SLOTS:
    uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints,
                int timeout)
    {
        // Hints are recorded by name only, in the sorted order of the map's keys; their values are
        // dropped.
        QJsonObject call{{"app", app},
                         {"replaces", int(replaces)},
                         {"icon", icon},
                         {"summary", summary},
                         {"body", body},
                         {"actions", QJsonArray::fromStringList(actions)},
                         {"hints", QJsonArray::fromStringList(hints.keys())},
                         {"timeout", timeout}};
        // Opened anew for each call and closed when the slot returns, so the line is in the file
        // before the caller gets its reply. If the file cannot be opened the line is lost, but the
        // caller still gets an id.
        QFile f(file_);
        if (f.open(QIODevice::Append)) {
            f.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + "\n");
        }
        // Ids start at 1, because 0 in replaces means "replaces nothing". A call that names an
        // earlier id still gets a new one.
        return ++last_;
    }
    QStringList GetCapabilities() { return capabilities_; }
    // QtDBus sends the return value as the first output and the non-const reference parameters as
    // the following ones, so their order here is the order of the reply: name, vendor, version,
    // spec version.
    QString GetServerInformation(QString& vendor, QString& version, QString& spec)
    {
        vendor = "lintel-tests";
        version = "1";
        spec = "1.2";
        return "fake";
    }
    void CloseNotification(uint) {}

private:
    QString file_;
    QStringList capabilities_;
    uint last_ = 0;
};

int notifyd(const QString& file, const QStringList& capabilities)
{
    auto bus = QDBusConnection::sessionBus();
    static FakeNotifications service(file, capabilities);
    // The object goes up before the name is claimed, so a client that sees the name appear finds
    // the object already there.
    if (!bus.registerObject("/org/freedesktop/Notifications", &service,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "cannot own org.freedesktop.Notifications\n");
        return 1;
    }
    std::printf("ready\n");
    // Stdout is block buffered when it is a pipe, so without the flush a waiting parent would not
    // see the line while the event loop runs.
    std::fflush(stdout);
    return QCoreApplication::exec();
}

int close_window(const QString& id_text)
{
    bool ok = false;
    // Base 0 takes the notation from the prefix: "0x10" and "16" both give window 16.
    const uint window = id_text.toUInt(&ok, 0);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect never returns null; a failed connection shows only through this check.
    if (!ok || xcb_connection_has_error(c)) {
        return 1;
    }
    // Asks the server for the atom's number, creating it if it does not exist yet. The reply
    // belongs to the caller and must be freed; no reply gives 0, the "none" atom.
    auto atom = [c](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    };
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    // The data is read as 32-bit words, which is why data32 is filled below; words left unset stay
    // zero from the initializer.
    ev.format = 32;
    ev.window = window;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // Waits for the server's answer before hanging up: the X server drops what a client sent
    // just before it shut its connection when it sees the hang-up first, and on an idle machine it
    // mostly does.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                    reinterpret_cast<const char*>(&ev)));
    xcb_disconnect(c);
    if (error) {
        std::fprintf(stderr, "the close request to %s failed: X error %d\n", qPrintable(id_text),
                     int(error->error_code));
        free(error);
        return 1;
    }
    return 0;
}

int watch_window(const QString& id_text)
{
    bool ok = false;
    const uint window = id_text.toUInt(&ok, 0);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!ok || xcb_connection_has_error(c)) {
        return 1;
    }
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // An event mask belongs to one client, so choosing ours leaves the selections of the window's
    // owner and the window manager as they are.
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    std::printf("ready\n");
    std::fflush(stdout);
    // Ends with null once the connection breaks, for example when the X server exits; that counts
    // as a normal end.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
        // The top bit marks events sent by another client through SendEvent. Masking it treats
        // both kinds alike: 147 (128 + 19) becomes 19, a map event.
        const auto type = ev->response_type & 0x7f;
        free(ev);
        if (type != XCB_MAP_NOTIFY && type != XCB_UNMAP_NOTIFY) {
            continue;
        }
        // The time is when this process received the event, not a server timestamp. Seconds are
        // widened before multiplying: 12 s and 5 ns print as 12000000005.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("%s %lld\n", type == XCB_MAP_NOTIFY ? "map" : "unmap",
                    static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
    }
    return 0;
}

// An accessible object's address: the bus name of the owning application and the object's path
// there, sent as the D-Bus structure (so). Both operators below must keep this field order.
struct Ref
{
    QString service;
    QDBusObjectPath path;
};

const QDBusArgument& operator>>(const QDBusArgument& arg, Ref& r)
{
    arg.beginStructure();
    arg >> r.service >> r.path;
    arg.endStructure();
    return arg;
}
QDBusArgument& operator<<(QDBusArgument& arg, const Ref& r)
{
    arg.beginStructure();
    arg << r.service << r.path;
    arg.endStructure();
    return arg;
}

} // namespace

// The macro specializes a Qt template, so it has to stand at global scope; the unnamed namespace
// is closed before it and reopened after.
Q_DECLARE_METATYPE(Ref)

namespace {

// Waits at most three seconds. An error or timeout comes back as a message of another type, so
// callers check for ReplyMessage before reading arguments.
QDBusMessage ask(QDBusConnection& bus, const Ref& r, const char* method,
                 const char* iface = "org.a11y.atspi.Accessible", QVariantList args = {})
{
    auto m = QDBusMessage::createMethodCall(r.service, r.path.path(), iface, method);
    m.setArguments(args);
    return bus.call(m, QDBus::Block, 3000);
}

QList<Ref> children(QDBusConnection& bus, const Ref& r)
{
    QList<Ref> out;
    auto reply = ask(bus, r, "GetChildren");
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        // The array of structures arrives still marshalled; extracting it runs the operator>> for
        // Ref on each element.
        reply.arguments().first().value<QDBusArgument>() >> out;
    }
    return out;
}

QString text_of(QDBusConnection& bus, const Ref& r, const char* method)
{
    auto reply = ask(bus, r, method);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    return reply.arguments().first().toString();
}

QString name_of(QDBusConnection& bus, const Ref& r)
{
    auto reply = ask(bus, r, "Get", "org.freedesktop.DBus.Properties",
                     {QString("org.a11y.atspi.Accessible"), QString("Name")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return {};
    }
    // Properties.Get wraps the value in a D-Bus variant, which has to be unwrapped before the
    // string can be read.
    return reply.arguments().first().value<QDBusVariant>().variant().toString();
}

bool enabled(QDBusConnection& bus, const Ref& r)
{
    auto reply = ask(bus, r, "GetState");
    QList<uint> words;
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        reply.arguments().first().value<QDBusArgument>() >> words;
    }
    constexpr uint state_enabled = 8; // ATSPI_STATE_ENABLED
    // States are a bit set in 32-bit words, state n being bit n % 32 of word n / 32. State 8 is
    // therefore in word 0 under the mask 256. No words, as after a failed call, means not enabled.
    return !words.isEmpty() && (words[0] & (1u << state_enabled));
}

int menu(const QString& app_name)
{
    qDBusRegisterMetaType<Ref>();
    qDBusRegisterMetaType<QList<Ref>>();
    // Accessibility traffic runs on a bus of its own, whose address is asked for on the session
    // bus.
    auto session = QDBusConnection::sessionBus();
    QDBusReply<QString> address = session.call(QDBusMessage::createMethodCall(
        "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"));
    if (!address.isValid()) {
        std::fprintf(stderr, "no accessibility bus\n");
        return 1;
    }
    auto bus = QDBusConnection::connectToBus(address.value(), "a11y");
    QJsonArray items;
    const Ref root{"org.a11y.atspi.Registry", QDBusObjectPath("/org/a11y/atspi/accessible/root")};
    for (const Ref& app : children(bus, root)) {
        if (name_of(bus, app) != app_name) {
            continue;
        }
        // Qt leaves popup menus out of the application's children, so look the menu up by the
        // object ids Qt hands out in sequence from 2^31.
        int misses = 0;
        // Ends after 100 ids in a row without a role, so gaps left by missing objects are stepped
        // over. If the last object has id 2147483700, the last one asked is 2147483800.
        for (quint64 id = 2147483648u; misses < 100; ++id) {
            const Ref object{app.service,
                             QDBusObjectPath("/org/a11y/atspi/accessible/" + QString::number(id))};
            const QString role = text_of(bus, object, "GetRoleName");
            if (role.isEmpty()) {
                ++misses;
                continue;
            }
            // Any object that answers restarts the count, whatever its role, so other objects
            // between two menus do not bring the end nearer.
            misses = 0;
            if (role != "popup menu") {
                continue;
            }
            for (const Ref& item : children(bus, object)) {
                items.append(QJsonObject{{"role", text_of(bus, item, "GetRoleName")},
                                         {"name", name_of(bus, item)},
                                         {"enabled", enabled(bus, item)}});
            }
        }
    }
    // Prints [] and still succeeds when no application has the name or it has no popup menu; items
    // of all matching applications share one flat array.
    std::printf("%s\n", QJsonDocument(items).toJson(QJsonDocument::Compact).constData());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if ((args.size() == 3 || args.size() == 4) && args[1] == "notifyd") {
        // "body,actions" becomes two capabilities; without the argument the list is just "body".
        return notifyd(args[2], args.size() == 4 ? args[3].split(',') : QStringList{"body"});
    }
    if (args.size() == 3 && args[1] == "close") {
        return close_window(args[2]);
    }
    if (args.size() == 3 && args[1] == "watch") {
        return watch_window(args[2]);
    }
    if (args.size() == 3 && args[1] == "menu") {
        return menu(args[2]);
    }
    std::fprintf(
        stderr,
        "usage: desktop_probe notifyd FILE [CAPS] | close WINDOW | watch WINDOW | menu NAME\n");
    return 2;
}

#include "desktop_probe.moc"
