// Linking a project's GitHub repository to a local folder, and recording catalogue projects.
//
// Both run on the caller's thread and wait for every git and gh run. The config lock is taken only
// after all outside programs have finished; inside it link_folder takes the tx lock for the Watch
// send and then the statuses lock (through set_status), one after the other. Failure texts are
// sentences for the user.
#pragma once

#include "app/app_state.h"
#include "base/result.h"
#include "config/config.h"
#include "shell/shell.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The lower-case owner/name of a repository given as an HTTPS or SSH URL or as owner/name.
// Possibly empty or without a '/'; a web address inside the repository keeps its further segments.
std::string repo_slug(std::string_view text);

// One progress line of `git clone --progress`, such as
// "Receiving objects:  42% (120/286), 1.20 MiB | 2.40 MiB/s" (a "remote: " prefix is dropped).
struct CloneProgress
{
    std::string phase;
    int percent = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const CloneProgress&) const = default;
};
std::optional<CloneProgress> parse_clone_progress(std::string_view line);

struct LinkRequest
{
    std::string folder;
    std::string name;
    std::string github_repo;
    bool team = false;
    std::optional<std::string> cloud_project_id;
};

// Clones into an empty folder or pulls the right checkout, prepares the folder, pushes the
// commits the checkout has that its remote lacks, records the project, starts watching it and
// answers the sentence for the user. The status is "synced" with that sentence, or, when commits
// could not be pushed, what a cycle's failed push or pull shows. While git clones, each change
// of its progress is sent as the event "clone_progress" with the folder and the progress line's
// parts (phase, percent, done, total).
Result<std::string> link_folder(AppState& state, Shell& shell, const LinkRequest& request);

// Records a catalogue project without a folder. False only for an empty id; an id already known
// (as id or cloud id) changes nothing.
bool install_project(AppState& state, const std::string& id, const std::string& name,
                     const std::string& github_repo, bool team, SyncMode sync_mode);
