// Listing the unmerged files of a linked folder and settling each by keeping one whole side.
//
// The page speaks of "mine" and "theirs"; which git stage and checkout option stand for each
// depends on whether a rebase is in progress, because during a rebase git's "ours" is the
// upstream and "theirs" is the user's own commit being replayed. Failure texts are sentences for
// the user or git's combined output unchanged. Runs on the caller's thread; the config lock is
// held only for the folder lookup.
#pragma once

#include "app/app_state.h"
#include "base/result.h"
#include "config/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ConflictSide
{
    std::string label;
    std::string commit;
    std::string message;
    std::string text;
};

struct ConflictFile
{
    std::string path;
    ConflictSide mine;
    ConflictSide theirs;
};

Json to_json(const ConflictSide& side);
Json to_json(const ConflictFile& file);

// The folder of the first project whose id or cloud_project_id equals key; nothing when there is
// no such project or its folder is empty (a later match is not tried). The caller holds the lock.
std::optional<std::string> project_folder(const Config& config, std::string_view key);

// The content of index stage "2" or "3" of path; empty when git cannot show it.
std::string stage_text(const std::filesystem::path& dir, const std::string& stage,
                       const std::string& path);

// One side's name, short commit and subject read from reference; the fallback label stands in
// when name-rev cannot name the commit.
ConflictSide conflict_side(const std::filesystem::path& dir, const std::string& reference,
                           const std::string& fallback_label, std::string text);

Result<std::vector<ConflictFile>> project_conflicts(AppState& state, const std::string& key);

// side is exactly "mine" or "theirs". Succeeds with a sentence for the user.
Result<std::string> resolve_conflict(AppState& state, const std::string& key,
                                     const std::string& path, const std::string& side);
