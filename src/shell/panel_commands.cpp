/*
 * Registers commands that set and clear PANEL_HOLD, which PanelGuards::hide_on_focus_loss reads,
 * and one that opens the web app. The flag does not count: one release ends any number of holds.
 */
#include "base/build_settings.h"
#include "shell/dispatch.h"
#include "shell/panel.h"

std::atomic<bool> PANEL_HOLD{false};

void register_panel_commands(Dispatcher& d)
{
    d.add("hold_panel", [](Core&, ArgReader&) -> Result<Json> {
        PANEL_HOLD.store(true);
        return Json(nullptr);
    });
    d.add("release_panel", [](Core&, ArgReader&) -> Result<Json> {
        PANEL_HOLD.store(false);
        return Json(nullptr);
    });
    d.add("open_website", [](Core& c, ArgReader&) -> Result<Json> {
        c.shell.open_target(build_settings::web_app_url);
        return Json(nullptr);
    });
}
