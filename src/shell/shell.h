// The one interface through which the core reaches the platform. The desktop app and the headless
// host each implement it. Every method may be called from any thread; implementations deliver to
// their own GUI thread where they need one. Failures are the implementation's to swallow: the core
// never learns whether an event, a notification or an opener reached its target.
#pragma once

#include "base/result.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// A rectangle on screen (the tray icon's), in the units the platform reports for tray events.
struct Rect
{
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

class Shell
{
public:
    virtual ~Shell() = default;
    // Sends an event to every listener in the page.
    virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Posts a system notification with exactly a title and a body.
    virtual void post_notification(const std::string& title, const std::string& body) = 0;
    // Shows, positions or hides the status panel by the tray's rules; no anchor means the top
    // right.
    virtual void toggle_panel(const std::optional<Rect>& anchor) = 0;
    // Registers or removes the login item.
    virtual void set_login_item(bool enabled) = 0;
    // Builds the tray icon and its menu; a failure stops start-up.
    virtual Result<Unit> build_tray() = 0;
    virtual void hide_dock_icon() = 0;
    // Ends the application with the status after the event loop has finished its current work.
    virtual void exit(int status) = 0;
    // Hands a URL or a path to the desktop's opener and returns at once.
    virtual void open_target(const std::string& target) = 0;
    // Returns once the window has drawn its first screen, or after limit at the latest; a host
    // without a window returns at once. Start-up work that can wait waits on it, so that it
    // leaves the machine to drawing that screen.
    virtual void await_first_screen(std::chrono::milliseconds limit) { (void)limit; }
};

// Posts a notification titled "Lintel Docs".
void notify(Shell& shell, const std::string& body);
