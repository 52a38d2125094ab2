// Support for the sync-engine tests: a shell that records what the core tells the user, and
// shorthands for projects and application state. Header-only.
#pragma once

#include "app/app_state.h"
#include "fixture.h"
#include "shell/shell.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class RecordingShell : public Shell
{
public:
    void emit(const std::string& event, const nlohmann::ordered_json& payload) override
    {
        std::lock_guard guard(lock_);
        events_.emplace_back(event, payload);
    }
    void post_notification(const std::string& title, const std::string& body) override
    {
        std::lock_guard guard(lock_);
        notifications_.push_back(title + " | " + body);
    }
    void toggle_panel(const std::optional<Rect>&) override {}
    void set_login_item(bool) override {}
    Result<Unit> build_tray() override { return Unit{}; }
    void hide_dock_icon() override {}
    void exit(int) override {}
    void open_target(const std::string&) override {}

    std::vector<std::pair<std::string, nlohmann::ordered_json>> events()
    {
        std::lock_guard guard(lock_);
        return events_;
    }
    // "name payload" per event, e.g. `status "synced"` or `history "p1"`.
    std::vector<std::string> event_lines()
    {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events()) {
            out.push_back(name + " " + payload.dump());
        }
        return out;
    }
    std::vector<std::string> notifications()
    {
        std::lock_guard guard(lock_);
        return notifications_;
    }
    void clear()
    {
        std::lock_guard guard(lock_);
        events_.clear();
        notifications_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
    std::vector<std::string> notifications_;
};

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
