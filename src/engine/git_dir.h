// What a sync cycle needs to know about a folder's repository without running git each time: its
// state folder (the git dir), known once per folder, and the commit at HEAD read from the ref
// files. Safe from any thread.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Whether some entry of the index in the git dir has a path (from the top of the work tree, as
// "git ls-files" keeps it) for which `wanted` is true; read from the index file, and nothing when
// it cannot tell without git (as for index_has_unmerged, and a sparse index, whose folder
// entries stand for paths it does not name).
std::optional<bool> index_holds_path(const std::filesystem::path& git_dir,
                                     const std::function<bool(std::string_view)>& wanted);

// Whether the index marks its entry at the path (from the top of the work tree) assume-unchanged
// or skip-worktree, so that a status reports no change of that file in the work tree; false when
// there is no such entry, nothing when it cannot tell without git (as for index_holds_path).
std::optional<bool> index_leaves_unlooked(const std::filesystem::path& git_dir,
                                          std::string_view path);

// Where unmerged paths are looked for: among the folder's own paths, or among every path of the
// work tree the folder is in (which differ for a folder inside a bigger work tree).
enum class UnmergedScope { folder, work_tree };

// Whether "git ls-files --unmerged" lists a path in the scope; a git run that fails counts as
// none. Git is asked every time.
bool git_lists_unmerged(const std::filesystem::path& folder, UnmergedScope scope);

// Whether the folder has unmerged paths of its own: as git_lists_unmerged for the folder, but git
// runs only when the index file does not already say that nothing is unmerged.
bool has_unmerged_paths(const std::filesystem::path& folder);

// The full id of the commit at HEAD, as "git rev-parse HEAD" gives it (trimmed): read from HEAD
// and the branch's ref file when they hold it plainly, else from that git run, whose failure
// text is the failure.
Result<std::string> head_commit(const std::filesystem::path& folder);
