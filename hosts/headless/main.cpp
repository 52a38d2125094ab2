// lintel-docs-headless: the core driven by JSON lines on standard input and output.
//
//   in:  {"id": 1, "command": "list_projects", "args": {}}   or   {"id": 2, "menu": "sync"}
//   out: {"id": 1, "ok": true, "result": ...} / {"id": 1, "ok": false, "error": "..."},
//        {"event": "...", "payload": ...}, {"notification": {"title": "...", "body": "..."}},
//        {"shell": "NAME", ...} for every other call the core makes of its shell.
// Commands run concurrently, so answers may come in another order than the requests; each carries
// its request's id. Menu choices and unreadable lines are answered at once. End of input, or the
// menu item "quit", ends the process with status 0 once the commands already received have been
// answered.
#include "app/setup.h"
#include "base/json.h"
#include "git/process.h"
#include "shell/command_pool.h"
#include "shell/dispatch.h"
#include "shell/tray_menu.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

std::mutex out_lock;

void write_line(const Json& j)
{
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    line.push_back('\n');
    std::lock_guard guard(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

Json shell_call(const char* name)
{
    Json j = Json::object();
    j["shell"] = name;
    return j;
}

class HeadlessShell : public Shell
{
public:
    void emit(const std::string& event, const Json& payload) override
    {
        Json j = Json::object();
        j["event"] = event;
        j["payload"] = payload;
        write_line(j);
    }
    void post_notification(const std::string& title, const std::string& body) override
    {
        Json n = Json::object();
        n["title"] = title;
        n["body"] = body;
        Json j = Json::object();
        j["notification"] = n;
        write_line(j);
    }
    void toggle_panel(const std::optional<Rect>& anchor) override
    {
        Json j = shell_call("toggle_panel");
        if (anchor) {
            j["anchor"] = Json{{"x", anchor->x},
                               {"y", anchor->y},
                               {"width", anchor->width},
                               {"height", anchor->height}};
        } else {
            j["anchor"] = nullptr;
        }
        write_line(j);
    }
    void set_login_item(bool enabled) override
    {
        Json j = shell_call("login_item");
        j["enabled"] = enabled;
        write_line(j);
    }
    Result<Unit> build_tray() override
    {
        write_line(shell_call("build_tray"));
        return Unit{};
    }
    void hide_dock_icon() override { write_line(shell_call("hide_dock_icon")); }
    void exit(int status) override
    {
        Json j = shell_call("exit");
        j["status"] = status;
        write_line(j);
        exit_status = status;
    }
    void open_target(const std::string& target) override
    {
        Json j = shell_call("open_target");
        j["target"] = target;
        write_line(j);
    }

    std::atomic<int> exit_status{-1};
};

[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    // The engine thread is never joined; leave without running static destructors under it.
    ::_exit(status);
}

Json answer(const Json& id, const Result<Json>& r)
{
    Json j = Json::object();
    j["id"] = id;
    j["ok"] = r.ok();
    if (r.ok()) {
        j["result"] = r.value();
    } else {
        j["error"] = r.error();
    }
    return j;
}

} // namespace

int main()
{
    // Before any thread starts, so every thread sees it.
    ignore_sigpipe();
    HeadlessShell shell;
    auto dir = config_dir();
    if (!dir.ok()) {
        std::fprintf(stderr, "error while running Lintel Docs: %s\n", dir.error().c_str());
        return 1;
    }
    auto state = setup(shell, dir.value());
    if (!state.ok()) {
        std::fprintf(stderr, "error while running Lintel Docs: %s\n", state.error().c_str());
        return 1;
    }
    std::shared_ptr<AppState> app = state.value();
    const Dispatcher dispatcher = make_dispatcher();
    Core core{*app, shell};
    CommandPool pool;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            continue;
        }
        auto parsed = parse_json(line);
        if (!parsed.ok()) {
            write_line(answer(nullptr, Failure{"invalid request: " + parsed.error()}));
            continue;
        }
        Json request = std::move(parsed).value();
        Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
        if (request.is_object() && request.contains("menu") && request["menu"].is_string()) {
            const std::string item = request["menu"].get<std::string>();
            if (item == "quit") {
                pool.wait_idle();
            }
            handle_menu(core, item);
            write_line(answer(id, Json(nullptr)));
            if (int status = shell.exit_status.load(); status >= 0) {
                finish(status);
            }
            continue;
        }
        if (!request.is_object() || !request.contains("command") ||
            !request["command"].is_string()) {
            write_line(answer(id, Failure{"invalid request: expected a command or a menu"}));
            continue;
        }
        Json args = request.contains("args") ? request["args"] : Json::object();
        if (args.is_null()) {
            args = Json::object();
        }
        pool.post([&, id, name = request["command"].get<std::string>(), args] {
            write_line(answer(id, dispatcher.call(core, name, args)));
        });
    }
    pool.wait_idle();
    finish(0);
}
