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
        for (const auto& item : sync_now(c.state, c.shell)) {
            list.push_back(to_json(item));
        }
        return list;
    });
    d.add("sync_indicators", [](Core& c, ArgReader&) -> Result<Json> {
        Json list = Json::array();
        for (const auto& indicator : sync_indicators(c.state)) {
            list.push_back(to_json(indicator));
        }
        return list;
    });
}
