#include "engine/git_dir.h"

#include "base/text.h"
#include "git/git.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {

std::mutex table_lock;
std::map<std::string, std::filesystem::path> table;

std::optional<std::string> read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
    auto head = read_text(git_dir / "HEAD");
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
        if (auto value = read_text(base / ref)) {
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
        auto text = read_text(dot);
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
    if (auto named = read_text(git_dir / "commondir")) {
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

std::optional<bool> index_has_unmerged(const std::filesystem::path& git_dir)
{
    if (std::getenv("GIT_INDEX_FILE")) {
        return std::nullopt;
    }
    // A repository in another object format says so in its config; its entries are longer.
    if (auto config = read_text(common_state_folder(git_dir) / "config")) {
        std::string lowered = *config;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lowered.find("objectformat") != std::string::npos) {
            return std::nullopt;
        }
    }
    auto text = read_text(git_dir / "index");
    if (!text) {
        // No index yet is an index without entries.
        std::error_code ec;
        return std::filesystem::exists(git_dir / "index", ec) ? std::nullopt
                                                              : std::optional<bool>(false);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(text->data());
    const std::size_t size = text->size();
    constexpr std::size_t header = 12, stat_bytes = 40, oid_bytes = 20, checksum = 20;
    if (size < header + checksum || std::memcmp(data, "DIRC", 4) != 0) {
        return std::nullopt;
    }
    const std::uint32_t version = be32(data + 4);
    if (version < 2 || version > 4) {
        return std::nullopt;
    }
    const std::uint32_t entries = be32(data + 8);
    const std::size_t end = size - checksum;
    std::size_t at = header;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t start = at;
        if (at + stat_bytes + oid_bytes + 2 > end) {
            return std::nullopt;
        }
        at += stat_bytes + oid_bytes;
        const std::uint16_t flags = be16(data + at);
        at += 2;
        if (flags & 0x4000) {
            if (version < 3) {
                return std::nullopt;
            }
            at += 2;
        }
        if ((flags >> 12) & 0x3) {
            return true;
        }
        if (version == 4) {
            // A varint of bytes to drop from the previous name, then the rest up to a NUL.
            while (at < end && (data[at] & 0x80)) {
                ++at;
            }
            ++at;
            const void* nul = at < end ? std::memchr(data + at, 0, end - at) : nullptr;
            if (!nul) {
                return std::nullopt;
            }
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) + 1;
            continue;
        }
        std::size_t length = flags & 0xfff;
        if (length == 0xfff) {
            const void* nul = at < end ? std::memchr(data + at, 0, end - at) : nullptr;
            if (!nul) {
                return std::nullopt;
            }
            length = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - data) - at;
        }
        // The entry is padded with one to eight NULs to a multiple of eight bytes.
        const std::size_t next = start + ((at - start + length + 8) & ~std::size_t{7});
        if (next > end) {
            return std::nullopt;
        }
        for (std::size_t k = at + length; k < next; ++k) {
            if (data[k] != 0) {
                return std::nullopt;
            }
        }
        at = next;
    }
    // A split index keeps entries in a shared file as well.
    while (at + 8 <= end) {
        const std::uint32_t length = be32(data + at + 4);
        if (std::memcmp(data + at, "link", 4) == 0) {
            return std::nullopt;
        }
        if (length > end - at - 8) {
            break;
        }
        at += 8 + length;
    }
    return false;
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
