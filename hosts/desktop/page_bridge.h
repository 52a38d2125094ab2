// The one object the page reaches over QWebChannel (as "shell"). Every call carries an id and is
// answered once through answered(id, ok, value): value is JSON text when ok, else the error text.
// Commands run concurrently on the core's command pool, so answers may come in another order than
// the calls, each under its call's id; answers and events are emitted on the GUI thread. Arguments
// come from the page and are checked here before anything runs. The page loads while the core
// starts: commands that arrive before attach() wait for it, in the order they came.
#pragma once

#include "shell/command_pool.h"
#include "shell/dispatch.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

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

    PageBridge(const Dispatcher& dispatcher, CommandPool& commands, Services services,
               QObject* parent = nullptr);

    // GUI thread: the core is up; runs the commands that waited for it.
    void attach(Core& core);

    Q_INVOKABLE void invoke(int id, const QString& command, const QString& args);
    Q_INVOKABLE void openDirectory(int id);
    Q_INVOKABLE void openUrl(int id, const QString& url);
    Q_INVOKABLE void deepLinks(int id);
    // The page has drawn its first screen (no answer).
    Q_INVOKABLE void firstScreen();
    // The page's document and scripts are in (no answer).
    Q_INVOKABLE void documentReady();

    // Any thread: delivers an event (payload as JSON) to the page on the GUI thread.
    void send_event(const std::string& name, const std::string& payload_json);
    // GUI thread: a new batch of deep links.
    void send_deep_links(const QStringList& batch);

signals:
    void answered(int id, bool ok, const QString& value);
    void event(const QString& name, const QString& payload);
    void deepLink(const QString& batch);
    void firstScreenDrawn();
    void pageReady();

private:
    void answer_later(int id, bool ok, QString value);
    void run_command(int id, const QString& command, const QString& args);

    struct Waiting
    {
        int id;
        QString command;
        QString args;
    };

    Core* core_ = nullptr;
    std::vector<Waiting> waiting_;
    const Dispatcher& dispatcher_;
    CommandPool& commands_;
    Services services_;
};
