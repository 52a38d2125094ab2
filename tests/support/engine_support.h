// Support for the sync-engine tests: a shell that records what the core tells the user, and
// shorthands for projects and application state. Header-only.
#pragma once

#include "app/app_state.h"
#include "fixture.h"
#include "recording_shell.h"
#include "shell/shell.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

inline Project make_project(const std::string& id, const fs::path& folder,
                            SyncMode mode = SyncMode::Auto, std::uint64_t debounce_ms = 30000)
{
    Project p;
    p.id = id;
    p.name = "Project " + id;
    p.folder = folder.string();
    p.github_repo = "acme/" + id;
    p.cloud_project_id = "cloud-" + id;
    p.sync_mode = mode;
    p.debounce_ms = debounce_ms;
    return p;
}

inline ProjectStatus status_of(AppState& state, const std::string& id)
{
    std::lock_guard guard(state.statuses_lock);
    auto it = state.statuses.find(id);
    return it == state.statuses.end() ? ProjectStatus{} : it->second;
}

inline int commit_count(const fs::path& repo, const std::string& ref = "HEAD")
{
    return std::stoi(sh("git rev-list --count " + ref, repo));
}

} // namespace testing_support
