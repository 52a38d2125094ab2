/*
 * Registers three commands whose handlers ignore their arguments, call one engine function on the
 * core's state and return its results as a JSON array, empty when there are none.
 */
#include "engine/indicators.h"
#include "engine/status.h"
#include "engine/sync.h"
#include "shell/dispatch.h"

void register_engine_commands(Dispatcher& d)
{
    d.add("project_statuses", [](Core& c, ArgReader&) -> Result<Json> {
        Json list = Json::array();
        for (const auto& s : project_statuses(c.state)) {
            list.push_back(to_json(s));
        }
        return list;
    });
    d.add("sync_now", [](Core& c, ArgReader&) -> Result<Json> {
        Json list = Json::array();
        auto items = sync_now(c.state, c.shell);
        // Indicators cached before the sync may no longer hold, so a later sync_indicators must
        // not return them.
        c.state.indicators.invalidate_all();
        for (const auto& item : items) {
            list.push_back(to_json(item));
        }
        return list;
    });
    d.add("sync_indicators", [](Core& c, ArgReader&) -> Result<Json> {
        Json list = Json::array();
        for (const auto& indicator : cached_sync_indicators(c.state)) {
            list.push_back(to_json(indicator));
        }
        return list;
    });
}
