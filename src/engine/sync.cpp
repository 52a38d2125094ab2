#include "engine/sync.h"

#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/indicators.h"
#include "engine/pull_stash.h"
#include "engine/snapshot_merge.h"
#include "engine/snapshot_refresh.h"
#include "engine/status.h"
#include "engine/sync_recovery.h"
#include "engine/trigger.h"
#include "git/git.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::string_view journal_path = ".lintel/_history.json";

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool mentions(const std::string& text, std::string_view word)
{
    return lower(text).find(word) != std::string::npos;
}

std::vector<Project> copy_projects(AppState& state)
{
    std::lock_guard guard(state.config_lock);
    return state.config.projects;
}

bool exists_on_disk(const std::filesystem::path& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0;
}

std::string nul_joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items) {
        out += item;
        out.push_back('\0');
    }
    return out;
}

// A git run that reads user paths literally: a file named "*.md" or ":x" is that file, never a
// pattern or pathspec magic.
ProcessSpec literal_git(const std::filesystem::path& folder, std::vector<std::string> args)
{
    std::vector<std::string> full = author_arguments();
    full.emplace_back("--literal-pathspecs");
    full.insert(full.end(), args.begin(), args.end());
    return git_process(folder, std::move(full));
}

// The files the folder's index holds, relative to the folder and sorted, from one listing of the
// whole index: looking each path up here costs a search, where handing thousands of paths to git
// as pathspecs makes it match every one against every index entry.
Result<std::vector<std::string>> index_files(const std::filesystem::path& folder)
{
    auto out = git(folder, {"ls-files", "-z", "--cached"});
    if (!out.ok()) {
        return Failure{out.error()};
    }
    std::vector<std::string> files = nul_fields(out.value());
    std::sort(files.begin(), files.end());
    return files;
}

// The index holds this file itself.
bool holds_file(const std::vector<std::string>& files, const std::string& rel)
{
    return std::binary_search(files.begin(), files.end(), rel);
}

// The index holds this file or, for a folder, files under it: git then takes the path as tracked.
bool holds_path(const std::vector<std::string>& files, const std::string& rel)
{
    // The first listed name not before rel is rel itself or, for a folder, the first file in it.
    auto it = std::lower_bound(files.begin(), files.end(), rel);
    return it != files.end() && (*it == rel || it->starts_with(rel + "/"));
}

// The relative paths (as given), none of them tracked, that the folder's ignore rules exclude.
// Tracked paths are left out before: an ignored-but-tracked file is still staged.
std::unordered_set<std::string> ignored_among(const std::filesystem::path& folder,
                                              const std::vector<std::string>& rel)
{
    if (rel.empty()) {
        return {};
    }
    // check-ignore refuses the literal flag, but it reads pathspec magic only after a leading
    // ":", and it echoes each name as given. Without the index it does not match each name
    // against every index entry; the names are untracked, so the index would not change the
    // answer.
    std::unordered_map<std::string, std::size_t> given;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < rel.size(); ++i) {
        names.push_back(rel[i].starts_with(':') ? "./" + rel[i] : rel[i]);
        given.emplace(names.back(), i);
    }
    ProcessSpec spec = git_process(folder, {"check-ignore", "--no-index", "-z", "--stdin"});
    spec.input = nul_joined(names);
    auto out = run_process(spec);
    // Exit 1 means none is ignored; anything else but 0 leaves the decision to git add.
    if (!out.ok() || out.value().status != 0) {
        return {};
    }
    std::unordered_set<std::string> ignored;
    for (const auto& name : nul_fields(out.value().out)) {
        if (auto at = given.find(name); at != given.end()) {
            ignored.insert(rel[at->second]);
        }
    }
    return ignored;
}

std::string relative_text(const std::string& path, const std::string& folder)
{
    auto rel = relative_under(path, folder);
    if (!rel) {
        return decode_utf8(path);
    }
    // The folder itself (a watcher overflow reports the root) stages everything under it.
    return rel->empty() ? std::string(".") : decode_utf8(rel->string());
}

bool is_ds_store(const std::string& path)
{
    return std::filesystem::path(path).filename() == ".DS_Store";
}

void emit_history(Shell& shell, const std::string& id)
{
    shell.emit("history", Json(id));
}

} // namespace

Json to_json(const SyncNowItem& item)
{
    Json j = Json::object();
    j["id"] = item.id;
    j["cloudProjectId"] = item.cloud_project_id;
    j["ok"] = item.ok;
    j["detail"] = item.detail;
    return j;
}

Json to_json(const SyncIndicator& indicator)
{
    Json j = Json::object();
    j["id"] = indicator.id;
    j["cloudProjectId"] = indicator.cloud_project_id;
    j["push"] = indicator.push;
    j["pull"] = indicator.pull;
    return j;
}

namespace {

// A rebase or merge stopped in the folder's repository, seen from its state folder alone.
bool stopped_operation(const std::filesystem::path& git_dir)
{
    for (const char* marker : {"rebase-merge", "rebase-apply", "MERGE_HEAD"}) {
        if (exists_on_disk(git_dir / marker)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool conflict_in_progress(const std::filesystem::path& folder)
{
    auto dir = state_folder(folder);
    if (!dir) {
        return false;
    }
    if (stopped_operation(*dir)) {
        return true;
    }
    return has_unmerged_paths(folder);
}

namespace {

struct LeftToPull
{
    bool nothing = false;
    std::optional<std::string> fork; // the upstream's fork point, where git finds one
};

LeftToPull left_to_pull(const std::filesystem::path& folder);
bool nothing_to_pull(const std::filesystem::path& folder);

// git's refusal to rebase over uncommitted edits of tracked files, before it changed anything.
bool refused_for_edits(const std::string& text)
{
    return mentions(text, "you have unstaged changes") ||
           mentions(text, "your index contains uncommitted changes");
}

// What git's pull says when tracked files differ from HEAD, which the replay's refusal says too.
constexpr std::string_view unstaged_text = "error: cannot pull with rebase: You have unstaged "
                                           "changes.\nerror: Please commit or stash them.\n";

// The rebase after a fetch: replayed without git writing the work tree (replay_onto_upstream)
// where it can be, and by git's own pull where it cannot (a conflict for the user to settle
// stops there).
Result<std::string> rebase_fetched(const std::filesystem::path& folder,
                                   const std::optional<std::string>& fork)
{
    Replayed replayed = replay_onto_upstream(folder, fork);
    switch (replayed.kind) {
    case ReplayKind::done:
    case ReplayKind::up_to_date:
        return replayed.text;
    case ReplayKind::edits:
        return Failure{std::string(unstaged_text)};
    case ReplayKind::failed:
        return Failure{replayed.text};
    case ReplayKind::not_here:
        break;
    }
    return git_network(folder, {"pull", "--rebase", "--no-autostash"});
}

Result<std::string> fetch_for_pull(const std::filesystem::path& folder)
{
    return run_network(git_process(folder, {"fetch", "--quiet", "--write-fetch-head"}), "git pull");
}

// The pull with rebase, the uncommitted edits of tracked files kept out of its way by the pull's
// own autostash (stash_for_pull), which never lets go of text it has not read. When the fetch
// brings nothing to replay onto, nothing is stashed or pulled. A stash taken while a file changed
// is taken again; where the edits cannot be stashed so (or keep changing), git's own autostash
// does it.
Result<std::string> pull_keeping_edits(const std::filesystem::path& folder)
{
    auto fetched = fetch_for_pull(folder);
    LeftToPull left = fetched.ok() ? left_to_pull(folder) : LeftToPull{};
    if (!fetched.ok() || left.nothing) {
        return fetched;
    }
    auto pulled = rebase_fetched(folder, left.fork);
    for (int attempt = 0; attempt < 3 && !pulled.ok() && refused_for_edits(pulled.error());
         ++attempt) {
        if (attempt > 0) {
            fetched = fetch_for_pull(folder);
            left = fetched.ok() ? left_to_pull(folder) : LeftToPull{};
            if (!fetched.ok() || left.nothing) {
                return fetched;
            }
        }
        const PullStash stash = stash_for_pull(folder);
        if (stash.kind == PullStashKind::unavailable) {
            break;
        }
        if (stash.kind == PullStashKind::raced) {
            continue;
        }
        pulled = rebase_fetched(folder, left.fork);
        if (stash.kind != PullStashKind::stored) {
            continue;
        }
        auto dir = state_folder(folder);
        if (dir && stopped_operation(*dir)) {
            hand_stash_to_rebase(folder, stash.id);
        } else if (!pulled.ok() && refused_for_edits(pulled.error())) {
            // A file saved after the stash was taken: the entry goes back under it first.
            (void)return_refused_autostash(folder);
            note_pull_start(folder);
        }
    }
    if (!pulled.ok() && refused_for_edits(pulled.error())) {
        return git_network(folder, {"pull", "--rebase", "--autostash"});
    }
    return pulled;
}

} // namespace

Result<std::string> pull_project(const std::filesystem::path& folder)
{
    note_pull_start(folder);
    const auto before = head_commit(folder);
    auto pulled = pull_keeping_edits(folder);
    // An autostash git stored instead of applying it is never left only in the stash list.
    const bool edits_back = return_refused_autostash(folder);
    // A snapshot git could not merge (its driver did not run) is never the user's conflict.
    const SnapshotSettling settling = settle_snapshot_conflicts_listing(folder);
    if (!pulled.ok()) {
        return Failure{pulled.error()};
    }
    // git exits 0 when re-applying the autostash conflicts, leaving markers in the files.
    if (settling.unmerged_left ? *settling.unmerged_left : has_unmerged_paths(folder)) {
        std::string text = pulled.value();
        if (!mentions(text, "conflict")) {
            text += "The pull left conflicting files behind.\n";
        }
        return Failure{text};
    }
    if (!edits_back) {
        // Never "synced" while the user's edits are in the stash only: the next sync, or the
        // recovery before it, tries again.
        return Failure{edits_in_stash_text};
    }
    return_left_out_of_autostash(folder, pulled.value());
    auto head = head_commit(folder);
    // What the pull merged of the snapshot is made to describe the documents it brought; a pull
    // that left HEAD where it was merged nothing.
    if (!before.ok() || !head.ok() || head.value() != before.value()) {
        if (refresh_snapshot(folder)) {
            head = head_commit(folder);
        }
    }
    return head;
}

std::string report_pull_failure(AppState& state, Shell& shell, const Project& project,
                                const std::string& text)
{
    if (mentions(text, "not a git repository")) {
        const std::string detail = "This folder is not a git checkout. Unlink it and pick the "
                                   "repo folder, or an empty folder to clone.";
        set_status(state, shell, project.id, "invalid", detail);
        return detail;
    }
    if (mentions(text, "conflict")) {
        set_status(state, shell, project.id, "conflict", text);
        notify(shell, project.name +
                          " has a merge conflict. Open Lintel Docs and choose which version to "
                          "keep.");
        return text;
    }
    set_status(state, shell, project.id, "pending", text);
    return text;
}

namespace {

// Whether a file of the variable snapshot on the disk may hold a line that opens a marker block:
// true when it does, or when it is there but cannot be read; false when there is none.
bool snapshot_may_hold_markers(const std::filesystem::path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
        return false;
    }
    // Read in one piece and searched for the rare '<' first: a root that holds every entry is
    // megabytes of short lines, and a stream copy or a search led by the newline costs a sync
    // several milliseconds.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) {
        return true;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.seekg(0) || !in.read(bytes.data(), size)) {
        return true;
    }
    constexpr std::string_view opening = "<<<<<<< ";
    for (auto at = bytes.find(opening); at != std::string::npos; at = bytes.find(opening, at + 1)) {
        if (at == 0 || bytes[at - 1] == '\n') {
            return true;
        }
    }
    return false;
}

// The staged text files that hold more complete marker blocks than their committed version:
// markers a settled conflict left behind, never to be committed. Only files whose staged change
// adds or removes an opening marker line are read. The variable snapshot's root, which an older
// tool grew to megabytes with the project, is kept out of git's diff (that diff would cost more
// than the rest of the check): it was staged from the disk just before, so it is read there and
// compared like the others only when it holds such a line. Its shards stay small; git diffs them
// like any file.
std::vector<std::string> staged_with_new_markers(const std::filesystem::path& folder)
{
    std::vector<std::string> found;
    auto candidates =
        git(folder, {"-c", "core.quotePath=false", "diff", "--cached", "--name-only", "-z",
                     "-G^<<<<<<< ", "--", ":/", std::string(":(exclude)") + snapshot_path});
    if (!candidates.ok()) {
        return found;
    }
    // git names the files from the top of the repository, which is not this folder when the
    // project is a folder inside it; the snapshot is named from this folder ("./").
    std::vector<std::pair<std::string, std::string>> paths; // as shown, as given to git
    for (auto& path : nul_fields(candidates.value())) {
        paths.emplace_back(path, path);
    }
    if (snapshot_may_hold_markers(folder / snapshot_path)) {
        paths.emplace_back(snapshot_path, std::string("./") + snapshot_path);
    }
    for (const auto& [shown, path] : paths) {
        auto staged = git(folder, {"show", ":0:" + path});
        if (!staged.ok() || staged.value().find('\0') != std::string::npos) {
            continue;
        }
        auto committed = git(folder, {"show", "HEAD:" + path});
        const std::size_t before = committed.ok() ? conflict_marker_blocks(committed.value()) : 0;
        if (conflict_marker_blocks(staged.value()) > before) {
            found.push_back(shown);
        }
    }
    return found;
}

std::string markers_text(const std::vector<std::string>& files)
{
    std::string names;
    for (const auto& f : files) {
        names += (names.empty() ? "" : ", ") + f;
    }
    return "Not synced: " + names + (files.size() == 1 ? " holds" : " hold") +
           " conflict markers (lines starting with <<<<<<<, ======= and >>>>>>>). Remove them, "
           "keeping the text you want, and syncing goes on.";
}

} // namespace

PushOutcome push_catching_up(const std::filesystem::path& folder)
{
    PushOutcome out;
    auto pushed = git_network(folder, {"push"});
    if (pushed.ok()) {
        out.pushed = true;
        return out;
    }
    out.text = pushed.error();
    if (!mentions(out.text, "rejected")) {
        return out;
    }
    if (auto pulled = pull_project(folder); !pulled.ok()) {
        out.pull_failure = pulled.error();
        return out;
    }
    auto again = git_network(folder, {"push"});
    out.pushed = again.ok();
    out.text = again.ok() ? std::string() : again.error();
    return out;
}

bool ahead_of_upstream(const std::filesystem::path& folder)
{
    auto count = git_line(folder, {"rev-list", "--count", "@{upstream}..HEAD"});
    return count && *count != "0";
}

namespace {

// What the fetch run ahead of a pull came to.
struct Fetched
{
    bool ok = false;
    bool timed_out = false; // stopped at the network's time limit
};

// A pull begins with a fetch, which depends on nothing the trigger tool reads or writes; so the
// manual cycle runs that fetch while the tool evaluates (a node process, no git). It is waited
// for before the next git run in the folder, so git work there still runs one piece at a time.
class FetchAhead
{
public:
    explicit FetchAhead(const std::filesystem::path& folder)
    {
        // Written even where fetch.writeFetchHEAD is off: what it marks for merging is read next.
        ProcessSpec spec = git_process(folder, {"fetch", "--write-fetch-head"});
        spec.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
        try {
            thread_ = std::thread([this, spec = std::move(spec)] {
                auto r = run_process(spec, network_time_limit());
                fetched_.ok = r.ok() && r.value().status == 0;
                fetched_.timed_out = r.ok() && r.value().timed_out;
            });
        } catch (...) {
            // No thread: the pull fetches for itself.
        }
    }
    FetchAhead(const FetchAhead&) = delete;
    FetchAhead& operator=(const FetchAhead&) = delete;
    ~FetchAhead() { (void)wait(); }

    // Nothing when no fetch ran.
    std::optional<Fetched> wait()
    {
        if (!thread_.joinable()) {
            return std::nullopt;
        }
        thread_.join();
        return fetched_;
    }

private:
    std::thread thread_;
    Fetched fetched_;
};

// What the fetch just made leaves to pull. Nothing when "git pull --rebase" would leave the branch
// as it is: the one commit the fetch marked for merging is the fork point git finds for the
// upstream, so HEAD already holds it and the rebase has nothing to replay. Anything else (no
// upstream, a detached HEAD, a rewound upstream, several heads to merge, nothing fetched for
// merging) is the pull's to handle or to refuse. The fork point goes on to the replay, which
// needs it too.
LeftToPull left_to_pull(const std::filesystem::path& folder)
{
    auto dir = state_folder(folder);
    if (!dir) {
        return {};
    }
    const auto merge = fetched_for_merge(*dir);
    if (!merge) {
        return {};
    }
    auto fork = git_line(folder, {"merge-base", "--fork-point", "@{upstream}", "HEAD"});
    const bool nothing = fork && *fork == *merge;
    return {nothing, std::move(fork)};
}

bool nothing_to_pull(const std::filesystem::path& folder)
{
    return left_to_pull(folder).nothing;
}

// The manual cycle's pull after a fetch ahead of it: left out when it would change nothing, and
// a fetch stopped at the network's time limit is the pull's failure (the pull would only wait as
// long again for the same remote). Without a fetch ahead, the pull as it is.
Result<std::string> pull_after(const std::optional<Fetched>& fetched,
                               const std::filesystem::path& folder)
{
    if (fetched && fetched->timed_out) {
        return Failure{timed_out_text("git pull", network_time_limit())};
    }
    if (fetched && fetched->ok && nothing_to_pull(folder)) {
        return head_commit(folder);
    }
    return pull_project(folder);
}

// The files of the variable snapshot that an evaluation of the documents may write: the root and
// the documents' shards, each once.
std::vector<std::string> snapshot_files(const std::vector<std::string>& documents)
{
    std::vector<std::string> out = {snapshot_path};
    for (const auto& document : documents) {
        if (auto shard = snapshot_shard_path(document);
            std::find(out.begin(), out.end(), shard) == out.end()) {
            out.push_back(std::move(shard));
        }
    }
    return out;
}

// What is staged, from "git diff --cached --name-status --no-renames": one "L\tPATH" line per
// path, the path as git prints it (quoted where it holds unusual characters).
struct StagedList
{
    // "XY PATH" lines as the short status format gives them, for the changed documents.
    std::string status_text;
    // Whether the folder is the top of its repository: the paths are relative to that top, so
    // only then is this folder's own history journal known by its path.
    bool top = false;
    bool journal = false;
    bool others = false;
    // The files whose staged text could hold conflict markers; nothing when not known.
    std::optional<std::vector<std::string>> texts;
};

// Whether the folder is the top of its repository, told without git: only there are the names
// git gives from the top the folder's own.
bool is_repository_top(const std::filesystem::path& folder)
{
    std::error_code ec;
    return !std::getenv("GIT_DIR") && std::filesystem::exists(folder / ".git", ec);
}

StagedList read_staged(const std::filesystem::path& folder, std::string_view text)
{
    StagedList out;
    // Paths are relative to the top of the repository: only a folder that is its top is read
    // here without git, and only a handful of files.
    constexpr std::size_t texts_at_most = 64;
    const bool top = is_repository_top(folder);
    out.top = top;
    std::vector<std::string> texts;
    bool texts_known = top;
    for (std::string_view line : split_lines(text)) {
        auto tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) {
            continue;
        }
        const char letter = line.front();
        std::string_view path = line.substr(tab + 1);
        if (path.ends_with(journal_path)) {
            out.journal = true;
            if (top && path == journal_path) {
                continue;
            }
        }
        out.others = true;
        out.status_text += letter;
        out.status_text += "  ";
        out.status_text += path;
        out.status_text += '\n';
        if (letter == 'D') {
            continue;
        }
        if (path.starts_with('"') || texts.size() >= texts_at_most) {
            texts_known = false;
        } else {
            texts.emplace_back(path);
        }
    }
    if (texts_known) {
        out.texts = std::move(texts);
    }
    return out;
}

// Whether one of the files may hold a conflict-marker line: reading a few small files is
// cheaper than asking git for the staged changes that add or remove one.
bool may_hold_markers(const std::filesystem::path& folder, const std::vector<std::string>& files)
{
    constexpr std::uintmax_t read_at_most = 1 << 20;
    for (const auto& rel : files) {
        // The variable snapshot's files grow with the project (its root past that limit, where
        // an older tool kept every entry there), and every evaluation stages some of them: they
        // are read whole, for a line that opens a marker block.
        if (is_snapshot_path(rel)) {
            if (snapshot_may_hold_markers(folder / rel)) {
                return true;
            }
            continue;
        }
        const std::filesystem::path file = folder / rel;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
            continue;
        }
        const auto size = std::filesystem::file_size(file, ec);
        if (ec || size > read_at_most) {
            return true;
        }
        std::ifstream in(file, std::ios::binary);
        std::string text(static_cast<std::size_t>(size), '\0');
        if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
            return true;
        }
        if (text.find("<<<<<<< ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

SyncNowItem sync_one(AppState& state, Shell& shell, const Project& p)
{
    auto finish = [&](const std::string& st, const std::string& detail) {
        set_status(state, shell, p.id, st, detail);
        return SyncNowItem{p.id, p.cloud_project_id, false, detail};
    };
    auto guard = lock_folder(p.folder);
    set_status(state, shell, p.id, "syncing", "Committing and pushing");
    recover_folder(p.folder);
    // Known once per folder; a folder in no repository has none.
    const auto git_dir = state_folder(p.folder);
    if (!git_dir) {
        return finish("invalid", "Folder is not a git repository");
    }
    if (stopped_operation(*git_dir)) {
        return finish("conflict", conflict_hold_text);
    }
    if (has_unmerged_paths(p.folder)) {
        return finish("conflict", conflict_hold_text);
    }
    // The documents to evaluate come from the one listing of what is staged, so that every
    // document committed has been evaluated, whenever it was saved. Renames are not paired, so
    // that a renamed document's old name is evaluated as gone.
    // git names them from the top of the repository; the tool takes them from this folder, and
    // a document outside it is not this project's.
    auto ours = [&](std::vector<std::string> markdown) {
        if (markdown.empty() || is_repository_top(p.folder)) {
            return markdown;
        }
        const auto prefix = git_line(p.folder, {"rev-parse", "--show-prefix"});
        if (prefix) {
            std::erase_if(markdown,
                          [&](const std::string& md) { return !md.starts_with(*prefix); });
            for (auto& md : markdown) {
                md.erase(0, prefix->size());
            }
        }
        return markdown;
    };
    // Everything but the history journal, which is never committed here: left unstaged, it needs
    // no unstaging afterwards.
    if (auto added =
            git(p.folder, {"add", "-A", "--", ":/", ":(exclude)" + std::string(journal_path)});
        !added.ok()) {
        return finish("invalid", added.error());
    }
    // One listing of what is staged tells which documents changed, whether the history journal
    // is to be unstaged again and whether there is anything to commit.
    // Names as they are: a quoted name would never reach the trigger tool as a document.
    auto listed = git(p.folder, {"-c", "core.quotePath=false", "diff", "--cached", "--name-status",
                                 "--no-renames"});
    if (!listed.ok()) {
        return finish("invalid", listed.error());
    }
    StagedList staged = read_staged(p.folder, listed.value());
    std::optional<Fetched> fetched;
    if (const auto markdown = ours(changed_markdown(staged.status_text)); !markdown.empty()) {
        // A pull begins with a fetch, which needs nothing the tool reads or writes: it is made
        // while the tool runs.
        FetchAhead fetch(p.folder);
        (void)evaluate_and_maybe_invoke(p.folder, markdown);
        fetched = fetch.wait();
        // The evaluation writes the history journal and the variable snapshot's root and the
        // shards of the documents; the journal is left out here, so that only one staged before
        // needs unstaging.
        (void)git(p.folder, {"add", "--", ".lintel", ":(exclude)" + std::string(journal_path)});
        // Those are read for markers whatever their number: together no bigger than the one
        // file an older tool kept.
        if (staged.texts) {
            for (auto& file : snapshot_files(markdown)) {
                if (std::find(staged.texts->begin(), staged.texts->end(), file) ==
                    staged.texts->end()) {
                    staged.texts->push_back(std::move(file));
                }
            }
        }
    }
    if (staged.journal) {
        (void)git(p.folder, {"restore", "--staged", "--", ".lintel/_history.json"});
        if (!staged.top) {
            // Which of the listed journals was this folder's only git can tell.
            auto left = git(p.folder, {"diff", "--cached", "--name-only"});
            if (!left.ok()) {
                return finish("invalid", left.error());
            }
            staged.others = !trim(left.value()).empty();
        }
    }
    bool committed = false;
    if (staged.others) {
        const bool markers_possible = !staged.texts || may_hold_markers(p.folder, *staged.texts);
        if (auto marked =
                markers_possible ? staged_with_new_markers(p.folder) : std::vector<std::string>();
            !marked.empty()) {
            (void)git(p.folder, {"reset", "--quiet"});
            return finish("conflict", markers_text(marked));
        }
        if (auto c = git(p.folder, {"commit", "-q", "-m", sync_commit_message}); !c.ok()) {
            return finish("invalid", c.error());
        }
        if (auto head = head_commit(p.folder); !head.ok()) {
            return finish("invalid", head.error());
        }
        committed = true;
    }
    if (auto pulled = pull_after(fetched, p.folder); !pulled.ok()) {
        std::string detail = report_pull_failure(state, shell, p, pulled.error());
        return SyncNowItem{p.id, p.cloud_project_id, false, std::move(detail)};
    }
    auto pushed = push_catching_up(p.folder);
    if (pushed.pull_failure) {
        std::string detail = report_pull_failure(state, shell, p, *pushed.pull_failure);
        return SyncNowItem{p.id, p.cloud_project_id, false, std::move(detail)};
    }
    std::string detail;
    if (pushed.pushed) {
        detail = committed ? "Committed and pushed" : "Nothing to commit";
    } else {
        detail = (committed ? "Committed, but the push failed: " : "Push failed: ") + pushed.text;
    }
    set_status(state, shell, p.id, pushed.pushed ? "synced" : "pending", detail);
    return SyncNowItem{p.id, p.cloud_project_id, pushed.pushed, detail};
}

} // namespace

std::vector<SyncNowItem> sync_now(AppState& state, Shell& shell)
{
    std::vector<Project> linked = copy_projects(state);
    std::erase_if(linked, [](const Project& p) { return p.folder.empty(); });
    // Side by side, so that a remote that hangs holds up its own project only.
    std::vector<SyncNowItem> items(linked.size());
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < linked.size(); ++i) {
        auto one = [&, i] { items[i] = sync_one(state, shell, linked[i]); };
        try {
            workers.emplace_back(one);
        } catch (...) {
            one();
        }
    }
    for (auto& w : workers) {
        w.join();
    }
    shell.emit("status", Json("synced"));
    return items;
}

void scheduled_pull(AppState& state, Shell& shell, const Project& project)
{
    auto guard = lock_folder(project.folder);
    recover_folder(project.folder);
    if (conflict_in_progress(project.folder)) {
        set_status(state, shell, project.id, "conflict", conflict_hold_text);
        return;
    }
    auto pulled = pull_project(project.folder);
    if (!pulled.ok()) {
        (void)report_pull_failure(state, shell, project, pulled.error());
        return;
    }
    // Commits an earlier push could not deliver go now: green means pushed.
    if (ahead_of_upstream(project.folder)) {
        auto pushed = push_catching_up(project.folder);
        if (pushed.pull_failure) {
            (void)report_pull_failure(state, shell, project, *pushed.pull_failure);
            return;
        }
        if (!pushed.pushed) {
            set_status(state, shell, project.id, "pending", "Push failed: " + pushed.text);
            emit_history(shell, project.id);
            return;
        }
    }
    set_status(state, shell, project.id, "synced", "Pulled");
    emit_history(shell, project.id);
}

CycleOutcome sync_changes(AppState& state, Shell& shell, const Project& p,
                          const std::vector<std::string>& paths, KnownContent& known)
{
    auto guard = lock_folder(p.folder);
    recover_folder(p.folder);
    if (conflict_in_progress(p.folder)) {
        set_status(state, shell, p.id, "conflict", conflict_hold_text);
        return CycleOutcome::HeldForConflict;
    }
    set_status(state, shell, p.id, "syncing", "Committing");

    Json fired = Json::array();
    std::optional<std::string> evaluation_error;
    auto markdown = markdown_list(p.folder, paths);
    if (std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
            auto rel = relative_under(path, p.folder);
            return rel && rel->empty();
        })) {
        // The folder itself stands for events the watcher lost: every changed document counts.
        if (auto status =
                git(p.folder, {"-c", "core.quotePath=false", "status", "--porcelain", "-uall"});
            status.ok()) {
            for (auto& md : changed_markdown(status.value())) {
                if (std::find(markdown.begin(), markdown.end(), md) == markdown.end()) {
                    markdown.push_back(std::move(md));
                }
            }
        }
    }
    if (!markdown.empty()) {
        auto report = evaluate_and_maybe_invoke(p.folder, markdown);
        if (report.ok()) {
            const Json& v = report.value();
            if (v.is_object() && v.contains("fired") && v["fired"].is_array()) {
                fired = v["fired"];
            }
            const std::filesystem::path folder(p.folder);
            known.record((folder / ".lintel/_history.json").string());
            for (const auto& file : snapshot_files(markdown)) {
                known.record((folder / file).string());
            }
        } else {
            evaluation_error = report.error();
        }
    }

    auto report_evaluation_error = [&](const std::string& detail) {
        set_status(state, shell, p.id, "invalid", detail);
        notify(shell, "Trigger evaluate failed: " + *evaluation_error);
    };
    auto git_failure = [&](const std::string& text) {
        set_status(state, shell, p.id, mentions(text, "conflict") ? "conflict" : "invalid", text);
        notify(shell, p.name + ": " + text);
        return CycleOutcome::Done;
    };

    std::vector<std::string> staging;
    for (const auto& path : paths) {
        if (!is_ds_store(path)) {
            staging.push_back(path);
        }
    }
    if (staging.empty()) {
        if (evaluation_error) {
            report_evaluation_error(*evaluation_error);
        }
        return CycleOutcome::Done;
    }
    // Known once per folder; a folder in no repository has none.
    if (!state_folder(p.folder)) {
        return git_failure("Folder is not a git repository");
    }

    // An editor's temporary file that came and went, or a file the ignore rules exclude, is not
    // an edit to commit; git add would refuse it and fail the whole cycle. Files the index holds
    // go to update-index, which looks each one up, changed or gone; the rest (new files, folders,
    // a tracked file that became a folder) to git add, which also matches its paths against the
    // whole index.
    auto tracked = index_files(p.folder);
    if (!tracked.ok()) {
        return git_failure(tracked.error());
    }
    std::vector<std::string> update;
    std::vector<std::string> add;
    std::vector<std::string> untracked;
    for (const auto& path : staging) {
        std::string rel = relative_text(path, p.folder);
        std::error_code ec;
        auto kind = std::filesystem::symlink_status(path, ec).type();
        const bool present = !ec && kind != std::filesystem::file_type::not_found;
        if (holds_file(tracked.value(), rel) && kind != std::filesystem::file_type::directory) {
            update.push_back(std::move(rel));
        } else if (rel == "." || holds_path(tracked.value(), rel)) {
            add.push_back(std::move(rel)); // the whole folder, or one with tracked files in it
        } else if (present) {
            untracked.push_back(std::move(rel));
        }
    }
    auto ignored = ignored_among(p.folder, untracked);
    for (auto& rel : untracked) {
        if (!ignored.contains(rel)) {
            add.push_back(std::move(rel));
        }
    }
    if (!update.empty()) {
        ProcessSpec run = literal_git(p.folder, {"update-index", "--remove", "-z", "--stdin"});
        run.input = nul_joined(update);
        if (auto updated = run_for_text(run); !updated.ok()) {
            return git_failure(updated.error());
        }
    }
    if (!add.empty()) {
        // One run whatever the number of paths, the paths on standard input.
        ProcessSpec run =
            literal_git(p.folder, {"add", "--pathspec-from-file=-", "--pathspec-file-nul"});
        run.input = nul_joined(add);
        auto added = run_for_text(run);
        if (!added.ok()) {
            // A new file deleted since it was listed matches nothing, and git add refuses the
            // whole run for it: without those, once more.
            const auto before = add.size();
            std::erase_if(add, [&](const std::string& rel) {
                return rel != "." && !holds_path(tracked.value(), rel) &&
                       !exists_on_disk(std::filesystem::path(p.folder) / rel);
            });
            if (add.size() < before) {
                run.input = nul_joined(add);
                added = add.empty() ? Result<std::string>(std::string()) : run_for_text(run);
            }
        }
        if (!added.ok()) {
            return git_failure(added.error());
        }
    }
    (void)git(p.folder, {"add", "--", ".lintel"});
    (void)git(p.folder, {"restore", "--staged", "--worktree", "--", ".lintel/_history.json"});

    // Decided from the index: other files still waiting for their quiet period do not count.
    auto staged = git(p.folder, {"diff", "--cached", "--name-only"});
    if (!staged.ok()) {
        return git_failure(staged.error());
    }
    if (trim(staged.value()).empty()) {
        if (ahead_of_upstream(p.folder)) {
            // An earlier commit is still only here.
            auto pushed = push_catching_up(p.folder);
            if (pushed.pull_failure) {
                (void)report_pull_failure(state, shell, p, *pushed.pull_failure);
            } else if (!pushed.pushed) {
                set_status(state, shell, p.id, "pending", "Push failed: " + pushed.text);
            } else {
                set_status(state, shell, p.id, "synced", "Nothing to commit");
            }
            return CycleOutcome::Done;
        }
        set_status(state, shell, p.id, "synced", "Nothing to commit");
        return CycleOutcome::Done;
    }
    if (auto marked = staged_with_new_markers(p.folder); !marked.empty()) {
        // Held, not dropped: the paths stay pending until the markers are gone.
        (void)git(p.folder, {"reset", "--quiet"});
        set_status(state, shell, p.id, "conflict", markers_text(marked));
        return CycleOutcome::HeldForConflict;
    }
    if (auto c = git(p.folder, {"commit", "-q", "-m", sync_commit_message}); !c.ok()) {
        return git_failure(c.error());
    }
    auto head = head_commit(p.folder);
    if (!head.ok()) {
        return git_failure(head.error());
    }
    std::string commit = head.value();

    auto pushed = push_catching_up(p.folder);
    if (pushed.pushed) {
        // A catch-up pull replayed the commit onto the remote's: report it as it arrived there,
        // below the snapshot's mend that the pull may have committed on top of it.
        if (auto replayed = head_commit(p.folder); replayed.ok() && replayed.value() != commit) {
            commit =
                git_line(p.folder, {"log", "-1", "--format=%H", "--fixed-strings", "--invert-grep",
                                    std::string("--grep=") + snapshot_commit_message})
                    .value_or(replayed.value());
        }
    }
    const std::string label = pushed.pushed ? "Pushed" : "Committed (push skipped)";
    // Commits that are not on the remote are never reported as synced.
    const std::string done_state = pushed.pushed ? "synced" : "pending";
    auto emit_fired = [&] {
        Json payload = Json::object();
        payload["cloudProjectId"] = p.cloud_project_id;
        payload["commit"] = commit;
        payload["fired"] = fired;
        payload["folder"] = p.folder;
        payload["localProjectId"] = p.id;
        shell.emit("triggers_fired", payload);
    };
    if (pushed.pull_failure) {
        (void)report_pull_failure(state, shell, p, *pushed.pull_failure);
        if (!fired.empty()) {
            emit_fired();
        }
    } else if (evaluation_error) {
        report_evaluation_error(label + "; " + *evaluation_error);
    } else if (!fired.empty()) {
        const std::string n = std::to_string(fired.size());
        set_status(state, shell, p.id, done_state, label + "; " + n + " trigger(s)");
        notify(shell, p.name + " matched " + n + " trigger(s) — signing cloud invoke");
        emit_fired();
    } else {
        set_status(state, shell, p.id, done_state, label + "; knowledge-base only");
    }
    emit_history(shell, p.id);
    return CycleOutcome::Done;
}

void recover_linked_folders(AppState& state)
{
    for (const auto& p : copy_projects(state)) {
        if (!p.folder.empty()) {
            auto guard = lock_folder(p.folder);
            recover_folder(p.folder);
        }
    }
}

NeedsSync repo_needs_sync(const std::filesystem::path& folder)
{
    // Informing the user must never take the index lock from a running cycle.
    auto run = [&](std::vector<std::string> args) {
        return git_read_only(folder, std::move(args));
    };
    NeedsSync out;
    auto status = run({"status", "--porcelain"});
    bool dirty = false;
    if (status.ok()) {
        // The history journal is never committed, so its own changes are nothing to push.
        for (std::string_view line : split_lines(status.value())) {
            if (trim(line).empty()) {
                continue;
            }
            // "XY path": two status letters and a space.
            dirty = dirty || !is_journal(line.substr(std::min<std::size_t>(3, line.size())));
        }
    }
    auto counts = run({"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
    if (!counts.ok()) {
        out.push = dirty;
        return out;
    }
    std::istringstream fields(counts.value());
    std::string ahead, behind;
    fields >> ahead >> behind;
    out.push = dirty || count_field(ahead) > 0;
    out.pull = count_field(behind) > 0;
    return out;
}

std::vector<SyncIndicator> sync_indicators(AppState& state)
{
    std::vector<SyncIndicator> out;
    for (const auto& p : copy_projects(state)) {
        if (p.folder.empty()) {
            continue;
        }
        auto needs = repo_needs_sync(p.folder);
        out.push_back(SyncIndicator{p.id, p.cloud_project_id, needs.push, needs.pull});
    }
    return out;
}
