/*
 * Opens, changes, unlinks and removes entries of the project list in the shared configuration.
 * Each entry point takes config_lock before it looks a project up, because the look-ups return
 * pointers into the list itself. Those that change a project save the configuration under the same
 * lock, and unlinking saves before it sends MsgUnwatch.
 */
#include "projects/unlink.h"

#include <algorithm>
#include <utility>

namespace {

// The pointer aims into config.projects, so use it only under config_lock and before the list
// changes.
Project* find_by_key(Config& config, const std::string& key)
{
    auto& list = config.projects;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Project& p) { return matches_key(p, key); });
    return it == list.end() ? nullptr : &*it;
}

Project* find_by_id(Config& config, const std::string& id)
{
    auto& list = config.projects;
    // An empty id matches nothing, even a project whose own id is empty.
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Project& p) { return !id.empty() && p.id == id; });
    return it == list.end() ? nullptr : &*it;
}

} // namespace

void open_folder(AppState& state, Shell& shell, const std::string& id)
{
    std::lock_guard guard(state.config_lock);
    const Project* p = find_by_id(state.config, id);
    if (p && !p->folder.empty()) {
        shell.open_target(p->folder);
    }
}

bool set_project_sync(AppState& state, const std::string& key, SyncMode sync_mode,
                      std::uint64_t debounce_ms)
{
    std::lock_guard guard(state.config_lock);
    Project* p = find_by_key(state.config, key);
    if (!p) {
        return false;
    }
    p->sync_mode = sync_mode;
    // For example, 1000 is stored as 30000.
    p->debounce_ms = clamp_quiet_ms(debounce_ms);
    save_config(state.config_path, state.config);
    return true;
}

bool set_cloud_project_id(AppState& state, const std::string& id,
                          const std::string& cloud_project_id)
{
    std::lock_guard guard(state.config_lock);
    Project* p = find_by_id(state.config, id);
    if (!p) {
        return false;
    }
    p->cloud_project_id = cloud_project_id;
    // With id p1 and cloud id c9 the project's id becomes c9, and p1 no longer finds it. An empty
    // cloud id clears that field and keeps the id.
    if (!cloud_project_id.empty()) {
        p->id = cloud_project_id;
    }
    save_config(state.config_path, state.config);
    return true;
}

bool unlink_folder(AppState& state, const std::string& key)
{
    std::string folder;
    std::string id;
    {
        std::lock_guard guard(state.config_lock);
        Project* p = find_by_key(state.config, key);
        if (!p) {
            return false;
        }
        // Takes the path out while clearing the field, as MsgUnwatch still needs it; a second
        // unlink finds it empty and sends nothing.
        folder = std::exchange(p->folder, std::string());
        id = p->id;
        save_config(state.config_path, state.config);
    }
    if (!folder.empty()) {
        state.send(MsgUnwatch{folder});
    }
    std::lock_guard guard(state.statuses_lock);
    // The key may be the cloud id: with id p1 and key c9, both entries go.
    state.statuses.erase(id);
    state.statuses.erase(key);
    return true;
}

bool unlink_project(AppState& state, const std::string& key)
{
    std::lock_guard guard(state.config_lock);
    std::string folder;
    if (const Project* p = find_by_key(state.config, key)) {
        // Copied now, because erase_if below destroys the project p points to.
        folder = p->folder;
    }
    std::erase_if(state.config.projects, [&](const Project& p) { return matches_key(p, key); });
    save_config(state.config_path, state.config);
    if (!folder.empty()) {
        state.send(MsgUnwatch{folder});
    }
    return true;
}
