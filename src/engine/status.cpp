/*
 * Holds one latest status per project in a map shared between threads: a write replaces the whole
 * entry, and readers get copies taken under the same lock.
 */
#include "engine/status.h"

void set_status(AppState& state, Shell& shell, const std::string& id, const std::string& st,
                const std::string& detail)
{
    {
        std::lock_guard guard(state.statuses_lock);
        state.statuses[id] = ProjectStatus{id, st, detail};
    }
    // The event carries the state alone; which project changed, and its detail, must be read from
    // the map.
    shell.emit("status", Json(st));
}

std::vector<ProjectStatus> project_statuses(AppState& state)
{
    std::lock_guard guard(state.statuses_lock);
    std::vector<ProjectStatus> out;
    for (const auto& [id, s] : state.statuses) {
        out.push_back(s);
    }
    return out;
}

Json to_json(const ProjectStatus& s)
{
    Json j = Json::object();
    j["id"] = s.id;
    j["state"] = s.state;
    j["detail"] = s.detail;
    return j;
}
