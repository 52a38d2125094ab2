/*
 * Keeps one primary instance per socket path and passes deep-link URLs to it. start first tries to
 * forward this launch's URLs to whoever listens on the socket; if nobody does, it listens itself
 * and becomes the primary. From then on accept_one takes the connections of later launches, reads
 * a line of JSON from them, answers ok and emits received with the URLs.
 */
#include "services.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

// A launch hands over a handful of URLs; anything bigger is not ours.
constexpr qint64 max_message = 64 * 1024;
// Applies to each wait by itself, so a whole forward can take longer than this.
constexpr int socket_wait_ms = 3000;

bool has_scheme(const QString& url, const std::vector<std::string>& schemes)
{
    for (const auto& s : schemes) {
        // With the colon in the prefix, scheme abc matches ABC:x but not abcd:x.
        const QString prefix = QString::fromStdString(s) + ':';
        if (url.startsWith(prefix, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace

QStringList DeepLinks::urls_in(const QStringList& arguments,
                               const std::vector<std::string>& schemes)
{
    QStringList urls;
    // Starts at 1 because argument 0 is the program.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (has_scheme(arguments[i], schemes)) {
            urls << arguments[i];
        }
    }
    return urls;
}

DeepLinks::DeepLinks(QString socket_path, std::vector<std::string> schemes, QStringList initial)
    : socket_path_(std::move(socket_path)), schemes_(std::move(schemes)),
      initial_(std::move(initial))
{
}

DeepLinks::~DeepLinks() = default;

std::optional<QStringList> DeepLinks::initial() const
{
    if (initial_.isEmpty()) {
        return std::nullopt;
    }
    return initial_;
}

DeepLinks::Forward DeepLinks::forward()
{
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(socket_wait_ms)) {
        return Forward::no_server;
    }
    // Compact output has no line breaks of its own, so the newline added below marks the end of
    // the message. With no URLs it is [], which still gets an answer.
    QByteArray message =
        QJsonDocument(QJsonArray::fromStringList(initial_)).toJson(QJsonDocument::Compact);
    message.append('\n');
    socket.write(message);
    if (!socket.waitForBytesWritten(socket_wait_ms)) {
        return Forward::no_answer;
    }
    // A peer that closes without sending a full line ends the wait and counts as no_answer.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(socket_wait_ms)) {
            return Forward::no_answer;
        }
    }
    return socket.readLine().trimmed() == "ok" ? Forward::delivered : Forward::no_answer;
}

DeepLinks::Start DeepLinks::start()
{
    // Two rounds: if listening fails in the first, the leftover socket is removed, and the second
    // tries to forward again before listening, since another launch may have become the primary in
    // between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (forward()) {
        case Forward::delivered:
            return Start::forwarded;
        case Forward::no_answer:
            // Never take the socket from an instance that is alive but busy.
            error_ = "another instance is running but does not answer";
            return Start::failed;
        case Forward::no_server:
            break;
        }
        auto* server = new QLocalServer(this);
        server->setSocketOptions(QLocalServer::UserAccessOption);
        if (server->listen(socket_path_)) {
            server_ = server;
            connect(server_, &QLocalServer::newConnection, this, &DeepLinks::accept_one);
            return Start::primary;
        }
        error_ = server->errorString();
        delete server;
        // Nobody answered on the socket, so what is left there is from an instance that died.
        if (attempt == 0) {
            QLocalServer::removeServer(socket_path_);
        }
    }
    return Start::failed;
}

void DeepLinks::accept_one()
{
    // Several connections may be waiting by the time this runs, so the queue is emptied.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        if (!peer_is_same_user(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > max_message) {
                socket->abort();
                return;
            }
            // The line may come in pieces; the next readyRead looks again at everything buffered
            // so far.
            if (!socket->canReadLine()) {
                return;
            }
            // Text that isn't a JSON array gives an empty batch: it is still answered with ok, but
            // nothing is emitted.
            const auto doc = QJsonDocument::fromJson(socket->readLine());
            QStringList batch;
            for (const auto& v : doc.array()) {
                if (v.isString() && has_scheme(v.toString(), schemes_)) {
                    batch << v.toString();
                }
            }
            socket->write("ok\n");
            socket->disconnectFromServer();
            if (!batch.isEmpty()) {
                Q_EMIT received(batch);
            }
        });
    }
}
