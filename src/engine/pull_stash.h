// The pull's own autostash. git's autostash records the work tree ("stash create") and then
// resets it ("reset --hard"): a file saved between the two is overwritten without ever having
// been read, and that text is in no git object at all.
//
// Here the entry is taken and stored in the stash list as "autostash" first (so every recovery
// finds it, as it finds one git stored), and then each changed file is moved out of the work tree
// by a rename, which takes whatever the file holds at that instant, and compared with the entry's
// copy. Only a file identical to its copy is let go. When one differs (saved in the meantime),
// every file goes back as it was and the entry is taken again. The index then goes back to HEAD
// and git writes HEAD's files only where nothing stands (a file saved after the move stays, and
// the pull's rebase, which runs without an autostash of its own, refuses the tree: the pull is
// tried again). A kill while files are moved out leaves a list of them in the git dir, from which
// return_moved_aside puts them back.
//
// Callers serialise runs in one folder (lock_folder) and bracket the pull with note_pull_start
// and return_refused_autostash, which puts the stored entry back after the pull.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum class PullStashKind {
    nothing,     // no tracked file differs from HEAD: nothing to keep out of the pull's way
    stored,      // the entry is stored and the work tree is HEAD's
    raced,       // a file changed while it was taken; the work tree is as it was, try again
    unavailable, // this work tree cannot be handled so (a submodule changed, a failed move)
};

struct PullStash
{
    PullStashKind kind = PullStashKind::nothing;
    std::string id; // the stored entry's commit, when stored
};

PullStash stash_for_pull(const std::filesystem::path& folder);
// The same for any entry, stored under subject. keep_index leaves what is staged in place: the
// entry then records the edits against the index, and the files go back to the index's version.
PullStash stash_edits(const std::filesystem::path& folder, const std::string& subject,
                      bool keep_index);

// Gives the stored entry to the rebase the pull left stopped, the way git keeps its own
// autostash: git applies it when the rebase finishes or is undone. It leaves the stash list only
// once the rebase holds it.
void hand_stash_to_rebase(const std::filesystem::path& folder, const std::string& id);

// One git run that refuses to write over the user's untracked files standing where it puts files
// of its own (a step of a rebase): those files are moved out of the work tree by a rename, the run
// is made, and each goes back over what the run wrote there (which is in the index, and so in a
// commit or the index). A file saved there since the run wrote it is the newest and stays; the
// moved one is then kept beside it, as below.
Result<std::string> run_around_untracked(const std::filesystem::path& folder,
                                         const std::vector<std::string>& paths,
                                         const std::function<Result<std::string>()>& run);

// Returns a stash entry of tracked edits to the work tree by the same steps: the tree git's stash
// apply would leave is merged in the object store, each file it changes is taken out of the work
// tree and compared with HEAD's copy, and the merged files are written only where nothing stands
// (a file saved meanwhile stays as saved); the entry then leaves the stash list. False, with
// nothing changed, where git's own apply is to do it (a conflict, an edit in the way, an entry
// with untracked files); true when done, or undone with the entry still listed. top is the top
// of the work tree, where the entry names its files.
bool return_stash_by_take(const std::filesystem::path& top, const std::string& id);

// Puts back the files a killed stash_for_pull (or run_around_untracked) had moved out of the work
// tree: where nothing
// stands in a file's place it goes back as it was; where something does, a file that only held
// what the stored entry holds is let go, and one that held more is written beside it under a new
// name, "<name> (kept while pulling)<extension>", so that nothing the user wrote is lost.
void return_moved_aside(const std::filesystem::path& folder);

// The pull's rebase made without letting git write the work tree. git checks that a file is
// unchanged and writes it later in the same run: a save landing between the two is lost. Here
// HEAD's own commits are replayed onto the upstream in the object store alone (merge-tree), each
// file the result changes is moved out of the work tree by a rename and compared with HEAD's
// copy, and only then do the index and the branch move and git writes the new files, where
// nothing stands: a file saved after the move stays. A list in the git dir lets
// return_moved_aside finish or undo a run that a kill cut short. Runs after a fetch, under the
// folder's lock.
enum class ReplayKind {
    done,       // the branch and the work tree hold the upstream and the replayed commits
    up_to_date, // HEAD holds the upstream already
    edits,      // the index, or a file the pull changes, differs from HEAD: nothing was changed
    not_here,   // git's own pull is to run (a conflict, a rewound upstream, a submodule, ...)
    failed,     // the branch moved but files could not all be written; recovery finishes them
};

struct Replayed
{
    ReplayKind kind = ReplayKind::not_here;
    std::string text;
};

// fork is the upstream's fork point git found after that fetch (`merge-base --fork-point`),
// nothing where it found none.
Replayed replay_onto_upstream(const std::filesystem::path& folder,
                              const std::optional<std::string>& fork);

// The one commit the last fetch into this git dir marked for merging; nothing when it marked none
// or several.
std::optional<std::string> fetched_for_merge(const std::filesystem::path& git_dir);
