/*
 * Carries the page's calls into the core and the results back as signals. A command goes from
 * invoke through run_command to a pool worker, which parses the arguments and calls the
 * dispatcher; its result returns through answer_later to the GUI thread. The native calls, such as
 * openUrl, skip the pool and the core but answer by the same route. No lock guards core_ and
 * waiting_, so invoke and attach must run on the same thread.
 */
#include "page_bridge.h"

#include "base/json.h"
#include "base/text.h"
#include "services.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <utility>

namespace {

// Invalid UTF-8 in a value, such as a file name, becomes a replacement character; the strict
// handler would throw instead.
QString json_text(const Json& value)
{
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString json_list(const QStringList& list)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(list)).toJson(QJsonDocument::Compact));
}

} // namespace

PageBridge::PageBridge(const Dispatcher& dispatcher, CommandPool& commands, Services services,
                       QObject* parent)
    : QObject(parent), dispatcher_(dispatcher), commands_(commands), services_(std::move(services))
{
}

void PageBridge::attach(Core& core)
{
    // Set before the loop, because run_command copies core_ into its job. The exchange leaves
    // waiting_ empty, so no command is run twice.
    core_ = &core;
    for (auto& w : std::exchange(waiting_, {})) {
        run_command(w.id, w.command, w.args);
    }
}

void PageBridge::answer_later(int id, bool ok, QString value)
{
    // Queued even when called on the GUI thread, so an answer is emitted after the call that
    // caused it has returned.
    QMetaObject::invokeMethod(
        this, [this, id, ok, value = std::move(value)] { Q_EMIT answered(id, ok, value); },
        Qt::QueuedConnection);
}

void PageBridge::invoke(int id, const QString& command, const QString& args)
{
    if (!core_) {
        waiting_.push_back(Waiting{id, command, args});
        return;
    }
    run_command(id, command, args);
}

void PageBridge::run_command(int id, const QString& command, const QString& args)
{
    commands_.post(
        [this, core = core_, id, name = command.toStdString(), text = args.toStdString()] {
            auto read = text.empty() ? Result<Json>(Json::object()) : parse_json(text);
            if (!read.ok()) {
                answer_later(id, false,
                             QString::fromStdString("invalid arguments for command " +
                                                    short_prefix(name) + ": " + read.error()));
                return;
            }
            Json parsed = std::move(read).value();
            // Empty text and a literal null both reach the dispatcher as {}.
            if (parsed.is_null()) {
                parsed = Json::object();
            }
            const Result<Json> r = dispatcher_.call(*core, name, parsed);
            if (r.ok()) {
                answer_later(id, true, json_text(r.value()));
            } else {
                answer_later(id, false, QString::fromStdString(r.error()));
            }
        });
}

void PageBridge::openDirectory(int id)
{
    // The bridge may be gone by the time the dialog reports; the answer is then dropped.
    QPointer<PageBridge> self(this);
    services_.dialog.pick(services_.dialog_parent(), [self, id](std::optional<QString> path) {
        if (self) {
            // No chosen path counts as success with the value null, not as an error.
            self->answer_later(id, true, path ? json_text(Json(path->toStdString())) : "null");
        }
    });
}

void PageBridge::openUrl(int id, const QString& url)
{
    const std::string target = url.toStdString();
    if (!Opener::allows(target)) {
        answer_later(id, false, "That address cannot be opened.");
        return;
    }
    services_.opener.open(target);
    answer_later(id, true, "null");
}

void PageBridge::deepLinks(int id)
{
    const auto urls = services_.initial_deep_links();
    answer_later(id, true, urls ? json_list(*urls) : QString("null"));
}

void PageBridge::firstScreen()
{
    Q_EMIT firstScreenDrawn();
}

void PageBridge::documentReady()
{
    Q_EMIT pageReady();
}

void PageBridge::send_event(const std::string& name, const std::string& payload_json)
{
    // The strings are copied into the job, since the caller's references may end before it runs.
    QMetaObject::invokeMethod(
        this,
        [this, name = QString::fromStdString(name),
         payload = QString::fromStdString(payload_json)] { Q_EMIT event(name, payload); },
        Qt::QueuedConnection);
}

void PageBridge::send_deep_links(const QStringList& batch)
{
    Q_EMIT deepLink(json_list(batch));
}
