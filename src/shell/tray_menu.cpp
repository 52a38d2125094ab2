/*
 * Supplies the tray menu's rows and carries out a chosen one. The ids in the table must match the
 * strings handle_menu compares; an id without a branch, such as status, does nothing.
 */
#include "shell/tray_menu.h"

#include "base/build_settings.h"

const std::vector<MenuItem>& tray_menu_items()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<MenuItem> items = {
        {"status", "All synced", false},
        {"show", "Show Status", true},
        {"open-folder", "Open Docs Folder", true},
        {"sync", "Sync Now", true},
        {"prefs", "Preferences", true},
        {"website", "Open Lintel Docs", true},
        {"quit", "Quit", true},
    };
    return items;
}

void handle_menu(Core& core, const std::string& id)
{
    if (id == "show") {
        core.shell.toggle_panel(std::nullopt);
    } else if (id == "open-folder") {
        // Held through open_target, since the folder string belongs to the shared project list.
        // The first project in configuration order is used.
        std::lock_guard guard(core.state.config_lock);
        if (!core.state.config.projects.empty()) {
            core.shell.open_target(core.state.config.projects.front().folder);
        }
    } else if (id == "sync") {
        core.state.send(MsgSyncAll{});
    } else if (id == "prefs") {
        // The panel is asked for first, then the page is told to open its settings.
        core.shell.toggle_panel(std::nullopt);
        core.shell.emit("open-settings", nullptr);
    } else if (id == "website") {
        core.shell.open_target(build_settings::web_app_url);
    } else if (id == "quit") {
        core.shell.exit(0);
    }
}
