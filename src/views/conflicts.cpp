#include "views/conflicts.h"

#include "base/file.h"
#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/snapshot_merge.h"
#include "engine/snapshot_refresh.h"
#include "engine/sync_recovery.h"
#include "git/folder_lock.h"
#include "git/git.h"
#include "git/process.h"

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace {

bool ref_exists(const std::filesystem::path& dir, const std::string& ref)
{
    return git(dir, {"rev-parse", "--verify", "--quiet", ref}).ok();
}

// git (2.39 at least) leaves REBASE_HEAD behind when a rebase finishes, so on its own it would
// make a later merge conflict look like a rebase and swap the user's side with the upstream's.
// A rebase is in progress only while its state folder exists too, which is how git status tells.
bool rebasing(const std::filesystem::path& dir)
{
    if (!ref_exists(dir, "REBASE_HEAD")) {
        return false;
    }
    auto paths =
        git(dir, {"rev-parse", "--git-path", "rebase-merge", "--git-path", "rebase-apply"});
    if (!paths.ok()) {
        return false;
    }
    for (std::string_view line : split_lines(paths.value())) {
        std::error_code ec;
        if (!line.empty() && std::filesystem::is_directory(dir / line, ec)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> locked_folder(AppState& state, const std::string& key)
{
    std::lock_guard guard(state.config_lock);
    return project_folder(state.config, key);
}

bool path_is_valid(const std::string& path)
{
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string_view segment(path.data() + start,
                                 (end == std::string::npos ? path.size() : end) - start);
        if (segment == "..") {
            return false;
        }
        if (end == std::string::npos) {
            return true;
        }
        start = end + 1;
    }
}

bool merging(const std::filesystem::path& dir)
{
    return ref_exists(dir, "MERGE_HEAD");
}

// The unmerged paths, one a line in index order, as "git diff --relative --name-only
// --diff-filter=U" lists them: unquoted so that a file with non-ASCII letters can be shown and
// settled (quoted as diff quotes otherwise), and relative to the project's folder, which may be a
// folder inside a bigger repository (as are the names that ls-files and the index's
// ":<stage>:./<path>" take and give). Read from the index alone: unlike diff, this neither looks
// at every file of the work tree nor rewrites the index, so listing at every refresh of the panel
// costs little in a large folder and takes no lock.
Result<std::string> unmerged_listing(const std::filesystem::path& dir)
{
    auto listed = git_read_only(dir, {"-c", "core.quotePath=false", "ls-files", "--unmerged"});
    if (!listed.ok()) {
        return listed;
    }
    // "<mode> <object> <stage>\t<path>", one line per stage; a tab in a name is quoted.
    std::string paths;
    std::string_view last;
    for (std::string_view line : split_lines(listed.value())) {
        const auto tab = line.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        const std::string_view path = line.substr(tab + 1);
        if (path != last) {
            paths.append(path).push_back('\n');
            last = path;
        }
    }
    return paths;
}

// The unmerged index entries: path -> the stages ("1", "2", "3") it has.
std::map<std::string, std::set<std::string>> unmerged_stages(const std::filesystem::path& dir)
{
    std::map<std::string, std::set<std::string>> out;
    auto listed = git(dir, {"ls-files", "-u", "-z"});
    if (!listed.ok()) {
        return out;
    }
    for (const std::string& entry : nul_fields(listed.value())) {
        // "<mode> <object> <stage>\t<path>"
        auto tab = entry.find('\t');
        if (tab != std::string::npos && tab >= 1) {
            out[entry.substr(tab + 1)].insert(entry.substr(tab - 1, 1));
        }
    }
    return out;
}

// What stands for each side, by the operation in progress.
struct Sides
{
    enum Kind { Rebase, Merge, Pick, Stash } kind = Stash;
    std::string mine_stage = "2";
    std::string theirs_stage = "3";
    std::string mine_ref = "HEAD";
    std::string theirs_ref = "HEAD";
    // Stash: the id of the stash entry whose re-applying conflicted, when it is still listed.
    std::optional<std::string> stash;
};

// The stash entry whose version of path is the one in conflict (entry_is_in_conflict): an
// autostash that did not apply cleanly, or edits set aside by recovery. With no stash side the
// entry is the newest one without the file that its base still had.
std::optional<std::string> applied_stash(const std::filesystem::path& dir, const std::string& path)
{
    const auto stash_side = stash_side_of(dir, path);
    auto list = git(dir, {"stash", "list", "--format=%H"});
    if (!list.ok()) {
        return std::nullopt;
    }
    for (std::string_view line : split_lines(list.value())) {
        std::string id = trim(line);
        if (id.empty()) {
            continue;
        }
        if (entry_is_in_conflict(dir, id, path, stash_side)) {
            return id;
        }
    }
    return std::nullopt;
}

// During a rebase git's "ours" is the upstream and "theirs" the user's commit being replayed.
// With no rebase, merge or pick in progress the conflict comes from re-applying a stash: stage 3
// is then the user's uncommitted edit and stage 2 the pulled upstream.
Sides sides_of(const std::filesystem::path& dir, const std::string& first_path)
{
    Sides s;
    if (rebasing(dir)) {
        s.kind = Sides::Rebase;
        s.mine_stage = "3";
        s.theirs_stage = "2";
        s.mine_ref = "REBASE_HEAD";
    } else if (merging(dir)) {
        s.kind = Sides::Merge;
        s.theirs_ref = "MERGE_HEAD";
    } else if (ref_exists(dir, "CHERRY_PICK_HEAD") || ref_exists(dir, "REVERT_HEAD")) {
        s.kind = Sides::Pick;
    } else {
        s.kind = Sides::Stash;
        s.mine_stage = "3";
        s.theirs_stage = "2";
        s.stash = first_path.empty() ? std::nullopt : applied_stash(dir, first_path);
        if (s.stash) {
            s.mine_ref = *s.stash;
        }
    }
    return s;
}

// A file both sides renamed, each to its own name: git leaves the old name with only its base
// and each new name with only one side. Shown and settled as one file under the old name.
struct RenamePair
{
    std::string mine_path;
    std::string theirs_path;
};

// old name -> new name, for the renames between two commits.
std::map<std::string, std::string> renames(const std::filesystem::path& dir,
                                           const std::string& from, const std::string& to)
{
    std::map<std::string, std::string> out;
    auto diff =
        git(dir, {"diff", "--relative", "-M", "-z", "--name-status", "--diff-filter=R", from, to});
    if (!diff.ok()) {
        return out;
    }
    std::vector<std::string> fields = nul_fields(diff.value());
    for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
        out[fields[i + 1]] = fields[i + 2];
    }
    return out;
}

std::map<std::string, RenamePair>
rename_pairs(const std::filesystem::path& dir, const Sides& sides,
             const std::map<std::string, std::set<std::string>>& stages)
{
    std::map<std::string, RenamePair> out;
    auto only = [&](const std::string& path, const std::string& stage) {
        auto it = stages.find(path);
        return it != stages.end() && it->second == std::set<std::string>{stage};
    };
    bool any_base_only = false;
    for (const auto& [path, st] : stages) {
        any_base_only = any_base_only || st == std::set<std::string>{"1"};
    }
    if (!any_base_only) {
        return out;
    }
    std::string base;
    if (sides.kind == Sides::Rebase) {
        base = "REBASE_HEAD^";
    } else if (sides.kind == Sides::Merge) {
        base = git_line(dir, {"merge-base", "HEAD", "MERGE_HEAD"}).value_or("");
    } else if (sides.kind == Sides::Stash && sides.stash) {
        base = *sides.stash + "^1";
    }
    if (base.empty()) {
        return out;
    }
    auto mine = renames(dir, base, sides.mine_ref);
    auto theirs = renames(dir, base, sides.theirs_ref);
    for (const auto& [old_path, mine_path] : mine) {
        auto t = theirs.find(old_path);
        if (t != theirs.end() && t->second != mine_path && only(old_path, "1") &&
            only(mine_path, sides.mine_stage) && only(t->second, sides.theirs_stage)) {
            out[old_path] = RenamePair{mine_path, t->second};
        }
    }
    return out;
}

// The files of a stash entry whose conflict the user settled by keeping the other side, noted in
// the git dir as "<entry id> NUL <path> NUL" records while the conflict is settled file by file.
constexpr std::string_view left_out_name = "lintel-stash-left-out";

void note_left_out(const std::filesystem::path& dir, const std::string& stash,
                   const std::vector<std::string>& paths)
{
    auto git_dir = state_folder(dir);
    if (!git_dir) {
        return;
    }
    std::ofstream out(*git_dir / left_out_name, std::ios::binary | std::ios::app);
    for (const std::string& path : paths) {
        out << stash << '\0' << path << '\0';
    }
}

// The noted files of this entry; the note is removed, as its conflict is settled now.
std::set<std::string> take_left_out(const std::filesystem::path& dir, const std::string& stash)
{
    std::set<std::string> out;
    auto git_dir = state_folder(dir);
    if (!git_dir) {
        return out;
    }
    const std::filesystem::path file = *git_dir / left_out_name;
    std::vector<std::string> fields = nul_fields(read_file(file).value_or(""));
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i] == stash) {
            out.insert(fields[i + 1]);
        }
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return out;
}

// Keeps one stage of path: checks it out and stages it, or, when that side has no such file
// (it deleted the file, or renamed it away), removes the path.
Result<Unit> keep_stage(const std::filesystem::path& dir, const std::string& path,
                        const std::string& stage, const std::set<std::string>& stages)
{
    if (!stages.contains(stage)) {
        auto removed = git(dir, {"--literal-pathspecs", "rm", "--quiet", "--force", "--", path});
        if (!removed.ok()) {
            return Failure{removed.error()};
        }
        return Unit{};
    }
    auto checked_out = git(
        dir, {"--literal-pathspecs", "checkout", stage == "2" ? "--ours" : "--theirs", "--", path});
    if (!checked_out.ok()) {
        return Failure{checked_out.error()};
    }
    auto added = git(dir, {"--literal-pathspecs", "add", "--", path});
    if (!added.ok()) {
        return Failure{added.error()};
    }
    return Unit{};
}

// The working copy of an unmerged path when it is the user's own writing. git writes conflict
// markers into the file, or leaves one side's text there; a copy that holds no complete marker
// block and is neither side's text was written by the user after the conflict began (the markers
// removed, new text written), and is then the newest version of the file.
std::optional<std::string> user_copy(const std::filesystem::path& dir, const std::string& path,
                                     const std::function<std::vector<std::string>()>& sides)
{
    std::error_code ec;
    const std::filesystem::path file = dir / path;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec))) {
        return std::nullopt;
    }
    auto text = read_file(file);
    if (!text || conflict_marker_blocks(*text) > 0) {
        return std::nullopt;
    }
    for (const std::string& side : sides()) {
        if (side == *text) {
            return std::nullopt;
        }
    }
    return text;
}

Result<std::string> finish_rebase(const std::filesystem::path& dir)
{
    auto continued = continue_stopped_rebase(dir);
    if (continued.ok()) {
        return std::string("Resolved. The rebase continued.");
    }
    // A rebase stopped with nothing left to settle would hold syncing with nothing to click:
    // recovery finishes or undoes it, keeping every edit.
    if (unmerged_stages(dir).empty()) {
        recover_folder(dir);
    }
    return Failure{continued.error()};
}

} // namespace

Json to_json(const ConflictSide& side)
{
    Json j = Json::object();
    j["label"] = side.label;
    j["commit"] = side.commit;
    j["message"] = side.message;
    j["text"] = side.text;
    return j;
}

Json to_json(const ConflictFile& file)
{
    Json j = Json::object();
    j["path"] = file.path;
    j["mine"] = to_json(file.mine);
    j["theirs"] = to_json(file.theirs);
    return j;
}

std::optional<std::string> project_folder(const Config& config, std::string_view key)
{
    for (const Project& p : config.projects) {
        if (matches_key(p, key)) {
            if (p.folder.empty()) {
                return std::nullopt;
            }
            return p.folder;
        }
    }
    return std::nullopt;
}

std::string stage_text(const std::filesystem::path& dir, const std::string& stage,
                       const std::string& path)
{
    auto shown = git(dir, {"show", ":" + stage + ":./" + path});
    return shown.ok() ? shown.value() : std::string();
}

ConflictSide conflict_side(const std::filesystem::path& dir, const std::string& reference,
                           const std::string& fallback_label, std::string text)
{
    ConflictSide side;
    auto name = git_line(dir, {"name-rev", "--name-only", reference});
    side.label = name && *name != "undefined" ? *name : fallback_label;
    side.commit = git_line(dir, {"rev-parse", "--short", reference}).value_or("");
    side.message = git_line(dir, {"log", "-1", "--format=%s", reference}).value_or("");
    side.text = std::move(text);
    return side;
}

Result<std::vector<ConflictFile>> project_conflicts(AppState& state, const std::string& key)
{
    auto folder = locked_folder(state, key);
    if (!folder) {
        return Failure{"Link a local folder before resolving conflicts."};
    }
    const std::filesystem::path dir = *folder;
    // A pull running in the folder changes what is in conflict; list what it leaves behind.
    auto guard = lock_folder(*folder);
    // Asked at every refresh of the panel, just after the indicators: when their read is still
    // current and saw nothing unmerged in the index, there is nothing to settle or list.
    if (state.indicators.known_unmerged(*folder) == false) {
        return std::vector<ConflictFile>{};
    }
    // The variable snapshot is settled here, never listed.
    (void)settle_snapshot_conflicts(dir);
    auto listing = unmerged_listing(dir);
    if (!listing.ok()) {
        return Failure{listing.error()};
    }
    std::vector<std::string> paths;
    for (std::string_view line : split_lines(listing.value())) {
        if (std::string path = trim(line); !path.empty()) {
            paths.push_back(std::move(path));
        }
    }
    const auto stages = unmerged_stages(dir);
    const Sides sides = sides_of(dir, paths.empty() ? std::string() : paths.front());
    const auto pairs = rename_pairs(dir, sides, stages);
    std::set<std::string> shown_in_pair;
    for (const auto& [old_path, pair] : pairs) {
        shown_in_pair.insert({pair.mine_path, pair.theirs_path});
    }
    std::vector<ConflictFile> files;
    for (auto& path : paths) {
        if (shown_in_pair.contains(path)) {
            continue;
        }
        std::string mine_path = path;
        std::string theirs_path = path;
        if (auto pair = pairs.find(path); pair != pairs.end()) {
            mine_path = pair->second.mine_path;
            theirs_path = pair->second.theirs_path;
        }
        std::string mine_text = stage_text(dir, sides.mine_stage, mine_path);
        std::string theirs_text = stage_text(dir, sides.theirs_stage, theirs_path);
        // What the user wrote into the file since is theirs to keep, so it is what "mine" shows.
        if (auto copy = user_copy(dir, mine_path, [&] {
                return std::vector<std::string>{mine_text, theirs_text};
            })) {
            mine_text = std::move(*copy);
        }
        ConflictFile file;
        file.mine = conflict_side(dir, sides.mine_ref, "HEAD", std::move(mine_text));
        file.theirs = conflict_side(dir, sides.theirs_ref, "incoming", std::move(theirs_text));
        file.path = std::move(path);
        files.push_back(std::move(file));
    }
    return files;
}

Result<std::string> resolve_conflict(AppState& state, const std::string& key,
                                     const std::string& path, const std::string& side)
{
    if (side != "mine" && side != "theirs") {
        return Failure{"Choose your version or theirs."};
    }
    auto folder = locked_folder(state, key);
    if (!folder) {
        return Failure{"Link a local folder first."};
    }
    if (!path_is_valid(path)) {
        return Failure{"That file path is not valid."};
    }
    const std::filesystem::path dir = *folder;
    auto guard = lock_folder(*folder);
    // Checking out a side of a file that is not in conflict would overwrite the user's edits,
    // so only the paths git still lists as unmerged are settled here.
    auto unmerged = unmerged_listing(dir);
    if (!unmerged.ok()) {
        return Failure{unmerged.error()};
    }
    bool listed = false;
    for (std::string_view line : split_lines(unmerged.value())) {
        listed = listed || trim(line) == path;
    }
    if (!listed) {
        return Failure{"That file is not in conflict any more. Refresh to see what is left."};
    }
    const auto stages = unmerged_stages(dir);
    const Sides sides = sides_of(dir, path);
    const auto pairs = rename_pairs(dir, sides, stages);
    const std::string kept_stage = side == "mine" ? sides.mine_stage : sides.theirs_stage;
    auto stages_of = [&](const std::string& p) {
        auto it = stages.find(p);
        return it == stages.end() ? std::set<std::string>() : it->second;
    };
    std::vector<std::pair<std::string, std::string>> keep = {{path, kept_stage}};
    if (auto pair = pairs.find(path); pair != pairs.end()) {
        // Keeping one side's rename: its new name stays; the other new name and the old go.
        const bool mine = side == "mine";
        keep = {{mine ? pair->second.mine_path : pair->second.theirs_path, kept_stage},
                {mine ? pair->second.theirs_path : pair->second.mine_path, "none"},
                {path, "none"}};
    }
    // A working copy the user wrote since the conflict began is never overwritten: keeping "mine"
    // keeps it as it is, and nothing else may replace or remove it. Checked before any change.
    std::optional<std::string> keep_copy_of;
    for (const auto& entry : keep) {
        // A named copy: clang before 16 cannot capture a structured binding.
        const std::string& p = entry.first;
        const std::string& stage = entry.second;
        auto copy = user_copy(dir, p, [&] {
            return std::vector<std::string>{stage_text(dir, "2", p), stage_text(dir, "3", p)};
        });
        if (!copy) {
            continue;
        }
        if (side != "mine" || stage != kept_stage) {
            return Failure{"You changed this file after the conflict began. Keep your version to "
                           "keep those changes, or undo them in the file first."};
        }
        keep_copy_of = p;
    }
    // What the user does not keep of a stash entry stays out of it when it is put back; every
    // other file of the entry goes back.
    if (side == "theirs" && sides.kind == Sides::Stash && sides.stash) {
        // The entry names its files from the top of the work tree.
        const std::string prefix = git_line(dir, {"rev-parse", "--show-prefix"}).value_or("");
        std::vector<std::string> paths;
        for (const auto& entry : keep) {
            paths.push_back(prefix + entry.first);
        }
        note_left_out(dir, *sides.stash, paths);
    }
    for (const auto& [p, stage] : keep) {
        if (keep_copy_of == p) {
            if (auto added = git(dir, {"--literal-pathspecs", "add", "--", p}); !added.ok()) {
                return Failure{added.error()};
            }
            continue;
        }
        if (auto done = keep_stage(dir, p, stage, stages_of(p)); !done.ok()) {
            return Failure{done.error()};
        }
    }

    auto left = unmerged_listing(dir);
    if (!left.ok()) {
        return Failure{left.error()};
    }
    if (!trim(left.value()).empty()) {
        return std::string("Kept that version. Other files still conflict.");
    }
    if (sides.kind == Sides::Merge) {
        auto committed = git(dir, {"commit", "--no-edit"});
        if (!committed.ok()) {
            return Failure{committed.error()};
        }
        // The snapshot merged entry by entry is made to describe the documents as settled.
        (void)refresh_snapshot(dir);
        return std::string("Resolved. The merge commit is ready.");
    }
    if (sides.kind == Sides::Rebase) {
        auto finished = finish_rebase(dir);
        if (finished.ok()) {
            (void)refresh_snapshot(dir);
        }
        return finished;
    }
    // Every file of the stash entry that the user did not leave out goes back to the work tree,
    // also those that were never in conflict; the entry goes only once all it held is there.
    // Where the user kept the other side, it stays in the stash list rather than being lost, and
    // is not put back again.
    if (sides.kind == Sides::Stash && sides.stash) {
        finish_put_back(dir, *sides.stash, take_left_out(dir, *sides.stash));
    }
    return std::string("Resolved. The file is staged.");
}
