#include "views/conflicts.h"

#include "engine/snapshot_merge.h"
#include "git/folder_lock.h"
#include "git/git.h"
#include "git/process.h"

#include <mutex>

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

bool merging(const std::filesystem::path& dir)
{
    return ref_exists(dir, "MERGE_HEAD");
}

bool has_stage(const std::filesystem::path& dir, const std::string& stage, const std::string& path)
{
    return ref_exists(dir, ":" + stage + ":" + path);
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

Result<std::string> continue_rebase(const std::filesystem::path& dir)
{
    // The replayed commits keep their own authors, but git still needs a committer: without the
    // app's author a machine with no git identity could never finish the rebase.
    std::vector<std::string> args = author_arguments();
    args.insert(args.end(), {"-c", "core.editor=true", "rebase", "--continue"});
    ProcessSpec spec = git_process(dir, std::move(args));
    spec.env = {{"GIT_EDITOR", "true"}, {"GIT_SEQUENCE_EDITOR", "true"}};
    auto run = run_process(spec);
    if (!run.ok()) {
        return Failure{run.error()};
    }
    if (run.value().status != 0) {
        return Failure{combined_text(run.value())};
    }
    return std::string("Resolved. The rebase continued.");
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
    auto shown = git(dir, {"show", ":" + stage + ":" + path});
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

// Names are listed unquoted so that a file with non-ASCII letters can be shown and settled.
const std::vector<std::string> unmerged_listing = {"-c", "core.quotePath=false", "diff",
                                                   "--name-only", "--diff-filter=U"};

Result<std::vector<ConflictFile>> project_conflicts(AppState& state, const std::string& key)
{
    auto folder = locked_folder(state, key);
    if (!folder) {
        return Failure{"Link a local folder before resolving conflicts."};
    }
    const std::filesystem::path dir = *folder;
    // A pull running in the folder changes what is in conflict; list what it leaves behind.
    auto guard = lock_folder(*folder);
    // The variable snapshot is settled here, never listed.
    (void)settle_snapshot_conflicts(dir);
    auto listing = git(dir, unmerged_listing);
    if (!listing.ok()) {
        return Failure{listing.error()};
    }
    const bool in_rebase = rebasing(dir);
    std::vector<ConflictFile> files;
    for (std::string_view line : split_lines(listing.value())) {
        std::string path = trim(line);
        if (path.empty()) {
            continue;
        }
        std::string mine_text = stage_text(dir, in_rebase ? "3" : "2", path);
        std::string theirs_text = stage_text(dir, in_rebase ? "2" : "3", path);
        std::string mine_ref = in_rebase ? "REBASE_HEAD" : "HEAD";
        std::string theirs_ref = in_rebase ? "HEAD" : (merging(dir) ? "MERGE_HEAD" : "HEAD");
        ConflictFile file;
        file.mine = conflict_side(dir, mine_ref, "HEAD", std::move(mine_text));
        file.theirs = conflict_side(dir, theirs_ref, "incoming", std::move(theirs_text));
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
    auto unmerged = git(dir, unmerged_listing);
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
    const bool in_rebase = rebasing(dir);
    const bool keep_ours = (side == "mine") != in_rebase;

    // A side that deleted the file has no stage to check out; keeping it means the deletion.
    const std::string kept_stage = keep_ours ? "2" : "3";
    const std::string other_stage = keep_ours ? "3" : "2";
    if (!has_stage(dir, kept_stage, path) && has_stage(dir, other_stage, path)) {
        auto removed = git(dir, {"--literal-pathspecs", "rm", "--quiet", "--force", "--", path});
        if (!removed.ok()) {
            return Failure{removed.error()};
        }
    } else {
        auto checked_out = git(dir, {"--literal-pathspecs", "checkout",
                                     keep_ours ? "--ours" : "--theirs", "--", path});
        if (!checked_out.ok()) {
            return Failure{checked_out.error()};
        }
        auto added = git(dir, {"--literal-pathspecs", "add", "--", path});
        if (!added.ok()) {
            return Failure{added.error()};
        }
    }

    auto left = git(dir, unmerged_listing);
    if (!left.ok()) {
        return Failure{left.error()};
    }
    if (!trim(left.value()).empty()) {
        return std::string("Kept that version. Other files still conflict.");
    }
    if (merging(dir)) {
        auto committed = git(dir, {"commit", "--no-edit"});
        if (!committed.ok()) {
            return Failure{committed.error()};
        }
        return std::string("Resolved. The merge commit is ready.");
    }
    if (in_rebase) {
        return continue_rebase(dir);
    }
    return std::string("Resolved. The file is staged.");
}
