// Putting a linked folder back into a state that syncs: finishing or undoing a rebase or merge
// that stopped with nothing left to settle, clearing an index lock that a killed git left, and
// putting edits that were set aside back into the work tree.
//
// Nothing here ever discards the user's work: edits in the way of a continuation or an undo are
// kept in a stash entry first and put back afterwards; when that cannot happen at once (the
// folder is in conflict again) a later recovery puts them back. Failures are git's combined
// output text. Callers serialise runs in one folder (lock_folder); safe from any thread.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Removes <git dir>/index.lock when it is stale: no live process uses the repository, and the
// file is older than this run of the app. True when a lock was removed.
bool clear_stale_index_lock(const std::filesystem::path& folder);

// Continues the rebase stopped in the folder once its paths are settled, with no editor and the
// app's committer. Unstaged edits of other files, which git would refuse to continue with, are
// set aside for the continuation and put back after it. Succeeds with git's text.
Result<std::string> continue_stopped_rebase(const std::filesystem::path& folder);

// Before each cycle and at start-up: clears a stale index lock; continues (or, failing that,
// undoes) a rebase or merge that is stopped without unmerged paths, so that the user's edit is
// back in the work tree rather than left in the rebase's autostash; puts back edits set aside.
// A folder with unmerged paths is left for the user to settle.
void recover_folder(const std::filesystem::path& folder);

// The position n of the stash entry with this commit id (stash@{n}), if it is still listed.
std::optional<std::size_t> stash_position(const std::filesystem::path& folder,
                                          const std::string& commit);

// Platform part: true when a live process other than this one has the repository open (a git
// working in it, or any process holding the lock file).
bool repository_in_use(const std::filesystem::path& work_tree, const std::filesystem::path& git_dir,
                       const std::filesystem::path& lock);
