#include "engine/pull_stash.h"

#include "base/file.h"
#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/sync_recovery.h"
#include "git/git.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

// The folder in the git dir that holds the files moved out of the work tree, each named by its
// place in the list beside them.
constexpr std::string_view aside_name = "lintel-pull-aside";
constexpr std::string_view list_name = "files";
// The same for untracked files moved out of the way of one step of git's.
constexpr std::string_view step_aside_name = "lintel-step-aside";

// One changed file of the entry: its name from the top of the work tree, and the object id the
// entry holds for it (empty for a deletion).
struct Changed
{
    std::string path;
    std::string blob;
};

struct Taken
{
    std::string id;
    std::vector<Changed> files;
};

std::filesystem::path top_of(const std::filesystem::path& folder)
{
    auto top = git_line(folder, {"rev-parse", "--show-toplevel"});
    return top && !top->empty() ? std::filesystem::path(*top) : folder;
}

// What git would store for the file: a regular file's bytes, or a symbolic link's target.
std::optional<std::string> content_of(const std::filesystem::path& file)
{
    struct stat st
    {
    };
    if (::lstat(file.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
        if (n < 0) {
            return std::nullopt;
        }
        target.resize(static_cast<std::size_t>(n));
        return target;
    }
    if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return read_file(file);
}

// The object id git gives these bytes as a blob, in the id's own format (40 hex digits for
// SHA-1, 64 for SHA-256).
std::string blob_id(const std::string& bytes, std::size_t id_length)
{
    const std::string header = "blob " + std::to_string(bytes.size()) + '\0';
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok =
        ctx && EVP_DigestInit_ex(ctx, id_length == 64 ? EVP_sha256() : EVP_sha1(), nullptr) == 1 &&
        EVP_DigestUpdate(ctx, header.data(), header.size()) == 1 &&
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1 &&
        EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        return std::string();
    }
    return hex_digits(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// Whether the moved file holds exactly what the entry holds for path. Bytes that differ may
// still be the same text once git's filters for that name ran (line endings), which git itself
// is asked about.
bool holds_entry_copy(const std::filesystem::path& top, const std::filesystem::path& moved,
                      const Changed& file)
{
    auto bytes = content_of(moved);
    if (!bytes || file.blob.empty()) {
        return false;
    }
    if (blob_id(*bytes, file.blob.size()) == file.blob) {
        return true;
    }
    struct stat st
    {
    };
    if (::lstat(moved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    auto hashed = git_line(top, {"hash-object", "--path=" + file.path, "--", moved.string()});
    return hashed && *hashed == file.blob;
}

bool exists_here(const std::filesystem::path& p)
{
    struct stat st
    {
    };
    return ::lstat(p.c_str(), &st) == 0;
}

// Gives the file a second name without ever replacing one that stands there; the old name goes.
bool move_back(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// The free name "<stem> (kept while pulling)<extension>" beside path, numbered when taken.
void keep_beside(const std::filesystem::path& moved, const std::filesystem::path& path)
{
    const std::string stem = path.stem().string();
    const std::string ext = path.extension().string();
    for (int n = 1; n < 1000; ++n) {
        const std::string label =
            n == 1 ? " (kept while pulling)" : " (kept while pulling " + std::to_string(n) + ")";
        if (move_back(moved, path.parent_path() / (stem + label + ext))) {
            return;
        }
        if (errno != EEXIST) {
            return; // It stays in the git dir for the next recovery.
        }
    }
}

std::string list_text(const Taken& taken)
{
    std::string out = taken.id;
    out.push_back('\0');
    for (const Changed& c : taken.files) {
        out += c.path;
        out.push_back('\0');
        out += c.blob;
        out.push_back('\0');
    }
    return out;
}

std::optional<Taken> read_list(const std::filesystem::path& aside)
{
    const auto text = read_file(aside / list_name);
    if (!text) {
        return std::nullopt;
    }
    std::vector<std::string> fields = nul_fields(*text);
    if (fields.empty() || fields.size() % 2 != 1) {
        return std::nullopt;
    }
    Taken taken{fields[0], {}};
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
        taken.files.push_back({fields[i], fields[i + 1]});
    }
    return taken;
}

// A folder of moved files without a whole list: killed while the list was written, before
// anything moved. It goes when nothing else is in it.
void drop_unlisted(const std::filesystem::path& aside)
{
    std::error_code ec;
    std::filesystem::remove(aside / list_name, ec);
    if (std::filesystem::is_empty(aside, ec)) {
        std::filesystem::remove(aside, ec);
    }
}

// Gives every moved file its own name back where nothing stands there, and hands each one where
// something does to settle, which returns false when it could not be settled (the rest then stays,
// with the list, for the next recovery). Returns whether every file went back to its own name.
// The list and the folder go once all have been seen to.
bool return_each(
    const std::filesystem::path& top, const std::filesystem::path& aside, const Taken& taken,
    const std::function<bool(const std::filesystem::path& moved, const std::filesystem::path& path,
                             std::size_t i)>& settle)
{
    bool all_back = true;
    for (std::size_t i = 0; i < taken.files.size(); ++i) {
        const std::filesystem::path moved = aside / std::to_string(i);
        if (!exists_here(moved)) {
            continue;
        }
        const std::filesystem::path path = top / taken.files[i].path;
        if (move_back(moved, path)) {
            continue;
        }
        all_back = false;
        if (errno != EEXIST || !settle(moved, path, i)) {
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::remove(aside / list_name, ec);
    std::filesystem::remove(aside, ec);
    return all_back;
}

// Puts every moved file back: as it was where nothing stands in its place; where something does,
// let go when the entry holds it, and otherwise kept beside. Returns whether every file went back
// to its own name.
bool put_moved_back(const std::filesystem::path& top, const std::filesystem::path& aside,
                    const Taken& taken)
{
    return return_each(
        top, aside, taken,
        [&](const std::filesystem::path& moved, const std::filesystem::path& path, std::size_t i) {
            if (holds_entry_copy(top, moved, taken.files[i])) {
                ::unlink(moved.c_str());
            } else {
                keep_beside(moved, path);
            }
            return true;
        });
}

// The object ids the index holds for path, at every stage.
std::vector<std::string> index_blobs(const std::filesystem::path& top, const std::string& path)
{
    std::vector<std::string> ids;
    auto out = git(top, {"--literal-pathspecs", "ls-files", "-s", "-z", "--", path});
    if (!out.ok()) {
        return ids;
    }
    // "<mode> <id> <stage>\t<path>"
    for (std::string_view line : nul_fields(out.value())) {
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            ids.emplace_back(line.substr(first + 1, second - first - 1));
        }
    }
    return ids;
}

// Whether the file is one git wrote for path: a version the index holds, or, where the step
// left the name in conflict, git's conflict markers.
bool written_by_git(const std::filesystem::path& top, const std::filesystem::path& file,
                    const std::string& path)
{
    const std::vector<std::string> ids = index_blobs(top, path);
    for (const std::string& id : ids) {
        if (holds_entry_copy(top, file, {path, id})) {
            return true;
        }
    }
    if (ids.size() < 2) {
        return false;
    }
    auto bytes = content_of(file);
    return bytes && conflict_marker_blocks(*bytes) > 0;
}

// Puts untracked files moved out of a step's way back over what the step wrote there: whatever
// stands at the name is itself moved out first, and let go only when git wrote it. One saved
// since the step stays (it is the newest), and the moved file is then kept beside it.
void put_back_over_step(const std::filesystem::path& top, const std::filesystem::path& aside,
                        const Taken& taken)
{
    (void)return_each(
        top, aside, taken,
        [&](const std::filesystem::path& moved, const std::filesystem::path& path, std::size_t i) {
            const std::filesystem::path standing = aside / (std::to_string(i) + ".standing");
            if (::rename(path.c_str(), standing.c_str()) != 0) {
                return false;
            }
            if (written_by_git(top, standing, taken.files[i].path)) {
                ::unlink(standing.c_str());
                if (!move_back(moved, path)) {
                    keep_beside(moved, path);
                }
            } else {
                if (!move_back(standing, path)) {
                    keep_beside(standing, path);
                }
                keep_beside(moved, path);
            }
            return true;
        });
}

void drop_entry(const std::filesystem::path& folder, const std::string& id)
{
    if (auto n = stash_position(folder, id)) {
        (void)git(folder, {"stash", "drop", "--quiet", "stash@{" + std::to_string(*n) + "}"});
    }
}

// One path a raw diff lists: the object ids it has on either side (empty where it is absent).
struct Change
{
    std::string path;
    std::string before;
    std::string after;
};

// The paths "git <args>" lists in the raw format (diff or diff-tree with "--raw -z --no-renames
// --no-abbrev"); no value where one is a submodule's checkout (no file to move), or git cannot
// tell.
std::optional<std::vector<Change>> raw_changes(const std::filesystem::path& top,
                                               const std::vector<std::string>& args)
{
    auto raw = git(top, args);
    if (!raw.ok()) {
        return std::nullopt;
    }
    std::vector<Change> out;
    // ":<old mode> <new mode> <old id> <new id> <status>", then the path.
    const std::vector<std::string> fields = nul_fields(raw.value());
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        std::vector<std::string> words;
        for (std::string_view rest = fields[i]; !rest.empty();) {
            auto space = rest.find(' ');
            words.emplace_back(rest.substr(0, space));
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        if (words.size() != 5 || words[0] == ":160000" || words[1] == "160000") {
            return std::nullopt;
        }
        out.push_back({fields[i + 1], words[0] == ":000000" ? std::string() : words[2],
                       words[1] == "000000" ? std::string() : words[3]});
    }
    return out;
}

// The entry of the tracked edits, with the files it changes against HEAD. Nothing (an empty id)
// when there is none; no value when git cannot make one here.
std::optional<Taken> take_entry(const std::filesystem::path& top, const std::string& subject,
                                bool keep_index)
{
    auto created = git(top, {"stash", "create", subject});
    if (!created.ok()) {
        return std::nullopt;
    }
    Taken taken{trim(created.value()), {}};
    if (taken.id.empty()) {
        return taken;
    }
    if (keep_index) {
        // The entry records the edits against the index rather than HEAD. A stash entry needs two
        // distinct parents: the base it is applied against, and the index.
        const std::string index = taken.id + "^2";
        auto index_copy =
            git_line(top, {"commit-tree", index + "^{tree}", "-p", index, "-m", subject});
        auto entry = index_copy ? git_line(top, {"commit-tree", taken.id + "^{tree}", "-p", index,
                                                 "-p", *index_copy, "-m", subject})
                                : std::nullopt;
        if (!entry) {
            return std::nullopt;
        }
        taken.id = *entry;
    }
    const auto changes = raw_changes(
        top, {"diff", "--raw", "-z", "--no-renames", "--no-abbrev", taken.id + "^1", taken.id});
    if (!changes) {
        return std::nullopt;
    }
    for (const Change& c : *changes) {
        taken.files.push_back({c.path, c.after});
    }
    return taken;
}

} // namespace

PullStash stash_for_pull(const std::filesystem::path& folder)
{
    return stash_edits(folder, "autostash", false);
}

PullStash stash_edits(const std::filesystem::path& folder, const std::string& subject,
                      bool keep_index)
{
    auto git_dir = state_folder(folder);
    if (!git_dir) {
        return {PullStashKind::unavailable, {}};
    }
    const std::filesystem::path aside = *git_dir / aside_name;
    return_moved_aside(folder);
    if (exists_here(aside)) {
        return {PullStashKind::unavailable, {}};
    }
    const std::filesystem::path top = top_of(folder);
    auto taken = take_entry(top, subject, keep_index);
    if (!taken) {
        return {PullStashKind::unavailable, {}};
    }
    if (taken->id.empty()) {
        return {PullStashKind::nothing, {}};
    }
    if (!git(top, {"stash", "store", "--quiet", "-m", subject, taken->id}).ok()) {
        return {PullStashKind::unavailable, {}};
    }
    // The list is written before anything moves: a kill from here on leaves it to go by.
    std::error_code ec;
    std::filesystem::create_directory(aside, ec);
    {
        std::ofstream out(aside / list_name, std::ios::binary | std::ios::trunc);
        out << list_text(*taken);
        if (!out.flush()) {
            put_moved_back(top, aside, *taken);
            drop_entry(folder, taken->id);
            return {PullStashKind::unavailable, {}};
        }
    }
    bool moved_all = true;
    std::vector<std::size_t> moved;
    for (std::size_t i = 0; i < taken->files.size(); ++i) {
        const std::filesystem::path path = top / taken->files[i].path;
        struct stat st
        {
        };
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            continue; // Deleted, or no file of the entry's stands there.
        }
        if (::rename(path.c_str(), (aside / std::to_string(i)).c_str()) != 0) {
            moved_all = false;
            break;
        }
        moved.push_back(i);
    }
    bool same = moved_all;
    for (std::size_t i : moved) {
        same = same && holds_entry_copy(top, aside / std::to_string(i), taken->files[i]);
    }
    if (!same) {
        // Saved between the entry and the move (or not movable): all of it goes back untouched,
        // and the entry, which no longer holds the newest text, goes when everything is back.
        if (put_moved_back(top, aside, *taken)) {
            drop_entry(folder, taken->id);
        }
        return {moved_all ? PullStashKind::raced : PullStashKind::unavailable, {}};
    }
    // The index goes back to HEAD (unless it is kept), and its files are written where nothing
    // stands: never over a file saved since it was moved. The moved files go only then, so that
    // a kill before leaves every file where recovery finds it.
    if (!keep_index) {
        (void)git(top, {"read-tree", "-m", "HEAD"});
    }
    std::string names;
    for (const Changed& c : taken->files) {
        names += c.path;
        names.push_back('\0');
    }
    ProcessSpec checkout =
        git_process(top, {"checkout-index", "--quiet", "--index", "-z", "--stdin"});
    checkout.input = names;
    (void)run_for_text(checkout);
    for (std::size_t i : moved) {
        ::unlink((aside / std::to_string(i)).c_str());
    }
    std::filesystem::remove(aside / list_name, ec);
    std::filesystem::remove(aside, ec);
    return {PullStashKind::stored, taken->id};
}

void hand_stash_to_rebase(const std::filesystem::path& folder, const std::string& id)
{
    auto git_dir = state_folder(folder);
    if (!git_dir) {
        return;
    }
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
        const std::filesystem::path dir = *git_dir / state;
        if (!exists_here(dir)) {
            continue;
        }
        if (exists_here(dir / "autostash")) {
            return; // One is held already: the entry stays listed for recovery to put back.
        }
        {
            std::ofstream out(dir / "autostash", std::ios::trunc);
            out << id << '\n';
            if (!out.flush()) {
                return;
            }
        }
        drop_entry(folder, id);
        return;
    }
}

Result<std::string> run_around_untracked(const std::filesystem::path& folder,
                                         const std::vector<std::string>& paths,
                                         const std::function<Result<std::string>()>& run)
{
    auto git_dir = state_folder(folder);
    if (!git_dir) {
        return run();
    }
    const std::filesystem::path aside = *git_dir / step_aside_name;
    const std::filesystem::path top = top_of(folder);
    return_moved_aside(folder);
    Taken taken;
    for (const std::string& path : paths) {
        taken.files.push_back({path, std::string()});
    }
    std::error_code ec;
    if (exists_here(aside) || !std::filesystem::create_directory(aside, ec)) {
        return run();
    }
    {
        std::ofstream out(aside / list_name, std::ios::binary | std::ios::trunc);
        out << list_text(taken);
        if (!out.flush()) {
            put_back_over_step(top, aside, taken);
            return run();
        }
    }
    // The list is written before anything moves: a kill from here on leaves it to go by.
    for (std::size_t i = 0; i < taken.files.size(); ++i) {
        (void)::rename((top / taken.files[i].path).c_str(), (aside / std::to_string(i)).c_str());
    }
    auto done = run();
    put_back_over_step(top, aside, taken);
    return done;
}

namespace {

// The list of a replay's work-tree step: "<HEAD before>..<HEAD after>", then each changed path
// with the object id HEAD held for it (empty where the path is new), with the files moved out.
constexpr std::string_view take_name = "lintel-pull-take";

struct Author
{
    std::string name, email, date;
};

// What a commit of the branch carries over to its replayed copy. No value for one this replay
// does not copy faithfully (a message in another encoding, no parent).
struct CommitParts
{
    std::vector<std::string> parents;
    Author author;
    std::string message;
};

std::optional<CommitParts> commit_parts(const std::filesystem::path& top, const std::string& id)
{
    auto raw = git(top, {"cat-file", "commit", id});
    if (!raw.ok()) {
        return std::nullopt;
    }
    const std::string& text = raw.value();
    const auto blank = text.find("\n\n");
    if (blank == std::string::npos) {
        return std::nullopt;
    }
    CommitParts parts;
    parts.message = text.substr(blank + 2);
    for (std::string_view line : split_lines(std::string_view(text).substr(0, blank))) {
        if (line.starts_with("parent ")) {
            parts.parents.emplace_back(line.substr(7));
        } else if (line.starts_with("encoding ")) {
            return std::nullopt;
        } else if (line.starts_with("author ")) {
            // "author Name <email> 1700000000 +0100"
            const auto open = line.find(" <");
            const auto close = line.rfind("> ");
            if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
                return std::nullopt;
            }
            parts.author = {std::string(line.substr(7, open - 7)),
                            std::string(line.substr(open + 2, close - open - 2)),
                            std::string(line.substr(close + 2))};
        }
    }
    if (parts.parents.empty() || parts.author.date.empty()) {
        return std::nullopt;
    }
    return parts;
}

// A commit of the replay: its id and its tree.
struct Tip
{
    std::string commit;
    std::string tree;
};

// The tree of a three-way merge of `theirs` into `ours_tree` from the commit `base`, in the object
// store alone, with the repository's merge drivers: merge-tree is given a commit of ours_tree
// whose only parent is base, so that base is the one merge base it can find (git 2.39's merge-tree
// takes no base of its own). No value when it conflicts, or git cannot make it here.
std::optional<std::string> merged_tree(const std::filesystem::path& top,
                                       const std::string& ours_tree, const std::string& base,
                                       const std::string& theirs)
{
    auto ours = git_line(top, {"commit-tree", ours_tree, "-p", base, "-m", "merge"});
    if (!ours) {
        return std::nullopt;
    }
    auto merged = run_process(git_process(top, {"merge-tree", "--write-tree", *ours, theirs}));
    if (!merged.ok() || merged.value().status != 0) {
        return std::nullopt;
    }
    std::string tree = trim(merged.value().out.substr(0, merged.value().out.find('\n')));
    if (tree.empty()) {
        return std::nullopt;
    }
    return tree;
}

// The commit that git's rebase makes of `commit` on top of `onto`: the same three-way merge
// (commit's parent as the base, onto as ours). onto itself when the change is in it already, as
// git's rebase drops it; no value when it conflicts, or git cannot make it here.
std::optional<Tip> replay_commit(const std::filesystem::path& top, const std::string& commit,
                                 const Tip& onto)
{
    const auto parts = commit_parts(top, commit);
    if (!parts) {
        return std::nullopt;
    }
    const auto merged = merged_tree(top, onto.tree, parts->parents.front(), commit);
    if (!merged) {
        return std::nullopt;
    }
    const std::string& tree = *merged;
    if (tree == onto.tree) {
        return onto;
    }
    std::vector<std::string> args = author_arguments();
    for (const char* word : {"commit-tree", "-F", "-", "-p"}) {
        args.emplace_back(word);
    }
    args.push_back(onto.commit);
    args.push_back(tree);
    ProcessSpec spec = git_process(top, std::move(args));
    spec.env = {{"GIT_AUTHOR_NAME", parts->author.name},
                {"GIT_AUTHOR_EMAIL", parts->author.email},
                {"GIT_AUTHOR_DATE", parts->author.date}};
    spec.input = parts->message;
    auto made = run_for_text(spec);
    if (!made.ok() || trim(made.value()).empty()) {
        return std::nullopt;
    }
    return Tip{trim(made.value()), tree};
}

// Whether the work tree lets the new files be written by name: no untracked file stands where a
// new one goes, and no path turns from a file into a folder or back (git's own pull handles
// those).
bool plain_names(const std::filesystem::path& top, const std::vector<Change>& changes)
{
    std::unordered_set<std::string> changed;
    for (const Change& c : changes) {
        changed.insert(c.path);
    }
    for (const Change& c : changes) {
        if (c.before.empty() && exists_here(top / c.path)) {
            return false;
        }
        for (auto slash = c.path.find('/'); slash != std::string::npos;
             slash = c.path.find('/', slash + 1)) {
            const std::string folder = c.path.substr(0, slash);
            struct stat st
            {
            };
            if (changed.contains(folder) ||
                (::lstat((top / folder).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))) {
                return false;
            }
        }
    }
    return true;
}

std::string nul_joined_paths(const std::vector<std::string>& paths)
{
    std::string out;
    for (const std::string& path : paths) {
        out += path;
        out.push_back('\0');
    }
    return out;
}

// Writes the index's files for these paths where nothing stands; from another index file than
// the repository's when one is given. The index is only read, so another git holding its lock
// cannot keep the files from being written (what they hold is looked at again by the next status).
void write_where_free(const std::filesystem::path& top, const std::vector<std::string>& paths,
                      const std::filesystem::path& index = {})
{
    if (paths.empty()) {
        return;
    }
    ProcessSpec checkout = git_process(top, {"checkout-index", "--quiet", "-z", "--stdin"});
    if (!index.empty()) {
        checkout.env.emplace_back("GIT_INDEX_FILE", index.string());
    }
    checkout.input = nul_joined_paths(paths);
    (void)run_for_text(checkout);
}

// The new paths of the list whose file is not in the work tree.
std::vector<std::string> missing_after(const std::filesystem::path& top, const Taken& taken,
                                       const std::vector<bool>& written)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < taken.files.size(); ++i) {
        if (written[i] && !exists_here(top / taken.files[i].path)) {
            out.push_back(taken.files[i].path);
        }
    }
    return out;
}

// Removes the folders a deletion left empty, up to the top of the work tree.
void drop_empty_folders(const std::filesystem::path& top, const std::string& path)
{
    for (std::filesystem::path folder = std::filesystem::path(path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        if (::rmdir((top / folder).c_str()) != 0) {
            return;
        }
    }
}

// Lets go of the moved-out files once the new ones stand: each that held only HEAD's text goes,
// and one that held more (saved between the move and the comparison, before a kill) is kept
// beside the new file.
void let_go_of_old(const std::filesystem::path& top, const std::filesystem::path& aside,
                   const Taken& taken)
{
    for (std::size_t i = 0; i < taken.files.size(); ++i) {
        const std::filesystem::path moved = aside / std::to_string(i);
        if (!exists_here(moved)) {
            continue;
        }
        const std::filesystem::path path = top / taken.files[i].path;
        if (holds_entry_copy(top, moved, taken.files[i])) {
            ::unlink(moved.c_str());
        } else if (!move_back(moved, path)) {
            keep_beside(moved, path);
        }
        if (!exists_here(path)) {
            drop_empty_folders(top, taken.files[i].path);
        }
    }
    std::error_code ec;
    std::filesystem::remove(aside / list_name, ec);
    std::filesystem::remove(aside, ec);
}

// The object ids the tree holds for these paths (no entry where it has none).
std::unordered_map<std::string, std::string> blobs_in_tree(const std::filesystem::path& top,
                                                           const std::string& tree,
                                                           const std::vector<std::string>& paths)
{
    std::unordered_map<std::string, std::string> out;
    std::vector<std::string> args = {"--literal-pathspecs", "ls-tree", "-r", "-z",
                                     "--full-tree",         tree,      "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    auto listed = git(top, args);
    if (!listed.ok()) {
        return out;
    }
    // "<mode> <type> <id>\t<path>"
    for (std::string_view line : nul_fields(listed.value())) {
        const auto tab = line.find('\t');
        const auto space = line.rfind(' ', tab);
        if (tab != std::string_view::npos && space != std::string_view::npos) {
            out.emplace(std::string(line.substr(tab + 1)),
                        std::string(line.substr(space + 1, tab - space - 1)));
        }
    }
    return out;
}

// Whether every one of these paths that the tree (or commit) holds stands in the work tree: until
// then, the old copies stay with the list for the next recovery, since a file missing there would
// be committed as deleted.
bool all_written(const std::filesystem::path& top, const std::string& tree,
                 const std::vector<std::string>& paths)
{
    for (const auto& [path, blob] : blobs_in_tree(top, tree, paths)) {
        if (!exists_here(top / path)) {
            return false;
        }
    }
    return true;
}

// Finishes the work-tree step of a replay from its list: forward when the branch moved (the new
// files written where missing, the old let go), back when it did not (the index back to HEAD,
// the old files back in place).
void finish_take(const std::filesystem::path& top, const std::filesystem::path& aside,
                 const Taken& taken)
{
    const auto dots = taken.id.find("..");
    const std::string before = taken.id.substr(0, dots);
    const std::string after = dots == std::string::npos ? std::string() : taken.id.substr(dots + 2);
    const auto head = git_line(top, {"rev-parse", "--verify", "--quiet", "HEAD"});
    if (head && !after.empty() && *head == after) {
        std::vector<std::string> paths;
        for (const Changed& c : taken.files) {
            paths.push_back(c.path);
        }
        write_where_free(top, paths);
        if (all_written(top, after, paths)) {
            let_go_of_old(top, aside, taken);
        }
        return;
    }
    if (head && *head == before) {
        (void)git(top, {"read-tree", "-m", before});
    }
    (void)put_moved_back(top, aside, taken);
}

enum class Took {
    all,         // every file HEAD holds is out of the work tree, as HEAD has it
    one_differs, // one was not (edited, saved meanwhile, gone): every file is back as it was
    refused,     // nothing was done (a list of an earlier run is there, or it cannot be written)
};

// Writes the list into aside, then takes each file HEAD holds by a rename, which takes whatever
// the file holds at that instant, and compares it with HEAD's copy: one edited, saved meanwhile
// or gone is the user's, and then everything goes back. A kill from the list on leaves it to go
// by.
Took take_old_copies(const std::filesystem::path& top, const std::filesystem::path& aside,
                     const Taken& taken)
{
    std::error_code ec;
    if (exists_here(aside) || !std::filesystem::create_directory(aside, ec)) {
        return Took::refused;
    }
    {
        std::ofstream out(aside / list_name, std::ios::binary | std::ios::trunc);
        out << list_text(taken);
        if (!out.flush()) {
            out.close();
            drop_unlisted(aside);
            return Took::refused;
        }
    }
    bool same = true;
    for (std::size_t i = 0; i < taken.files.size() && same; ++i) {
        if (taken.files[i].blob.empty()) {
            continue;
        }
        const std::filesystem::path moved = aside / std::to_string(i);
        same = ::rename((top / taken.files[i].path).c_str(), moved.c_str()) == 0 &&
               holds_entry_copy(top, moved, taken.files[i]);
    }
    if (!same) {
        (void)put_moved_back(top, aside, taken);
        return Took::one_differs;
    }
    return Took::all;
}

// Moves the branch and the work tree from HEAD to the replayed result.
Replayed take_and_write(const std::filesystem::path& top, const std::filesystem::path& git_dir,
                        const std::string& head, const std::string& result,
                        const std::string& branch)
{
    const auto changes = raw_changes(
        top, {"diff-tree", "-r", "-z", "--raw", "--no-renames", "--no-abbrev", head, result});
    if (!changes || !plain_names(top, *changes)) {
        return {ReplayKind::not_here, {}};
    }
    // As for git's pull, the index and the tracked files must be HEAD's: edits go out of the way
    // first (stash_for_pull). One saved after this look is found when its file is taken.
    if (auto status = git(top, {"status", "--porcelain", "-z", "--untracked-files=no",
                                "--ignore-submodules=all"});
        !status.ok() || !status.value().empty()) {
        return {ReplayKind::edits, {}};
    }
    const std::filesystem::path aside = git_dir / take_name;
    Taken taken{head + ".." + result, {}};
    std::vector<bool> written;
    for (const Change& c : *changes) {
        taken.files.push_back({c.path, c.before});
        written.push_back(!c.after.empty());
    }
    if (const Took took = take_old_copies(top, aside, taken); took != Took::all) {
        return {took == Took::one_differs ? ReplayKind::edits : ReplayKind::not_here, {}};
    }
    // The index, then the branch (only from where it was); git then writes the new files where
    // nothing stands, never over one saved since its old copy was moved out.
    if (!git(top, {"read-tree", "-m", "-i", head, result}).ok()) {
        finish_take(top, aside, taken);
        return {ReplayKind::not_here, {}};
    }
    if (!git(top, {"update-ref", "-m", "pull --rebase (finish): " + branch + " onto " + result,
                   "HEAD", result, head})
             .ok()) {
        finish_take(top, aside, taken);
        return {ReplayKind::not_here, {}};
    }
    std::vector<std::string> to_write;
    for (std::size_t i = 0; i < taken.files.size(); ++i) {
        if (written[i]) {
            to_write.push_back(taken.files[i].path);
        }
    }
    write_where_free(top, to_write);
    // A file git could not write (a full disk) would read as deleted: it is tried once more, and
    // otherwise the list stays for recovery to write it, and the pull fails.
    if (auto missing = missing_after(top, taken, written); !missing.empty()) {
        write_where_free(top, missing);
        if (!missing_after(top, taken, written).empty()) {
            return {ReplayKind::failed,
                    "The pull could not write every file it brought; the next sync tries again.\n"};
        }
    }
    let_go_of_old(top, aside, taken);
    return {ReplayKind::done, "Successfully rebased and updated " + branch + ".\n"};
}

// The list of a stash entry's return by the same steps: "<entry> <tree>", the tree being what
// the work tree is to hold, then each changed path with HEAD's object for it.
constexpr std::string_view apply_name = "lintel-apply-take";
// The index file of that tree, from which its files are written.
constexpr std::string_view apply_index_name = "lintel-apply-index";

// Writes the tree's files for these paths where nothing stands, from an index file of its own (the
// repository's stays as it is).
void write_tree_where_free(const std::filesystem::path& top, const std::filesystem::path& git_dir,
                           const std::string& tree, const std::vector<std::string>& paths)
{
    const std::filesystem::path index = git_dir / apply_index_name;
    // This index is the app's alone, and only while the folder is locked: a lock on it is a
    // killed run's.
    std::error_code ec;
    std::filesystem::remove(index.string() + ".lock", ec);
    ProcessSpec read = git_process(top, {"read-tree", tree});
    read.env.emplace_back("GIT_INDEX_FILE", index.string());
    if (run_for_text(read).ok()) {
        write_where_free(top, paths, index);
    }
    std::filesystem::remove(index, ec);
}

// Finishes the return of an entry from its list. Once the entry is out of the stash list every
// file had been written, and what is missing is written again. While it is listed, the return is
// undone: each file written from the tree goes, and the old copies go back (a file saved since
// stays, the old copy then let go or kept beside), so that the entry can be put back again.
void finish_apply(const std::filesystem::path& top, const std::filesystem::path& git_dir,
                  const std::filesystem::path& aside, const Taken& taken)
{
    const auto space = taken.id.find(' ');
    const std::string entry = taken.id.substr(0, space);
    const std::string tree =
        space == std::string::npos ? std::string() : taken.id.substr(space + 1);
    std::vector<std::string> paths;
    for (const Changed& c : taken.files) {
        paths.push_back(c.path);
    }
    if (!stash_position(top, entry)) {
        write_tree_where_free(top, git_dir, tree, paths);
        if (all_written(top, tree, paths)) {
            let_go_of_old(top, aside, taken);
        }
        return;
    }
    const auto written = blobs_in_tree(top, tree, paths);
    for (const Changed& c : taken.files) {
        const auto it = written.find(c.path);
        const std::filesystem::path file = top / c.path;
        if (it != written.end() && holds_entry_copy(top, file, {c.path, it->second})) {
            ::unlink(file.c_str());
        }
    }
    (void)put_moved_back(top, aside, taken);
}

} // namespace

std::optional<std::string> fetched_for_merge(const std::filesystem::path& git_dir)
{
    const auto text = read_file(git_dir / "FETCH_HEAD");
    if (!text) {
        return std::nullopt;
    }
    std::optional<std::string> merge;
    for (std::string_view line : split_lines(*text)) {
        // The id, a tab, then "not-for-merge" unless it is a head to merge, a tab, what it is.
        const auto tab = line.find('\t');
        if (tab != std::string_view::npos && line.substr(tab, 2) == "\t\t") {
            if (merge) {
                return std::nullopt;
            }
            merge = std::string(line.substr(0, tab));
        }
    }
    return merge;
}

Replayed replay_onto_upstream(const std::filesystem::path& folder,
                              const std::optional<std::string>& fork)
{
    auto git_dir = state_folder(folder);
    if (!git_dir) {
        return {ReplayKind::not_here, {}};
    }
    return_moved_aside(folder);
    // The top of the work tree, HEAD, the upstream and its tree, and the branch HEAD names, in one
    // run; it fails where there is no upstream.
    auto named =
        git(folder, {"rev-parse", "--show-toplevel", "HEAD^{commit}", "@{upstream}^{commit}",
                     "@{upstream}^{tree}", "--symbolic-full-name", "HEAD"});
    const std::vector<std::string_view> lines =
        named.ok() ? split_lines(named.value()) : std::vector<std::string_view>();
    if (lines.size() != 5 || !lines[4].starts_with("refs/heads/")) {
        return {ReplayKind::not_here, {}};
    }
    const std::filesystem::path top{std::string(lines[0])};
    const std::string head(lines[1]);
    const std::string upstream(lines[2]);
    const std::string branch(lines[4]);
    const auto merge = fetched_for_merge(*git_dir);
    // The upstream as the fetch left it, and HEAD forked from where it stands now: a rewound
    // upstream (whose dropped commits git's pull leaves out) is git's.
    if (!merge || *merge != upstream) {
        return {ReplayKind::not_here, {}};
    }
    // Where the upstream's own history does not tell a fork point, git's pull rebases from the
    // merge base, as here.
    const auto base = git_line(top, {"merge-base", head, upstream});
    if (!base || (fork && *base != *fork)) {
        return {ReplayKind::not_here, {}};
    }
    if (*base == upstream) {
        return {ReplayKind::up_to_date, "Current branch " + branch + " is up to date.\n"};
    }
    Tip result{upstream, std::string(lines[3])};
    if (*base != head) {
        // HEAD's own commits, oldest first, less those whose change the upstream holds already,
        // and less merges, as git's rebase takes them.
        auto own = git(top, {"rev-list", "--reverse", "--no-merges", "--right-only",
                             "--cherry-pick", upstream + "..." + head});
        if (!own.ok()) {
            return {ReplayKind::not_here, {}};
        }
        for (std::string_view commit : split_lines(own.value())) {
            auto replayed = replay_commit(top, std::string(trim(commit)), result);
            if (!replayed) {
                return {ReplayKind::not_here, {}};
            }
            result = *replayed;
        }
    }
    return take_and_write(top, *git_dir, head, result.commit, branch);
}

bool return_stash_by_take(const std::filesystem::path& top, const std::string& id)
{
    auto git_dir = state_folder(top);
    // Not while another git holds the index, as git's apply would not: that git may be writing
    // the work tree too.
    if (!git_dir || exists_here(*git_dir / apply_name) || exists_here(*git_dir / "index.lock")) {
        return false;
    }
    auto head = git(top, {"rev-parse", "HEAD", "HEAD^{tree}"});
    const std::vector<std::string_view> heads =
        head.ok() ? split_lines(head.value()) : std::vector<std::string_view>();
    // An entry of the tracked edits alone: its base and its index as parents, no third one of
    // untracked files.
    const auto entry = commit_parts(top, id);
    if (heads.size() != 2 || !entry || entry->parents.size() != 2) {
        return false;
    }
    // What git's stash apply merges: the entry's base, HEAD as ours, the entry as theirs.
    const std::string tree =
        merged_tree(top, std::string(heads[1]), entry->parents.front(), id).value_or("");
    const std::string head_id(heads[0]);
    const auto changes = tree.empty()
                             ? std::nullopt
                             : raw_changes(top, {"diff-tree", "-r", "-z", "--raw", "--no-renames",
                                                 "--no-abbrev", head_id, tree});
    if (!changes || !plain_names(top, *changes)) {
        return false;
    }
    const std::filesystem::path aside = *git_dir / apply_name;
    Taken taken{id + " " + tree, {}};
    std::vector<bool> written;
    std::vector<std::string> to_write, added;
    for (const Change& c : *changes) {
        taken.files.push_back({c.path, c.before});
        written.push_back(!c.after.empty());
        if (!c.after.empty()) {
            to_write.push_back(c.path);
            if (c.before.empty()) {
                added.push_back(c.path);
            }
        }
    }
    if (take_old_copies(top, aside, taken) != Took::all) {
        return false;
    }
    write_tree_where_free(top, *git_dir, tree, to_write);
    if (auto missing = missing_after(top, taken, written); !missing.empty()) {
        write_tree_where_free(top, *git_dir, tree, missing);
        if (!missing_after(top, taken, written).empty()) {
            // Undone: the entry stays listed, and is put back by a later recovery.
            finish_apply(top, *git_dir, aside, taken);
            return true;
        }
    }
    // As git's stash apply does, a file new in the entry is added to the index.
    if (!added.empty()) {
        ProcessSpec add = git_process(top, {"update-index", "--add", "-z", "--stdin"});
        add.input = nul_joined_paths(added);
        (void)run_for_text(add);
    }
    drop_entry(top, id);
    let_go_of_old(top, aside, taken);
    return true;
}

void return_moved_aside(const std::filesystem::path& folder)
{
    auto git_dir = state_folder(folder);
    if (!git_dir) {
        return;
    }
    if (const std::filesystem::path apply = *git_dir / apply_name; exists_here(apply)) {
        if (auto taken = read_list(apply)) {
            finish_apply(top_of(folder), *git_dir, apply, *taken);
        } else {
            drop_unlisted(apply);
        }
    }
    if (const std::filesystem::path take = *git_dir / take_name; exists_here(take)) {
        if (auto taken = read_list(take)) {
            finish_take(top_of(folder), take, *taken);
        } else {
            drop_unlisted(take);
        }
    }
    if (const std::filesystem::path steps = *git_dir / step_aside_name; exists_here(steps)) {
        if (auto taken = read_list(steps)) {
            put_back_over_step(top_of(folder), steps, *taken);
        } else {
            drop_unlisted(steps);
        }
    }
    if (!exists_here(*git_dir / aside_name)) {
        return;
    }
    const std::filesystem::path aside = *git_dir / aside_name;
    auto taken = read_list(aside);
    if (!taken) {
        drop_unlisted(aside);
        return;
    }
    (void)put_moved_back(top_of(folder), aside, *taken);
}
