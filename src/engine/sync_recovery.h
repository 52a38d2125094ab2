// Putting a linked folder back into a state that syncs: finishing or undoing a rebase or merge
// that stopped with nothing left to settle, clearing the locks that a killed git left, and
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
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Removes the lock files a killed git left in the folder's repository (index.lock, HEAD.lock,
// ORIG_HEAD.lock, config.lock, packed-refs.lock, a ref's lock, ...), in its git dir and, for a
// linked work tree, in the state folder it shares, when they are stale: every one is older than
// this run of the app, and no live process uses the repository. A lock that a live git holds is
// left to it. Returns the locks removed.
std::vector<std::filesystem::path> clear_stale_locks(const std::filesystem::path& folder);

// Continues the rebase stopped in the folder once its paths are settled, with no editor and the
// app's committer. Unstaged edits of other files, which git would refuse to continue with, are
// set aside for the continuation and put back after it. Succeeds with git's text.
Result<std::string> continue_stopped_rebase(const std::filesystem::path& folder);

// Before each cycle and at start-up: clears stale locks; continues (or, failing that,
// undoes) a rebase or merge that is stopped without unmerged paths, so that the user's edit is
// back in the work tree rather than left in the rebase's autostash; puts back edits set aside.
// A HEAD that the app's own pull left detached with no rebase in progress (its log says so) is
// put back on its branch, keeping the commits on both. A folder with unmerged paths is left for
// the user to settle.
void recover_folder(const std::filesystem::path& folder);

// The position n of the stash entry with this commit id (stash@{n}), if it is still listed.
std::optional<std::size_t> stash_position(const std::filesystem::path& folder,
                                          const std::string& commit);

// A pull's autostash that git could not put back. When the user saves a file the autostash also
// holds while the pull runs (or a file stands where the autostash puts one), git refuses to apply
// it, stores it in the stash list, says "Applying autostash resulted in conflicts." and exits 0
// with nothing unmerged: the edits would then be only in a stash. So a pull is bracketed: before
// it, note_pull_start writes down where the stash's log stands (a file in the git dir); after it,
// and in every recovery until then (the app may be killed in between), return_refused_autostash
// puts every autostash stored since back into the work tree, under the newer edits: those are
// set aside, the autostash is applied to the clean files, a file both changed is committed as the
// autostash had it (the older text stays in the history), and every file of the newer edits is
// written back exactly as the user left it. An autostash that conflicts with the pulled files is
// the Conflicts view's, as after any pull; the newer edits come back once it is settled. The mark
// goes only once no autostash stored since it is listed any more: one that git refused to apply
// (a file saved meanwhile, another git holding the index) is tried again by the next recovery.
// Returns whether the mark went (or there was none): false while an autostash waits.
void note_pull_start(const std::filesystem::path& folder);
bool return_refused_autostash(const std::filesystem::path& folder);

// After a pull whose autostash git put back (the pull's own text names it: "Created autostash:
// <id>"): the files of the autostash that git left out of the work tree go back, where nothing
// newer stands in their place. git carries an edit of a file that the pulled commits renamed to
// the new name, and the file the user saved would otherwise be gone from the folder before any
// commit took it.
void return_left_out_of_autostash(const std::filesystem::path& folder, std::string_view output);

// A stash entry whose edits the user did not keep when settling a conflict: when recovery would
// put it back again (edits it set aside, or a pull's autostash), it is listed again under another
// subject, so that it stays there to find but never comes back as the same conflict.
void keep_unreturned(const std::filesystem::path& folder, const std::string& commit);

// Once a conflict from putting a stash entry back is settled. Every file of the entry that the
// user did not leave out (left_out: the files they kept the other side of, named from the top of
// the work tree) goes back to the work
// tree, unless newer writing of theirs stands in its place: git leaves out of the conflict, and
// of the work tree, an edit of a file the branch has since renamed. The entry is then dropped
// when the work tree holds all of it, and kept as with keep_unreturned otherwise.
void finish_put_back(const std::filesystem::path& folder, const std::string& commit,
                     const std::set<std::string>& left_out);

// The object id of the stash's side of a conflicted path (stage 3, while a stash entry is being
// put back), or nothing when it has none. The path is relative to the folder.
std::optional<std::string> stash_side_of(const std::filesystem::path& folder,
                                         const std::string& path);

// Whether the stash entry's version of the conflicted path is the one in conflict, given the
// path's stash_side_of: the entry holds that very object, or, with no stash side, the entry
// deleted the file its base had (the user removed or renamed it while the other side changed it).
bool entry_is_in_conflict(const std::filesystem::path& folder, const std::string& commit,
                          const std::string& path, const std::optional<std::string>& stash_side);

// Platform part: true when a live process other than this one works in the repository: a git
// whose working directory is inside one of its folders (the work tree, the state folders), or any
// process holding one of the files open.
bool repository_in_use(const std::vector<std::filesystem::path>& folders,
                       const std::vector<std::filesystem::path>& files);
