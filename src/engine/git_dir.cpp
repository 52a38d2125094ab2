#include "engine/git_dir.h"

#include "base/file.h"
#include "base/text.h"
#include "git/git.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::mutex table_lock;
std::map<std::string, std::filesystem::path> table;

bool is_object_id(std::string_view s)
{
    if (s.size() != 40 && s.size() != 64) {
        return false;
    }
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The id HEAD names through the ref files alone, or nothing when they do not say it plainly
// (a packed ref, another ref storage, a chain of symbolic refs).
std::optional<std::string> head_from_files(const std::filesystem::path& git_dir)
{
    auto head = read_file(git_dir / "HEAD");
    if (!head) {
        return std::nullopt;
    }
    std::string text = trim(*head);
    if (is_object_id(text)) {
        return text;
    }
    if (!text.starts_with("ref: refs/")) {
        return std::nullopt;
    }
    const std::string ref = trim(std::string_view(text).substr(5));
    if (ref.find("..") != std::string::npos) {
        return std::nullopt;
    }
    const std::filesystem::path common = common_state_folder(git_dir);
    // A worktree's own refs (bisect, rewritten) live in its git dir; branches in the common one.
    for (const auto& base : {git_dir, common}) {
        if (auto value = read_file(base / ref)) {
            std::string id = trim(*value);
            if (is_object_id(id)) {
                return id;
            }
            return std::nullopt;
        }
        if (base == common) {
            break;
        }
    }
    return std::nullopt;
}

bool is_git_dir(const std::filesystem::path& dir)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "HEAD", ec) &&
           std::filesystem::is_directory(dir / "objects", ec) &&
           std::filesystem::is_directory(dir / "refs", ec);
}

// The git dir of a folder that is the top of its repository, found as git finds it (a ".git"
// folder, or a ".git" file naming one), without running git.
std::optional<std::filesystem::path> own_git_dir(const std::filesystem::path& folder)
{
    if (std::getenv("GIT_DIR")) {
        return std::nullopt;
    }
    std::error_code ec;
    const std::filesystem::path dot = folder / ".git";
    std::filesystem::path dir;
    if (std::filesystem::is_directory(dot, ec)) {
        dir = dot;
    } else if (std::filesystem::is_regular_file(dot, ec)) {
        auto text = read_file(dot);
        if (!text || !text->starts_with("gitdir: ")) {
            return std::nullopt;
        }
        std::filesystem::path named(trim(std::string_view(*text).substr(8)));
        dir = named.is_absolute() ? named : folder / named;
    } else {
        return std::nullopt;
    }
    if (!is_git_dir(dir)) {
        return std::nullopt;
    }
    // git prints the real path, symbolic links resolved.
    auto real = std::filesystem::canonical(dir, ec);
    if (ec) {
        return std::nullopt;
    }
    return real;
}

} // namespace

std::optional<std::filesystem::path> state_folder(const std::filesystem::path& folder)
{
    if (auto own = own_git_dir(folder)) {
        return own;
    }
    const std::string key = folder.string();
    {
        std::lock_guard guard(table_lock);
        if (auto it = table.find(key); it != table.end()) {
            std::error_code ec;
            if (std::filesystem::is_directory(it->second, ec)) {
                return it->second;
            }
            table.erase(it);
        }
    }
    auto dir = git_line(folder, {"rev-parse", "--absolute-git-dir"});
    if (!dir) {
        return std::nullopt;
    }
    std::filesystem::path git_dir(*dir);
    std::lock_guard guard(table_lock);
    table[key] = git_dir;
    return git_dir;
}

std::filesystem::path common_state_folder(const std::filesystem::path& git_dir)
{
    if (auto named = read_file(git_dir / "commondir")) {
        std::filesystem::path p(trim(*named));
        auto common = (p.is_absolute() ? p : git_dir / p).lexically_normal();
        // "worktrees/x/../.." normalises to a path with a trailing separator.
        if (common.filename().empty() && common != common.root_path()) {
            common = common.parent_path();
        }
        return common;
    }
    return git_dir;
}

namespace {

std::uint32_t be32(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t be16(const unsigned char* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

} // namespace

namespace {

enum class Walk { done, stopped, unknown };

// An entry as the walk below reads it: its path, stage and mode, and whether git leaves its file in
// the work tree unlooked-at (marked assume-unchanged or skip-worktree).
struct IndexEntry
{
    std::string_view path;
    unsigned stage = 0;
    std::uint32_t mode = 0;
    bool unlooked = false;
};

// Calls visit(entry) for each entry of the index in the git dir, in the index's
// order, until it returns true (stopped); unknown when the index cannot be read without git.
template <class Visit> Walk walk_index(const std::filesystem::path& git_dir, Visit visit)
{
    if (std::getenv("GIT_INDEX_FILE")) {
        return Walk::unknown;
    }
    // A repository in another object format says so in its config; its entries are longer.
    if (auto config = read_file(common_state_folder(git_dir) / "config")) {
        std::string lowered = *config;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lowered.find("objectformat") != std::string::npos) {
            return Walk::unknown;
        }
    }
    auto text = read_file(git_dir / "index");
    if (!text) {
        // No index yet is an index without entries.
        std::error_code ec;
        return std::filesystem::exists(git_dir / "index", ec) ? Walk::unknown : Walk::done;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(text->data());
    const std::size_t size = text->size();
    constexpr std::size_t header = 12, stat_bytes = 40, oid_bytes = 20, checksum = 20;
    constexpr std::size_t mode_at = 24;
    if (size < header + checksum || std::memcmp(data, "DIRC", 4) != 0) {
        return Walk::unknown;
    }
    const std::uint32_t version = be32(data + 4);
    if (version < 2 || version > 4) {
        return Walk::unknown;
    }
    const std::uint32_t entries = be32(data + 8);
    const std::size_t end = size - checksum;
    std::size_t at = header;
    std::string name;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t start = at;
        if (at + stat_bytes + oid_bytes + 2 > end) {
            return Walk::unknown;
        }
        const std::uint32_t mode = be32(data + start + mode_at);
        at += stat_bytes + oid_bytes;
        const std::uint16_t flags = be16(data + at);
        at += 2;
        bool skip_worktree = false;
        if (flags & 0x4000) {
            if (version < 3 || at + 2 > end) {
                return Walk::unknown;
            }
            skip_worktree = (be16(data + at) & 0x4000) != 0;
            at += 2;
        }
        const unsigned stage = (flags >> 12) & 0x3;
        if (version == 4) {
            // How many bytes to drop from the end of the previous name (git's offset varint),
            // then the rest of this one up to a NUL.
            if (at >= end) {
                return Walk::unknown;
            }
            std::uint64_t drop = data[at] & 0x7f;
            while (data[at] & 0x80) {
                if (++at >= end || drop > 0xffffffff) {
                    return Walk::unknown;
                }
                drop = ((drop + 1) << 7) + (data[at] & 0x7f);
            }
            ++at;
            const void* nul = at < end ? std::memchr(data + at, 0, end - at) : nullptr;
            if (!nul || drop > name.size()) {
                return Walk::unknown;
            }
            const auto stop =
                static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data);
            name.resize(name.size() - drop);
            name.append(reinterpret_cast<const char*>(data + at), stop - at);
            at = stop + 1;
        } else {
            std::size_t length = flags & 0xfff;
            if (length == 0xfff) {
                const void* nul = at < end ? std::memchr(data + at, 0, end - at) : nullptr;
                if (!nul) {
                    return Walk::unknown;
                }
                length =
                    static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) - at;
            }
            // The entry is padded with one to eight NULs to a multiple of eight bytes.
            const std::size_t next = start + ((at - start + length + 8) & ~std::size_t{7});
            if (next > end) {
                return Walk::unknown;
            }
            for (std::size_t k = at + length; k < next; ++k) {
                if (data[k] != 0) {
                    return Walk::unknown;
                }
            }
            name.assign(reinterpret_cast<const char*>(data + at), length);
            at = next;
        }
        if (visit(IndexEntry{name, stage, mode, (flags & 0x8000) != 0 || skip_worktree})) {
            return Walk::stopped;
        }
    }
    // A split index keeps entries in a shared file as well.
    while (at + 8 <= end) {
        const std::uint32_t length = be32(data + at + 4);
        if (std::memcmp(data + at, "link", 4) == 0) {
            return Walk::unknown;
        }
        if (length > end - at - 8) {
            break;
        }
        at += 8 + length;
    }
    return Walk::done;
}

} // namespace

std::optional<bool> index_has_unmerged(const std::filesystem::path& git_dir)
{
    switch (walk_index(git_dir, [](const IndexEntry& entry) { return entry.stage != 0; })) {
    case Walk::stopped:
        return true;
    case Walk::done:
        return false;
    case Walk::unknown:
        break;
    }
    return std::nullopt;
}

std::optional<bool> index_holds_path(const std::filesystem::path& git_dir,
                                     const std::function<bool(std::string_view)>& wanted)
{
    bool sparse = false;
    const Walk walked = walk_index(git_dir, [&](const IndexEntry& entry) {
        // A folder's entry in a sparse index stands for every path below it.
        sparse = (entry.mode & 0170000) == 0040000;
        return sparse || wanted(entry.path);
    });
    if (sparse || walked == Walk::unknown) {
        return std::nullopt;
    }
    return walked == Walk::stopped;
}

std::optional<bool> index_leaves_unlooked(const std::filesystem::path& git_dir,
                                          std::string_view path)
{
    bool sparse = false;
    bool unlooked = false;
    const Walk walked = walk_index(git_dir, [&](const IndexEntry& entry) {
        sparse = (entry.mode & 0170000) == 0040000;
        unlooked = entry.path == path && entry.unlooked;
        return sparse || unlooked;
    });
    if (sparse || walked == Walk::unknown) {
        return std::nullopt;
    }
    return unlooked;
}

bool git_lists_unmerged(const std::filesystem::path& folder, UnmergedScope scope)
{
    auto out = scope == UnmergedScope::work_tree
                   ? git(folder, {"ls-files", "--unmerged", "--", ":/"})
                   : git(folder, {"ls-files", "--unmerged"});
    return out.ok() && !trim(out.value()).empty();
}

bool has_unmerged_paths(const std::filesystem::path& folder)
{
    // An index without unmerged entries has none in any folder; git lists them otherwise.
    if (auto dir = state_folder(folder); dir && index_has_unmerged(*dir) == false) {
        return false;
    }
    return git_lists_unmerged(folder, UnmergedScope::folder);
}

Result<std::string> head_commit(const std::filesystem::path& folder)
{
    if (auto git_dir = state_folder(folder)) {
        if (auto id = head_from_files(*git_dir)) {
            return *id;
        }
    }
    auto head = git(folder, {"rev-parse", "HEAD"});
    if (!head.ok()) {
        return Failure{head.error()};
    }
    return trim(head.value());
}
