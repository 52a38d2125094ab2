#include "engine/snapshot_refresh.h"

#include "base/json.h"
#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/journal.h"
#include "engine/snapshot_merge.h"
#include "engine/trigger.h"
#include "git/git.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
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

std::optional<std::string> read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(text).str();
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

} // namespace

bool refresh_snapshot(const fs::path& folder)
{
    // A project whose tool has written no snapshot here has nothing to mend.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / snapshot_path, ec))) {
        return false;
    }
    const auto git_dir = state_folder(folder);
    if (!git_dir) {
        return false;
    }
    // Mid-way through a rebase or merge HEAD is not the branch's yet.
    for (const char* marker : {"rebase-merge", "rebase-apply", "MERGE_HEAD"}) {
        if (fs::exists(fs::symlink_status(*git_dir / marker, ec))) {
            return false;
        }
    }
    auto head_result = head_commit(folder);
    const auto upstream = git_line(folder, {"rev-parse", "--verify", "--quiet", "@{upstream}"});
    if (!head_result.ok() || !upstream || *upstream == head_result.value()) {
        return false;
    }
    const std::string head = head_result.value();

    // Where HEAD differs from the upstream, in a document or in its entry: what this side
    // brought, and what merging it made. The rest is the upstream's as it was pushed, entries of
    // documents edited elsewhere and not evaluated yet included (their evaluation still fires).
    std::set<std::string> candidates;
    const auto changed = git_bytes(folder, {"-c", "core.quotePath=false", "diff", "--name-only",
                                            "-z", "--no-renames", "--relative", *upstream, head});
    if (!changed) {
        return false;
    }
    bool snapshot_changed = false;
    std::set<std::string> changed_shards;
    for (auto& path : nul_fields(*changed)) {
        if (path == snapshot_path) {
            snapshot_changed = true;
        } else if (is_own_shard(path)) {
            snapshot_changed = true;
            changed_shards.insert(std::move(path));
        } else if (is_document(path)) {
            candidates.insert(std::move(path));
        }
    }
    // Commits that touch neither a document nor the snapshot leave nothing to check, and the
    // snapshot is not read.
    if (candidates.empty() && !snapshot_changed) {
        return false;
    }
    const auto prefix = repository_prefix(folder);
    if (!prefix) {
        return false;
    }
    // What the commit at HEAD holds of the snapshot, as read so far: path -> bytes.
    std::map<std::string, std::optional<std::string>> committed;
    auto read_committed = [&](const std::vector<std::string>& paths) {
        std::vector<std::string> unread;
        for (const auto& path : paths) {
            if (!committed.contains(path)) {
                unread.push_back(path);
            }
        }
        auto files = committed_files(folder, *prefix, head, unread);
        if (!files) {
            return false;
        }
        for (const auto& path : unread) {
            auto it = files->find(path);
            committed[path] = it == files->end()
                                  ? std::nullopt
                                  : std::optional<std::string>(std::move(it->second));
        }
        return true;
    };
    if (!read_committed({snapshot_path})) {
        return false;
    }
    // A damaged snapshot is started afresh by the tool's next evaluation; nothing to mend here.
    const CommittedRoot root = root_of(committed[snapshot_path]);
    if (root.layout == CommittedRoot::Layout::none) {
        return false;
    }
    const bool sharded = root.layout == CommittedRoot::Layout::sharded;
    // The entries at HEAD of the shards read so far (of every document, for a root holding them).
    nlohmann::json documents = sharded ? nlohmann::json::object() : root.documents;
    std::set<std::string> shards_read;
    auto read_shards = [&](const std::set<std::string>& shards) {
        std::vector<std::string> unread;
        for (const auto& shard : shards) {
            if (sharded && shards_read.insert(shard).second) {
                unread.push_back(shard);
            }
        }
        if (!read_committed(unread)) {
            return false;
        }
        for (const auto& shard : unread) {
            const auto& text = committed[shard];
            if (auto entries = text ? documents_of(*text) : std::nullopt) {
                for (auto it = entries->begin(); it != entries->end(); ++it) {
                    documents[it.key()] = std::move(it.value());
                }
            }
        }
        return true;
    };

    if (snapshot_changed) {
        // The entries that differ from the upstream's: of every document where HEAD's root holds
        // them all, else of the shards that differ (all of them where the layout changed).
        const auto theirs_root_text = committed_files(folder, *prefix, *upstream, {snapshot_path});
        if (!theirs_root_text) {
            return false;
        }
        const auto theirs_root_it = theirs_root_text->find(snapshot_path);
        const CommittedRoot theirs_root = root_of(theirs_root_it == theirs_root_text->end()
                                                      ? std::nullopt
                                                      : std::optional(theirs_root_it->second));
        const std::vector<std::string> all = every_shard();
        const std::set<std::string> compared =
            sharded ? changed_shards : std::set<std::string>(all.begin(), all.end());
        nlohmann::json was = nlohmann::json::object();
        if (theirs_root.layout == CommittedRoot::Layout::whole) {
            for (auto it = theirs_root.documents.begin(); it != theirs_root.documents.end(); ++it) {
                if (!sharded || compared.contains(snapshot_shard_path(it.key()))) {
                    was[it.key()] = it.value();
                }
            }
        } else if (theirs_root.layout == CommittedRoot::Layout::sharded) {
            const auto theirs =
                committed_files(folder, *prefix, *upstream,
                                std::vector<std::string>(compared.begin(), compared.end()));
            if (!theirs) {
                return false;
            }
            for (const auto& [shard, text] : *theirs) {
                if (auto entries = documents_of(text)) {
                    for (auto it = entries->begin(); it != entries->end(); ++it) {
                        was[it.key()] = std::move(it.value());
                    }
                }
            }
        }
        if (!read_shards(compared)) {
            return false;
        }
        for (auto it = documents.begin(); it != documents.end(); ++it) {
            if (sharded && !compared.contains(snapshot_shard_path(it.key()))) {
                continue;
            }
            auto old = was.find(it.key());
            if (old == was.end() || *old != it.value()) {
                candidates.insert(it.key());
            }
        }
        for (auto it = was.begin(); it != was.end(); ++it) {
            if (!documents.contains(it.key())) {
                candidates.insert(it.key());
            }
        }
    }
    if (candidates.empty()) {
        return false;
    }
    {
        std::set<std::string> shards;
        for (const auto& path : candidates) {
            shards.insert(snapshot_shard_path(path));
        }
        if (!read_shards(shards)) {
            return false;
        }
    }
    // Only the candidates and the triggers file are looked up in the tree; a few of them are
    // listed by name rather than the whole tree. Names that could not be in it are not asked for.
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
        return false;
    }
    const auto tree = tree_entries(*listing);

    // Which candidates the snapshot describes otherwise than the tree holds them.
    std::vector<std::string> stale;
    std::vector<std::pair<std::string, std::string>> present; // path, blob id
    for (const auto& path : candidates) {
        if (!is_document(path)) {
            continue;
        }
        auto at = tree.find(path);
        if (at == tree.end()) {
            if (documents.contains(path)) {
                stale.push_back(path);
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
    const auto triggers = tree.find(triggers_path);
    const bool has_triggers = triggers != tree.end() && triggers->second.type == "blob";
    if (has_triggers) {
        ids.push_back(triggers->second.id);
    }
    const auto contents = blob_contents(folder, ids);
    if (!contents) {
        return false;
    }
    std::vector<std::pair<std::string, const std::string*>> to_write;
    for (const auto& [path, id] : present) {
        auto content = contents->find(id);
        if (content == contents->end()) {
            continue;
        }
        auto entry = documents.find(path);
        const bool agrees = entry != documents.end() && entry->is_object() &&
                            entry->contains("hash") && entry->at("hash").is_string() &&
                            entry->at("hash").get<std::string>() == hash_bytes(content->second);
        if (!agrees) {
            stale.push_back(path);
            to_write.emplace_back(path, &content->second);
        }
    }
    if (stale.empty()) {
        return false;
    }

    // The tool writes the mended entries from the committed documents, as it would in the
    // folder; a triggers file it refuses leaves the snapshot as it is, as in the folder. It is
    // given the root and the shards of the documents it evaluates; a root holding every entry,
    // which it moves into the shards, with every shard there is.
    std::set<std::string> given = {snapshot_path};
    if (sharded) {
        for (const auto& path : stale) {
            given.insert(snapshot_shard_path(path));
        }
    } else {
        const auto all = every_shard();
        if (!read_committed(all)) {
            return false;
        }
        given.insert(all.begin(), all.end());
    }
    ScratchFolder scratch;
    if (scratch.path.empty()) {
        return false;
    }
    for (const auto& path : given) {
        if (const auto& bytes = committed[path];
            bytes && !write_bytes(scratch.path / path, *bytes)) {
            return false;
        }
    }
    if (has_triggers) {
        auto text = contents->find(triggers->second.id);
        if (text == contents->end() || !write_bytes(scratch.path / triggers_path, text->second)) {
            return false;
        }
    }
    for (const auto& [path, content] : to_write) {
        if (!write_bytes(scratch.path / path, *content)) {
            return false;
        }
    }
    std::string listed;
    for (const auto& path : stale) {
        listed += (listed.empty() ? "" : ",") + path;
    }
    if (!node_cli({"evaluate-project", "--root", scratch.path.string(), "--paths", listed,
                   "--commit", ""})
             .ok()) {
        return false;
    }
    // What the tool wrote otherwise than it was given: the root and the shards.
    std::vector<std::string> written_paths = {snapshot_path};
    for (const auto& entry : fs::directory_iterator(scratch.path / snapshot_shard_folder, ec)) {
        const std::string path =
            std::string(snapshot_shard_folder) + "/" + entry.path().filename().string();
        if (is_own_shard(path)) {
            written_paths.push_back(path);
        }
    }
    if (!read_committed(written_paths)) {
        return false;
    }
    std::vector<std::pair<std::string, std::string>> mended;
    for (const auto& path : written_paths) {
        auto bytes = read_bytes(scratch.path / path);
        if (!bytes) {
            return false;
        }
        if (*bytes != committed[path]) {
            mended.emplace_back(path, std::move(*bytes));
        }
    }
    if (mended.empty()) {
        return false;
    }
    // An evaluation's snapshot not committed yet is the next cycle's; it is not written over.
    for (const auto& [path, bytes] : mended) {
        if (read_bytes(folder / path) != committed[path]) {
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
