// The Qt implementation of the core's Shell. Its methods may be called from any thread (the
// engine and the command thread call them); whatever touches widgets is moved to the GUI thread.
#pragma once

#include "manifest.h"
#include "services.h"
#include "shell/dispatch.h"
#include "shell/shell.h"
#include "tray.h"

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class PageBridge;
class PanelWindow;

class DesktopShell : public QObject, public Shell
{
    Q_OBJECT
public:
    // The core starts before the window exists (its setup runs beside the window's creation):
    // set_panel gives the window before the event loop runs, and so before any toggle.
    DesktopShell(const Manifest& manifest, const Opener& opener, const Notifications& notifications,
                 const Autostart& autostart);
    void set_panel(PanelWindow& panel);

    // Wires the core in once setup has produced it; menu choices and page calls need it.
    void attach(Core& core, PageBridge& bridge);

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    void post_notification(const std::string& title, const std::string& body) override;
    void toggle_panel(const std::optional<Rect>& anchor) override;
    void set_login_item(bool enabled) override;
    Result<Unit> build_tray() override;
    void hide_dock_icon() override;
    void exit(int status) override;
    void open_target(const std::string& target) override;
    void await_first_screen(std::chrono::milliseconds limit) override;

    // Any thread: the page has drawn its first screen.
    void first_screen_drawn();

private:
    void on_gui(std::function<void()> job);

    const Manifest& manifest_;
    const Opener& opener_;
    const Notifications& notifications_;
    const Autostart& autostart_;
    PanelWindow* panel_ = nullptr;
    std::atomic<Core*> core_{nullptr};
    std::atomic<PageBridge*> bridge_{nullptr};
    std::unique_ptr<Tray> tray_;
    std::mutex first_screen_lock_;
    std::condition_variable first_screen_cv_;
    bool first_screen_ = false;
};
