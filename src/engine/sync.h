// The sync cycles, the pull step and the push/pull indicators.
//
// The manual cycle runs on the command's thread (one thread per project), the automatic cycle and
// the scheduled pull on the engine's worker for the folder; runs in the same folder are
// serialised by a lock per folder (git/folder_lock.h), so a collision waits instead of failing on
// git's index lock. No AppState lock is held while git runs. Every outcome
// is reported through set_status (and, where the user must act, a notification), never returned
// as a failure.
#pragma once

#include "app/app_state.h"
#include "base/result.h"
#include "engine/journal.h"
#include "git/folder_lock.h"
#include "shell/shell.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* sync_commit_message = "lintel: sync local edits";

// Shown while a folder has unmerged paths or a stopped rebase or merge; nothing is synced there
// until the user settles it.
inline constexpr const char* conflict_hold_text =
    "Sync is paused until the conflict is settled: open this project's Conflicts view in Lintel "
    "Docs and choose which version to keep.";

// Shown when a pull could not yet put back the edits it kept out of its way: they wait in the
// stash list, and the next sync puts them back.
inline constexpr const char* edits_in_stash_text =
    "Your edits from before the pull are kept in the stash until they can go back into the "
    "folder; the next sync tries again.";

struct SyncNowItem
{
    std::string id;
    std::string cloud_project_id;
    bool ok = false;
    std::string detail;
};

struct SyncIndicator
{
    std::string id;
    std::string cloud_project_id;
    bool push = false;
    bool pull = false;
};

struct NeedsSync
{
    bool push = false;
    bool pull = false;
};

Json to_json(const SyncNowItem& item);
Json to_json(const SyncIndicator& indicator);

// Pulls with rebase and autostash; success carries the full id of HEAD afterwards. A pull that
// exits 0 but leaves unmerged paths (a conflicting autostash) is a failure with the pull's text.
Result<std::string> pull_project(const std::filesystem::path& folder);

struct PushOutcome
{
    bool pushed = false;
    std::string text;                        // git's text of the failed push
    std::optional<std::string> pull_failure; // the catch-up pull failed with this text
};

// Pushes. When the remote refused because it moved on since the last pull, pulls with rebase and
// pushes once more, so that a finished cycle means the commits are there.
PushOutcome push_catching_up(const std::filesystem::path& folder);

// Local commits that the upstream does not have yet (none when there is no upstream).
bool ahead_of_upstream(const std::filesystem::path& folder);

// Sets the status a failed pull means: "invalid" for a folder that is not a checkout, "conflict"
// (with a notification) when git mentions a conflict, else "pending". Returns the detail set.
std::string report_pull_failure(AppState& state, Shell& shell, const Project& project,
                                const std::string& text);

// The manual cycle over every linked project: commit everything, pull with rebase, push. The
// projects are synced side by side, each on a thread of its own; the items come in project order.
std::vector<SyncNowItem> sync_now(AppState& state, Shell& shell);

// The engine's periodic pull of one project; never commits or pushes.
void scheduled_pull(AppState& state, Shell& shell, const Project& project);

enum class CycleOutcome {
    Done,
    // The folder is in a conflict; the paths were not touched and must stay pending.
    HeldForConflict,
};

// The automatic cycle for one project and the absolute paths of its due changes.
CycleOutcome sync_changes(AppState& state, Shell& shell, const Project& project,
                          const std::vector<std::string>& paths, KnownContent& known);

// At start-up: every linked folder is recovered from what an earlier run left (stale locks, a
// pull stopped half-way), before any cycle runs.
void recover_linked_folders(AppState& state);

NeedsSync repo_needs_sync(const std::filesystem::path& folder);

// One indicator per linked project; the config lock is released before git runs.
std::vector<SyncIndicator> sync_indicators(AppState& state);

// True while the folder has unmerged paths or a rebase or merge stopped in it.
bool conflict_in_progress(const std::filesystem::path& folder);
