#include "engine/status.h"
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
}
