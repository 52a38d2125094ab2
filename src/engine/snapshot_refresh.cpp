#include "engine/snapshot_refresh.h"

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/journal.h"
#include "engine/snapshot_merge.h"
#include "engine/trigger.h"
#include "git/git.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* triggers_path = ".lintel/triggers.json";

// A read-only git run's standard output as bytes; nothing unless it exits 0.
std::optional<std::string> git_bytes(const fs::path& folder, std::vector<std::string> args,
                                     std::optional<std::string> input = std::nullopt)
{
    ProcessSpec spec = git_process(folder, std::move(args));
    spec.input = std::move(input);
    auto out = run_process(spec);
    if (!out.ok() || out.value().status != 0) {
        return std::nullopt;
    }
    return std::move(out.value().out);
}

bool write_bytes(const fs::path& path, const std::string& bytes)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

// Written beside the file and renamed over it, so that a reader (the tool, the watcher's hash)
// never sees half of it.
bool replace_file(const fs::path& path, const std::string& bytes)
{
    fs::path part = path;
    part += ".lintel-part";
    if (!write_bytes(part, bytes)) {
        return false;
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) {
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// The "documents" member of a snapshot text; nothing when the text is not a snapshot.
std::optional<nlohmann::json> documents_of(std::string_view text)
{
    auto parsed = parse_sorted_json(text);
    if (!parsed.ok() || !parsed.value().is_object()) {
        return std::nullopt;
    }
    // Moved out, not copied: it holds an entry per document.
    nlohmann::json whole = std::move(parsed).value();
    auto it = whole.find("documents");
    if (it == whole.end() || !it->is_object()) {
        return std::nullopt;
    }
    return std::move(*it);
}

// The root file as the tool writes it when the entries are in the shards. Any other root is one
// the tool lays out afresh at its next evaluation, reading every shard; that is left to it.
constexpr std::string_view sharded_root = "{\n  \"shards\": 64,\n  \"version\": 2\n}\n";

// A committed snapshot as its root tells: the entries in the shards, or all of them in the root
// (an older tool's layout), or neither (missing, damaged, or a layout left to the tool).
struct CommittedRoot
{
    enum class Layout { none, whole, sharded } layout = Layout::none;
    nlohmann::json documents; // when whole
};

CommittedRoot root_of(const std::optional<std::string>& text)
{
    CommittedRoot out;
    if (!text) {
        return out;
    }
    if (*text == sharded_root) {
        out.layout = CommittedRoot::Layout::sharded;
    } else if (auto documents = documents_of(*text)) {
        out.layout = CommittedRoot::Layout::whole;
        out.documents = std::move(*documents);
    }
    return out;
}

// Whether the path (relative to the folder) is one of the folder's own shards.
bool is_own_shard(const std::string& path)
{
    const std::string folder = std::string(snapshot_shard_folder) + "/";
    return path.starts_with(folder) && path.find('/', folder.size()) == std::string::npos &&
           is_snapshot_path(path);
}

std::vector<std::string> every_shard()
{
    std::vector<std::string> out;
    for (unsigned shard = 0; shard < snapshot_shard_count; ++shard) {
        out.push_back(snapshot_shard_file(shard));
    }
    return out;
}

struct TreeEntry
{
    std::string mode;
    std::string type;
    std::string id;
};

// "git ls-tree -r -z": "<mode> <type> <id>\t<path>" records, paths relative to the folder.
std::unordered_map<std::string, TreeEntry> tree_entries(std::string_view listing)
{
    std::unordered_map<std::string, TreeEntry> out;
    for (const auto& record : nul_fields(listing)) {
        const auto tab = record.find('\t');
        const auto first = record.find(' ');
        const auto second = first == std::string::npos ? first : record.find(' ', first + 1);
        if (tab == std::string::npos || second == std::string::npos || second > tab) {
            continue;
        }
        out.emplace(record.substr(tab + 1),
                    TreeEntry{record.substr(0, first), record.substr(first + 1, second - first - 1),
                              record.substr(second + 1, tab - second - 1)});
    }
    return out;
}

// What the tool takes for a document: a file ending in ".md" outside node_modules. It is handed
// the documents as one ","-separated list, so a name holding "," or a line break cannot be given.
bool is_document(const std::string& path)
{
    if (path.size() < 4 || !path.ends_with(".md") ||
        path.find_first_of(",\n") != std::string::npos) {
        return false;
    }
    return path != snapshot_path && ("/" + path).find("/node_modules/") == std::string::npos;
}

// The contents of the given blobs, by id, in one "git cat-file --batch" run.
std::optional<std::unordered_map<std::string, std::string>>
blob_contents(const fs::path& folder, const std::vector<std::string>& ids)
{
    std::unordered_map<std::string, std::string> out;
    if (ids.empty()) {
        return out;
    }
    std::string input;
    for (const auto& id : ids) {
        input += id;
        input.push_back('\n');
    }
    auto batch = git_bytes(folder, {"cat-file", "--batch"}, std::move(input));
    if (!batch) {
        return std::nullopt;
    }
    std::string_view rest = *batch;
    for (const auto& id : ids) {
        // "<id> <type> <size>\n<contents>\n", or "<id> missing\n".
        const auto newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            return std::nullopt;
        }
        std::istringstream header{std::string(rest.substr(0, newline))};
        rest.remove_prefix(newline + 1);
        std::string got, type;
        std::size_t size = 0;
        if (!(header >> got >> type >> size)) {
            continue; // missing
        }
        if (rest.size() < size + 1) {
            return std::nullopt;
        }
        out.emplace(id, std::string(rest.substr(0, size)));
        rest.remove_prefix(size + 1);
    }
    return out;
}

// The given files (relative to the folder) as committed at rev, from one "git cat-file --batch"
// run; a file the commit does not hold is not in the result. `prefix` is the folder's path from
// the top of its repository. Nothing when git could not be asked.
std::optional<std::map<std::string, std::string>>
committed_files(const fs::path& folder, const std::string& prefix, const std::string& rev,
                const std::vector<std::string>& paths)
{
    std::vector<std::string> names;
    for (const auto& path : paths) {
        names.push_back(rev + ":" + prefix + path);
    }
    auto contents = blob_contents(folder, names);
    if (!contents) {
        return std::nullopt;
    }
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (auto it = contents->find(names[i]); it != contents->end()) {
            out.emplace(paths[i], std::move(it->second));
        }
    }
    return out;
}

// The folder's path from the top of its repository: "" at the top, else ending in "/".
std::optional<std::string> repository_prefix(const fs::path& folder)
{
    std::error_code ec;
    if (!std::getenv("GIT_DIR") && fs::exists(folder / ".git", ec)) {
        return std::string();
    }
    auto prefix = git(folder, {"rev-parse", "--show-prefix"});
    if (!prefix.ok()) {
        return std::nullopt;
    }
    return trim(prefix.value());
}

// A scratch folder removed with everything in it when it goes out of scope.
struct ScratchFolder
{
    fs::path path;
    ScratchFolder()
    {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / "lintel-snapshot-XXXXXX").string();
        if (!ec && ::mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        if (!path.empty()) {
            fs::remove_all(path, ec);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
};

// The two commits a refresh compares.
struct Range
{
    std::string head;
    std::string upstream;
};

// HEAD and its upstream, when there is something to compare: the folder holds a snapshot, no
// rebase or merge is stopped, and HEAD differs from the upstream.
std::optional<Range> range_to_refresh(const fs::path& folder)
{
    // A project whose tool has written no snapshot here has nothing to mend.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / snapshot_path, ec))) {
        return std::nullopt;
    }
    const auto git_dir = state_folder(folder);
    if (!git_dir) {
        return std::nullopt;
    }
    // Mid-way through a rebase or merge HEAD is not the branch's yet.
    for (const char* marker : {"rebase-merge", "rebase-apply", "MERGE_HEAD"}) {
        if (fs::exists(fs::symlink_status(*git_dir / marker, ec))) {
            return std::nullopt;
        }
    }
    auto head = head_commit(folder);
    const auto upstream = git_line(folder, {"rev-parse", "--verify", "--quiet", "@{upstream}"});
    if (!head.ok() || !upstream || *upstream == head.value()) {
        return std::nullopt;
    }
    return Range{head.value(), *upstream};
}

// Where HEAD differs from the upstream: the documents, and whether the snapshot does, with the
// shards that do.
struct ChangedPaths
{
    std::set<std::string> documents;
    bool snapshot = false;
    std::set<std::string> shards;
};

std::optional<ChangedPaths> changed_paths(const fs::path& folder, const Range& range)
{
    const auto changed =
        git_bytes(folder, {"-c", "core.quotePath=false", "diff", "--name-only", "-z",
                           "--no-renames", "--relative", range.upstream, range.head});
    if (!changed) {
        return std::nullopt;
    }
    ChangedPaths out;
    for (auto& path : nul_fields(*changed)) {
        if (path == snapshot_path) {
            out.snapshot = true;
        } else if (is_own_shard(path)) {
            out.snapshot = true;
            out.shards.insert(std::move(path));
        } else if (is_document(path)) {
            out.documents.insert(std::move(path));
        }
    }
    return out;
}

// What the commit at HEAD holds of the snapshot, read as far as it is needed.
struct HeadSnapshot
{
    fs::path folder;
    std::string prefix; // the folder's path from the top of its repository
    std::string head;
    // Path -> bytes, nothing where the commit holds no such file.
    std::map<std::string, std::optional<std::string>> files;
    bool sharded = false;
    // The entries of the shards read so far (of every document, for a root holding them).
    nlohmann::json documents = nlohmann::json::object();
    std::set<std::string> shards_read;
};

// Reads those of the files that are not read yet; false when git could not be asked.
bool read_committed(HeadSnapshot& at, const std::vector<std::string>& paths)
{
    std::vector<std::string> unread;
    for (const auto& path : paths) {
        if (!at.files.contains(path)) {
            unread.push_back(path);
        }
    }
    auto files = committed_files(at.folder, at.prefix, at.head, unread);
    if (!files) {
        return false;
    }
    for (const auto& path : unread) {
        auto it = files->find(path);
        at.files[path] =
            it == files->end() ? std::nullopt : std::optional<std::string>(std::move(it->second));
    }
    return true;
}

// Reads the entries of those of the shards that are not read yet (none to read where the root
// holds every entry); false when git could not be asked.
bool read_shards(HeadSnapshot& at, const std::set<std::string>& shards)
{
    std::vector<std::string> unread;
    for (const auto& shard : shards) {
        if (at.sharded && at.shards_read.insert(shard).second) {
            unread.push_back(shard);
        }
    }
    if (!read_committed(at, unread)) {
        return false;
    }
    for (const auto& shard : unread) {
        const auto& text = at.files[shard];
        if (auto entries = text ? documents_of(*text) : std::nullopt) {
            for (auto it = entries->begin(); it != entries->end(); ++it) {
                at.documents[it.key()] = std::move(it.value());
            }
        }
    }
    return true;
}

// The upstream's entries of the compared shards (of every document, where HEAD's root holds them
// all); nothing when git could not be asked.
std::optional<nlohmann::json> upstream_entries(const HeadSnapshot& at, const std::string& upstream,
                                               const std::set<std::string>& compared)
{
    const auto root_text = committed_files(at.folder, at.prefix, upstream, {snapshot_path});
    if (!root_text) {
        return std::nullopt;
    }
    const auto root_it = root_text->find(snapshot_path);
    const CommittedRoot root =
        root_of(root_it == root_text->end() ? std::nullopt : std::optional(root_it->second));
    nlohmann::json was = nlohmann::json::object();
    if (root.layout == CommittedRoot::Layout::whole) {
        for (auto it = root.documents.begin(); it != root.documents.end(); ++it) {
            if (!at.sharded || compared.contains(snapshot_shard_path(it.key()))) {
                was[it.key()] = it.value();
            }
        }
    } else if (root.layout == CommittedRoot::Layout::sharded) {
        const auto theirs =
            committed_files(at.folder, at.prefix, upstream,
                            std::vector<std::string>(compared.begin(), compared.end()));
        if (!theirs) {
            return std::nullopt;
        }
        for (const auto& [shard, text] : *theirs) {
            if (auto entries = documents_of(text)) {
                for (auto it = entries->begin(); it != entries->end(); ++it) {
                    was[it.key()] = std::move(it.value());
                }
            }
        }
    }
    return was;
}

// Adds to the candidates the documents whose entries differ from the upstream's: of every
// document where HEAD's root holds them all, else of the shards that differ (all of them where
// the layout changed). False when git could not be asked.
bool add_changed_entries(HeadSnapshot& at, const std::string& upstream,
                         const std::set<std::string>& changed_shards,
                         std::set<std::string>& candidates)
{
    const std::vector<std::string> all = every_shard();
    const std::set<std::string> compared =
        at.sharded ? changed_shards : std::set<std::string>(all.begin(), all.end());
    const auto was = upstream_entries(at, upstream, compared);
    if (!was) {
        return false;
    }
    if (!read_shards(at, compared)) {
        return false;
    }
    for (auto it = at.documents.begin(); it != at.documents.end(); ++it) {
        if (at.sharded && !compared.contains(snapshot_shard_path(it.key()))) {
            continue;
        }
        auto old = was->find(it.key());
        if (old == was->end() || *old != it.value()) {
            candidates.insert(it.key());
        }
    }
    for (auto it = was->begin(); it != was->end(); ++it) {
        if (!at.documents.contains(it.key())) {
            candidates.insert(it.key());
        }
    }
    return true;
}

// HEAD's tree entries of the candidates and the triggers file. A few candidates are listed by
// name rather than the whole tree; names that could not be in it are not asked for.
std::optional<std::unordered_map<std::string, TreeEntry>>
candidate_tree(const fs::path& folder, const std::string& head,
               const std::set<std::string>& candidates)
{
    constexpr std::size_t named_at_most = 1000;
    std::vector<std::string> ls_tree = {
        "--literal-pathspecs", "-c", "core.quotePath=false", "ls-tree", "-r", "-z", head};
    if (candidates.size() <= named_at_most) {
        ls_tree.emplace_back("--");
        ls_tree.emplace_back(triggers_path);
        for (const auto& path : candidates) {
            if (is_document(path) && !path.starts_with('/') &&
                ("/" + path + "/").find("/../") == std::string::npos) {
                ls_tree.push_back(path);
            }
        }
    }
    const auto listing = git_bytes(folder, std::move(ls_tree));
    if (!listing) {
        return std::nullopt;
    }
    return tree_entries(*listing);
}

// The candidates that the snapshot describes otherwise than the tree holds them, and the
// committed files the tool needs to write their entries again.
struct StaleEntries
{
    std::vector<std::string> stale;
    std::unordered_map<std::string, std::string> contents; // blob id -> bytes
    // The documents among them that the tree holds: path, blob id.
    std::vector<std::pair<std::string, std::string>> to_write;
    std::optional<std::string> triggers; // the triggers file's blob id
};

std::optional<StaleEntries> stale_entries(const fs::path& folder,
                                          const std::set<std::string>& candidates,
                                          const std::unordered_map<std::string, TreeEntry>& tree,
                                          const nlohmann::json& documents)
{
    StaleEntries out;
    std::vector<std::pair<std::string, std::string>> present; // path, blob id
    for (const auto& path : candidates) {
        if (!is_document(path)) {
            continue;
        }
        auto at = tree.find(path);
        if (at == tree.end()) {
            if (documents.contains(path)) {
                out.stale.push_back(path);
            }
        } else if (at->second.type == "blob" && at->second.mode != "120000") {
            // A linked document is the tool's to follow in the folder itself; left as it is.
            present.emplace_back(path, at->second.id);
        }
    }
    std::vector<std::string> ids;
    for (const auto& [path, id] : present) {
        ids.push_back(id);
    }
    if (const auto triggers = tree.find(triggers_path);
        triggers != tree.end() && triggers->second.type == "blob") {
        out.triggers = triggers->second.id;
        ids.push_back(*out.triggers);
    }
    auto contents = blob_contents(folder, ids);
    if (!contents) {
        return std::nullopt;
    }
    out.contents = std::move(*contents);
    for (const auto& [path, id] : present) {
        auto content = out.contents.find(id);
        if (content == out.contents.end()) {
            continue;
        }
        auto entry = documents.find(path);
        const bool agrees = entry != documents.end() && entry->is_object() &&
                            entry->contains("hash") && entry->at("hash").is_string() &&
                            entry->at("hash").get<std::string>() == hash_bytes(content->second);
        if (!agrees) {
            out.stale.push_back(path);
            out.to_write.emplace_back(path, id);
        }
    }
    return out;
}

// The tool writes the stale entries again from the committed documents, as it would in the
// folder, in a scratch folder; a triggers file it refuses leaves the snapshot as it is, as in the
// folder. It is given the root and the shards of the documents it evaluates; a root holding
// every entry, which it moves into the shards, with every shard there is. Returns what it wrote
// otherwise than HEAD holds it (path, bytes); nothing when the tool or git failed.
std::optional<std::vector<std::pair<std::string, std::string>>>
evaluate_stale(HeadSnapshot& at, const StaleEntries& found)
{
    std::set<std::string> given = {snapshot_path};
    if (at.sharded) {
        for (const auto& path : found.stale) {
            given.insert(snapshot_shard_path(path));
        }
    } else {
        const auto all = every_shard();
        if (!read_committed(at, all)) {
            return std::nullopt;
        }
        given.insert(all.begin(), all.end());
    }
    ScratchFolder scratch;
    if (scratch.path.empty()) {
        return std::nullopt;
    }
    for (const auto& path : given) {
        if (const auto& bytes = at.files[path];
            bytes && !write_bytes(scratch.path / path, *bytes)) {
            return std::nullopt;
        }
    }
    if (found.triggers) {
        auto text = found.contents.find(*found.triggers);
        if (text == found.contents.end() ||
            !write_bytes(scratch.path / triggers_path, text->second)) {
            return std::nullopt;
        }
    }
    for (const auto& [path, id] : found.to_write) {
        if (!write_bytes(scratch.path / path, found.contents.at(id))) {
            return std::nullopt;
        }
    }
    std::string listed;
    for (const auto& path : found.stale) {
        listed += (listed.empty() ? "" : ",") + path;
    }
    if (!node_cli({"evaluate-project", "--root", scratch.path.string(), "--paths", listed,
                   "--commit", ""})
             .ok()) {
        return std::nullopt;
    }
    // What the tool wrote otherwise than it was given: the root and the shards.
    std::vector<std::string> written_paths = {snapshot_path};
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch.path / snapshot_shard_folder, ec)) {
        const std::string path =
            std::string(snapshot_shard_folder) + "/" + entry.path().filename().string();
        if (is_own_shard(path)) {
            written_paths.push_back(path);
        }
    }
    if (!read_committed(at, written_paths)) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> mended;
    for (const auto& path : written_paths) {
        auto bytes = read_file(scratch.path / path);
        if (!bytes) {
            return std::nullopt;
        }
        if (*bytes != at.files[path]) {
            mended.emplace_back(path, std::move(*bytes));
        }
    }
    return mended;
}

// Writes the mended files into the folder and commits them, unless an evaluation's snapshot not
// committed yet stands there (it is the next cycle's and is not written over). On a failure the
// files are put back as committed.
bool commit_mended(HeadSnapshot& at, const std::vector<std::pair<std::string, std::string>>& mended)
{
    const fs::path& folder = at.folder;
    auto& committed = at.files;
    for (const auto& [path, bytes] : mended) {
        if (read_file(folder / path) != committed[path]) {
            return false;
        }
    }
    // Shards the commit does not hold yet (a root that held every entry, moved into them) are
    // added before the commit names them.
    std::vector<std::string> added = {"--literal-pathspecs", "add", "--"};
    std::vector<std::string> unstage = {"--literal-pathspecs", "reset", "-q", "--"};
    for (const auto& [path, bytes] : mended) {
        if (!committed[path]) {
            added.push_back(path);
            unstage.push_back(path);
        }
    }
    // Puts the files back as committed (a file the commit does not hold goes).
    auto restore = [&] {
        if (unstage.size() > 4) {
            (void)git(folder, unstage);
        }
        for (const auto& [path, bytes] : mended) {
            if (const auto& was = committed[path]) {
                (void)replace_file(folder / path, *was);
            } else {
                std::error_code ec;
                fs::remove(folder / path, ec);
            }
        }
    };
    for (const auto& [path, bytes] : mended) {
        if (!replace_file(folder / path, bytes)) {
            restore();
            return false;
        }
    }
    if (added.size() > 3 && !git(folder, added).ok()) {
        restore();
        return false;
    }
    std::vector<std::string> commit = {"--literal-pathspecs",   "commit", "-q", "-m",
                                       snapshot_commit_message, "--"};
    for (const auto& [path, bytes] : mended) {
        commit.push_back(path);
    }
    if (!git(folder, commit).ok()) {
        restore();
        return false;
    }
    return true;
}

} // namespace

bool refresh_snapshot(const fs::path& folder)
{
    const auto range = range_to_refresh(folder);
    if (!range) {
        return false;
    }
    // Where HEAD differs from the upstream, in a document or in its entry: what this side
    // brought, and what merging it made. The rest is the upstream's as it was pushed, entries of
    // documents edited elsewhere and not evaluated yet included (their evaluation still fires).
    auto changed = changed_paths(folder, *range);
    if (!changed) {
        return false;
    }
    std::set<std::string> candidates = std::move(changed->documents);
    // Commits that touch neither a document nor the snapshot leave nothing to check, and the
    // snapshot is not read.
    if (candidates.empty() && !changed->snapshot) {
        return false;
    }
    const auto prefix = repository_prefix(folder);
    if (!prefix) {
        return false;
    }
    HeadSnapshot at;
    at.folder = folder;
    at.prefix = *prefix;
    at.head = range->head;
    if (!read_committed(at, {snapshot_path})) {
        return false;
    }
    // A damaged snapshot is started afresh by the tool's next evaluation; nothing to mend here.
    CommittedRoot root = root_of(at.files[snapshot_path]);
    if (root.layout == CommittedRoot::Layout::none) {
        return false;
    }
    at.sharded = root.layout == CommittedRoot::Layout::sharded;
    if (!at.sharded) {
        at.documents = std::move(root.documents);
    }
    if (changed->snapshot &&
        !add_changed_entries(at, range->upstream, changed->shards, candidates)) {
        return false;
    }
    if (candidates.empty()) {
        return false;
    }
    {
        std::set<std::string> shards;
        for (const auto& path : candidates) {
            shards.insert(snapshot_shard_path(path));
        }
        if (!read_shards(at, shards)) {
            return false;
        }
    }
    const auto tree = candidate_tree(folder, range->head, candidates);
    if (!tree) {
        return false;
    }
    const auto found = stale_entries(folder, candidates, *tree, at.documents);
    if (!found || found->stale.empty()) {
        return false;
    }
    const auto mended = evaluate_stale(at, *found);
    if (!mended || mended->empty()) {
        return false;
    }
    return commit_mended(at, *mended);
}
