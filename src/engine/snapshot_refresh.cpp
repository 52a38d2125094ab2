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
    const std::string snapshot_at = std::string(":./") + snapshot_path;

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
    for (auto& path : nul_fields(*changed)) {
        if (path == snapshot_path) {
            snapshot_changed = true;
        } else if (is_document(path)) {
            candidates.insert(std::move(path));
        }
    }
    // Commits that touch neither a document nor the snapshot leave nothing to check, and the
    // snapshot, an entry per document, is not read.
    if (candidates.empty() && !snapshot_changed) {
        return false;
    }
    const auto committed = git_bytes(folder, {"show", head + snapshot_at});
    if (!committed) {
        return false;
    }
    // A damaged snapshot is started afresh by the tool's next evaluation; nothing to mend here.
    const auto documents = documents_of(*committed);
    if (!documents) {
        return false;
    }
    if (snapshot_changed) {
        const auto theirs_text = git_bytes(folder, {"show", *upstream + snapshot_at});
        const auto theirs = theirs_text ? documents_of(*theirs_text) : std::nullopt;
        const nlohmann::json none = nlohmann::json::object();
        const nlohmann::json& was = theirs ? *theirs : none;
        for (auto it = documents->begin(); it != documents->end(); ++it) {
            auto old = was.find(it.key());
            if (old == was.end() || *old != it.value()) {
                candidates.insert(it.key());
            }
        }
        for (auto it = was.begin(); it != was.end(); ++it) {
            if (!documents->contains(it.key())) {
                candidates.insert(it.key());
            }
        }
    }
    if (candidates.empty()) {
        return false;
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
            if (documents->contains(path)) {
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
        auto entry = documents->find(path);
        const bool agrees = entry != documents->end() && entry->is_object() &&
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
    // An evaluation's snapshot not committed yet is the next cycle's; it is not written over.
    if (read_bytes(folder / snapshot_path) != *committed) {
        return false;
    }

    // The tool writes the mended entries from the committed documents, as it would in the
    // folder; a triggers file it refuses leaves the snapshot as it is, as in the folder.
    ScratchFolder scratch;
    if (scratch.path.empty() || !write_bytes(scratch.path / snapshot_path, *committed)) {
        return false;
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
    const auto mended = read_bytes(scratch.path / snapshot_path);
    if (!mended || *mended == *committed) {
        return false;
    }
    if (!replace_file(folder / snapshot_path, *mended)) {
        return false;
    }
    if (!git(folder, {"--literal-pathspecs", "commit", "-q", "-m", snapshot_commit_message, "--",
                      snapshot_path})
             .ok()) {
        // Left as committed.
        (void)replace_file(folder / snapshot_path, *committed);
        return false;
    }
    return true;
}
