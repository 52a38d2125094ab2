#include "engine/sync_recovery.h"

#include "base/file.h"
#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/pull_stash.h"
#include "git/git.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

// The moment this run of the app began: a lock file older than it was left by an earlier run.
const std::filesystem::file_time_type run_started = std::filesystem::file_time_type::clock::now();

// The subject of the stash entries that hold edits set aside by recovery.
constexpr std::string_view set_aside_subject = "lintel: edits set aside while finishing a pull";
// The subject of entries whose edits the user chose not to keep; recovery leaves them alone.
constexpr std::string_view not_kept_subject = "lintel: edits not kept when a conflict was settled";
// The file in the git dir that holds the last line of the stash's log as a pull began.
constexpr std::string_view pull_mark_name = "lintel-pull-stash-mark";
// Before an autostash's id in that file: its conflict is the user's to settle, and it is not put
// back again.
constexpr std::string_view settling_prefix = "settling ";

std::optional<std::filesystem::path> git_dir_of(const std::filesystem::path& folder)
{
    return state_folder(folder);
}

// The top of the work tree the folder is in. A stash entry holds the whole work tree and names
// its files from there, so its files are read and written from the top, also for a project that
// is a folder inside a bigger repository.
std::filesystem::path work_tree_top(const std::filesystem::path& folder)
{
    auto top = git_line(folder, {"rev-parse", "--show-toplevel"});
    return top && !top->empty() ? std::filesystem::path(*top) : folder;
}

bool path_exists(const std::filesystem::path& p)
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Whether anything in the repository is unmerged, also outside the folder when the folder is
// inside a bigger work tree.
bool unmerged(const std::filesystem::path& folder)
{
    return git_lists_unmerged(folder, UnmergedScope::work_tree);
}

bool rebase_stopped(const std::filesystem::path& git_dir)
{
    return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

// A git run that must never stop for an editor, and that commits as the app's author when it
// needs a committer (a machine without a git identity could never finish it otherwise).
Result<std::string> git_without_editor(const std::filesystem::path& folder,
                                       std::vector<std::string> args)
{
    std::vector<std::string> full = author_arguments();
    full.insert(full.end(), {"-c", "core.editor=true"});
    full.insert(full.end(), args.begin(), args.end());
    ProcessSpec spec = git_process(folder, std::move(full));
    spec.env = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}};
    return run_for_text(spec);
}

// Tracked files whose work-tree content differs from the index: git refuses to continue a
// rebase over them.
bool has_unstaged_edits(const std::filesystem::path& folder)
{
    ProcessSpec spec = git_process(folder, {"diff", "--quiet"});
    auto r = run_process(spec);
    return r.ok() && r.value().status == 1;
}

bool has_tracked_edits(const std::filesystem::path& folder)
{
    auto out = git(folder, {"status", "--porcelain", "--untracked-files=no"});
    return out.ok() && !trim(out.value()).empty();
}

// Stashes the tracked edits under the set-aside subject and returns the entry's commit id.
// keep_index leaves what is staged in place (the settled paths a continuation commits), and the
// entry then records its edits against the index rather than HEAD, so putting them back after
// the continuation does not clash with the very changes just committed.
std::optional<std::string> set_aside(const std::filesystem::path& folder, bool keep_index)
{
    const std::string subject(set_aside_subject);
    // Taken as the pull takes its autostash, never letting go of a file saved meanwhile; where
    // that cannot be done (or files keep changing), by git.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const PullStash stash = stash_edits(folder, subject, keep_index);
        if (stash.kind == PullStashKind::stored) {
            return stash.id;
        }
        if (stash.kind == PullStashKind::nothing && keep_index) {
            return std::nullopt;
        }
        if (stash.kind != PullStashKind::raced) {
            break;
        }
    }
    if (!keep_index) {
        if (!git(folder, {"stash", "push", "--quiet", "-m", subject}).ok()) {
            return std::nullopt;
        }
        return git_line(folder, {"rev-parse", "--verify", "--quiet", "refs/stash"});
    }
    auto stashed = git_line(folder, {"stash", "create", subject});
    if (!stashed) {
        return std::nullopt;
    }
    // A stash entry needs two distinct parents: the base it is applied against, and the index.
    const std::string index = *stashed + "^2";
    auto index_copy =
        git_line(folder, {"commit-tree", index + "^{tree}", "-p", index, "-m", subject});
    if (!index_copy) {
        return std::nullopt;
    }
    auto entry = git_line(folder, {"commit-tree", *stashed + "^{tree}", "-p", index, "-p",
                                   *index_copy, "-m", subject});
    if (!entry || !git(folder, {"stash", "store", "-q", "-m", subject, *entry}).ok()) {
        return std::nullopt;
    }
    // Only now, with the edits safe in the entry, does the work tree go back to the index.
    (void)git(folder, {"checkout", "--quiet", "--", ":/"});
    return entry;
}

// The untracked files git names as standing in the way of its work: "The following untracked
// working tree files would be overwritten by merge:" (or "removed by", "by reset"), then one line
// a file, indented by a tab, named from the top of the work tree. A name git had to quote is left
// out: its printed form is not the name.
std::vector<std::string> untracked_in_the_way(std::string_view output)
{
    std::vector<std::string> out;
    bool listing = false;
    for (std::string_view line : split_lines(output)) {
        if (listing && line.size() > 1 && line[0] == '\t') {
            if (line[1] != '"') {
                out.emplace_back(line.substr(1));
            }
            continue;
        }
        listing = line.find("untracked working tree files would be") != std::string_view::npos;
    }
    return out;
}

// One step of a stopped rebase (--continue or --abort). git refuses it while files the user saved
// since the rebase began stand, untracked, where the step puts files of its own (a file the pulled
// commits removed, saved again by an editor): every later try would fail the same way. Those files
// are then moved out of the way, the step is run again, and the files are written back over what
// the step put there, which stays in its commit or in the index (run_around_untracked): the
// user's newest writing is what the work tree holds, to be synced or settled.
Result<std::string> rebase_step(const std::filesystem::path& folder, const std::string& step)
{
    const std::vector<std::string> args = {"-c", "core.quotePath=false", "rebase", step};
    auto done = git_without_editor(folder, args);
    if (done.ok()) {
        return done;
    }
    const std::vector<std::string> in_the_way = untracked_in_the_way(done.error());
    if (in_the_way.empty()) {
        return done;
    }
    return run_around_untracked(folder, in_the_way,
                                [&] { return git_without_editor(folder, args); });
}

// The stash entries, newest first, as commit ids and subjects.
std::vector<std::pair<std::string, std::string>> stash_entries(const std::filesystem::path& folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    auto list = git(folder, {"stash", "list", "--format=%H %gs"});
    if (!list.ok()) {
        return out;
    }
    for (std::string_view line : split_lines(list.value())) {
        auto space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        out.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    return out;
}

// The paths a stash entry changes against the commit it was made on.
std::vector<std::string> entry_paths(const std::filesystem::path& folder, const std::string& id)
{
    auto out = git(folder, {"diff", "--name-only", "-z", "--no-renames", id + "^1", id});
    return out.ok() ? nul_fields(out.value()) : std::vector<std::string>();
}

// The object id of path in a commit, or nothing when the commit has no such file.
std::optional<std::string> blob_in(const std::filesystem::path& folder, const std::string& commit,
                                   const std::string& path)
{
    return git_line(folder, {"rev-parse", "--verify", "--quiet", commit + ":./" + path});
}

// The object id the work-tree file would have, or nothing when no regular file is there.
std::optional<std::string> blob_in_work_tree(const std::filesystem::path& folder,
                                             const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / path, ec))) {
        return std::nullopt;
    }
    return git_line(folder, {"--literal-pathspecs", "hash-object", "--", path});
}

// Writes back the files of an entry that the work tree does not hold as the entry has them,
// where nothing of the user's stands in their place: the work-tree file is as HEAD has it, or
// absent where HEAD has none. git applies an entry's edit of a file that HEAD has renamed to the
// new name and leaves the old name out, which would silently leave the file the user saved only
// in the entry. Files in leave_out are not looked at. Returns the paths still not as the entry
// has them. Run from the top of the work tree, where the entry names its files.
std::vector<std::string> restore_missing(const std::filesystem::path& top, const std::string& id,
                                         const std::set<std::string>& leave_out)
{
    const std::filesystem::path& folder = top;
    std::vector<std::string> left;
    for (const std::string& path : entry_paths(folder, id)) {
        if (leave_out.contains(path)) {
            continue;
        }
        const auto wanted = blob_in(folder, id, path);
        const auto present = blob_in_work_tree(folder, path);
        if (wanted == present) {
            continue;
        }
        // Only a file the entry holds is written back; a deletion that did not apply leaves
        // nothing of the user's behind.
        if (wanted && present == blob_in(folder, "HEAD", path) &&
            git(folder,
                {"--literal-pathspecs", "restore", "--source=" + id, "--worktree", "--", path})
                .ok()) {
            continue;
        }
        if (wanted) {
            left.push_back(path);
        }
    }
    return left;
}

// Whether the text holds a complete block of the markers git writes when applying a stash entry
// conflicts: "<<<<<<< Updated upstream", "=======", ">>>>>>> Stashed changes".
bool holds_stash_apply_markers(std::string_view text)
{
    int seen = 0; // 1 after the opening line, 2 after the separator
    for (std::string_view line : split_lines(text)) {
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line == "<<<<<<< Updated upstream") {
            seen = 1;
        } else if (seen == 1 && line == "=======") {
            seen = 2;
        } else if (seen == 2 && line == ">>>>>>> Stashed changes") {
            return true;
        }
    }
    return false;
}

// git's stash apply writes the merged files into the work tree before it writes the index: a kill
// in between leaves a file of the entry with git's markers for it and an index that records no
// conflict. The markers are git's, not the user's edit, and the entry still holds the user's
// text; such a file goes back to the index's version, so that the entry can be put back again
// (and its conflict shown) rather than be set aside as a newer edit or refused for good.
void drop_half_applied(const std::filesystem::path& top, const std::string& id)
{
    if (!stash_position(top, id) || unmerged(top)) {
        return;
    }
    std::vector<std::string> marked;
    for (const std::string& path : entry_paths(top, id)) {
        if (holds_stash_apply_markers(read_file(top / path).value_or(""))) {
            marked.push_back(path);
        }
    }
    if (!marked.empty()) {
        std::vector<std::string> args = {"--literal-pathspecs", "checkout", "--quiet", "--"};
        args.insert(args.end(), marked.begin(), marked.end());
        (void)git(top, args);
    }
}

// Applies and drops the stash entry with this commit id, then writes back the files the merge left
// out of the work tree (restore_missing). On a conflict git keeps the entry and the Conflicts
// view shows it (the entry's side as the user's); on any other refusal the entry stays for a
// later recovery.
void put_back(const std::filesystem::path& folder, const std::string& commit)
{
    const std::filesystem::path top = work_tree_top(folder);
    drop_half_applied(top, commit);
    // git's apply checks a file and writes it later: a save between the two would be lost, so
    // the entry goes back by rename-take where it can (return_stash_by_take).
    if (return_stash_by_take(top, commit)) {
        if (!stash_position(folder, commit)) {
            (void)restore_missing(top, commit, {});
        }
        return;
    }
    if (auto n = stash_position(folder, commit)) {
        (void)git(folder, {"stash", "pop", "--quiet", "stash@{" + std::to_string(*n) + "}"});
        if (!stash_position(folder, commit)) {
            (void)restore_missing(top, commit, {});
        }
    }
}

// Those of the paths whose work-tree content differs from the given commit's (or, with a second
// commit, between the two).
std::vector<std::string> differing(const std::filesystem::path& folder,
                                   std::vector<std::string> refs,
                                   const std::vector<std::string>& paths)
{
    if (paths.empty()) {
        return {};
    }
    std::vector<std::string> args = {"--literal-pathspecs", "diff", "--name-only", "-z",
                                     "--no-renames"};
    args.insert(args.end(), refs.begin(), refs.end());
    args.emplace_back("--");
    args.insert(args.end(), paths.begin(), paths.end());
    auto out = git(folder, args);
    return out.ok() ? nul_fields(out.value()) : paths;
}

// Whether every file the entry changes is, as the entry has it, in the work tree or in HEAD.
bool entry_is_safe(const std::filesystem::path& in_folder, const std::string& id)
{
    const std::filesystem::path folder = work_tree_top(in_folder);
    const std::vector<std::string> paths = entry_paths(folder, id);
    // An entry that seems to change nothing could not be read: it is never taken for given back.
    return !paths.empty() &&
           differing(folder, {"HEAD", id}, differing(folder, {id}, paths)).empty();
}

// Whether one of the files holds a complete conflict-marker block, which no commit may add.
bool any_holds_markers(const std::filesystem::path& folder, const std::vector<std::string>& paths)
{
    for (const auto& path : paths) {
        if (conflict_marker_blocks(read_file(folder / path).value_or("")) > 0) {
            return true;
        }
    }
    return false;
}

// Puts back edits set aside that are newer than what is now in the work tree (edits made while a
// pull ran or a conflict waited, over the edits the pull's autostash gave back). Where git
// refuses because both changed a file, the file is committed as it is now, so that the older
// text is in the history, and then every file of the entry is written back exactly as the user
// left it. A file the commit may not take (it holds conflict markers), or a failed commit, leaves
// the entry set aside for a later recovery; a failed write-back merges the entry in, conflicts and
// all, with its side shown as the user's.
void put_back_newer(const std::filesystem::path& folder, const std::string& newer)
{
    put_back(folder, newer);
    if (!stash_position(folder, newer) || unmerged(folder)) {
        return;
    }
    const std::filesystem::path top = work_tree_top(folder);
    const std::vector<std::string> paths = entry_paths(top, newer);
    if (auto both = differing(top, {"HEAD"}, paths); !both.empty()) {
        std::vector<std::string> args = {"--literal-pathspecs",      "commit", "--quiet", "-m",
                                         "lintel: sync local edits", "--only", "--"};
        args.insert(args.end(), both.begin(), both.end());
        // Until the older text is committed, the entry stays set aside for a later recovery.
        if (any_holds_markers(top, both) || !git(top, args).ok()) {
            return;
        }
    }
    std::vector<std::string> args = {"--literal-pathspecs", "restore", "--source=" + newer,
                                     "--worktree", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    if (!paths.empty() && git(top, args).ok()) {
        if (auto n = stash_position(folder, newer)) {
            (void)git(folder, {"stash", "drop", "--quiet", "stash@{" + std::to_string(*n) + "}"});
        }
        return;
    }
    put_back(folder, newer);
}

// Puts back every entry recovery set aside, oldest first, while nothing is in conflict.
void put_back_set_aside(const std::filesystem::path& folder, const std::filesystem::path& git_dir)
{
    auto entries = stash_entries(folder);
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->second.find(set_aside_subject) == std::string::npos) {
            continue;
        }
        if (rebase_stopped(git_dir) || path_exists(git_dir / "MERGE_HEAD") || unmerged(folder)) {
            return;
        }
        put_back(folder, it->first);
    }
}

// Whether the rebase was killed in the middle of replaying a commit. git moves each command to
// its "done" list before carrying it out, and records a replayed commit in "rewritten-list" once
// it is made, or in "stopped-sha" when it stops there for a conflict. A last done commit with
// neither was cut short: continuing would count it as replayed and leave it out of the branch,
// so such a rebase is undone and the pull done again later.
// The commit named by the rebase's last done command, when that command replays a commit.
std::optional<std::string> last_done_replay(const std::filesystem::path& git_dir)
{
    std::ifstream done(git_dir / "rebase-merge" / "done");
    std::string line, last;
    while (std::getline(done, line)) {
        if (!line.empty() && line[0] != '#') {
            last = line;
        }
    }
    std::istringstream fields(last);
    std::string command, commit;
    fields >> command >> commit;
    const bool replays = command == "pick" || command == "p" || command == "reword" ||
                         command == "r" || command == "edit" || command == "e" ||
                         command == "squash" || command == "s" || command == "fixup" ||
                         command == "f";
    if (!replays || commit.size() < 7) {
        return std::nullopt;
    }
    return commit;
}

bool pick_cut_short(const std::filesystem::path& git_dir)
{
    const std::filesystem::path state = git_dir / "rebase-merge";
    const auto replayed = last_done_replay(git_dir);
    if (!replayed) {
        return false;
    }
    const std::string& commit = *replayed;
    auto names = [&](const std::string& id) {
        return id.size() >= commit.size() ? id.compare(0, commit.size(), commit) == 0
                                          : commit.compare(0, id.size(), id) == 0 && !id.empty();
    };
    std::string stopped;
    std::ifstream(state / "stopped-sha") >> stopped;
    if (names(stopped)) {
        return false;
    }
    std::ifstream rewritten(state / "rewritten-list");
    for (std::string old_id, new_id; rewritten >> old_id >> new_id;) {
        if (names(old_id)) {
            return false;
        }
    }
    return true;
}

// The first word of a file in a rebase's state folder, empty when there is none.
std::string rebase_state_word(const std::filesystem::path& git_dir, const char* name)
{
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(git_dir / state / name, ec)) {
            std::ifstream in(git_dir / state / name);
            std::string word;
            in >> word;
            if (!word.empty()) {
                return word;
            }
        }
    }
    return {};
}

bool head_detached(const std::filesystem::path& git_dir)
{
    std::ifstream in(git_dir / "HEAD");
    std::string first;
    in >> first;
    return in && first != "ref:";
}

// After a rebase's state was dropped, HEAD is left detached where the rebase had it. The branch
// it rebased was not moved by the unfinished rebase: HEAD goes back onto it (recreated at the
// commit it had when the rebase began, should it be gone). Untracked files in the way are moved
// out for the checkout and put back over its files; a tracked file saved since the edits were set
// aside leaves HEAD detached, and recovery brings the branch back in a later pass.
void back_on_branch(const std::filesystem::path& folder, const std::filesystem::path& git_dir,
                    const std::string& branch, const std::string& orig_head)
{
    if (!branch.starts_with("refs/heads/") || !head_detached(git_dir)) {
        return;
    }
    if (!git_line(folder, {"rev-parse", "--verify", "--quiet", branch + "^{commit}"})) {
        if (orig_head.empty() ||
            !git(folder, {"update-ref", "-m", "lintel: branch put back after an unfinished pull",
                          branch, orig_head, ""})
                 .ok()) {
            return;
        }
    }
    // Not forced: git replaces only files that hold what HEAD has, so a file saved since the
    // edits were set aside makes it refuse, and HEAD stays detached for recovery to take up.
    const std::vector<std::string> args = {"-c",
                                           "core.quotePath=false",
                                           "checkout",
                                           "--quiet",
                                           branch.substr(std::string_view("refs/heads/").size()),
                                           "--"};
    auto done = git(folder, args);
    if (const auto in_the_way =
            done.ok() ? std::vector<std::string>() : untracked_in_the_way(done.error());
        !in_the_way.empty()) {
        (void)run_around_untracked(folder, in_the_way, [&] { return git(folder, args); });
    }
}

// Whether text holds a complete conflict-marker block that git wrote while replaying the commit:
// its closing line names the commit by a short id, then its subject in brackets.
bool holds_markers_of(std::string_view text, const std::string& commit)
{
    if (conflict_marker_blocks(text) == 0) {
        return false;
    }
    constexpr std::string_view closing = ">>>>>>> ";
    for (std::string_view line : split_lines(text)) {
        if (!line.starts_with(closing)) {
            continue;
        }
        std::string_view rest = line.substr(closing.size());
        const std::size_t id_end = rest.find(" (");
        if (id_end != std::string_view::npos && id_end >= 7 &&
            std::string_view(commit).starts_with(rest.substr(0, id_end))) {
            return true;
        }
    }
    return false;
}

// A rebase cut short in a pick may have written the pick's conflict into the work tree without
// recording it in the index. Those files hold git's merge of the commit being replayed, not the
// user's writing: they go back to the index's version before the user's edits are set aside, and
// the commit keeps its own version of them.
void drop_half_written_conflicts(const std::filesystem::path& folder,
                                 const std::filesystem::path& git_dir)
{
    const auto commit = last_done_replay(git_dir);
    if (!commit) {
        return;
    }
    const std::filesystem::path top = work_tree_top(folder);
    auto changed = git(top, {"diff", "--name-only", "-z", "--no-renames", "--diff-filter=M"});
    if (!changed.ok()) {
        return;
    }
    std::vector<std::string> git_written;
    for (const std::string& path : nul_fields(changed.value())) {
        if (holds_markers_of(read_file(top / path).value_or(""), *commit)) {
            git_written.push_back(path);
        }
    }
    if (git_written.empty()) {
        return;
    }
    std::vector<std::string> args = {"--literal-pathspecs", "checkout", "--quiet", "--"};
    args.insert(args.end(), git_written.begin(), git_written.end());
    (void)git(top, args);
}

// Undoes a rebase that could not be continued: back to the branch as it was before the pull,
// with the rebase's autostash applied again. The state is dropped (git keeps the autostash in
// the stash list), HEAD goes back onto the branch and the autostash is put back.
void undo_rebase(const std::filesystem::path& folder, const std::filesystem::path& git_dir)
{
    // Read before anything else: git forgets them with the rest of the state.
    const std::string branch = rebase_state_word(git_dir, "head-name");
    const std::string orig_head = rebase_state_word(git_dir, "orig-head");
    std::optional<std::string> autostash;
    if (auto id = rebase_state_word(git_dir, "autostash"); !id.empty()) {
        autostash = id;
    }
    // The undo resets the work tree; edits made since the pull stopped must survive it.
    std::optional<std::string> held;
    if (has_tracked_edits(folder)) {
        held = set_aside(folder, false);
        if (!held) {
            return;
        }
    }
    // Not --abort, which resets the work tree and so would write over a file saved since the
    // edits were set aside, unread. --quit leaves the work tree as it stands, saves the
    // autostash in the stash list and forgets the rest of the state; the checkout back onto the
    // branch then takes only files as the rebase left them.
    (void)git(folder, {"rebase", "--quit"});
    back_on_branch(folder, git_dir, branch, orig_head);
    if (autostash) {
        put_back(folder, *autostash);
    }
    if (held) {
        put_back_newer(folder, *held);
    }
}

// The folders a git working on the repository may have as its working directory: the folder,
// the state folders, and every work tree of the repository, since a git in any of them works
// on the shared refs and config.
std::vector<std::filesystem::path> repository_places(const std::filesystem::path& folder,
                                                     const std::filesystem::path& git_dir)
{
    std::vector<std::filesystem::path> places = {folder, git_dir};
    const std::filesystem::path common = common_state_folder(git_dir);
    if (common != git_dir) {
        places.push_back(common);
    }
    if (common.filename() == ".git") {
        places.push_back(common.parent_path());
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(common / "worktrees", ec), end; !ec && it != end;
         it.increment(ec)) {
        // Each linked work tree's state names the ".git" file at the top of that tree.
        std::ifstream in(it->path() / "gitdir");
        std::string dot_git;
        if (std::getline(in, dot_git) && !dot_git.empty()) {
            places.push_back(std::filesystem::path(dot_git).parent_path());
        }
    }
    return places;
}

// Folders of a state folder that hold no lock of this repository: the loose objects (git locks
// only files in objects/info and objects/pack), and the state of other work trees and of
// submodules, which are repositories of their own.
bool holds_no_lock_of_ours(const std::filesystem::path& rel)
{
    auto part = rel.begin();
    if (part == rel.end()) {
        return false;
    }
    const std::string top = part->string();
    if (top == "worktrees" || top == "modules") {
        return true;
    }
    if (top != "objects" || ++part == rel.end()) {
        return false;
    }
    return part->string() != "info" && part->string() != "pack";
}

// Every lock file in a state folder: git takes a lock by creating "<file>.lock" beside the file
// it rewrites, and no ref may be named so, so every such name under refs/ and logs/ is a lock too.
void find_locks(const std::filesystem::path& state, std::vector<std::filesystem::path>& out)
{
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(
        state, std::filesystem::directory_options::skip_permission_denied, ec);
    for (const std::filesystem::recursive_directory_iterator end; !ec && it != end;
         it.increment(ec)) {
        const auto& entry = *it;
        std::error_code type_ec;
        if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
            if (holds_no_lock_of_ours(entry.path().lexically_relative(state))) {
                it.disable_recursion_pending();
            }
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (name.size() > 5 && name.ends_with(".lock") && entry.is_regular_file(type_ec) &&
            !entry.is_symlink(type_ec)) {
            out.push_back(entry.path());
        }
    }
}

std::vector<std::filesystem::path> clear_stale(const std::filesystem::path& folder,
                                               const std::filesystem::path& git_dir)
{
    std::vector<std::filesystem::path> locks;
    find_locks(git_dir, locks);
    if (auto common = common_state_folder(git_dir); common != git_dir) {
        find_locks(common, locks);
    }
    std::erase_if(locks, [](const std::filesystem::path& lock) {
        std::error_code ec;
        auto written = std::filesystem::last_write_time(lock, ec);
        return ec || written >= run_started;
    });
    // One look at the running processes for all of them, and only when there is a lock to judge.
    if (locks.empty() || repository_in_use(repository_places(folder, git_dir), locks)) {
        return {};
    }
    std::vector<std::filesystem::path> removed;
    for (const auto& lock : locks) {
        std::error_code ec;
        if (std::filesystem::remove(lock, ec) && !ec) {
            removed.push_back(lock);
        }
    }
    return removed;
}

} // namespace

std::optional<std::size_t> stash_position(const std::filesystem::path& folder,
                                          const std::string& commit)
{
    auto entries = stash_entries(folder);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == commit) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> clear_stale_locks(const std::filesystem::path& folder)
{
    auto git_dir = git_dir_of(folder);
    return git_dir ? clear_stale(folder, *git_dir) : std::vector<std::filesystem::path>();
}

Result<std::string> continue_stopped_rebase(const std::filesystem::path& folder)
{
    std::optional<std::string> held;
    if (has_unstaged_edits(folder)) {
        held = set_aside(folder, true);
    }
    auto continued = rebase_step(folder, "--continue");
    if (held) {
        auto git_dir = git_dir_of(folder);
        if (git_dir && !rebase_stopped(*git_dir) && !unmerged(folder)) {
            put_back_newer(folder, *held);
        } else if (git_dir && !continued.ok() && !unmerged(folder)) {
            // The continuation refused and changed nothing: the edits go back where they were,
            // and whoever undoes the rebase sets them aside again.
            put_back(folder, *held);
        }
        // Otherwise the rebase stopped again on a conflict: the entry is put back by the
        // recovery that follows its settling.
    }
    return continued;
}

namespace {

std::vector<std::string> stash_log(const std::filesystem::path& git_dir)
{
    std::vector<std::string> lines;
    std::ifstream in(git_dir / "logs" / "refs" / "stash");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// The new id of a line of the stash's log: "<old id> <new id> <name> <email> <time> <zone>\t
// <message>".
std::string new_id_of(const std::string& line)
{
    std::istringstream fields(line.substr(0, line.find('\t')));
    std::string old_id, new_id;
    fields >> old_id >> new_id;
    return new_id;
}

// The ids of the autostash entries git stored since the pull began. The mark holds the last line
// of the stash's log as it began, then the id of every entry the log held, then, each after
// settling_prefix, the autostashes whose conflict was handed to the user to settle. Dropping an
// entry rewrites the line after it (its old id), so the entries are told apart by their ids: an
// autostash whose id the log did not hold is new. A mark without ids (an older run's) is found by
// its line; when that is gone nothing is known to be new.
std::vector<std::string> autostashes_since(const std::vector<std::string>& log,
                                           const std::vector<std::string>& mark)
{
    const std::string last = mark.empty() ? std::string() : mark.front();
    std::set<std::string> held, settling;
    for (std::size_t i = 1; i < mark.size(); ++i) {
        if (mark[i].starts_with(settling_prefix)) {
            settling.insert(mark[i].substr(settling_prefix.size()));
        } else {
            held.insert(mark[i]);
        }
    }
    std::size_t from = 0;
    if (held.empty() && !last.empty()) {
        auto it = std::find(log.rbegin(), log.rend(), last);
        if (it == log.rend()) {
            return {};
        }
        from = static_cast<std::size_t>(log.rend() - it);
    }
    std::vector<std::string> ids;
    for (std::size_t i = from; i < log.size(); ++i) {
        const std::string& line = log[i];
        auto tab = line.find('\t');
        if (tab == std::string::npos ||
            line.compare(tab + 1, std::string::npos, "autostash") != 0) {
            continue;
        }
        if (std::string id = new_id_of(line);
            !id.empty() && !held.contains(id) && !settling.contains(id)) {
            ids.push_back(std::move(id));
        }
    }
    return ids;
}

// Puts the taken-over autostash back under the edits made since it was created: those are set
// aside, the autostash applied to the clean files, and the newer edits put back over it.
void return_under_newer_edits(const std::filesystem::path& folder, const std::string& id)
{
    drop_half_applied(work_tree_top(folder), id);
    std::optional<std::string> newer;
    if (has_tracked_edits(folder)) {
        newer = set_aside(folder, false);
        if (!newer) {
            return; // Both wait for the next recovery.
        }
    }
    put_back(folder, id);
    if (newer && !unmerged(folder)) {
        put_back_newer(folder, *newer);
    }
    // Otherwise a conflict with the pulled files: the newer edits come back once it is settled.
}

// The message of the latest entry of HEAD's log that is not a commit: the last time HEAD was
// moved, rather than moved on.
std::optional<std::string> last_move_of_head(const std::filesystem::path& git_dir)
{
    std::ifstream in(git_dir / "logs" / "HEAD");
    std::optional<std::string> last;
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        std::string message = line.substr(tab + 1);
        if (!message.starts_with("commit")) {
            last = std::move(message);
        }
    }
    return last;
}

// Whether HEAD was last moved by a pull's rebase, or by the continuation of one, that never came
// back to its branch: its finish or its undo would have moved HEAD again.
bool moved_by_unfinished_pull(const std::string& message)
{
    if (!message.starts_with("pull --rebase") && !message.starts_with("rebase (")) {
        return false;
    }
    return message.find("(finish)") == std::string::npos &&
           message.find("(abort)") == std::string::npos;
}

// The branch a detached HEAD left by a pull belongs on: the only local branch, or else the only
// one that tracks an upstream. A branch checked out in a work tree is another tree's.
std::optional<std::string> branch_to_bring_back(const std::filesystem::path& folder)
{
    auto out = git(folder, {"for-each-ref", "--format=%(refname)%00%(upstream)%00%(worktreepath)",
                            "refs/heads/"});
    if (!out.ok()) {
        return std::nullopt;
    }
    std::vector<std::string> all, tracking;
    for (std::string_view line : split_lines(out.value())) {
        std::vector<std::string> fields;
        for (std::size_t from = 0;;) {
            auto nul = line.find('\0', from);
            fields.emplace_back(
                line.substr(from, nul == std::string_view::npos ? nul : nul - from));
            if (nul == std::string_view::npos) {
                break;
            }
            from = nul + 1;
        }
        if (fields.size() != 3 || !fields[2].empty()) {
            continue;
        }
        all.push_back(fields[0]);
        if (!fields[1].empty()) {
            tracking.push_back(fields[0]);
        }
    }
    if (all.size() == 1) {
        return all.front();
    }
    if (tracking.size() == 1) {
        return tracking.front();
    }
    return std::nullopt;
}

// A pull's rebase whose state was lost (the app killed while git set it up or dropped it) leaves
// HEAD detached with no rebase in progress, and every later commit lands there and never reaches
// the remote. When HEAD's log shows that the app's pull left it so, the branch comes back: moved
// up to HEAD when HEAD holds all of it, or else with its own commits replayed onto HEAD, which
// keeps both; a conflict there is settled like any other. A HEAD the user detached is left alone.
void bring_back_branch(const std::filesystem::path& folder, const std::filesystem::path& git_dir)
{
    if (!head_detached(git_dir) || rebase_stopped(git_dir) || path_exists(git_dir / "MERGE_HEAD")) {
        return;
    }
    auto moved = last_move_of_head(git_dir);
    if (!moved || !moved_by_unfinished_pull(*moved)) {
        return;
    }
    auto branch = branch_to_bring_back(folder);
    if (!branch || unmerged(folder) ||
        repository_in_use(repository_places(folder, git_dir), {git_dir / "index.lock"})) {
        return;
    }
    auto head = git_line(folder, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"});
    auto tip = git_line(folder, {"rev-parse", "--verify", "--quiet", *branch + "^{commit}"});
    if (!head || !tip) {
        return;
    }
    const std::string message = "lintel: back on the branch after an unfinished pull";
    if (git(folder, {"merge-base", "--is-ancestor", *tip, *head}).ok()) {
        // Same commit: the work tree and index stay exactly as they are.
        if (git(folder, {"update-ref", "-m", message, *branch, *head, *tip}).ok()) {
            (void)git(folder, {"symbolic-ref", "-m", message, "HEAD", *branch});
        }
        return;
    }
    std::optional<std::string> held;
    if (has_tracked_edits(folder)) {
        held = set_aside(folder, false);
        if (!held) {
            return;
        }
    }
    const std::string name = branch->substr(std::string_view("refs/heads/").size());
    (void)git_without_editor(folder, {"rebase", "--quiet", "--no-autostash", *head, name});
    // On a conflict the set-aside edits come back once it is settled.
    if (held && !rebase_stopped(git_dir) && !unmerged(folder)) {
        put_back_newer(folder, *held);
    }
}

} // namespace

void note_pull_start(const std::filesystem::path& folder)
{
    auto git_dir = git_dir_of(folder);
    if (!git_dir) {
        return;
    }
    // A mark left by a pull whose app was killed still holds what that pull stored.
    if (path_exists(*git_dir / pull_mark_name)) {
        return;
    }
    auto log = stash_log(*git_dir);
    std::ofstream out(*git_dir / pull_mark_name, std::ios::trunc);
    out << (log.empty() ? std::string() : log.back()) << '\n';
    for (const std::string& line : log) {
        out << new_id_of(line) << '\n';
    }
}

std::optional<std::string> stash_side_of(const std::filesystem::path& folder,
                                         const std::string& path)
{
    return git_line(folder, {"rev-parse", "--verify", "--quiet", ":3:./" + path});
}

bool entry_is_in_conflict(const std::filesystem::path& folder, const std::string& commit,
                          const std::string& path, const std::optional<std::string>& stash_side)
{
    const auto in_entry = blob_in(folder, commit, path);
    return stash_side ? in_entry == stash_side : !in_entry && blob_in(folder, commit + "^1", path);
}

namespace {

// Whether the conflict in the index comes from putting the stash entry back: the entry's version
// of a conflicted file is the one in conflict (entry_is_in_conflict). Another entry's conflict
// (edits recovery set aside) is not this one's.
bool conflict_comes_from(const std::filesystem::path& folder, const std::string& id)
{
    const std::filesystem::path top = work_tree_top(folder);
    auto listed = git(top, {"ls-files", "--unmerged", "-z"});
    if (!listed.ok()) {
        return false;
    }
    for (const std::string& entry : nul_fields(listed.value())) {
        const auto tab = entry.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        const std::string path = entry.substr(tab + 1);
        return entry_is_in_conflict(top, id, path, stash_side_of(top, path));
    }
    return false;
}

// Notes in the mark that the autostash's conflict is the user's to settle.
void hand_to_user(const std::filesystem::path& mark_file, const std::string& id)
{
    std::ofstream out(mark_file, std::ios::app);
    out << settling_prefix << id << '\n';
}

} // namespace

bool return_refused_autostash(const std::filesystem::path& folder)
{
    auto git_dir = git_dir_of(folder);
    if (!git_dir) {
        return true;
    }
    const std::filesystem::path mark_file = *git_dir / pull_mark_name;
    if (!path_exists(mark_file)) {
        return true;
    }
    // A pull stopped in its rebase re-applies its autostash when it goes on: keep watching.
    if (rebase_stopped(*git_dir) || path_exists(*git_dir / "MERGE_HEAD")) {
        return false;
    }
    std::vector<std::string> mark;
    {
        std::ifstream in(mark_file);
        for (std::string line; std::getline(in, line);) {
            mark.push_back(std::move(line));
        }
    }
    for (const auto& id : autostashes_since(stash_log(*git_dir), mark)) {
        // A conflict is settled first: the mark stays, and the recovery after its settling takes
        // up what is still listed. This autostash's conflict is the Conflicts view's, which
        // drops or relists the entry once it is settled: it is never put back again.
        if (unmerged(folder)) {
            if (stash_position(folder, id) && conflict_comes_from(folder, id)) {
                hand_to_user(mark_file, id);
            }
            return false;
        }
        if (!stash_position(folder, id)) {
            continue;
        }
        if (entry_is_safe(folder, id)) {
            // Given back already: a killed pull's rebase was finished or undone by recovery,
            // which applied its copy of the autostash.
            if (auto n = stash_position(folder, id)) {
                (void)git(folder,
                          {"stash", "drop", "--quiet", "stash@{" + std::to_string(*n) + "}"});
            }
            continue;
        }
        // git refuses to apply it over a file saved in the meantime, or while another git holds
        // the index: tried again, and, failing that, by the next recovery.
        for (int attempt = 0; attempt < 3 && stash_position(folder, id) && !unmerged(folder);
             ++attempt) {
            return_under_newer_edits(folder, id);
        }
        if (stash_position(folder, id)) {
            if (unmerged(folder)) {
                hand_to_user(mark_file, id);
            }
            return false;
        }
    }
    // Only now: a kill before this leaves the mark, and the next recovery takes up the rest.
    std::error_code ec;
    std::filesystem::remove(mark_file, ec);
    return true;
}

void keep_unreturned(const std::filesystem::path& folder, const std::string& commit)
{
    // Recovery puts back again the edits it set aside and the autostashes a pull left listed.
    auto put_back_again = [&](const std::pair<std::string, std::string>& e) {
        return e.first == commit &&
               (e.second.find(set_aside_subject) != std::string::npos || e.second == "autostash");
    };
    auto entries = stash_entries(folder);
    if (std::none_of(entries.begin(), entries.end(), put_back_again)) {
        return;
    }
    // A copy under the other subject: git lists the same commit only once at the top.
    auto parents = git_line(folder, {"log", "-1", "--format=%P", commit});
    if (!parents) {
        return;
    }
    std::vector<std::string> args = {"commit-tree", commit + "^{tree}"};
    std::istringstream ids(*parents);
    for (std::string parent; ids >> parent;) {
        args.insert(args.end(), {"-p", parent});
    }
    args.insert(args.end(), {"-m", std::string(not_kept_subject)});
    auto copy = git_line(folder, args);
    if (!copy ||
        !git(folder, {"stash", "store", "-q", "-m", std::string(not_kept_subject), *copy}).ok()) {
        return;
    }
    entries = stash_entries(folder);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (put_back_again(entries[i])) {
            (void)git(folder, {"stash", "drop", "--quiet", "stash@{" + std::to_string(i) + "}"});
            return;
        }
    }
}

void return_left_out_of_autostash(const std::filesystem::path& folder, std::string_view output)
{
    constexpr std::string_view created = "Created autostash: ";
    auto at = output.find(created);
    if (at == std::string_view::npos) {
        return;
    }
    std::string id;
    for (std::size_t i = at + created.size();
         i < output.size() && std::isxdigit(static_cast<unsigned char>(output[i])); ++i) {
        id.push_back(output[i]);
    }
    auto full = id.empty()
                    ? std::nullopt
                    : git_line(folder, {"rev-parse", "--verify", "--quiet", id + "^{commit}"});
    // One still listed was refused, and one in conflict is the Conflicts view's.
    if (!full || stash_position(folder, *full) || unmerged(folder)) {
        return;
    }
    (void)restore_missing(work_tree_top(folder), *full, {});
}

void finish_put_back(const std::filesystem::path& folder, const std::string& commit,
                     const std::set<std::string>& left_out)
{
    const std::filesystem::path top = work_tree_top(folder);
    bool all_in = restore_missing(top, commit, left_out).empty();
    for (const std::string& path : entry_paths(top, commit)) {
        all_in = all_in && blob_in(top, commit, path) == blob_in_work_tree(top, path);
    }
    if (!all_in) {
        keep_unreturned(folder, commit);
    } else if (auto n = stash_position(folder, commit)) {
        (void)git(folder, {"stash", "drop", "--quiet", "stash@{" + std::to_string(*n) + "}"});
    }
}

void recover_folder(const std::filesystem::path& folder)
{
    auto git_dir = git_dir_of(folder);
    if (!git_dir) {
        return;
    }
    (void)clear_stale(folder, *git_dir);
    // Files a killed pull had moved out of the work tree come back before anything reads it.
    return_moved_aside(folder);
    bring_back_branch(folder, *git_dir);
    const bool stopped = rebase_stopped(*git_dir) || path_exists(*git_dir / "MERGE_HEAD");
    const bool stashed = path_exists(*git_dir / "logs" / "refs" / "stash");
    if ((!stopped && !stashed) || unmerged(folder)) {
        (void)return_refused_autostash(folder);
        return;
    }
    // A git that is still running in the folder (the user's own, in a terminal) is mid-way
    // through its work, not stopped: leave the folder to it.
    if (stopped &&
        repository_in_use(repository_places(folder, *git_dir), {*git_dir / "index.lock"})) {
        return;
    }
    if (rebase_stopped(*git_dir)) {
        if (pick_cut_short(*git_dir)) {
            drop_half_written_conflicts(folder, *git_dir);
            undo_rebase(folder, *git_dir);
        } else if (auto continued = continue_stopped_rebase(folder);
                   !continued.ok() && rebase_stopped(*git_dir) && !unmerged(folder)) {
            undo_rebase(folder, *git_dir);
        }
    } else if (path_exists(*git_dir / "MERGE_HEAD")) {
        // Everything is settled: the merge commit takes what is staged; other edits stay.
        if (!git_without_editor(folder, {"commit", "--no-edit"}).ok()) {
            (void)git(folder, {"merge", "--quit"});
        }
    }
    // An undo that could only drop the state, with no branch named in it, left HEAD detached.
    bring_back_branch(folder, *git_dir);
    (void)return_refused_autostash(folder);
    put_back_set_aside(folder, *git_dir);
}
