// What a sync cycle needs to know about a folder's repository without running git each time: its
// state folder (the git dir), known once per folder, and the commit at HEAD read from the ref
// files. Safe from any thread.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>

// The absolute git dir of the repository the folder is in, as "git rev-parse --absolute-git-dir"
// prints it; nothing when the folder is in no repository. For the top of a repository it is read
// from its ".git" entry; otherwise git is asked once per folder, and again only once the folder
// it answered is gone.
std::optional<std::filesystem::path> state_folder(const std::filesystem::path& folder);

// The state folder shared by all work trees of the repository whose git dir is given: the one its
// "commondir" file names (a linked work tree, a worktree's own git dir), else the git dir itself.
std::filesystem::path common_state_folder(const std::filesystem::path& git_dir);

// Whether the index in the git dir holds an unmerged entry (a path at stage 1, 2 or 3), read from
// the index file itself; nothing when it cannot tell without git (another index file named by
// GIT_INDEX_FILE, a split index, an object format other than SHA-1, a format it does not know,
// a file it cannot read).
std::optional<bool> index_has_unmerged(const std::filesystem::path& git_dir);

// The full id of the commit at HEAD, as "git rev-parse HEAD" gives it (trimmed): read from HEAD
// and the branch's ref file when they hold it plainly, else from that git run, whose failure
// text is the failure.
Result<std::string> head_commit(const std::filesystem::path& folder);
