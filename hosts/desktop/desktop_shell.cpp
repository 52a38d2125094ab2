#include "desktop_shell.h"

#include "page_bridge.h"
#include "panel_window.h"
#include "shell/tray_menu.h"

#include <QCoreApplication>
#include <QThread>
#include <optional>

DesktopShell::DesktopShell(const Manifest& manifest, const Opener& opener,
                           const Notifications& notifications, const Autostart& autostart)
    : manifest_(manifest), opener_(opener), notifications_(notifications), autostart_(autostart)
{
}

void DesktopShell::set_panel(PanelWindow& panel)
{
    panel_ = &panel;
}

void DesktopShell::attach(Core& core, PageBridge& bridge)
{
    core_.store(&core);
    bridge_.store(&bridge);
}

void DesktopShell::on_gui(std::function<void()> job)
{
    if (QThread::currentThread() == thread()) {
        job();
    } else {
        QMetaObject::invokeMethod(this, std::move(job), Qt::QueuedConnection);
    }
}

void DesktopShell::emit(const std::string& event, const nlohmann::ordered_json& payload)
{
    // Events raised before the page exists (during setup) have no listener to reach.
    if (PageBridge* bridge = bridge_.load()) {
        bridge->send_event(
            event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

void DesktopShell::post_notification(const std::string& title, const std::string& body)
{
    on_gui([this, title = QString::fromStdString(title), body = QString::fromStdString(body)] {
        notifications_.post(title, body);
    });
}

void DesktopShell::toggle_panel(const std::optional<Rect>& anchor)
{
    on_gui([this, anchor] {
        if (panel_) {
            panel_->toggle(anchor);
        }
    });
}

void DesktopShell::set_login_item(bool enabled)
{
    autostart_.set_enabled(enabled);
}

Result<Unit> DesktopShell::build_tray()
{
    // Setup runs beside the GUI thread (the page loads meanwhile); the tray's objects belong to
    // the GUI thread, which is in its event loop by then.
    if (QThread::currentThread() != thread()) {
        std::optional<Result<Unit>> built;
        QMetaObject::invokeMethod(
            this, [this, &built] { built.emplace(build_tray()); }, Qt::BlockingQueuedConnection);
        if (!built) {
            return Failure{"cannot build the tray icon"};
        }
        return *built;
    }
    Tray::Handlers handlers{
        [this](const std::optional<Rect>& anchor) { toggle_panel(anchor); },
        [this](const std::string& id) {
            if (Core* core = core_.load()) {
                handle_menu(*core, id);
            }
        },
    };
    tray_ = std::make_unique<Tray>(std::move(handlers));
    return tray_->build(QString::fromStdString(manifest_.product_name));
}

void DesktopShell::hide_dock_icon()
{
    // Nothing to do on Linux: the panel is a tool window, which keeps it off the taskbar, and
    // there is no other window.
}

void DesktopShell::exit(int status)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [status] { QCoreApplication::exit(status); },
        Qt::QueuedConnection);
}

void DesktopShell::await_first_screen(std::chrono::milliseconds limit)
{
    std::unique_lock guard(first_screen_lock_);
    first_screen_cv_.wait_for(guard, limit, [this] { return first_screen_; });
}

void DesktopShell::first_screen_drawn()
{
    {
        std::lock_guard guard(first_screen_lock_);
        first_screen_ = true;
    }
    first_screen_cv_.notify_all();
}

void DesktopShell::open_target(const std::string& target)
{
    opener_.open(target);
}
