// The shell's platform services, created in this order at start-up: opener, dialog,
// notifications, deep links, autostart. Each is small and used only on the GUI thread; the
// desktop shell moves calls from other threads there first. Files with a _linux suffix hold the
// freedesktop implementations; a macOS shell brings its own beside them.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

class QLocalServer;
class QWidget;

// Hands URLs and paths to the desktop's default handler.
class Opener
{
public:
    // Web, mail and telephone addresses only: the page may open nothing else.
    static bool allows(std::string_view url);
    // Starts the handler and returns at once; a failure to start is ignored.
    void open(const std::string& target) const;
};

// A folder picker that leaves the event loop running.
class DirectoryDialog
{
public:
    // Opens a non-modal dialog; done receives the chosen folder, or none when cancelled. Called
    // exactly once.
    void pick(QWidget* parent, std::function<void(std::optional<QString>)> done) const;
};

// System notifications with a title and a body; every failure is ignored. Lives as long as the
// application (a capabilities answer may still arrive for it).
class Notifications
{
public:
    void post(const QString& title, const QString& body) const;
    // The body as sent to a server that does or does not read markup in it.
    static QString body_for(const QString& body, bool server_reads_markup);

private:
    mutable std::optional<bool> reads_markup_;
};

// Single instance and the deep-link scheme: the first instance listens on a local socket in the
// user's runtime folder; later launches hand their URLs to it and exit.
class DeepLinks : public QObject
{
    Q_OBJECT
public:
    // The deep-link URLs among the process arguments.
    static QStringList urls_in(const QStringList& arguments,
                               const std::vector<std::string>& schemes);

    DeepLinks(QString socket_path, std::vector<std::string> schemes, QStringList initial);
    ~DeepLinks() override;

    enum class Start {
        primary,   // we listen; this process is the application
        forwarded, // a running instance took the URLs; this process should exit 0
        failed,    // neither (message in error())
    };
    Start start();
    QString error() const { return error_; }

    // The URLs this instance was opened with, or none.
    std::optional<QStringList> initial() const;

signals:
    // A later launch handed over these URLs.
    void received(const QStringList& batch);

private:
    enum class Forward {
        delivered,
        no_server, // nothing listens: we may take the socket over
        no_answer, // something listens but did not take the URLs
    };
    Forward forward();
    void accept_one();

    QString socket_path_;
    std::vector<std::string> schemes_;
    QStringList initial_;
    QLocalServer* server_ = nullptr;
    QString error_;
};

// True when the connected local socket's peer runs as this user.
bool peer_is_same_user(qintptr socket_descriptor);

// The login item: an XDG autostart entry named after the application identifier.
class Autostart
{
public:
    explicit Autostart(std::string identifier, std::string product_name);
    void set_enabled(bool enabled) const;
    std::string entry_path() const;

private:
    std::string identifier_;
    std::string product_name_;
};

// Quotes a program path for a desktop entry's Exec key.
std::string desktop_exec_quote(const std::string& program);
