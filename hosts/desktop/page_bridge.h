// The one object the page reaches over QWebChannel (as "shell"). Every call carries an id and is
// answered once through answered(id, ok, value): value is JSON text when ok, else the error text.
// Commands run concurrently on the core's command pool, so answers may come in another order than
// the calls, each under its call's id; answers and events are emitted on the GUI thread. Arguments
// come from the page and are checked here before anything runs.
#pragma once

#include "shell/command_pool.h"
#include "shell/dispatch.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class DirectoryDialog;
class Opener;
class QWidget;

class PageBridge : public QObject
{
    Q_OBJECT
public:
    struct Services
    {
        const Opener& opener;
        const DirectoryDialog& dialog;
        std::function<QWidget*()> dialog_parent;
        std::function<std::optional<QStringList>()> initial_deep_links;
    };

    PageBridge(Core& core, const Dispatcher& dispatcher, CommandPool& commands, Services services,
               QObject* parent = nullptr);

    Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
    Q_INVOKABLE void openDirectory(int id);
    Q_INVOKABLE void openUrl(int id, const QString& url);
    Q_INVOKABLE void deepLinks(int id);

    // Any thread: delivers an event (payload as JSON) to the page on the GUI thread.
    void send_event(const std::string& name, const std::string& payload_json);
    // GUI thread: a new batch of deep links.
    void send_deep_links(const QStringList& batch);

signals:
    void answered(int id, bool ok, const QString& value);
    void event(const QString& name, const QString& payload);
    void deepLink(const QString& batch);

private:
    void answer_later(int id, bool ok, QString value);

    Core& core_;
    const Dispatcher& dispatcher_;
    CommandPool& commands_;
    Services services_;
};
