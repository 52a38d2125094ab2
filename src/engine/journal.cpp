/*
 * Hashes file contents, keeps the hash expected at each recorded path, and turns path lists into
 * Markdown names. KnownContent compares its stored hash with a fresh one of the file; a match uses
 * the entry up, so the same path fails the next check until a new entry is set. The path functions
 * rest on relative_under, which compares names only and does not touch the disk.
 */
#include "engine/journal.h"

#include "base/file.h"
#include "base/text.h"

#include <cstdio>
#include <openssl/evp.h>

namespace {

bool ends_with_md(std::string_view s)
{
    return s.size() > 2 && s.substr(s.size() - 3) == ".md";
}

} // namespace

std::optional<std::string> hash_file(const std::filesystem::path& path)
{
    auto bytes = read_file(path);
    if (!bytes) {
        return std::nullopt;
    }
    std::string hash = hash_bytes(*bytes);
    // An empty string is how hash_bytes reports a failed digest; turned into no value here, it
    // cannot become a known hash.
    if (hash.empty()) {
        return std::nullopt;
    }
    return hash;
}

std::string hash_bytes(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    return hex_digits(std::string_view(reinterpret_cast<const char*>(digest), length));
}

void KnownContent::record(const std::string& path)
{
    if (auto h = hash_file(path)) {
        entries_[path] = std::move(*h);
    }
}

void KnownContent::absorb(KnownContent&& other)
{
    for (auto& [path, hash] : other.entries_) {
        entries_.insert_or_assign(path, std::move(hash));
    }
    other.entries_.clear();
}

bool KnownContent::check(const std::string& path)
{
    auto it = entries_.find(path);
    if (it == entries_.end()) {
        return false;
    }
    auto h = hash_file(path);
    if (h && *h == it->second) {
        entries_.erase(it);
        return true;
    }
    // A changed or unreadable file leaves the entry in place, so a later check can still match if
    // that content comes back.
    return false;
}

std::vector<std::string> changed_markdown(std::string_view text)
{
    std::vector<std::string> out;
    for (std::string_view line : split_lines(text)) {
        if (line.size() < 3) {
            continue;
        }
        // Two status characters and a space stand before the path.
        std::string_view rest = line.substr(3);
        // A rename such as "R  old.md -> new.md" counts under its new name, new.md.
        if (auto arrow = rest.rfind(" -> "); arrow != std::string_view::npos) {
            rest = rest.substr(arrow + 4);
        }
        std::string name = trim(rest);
        if (ends_with_md(name)) {
            out.push_back(std::move(name));
        }
    }
    return out;
}

// Comparing components rather than characters keeps /n/docs2 out of /n/docs. For the folder itself
// the result is an empty path, which is still a value.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f) {
        // A trailing separator shows up as one empty last component; it matches anything.
        if (f->empty() && std::next(f) == folder.end()) {
            break;
        }
        if (p == path.end() || *p != *f) {
            return std::nullopt;
        }
        ++p;
    }
    std::filesystem::path rel;
    for (; p != path.end(); ++p) {
        if (!p->empty()) {
            rel /= *p;
        }
    }
    return rel;
}

bool path_under(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    // An empty folder has no component to compare, so relative_under alone would accept every
    // path.
    return !folder.empty() && relative_under(path, folder).has_value();
}

std::vector<std::string> markdown_list(const std::filesystem::path& folder,
                                       const std::vector<std::string>& paths)
{
    std::vector<std::string> out;
    for (const auto& path : paths) {
        auto rel = relative_under(path, folder);
        if (!rel) {
            continue;
        }
        std::string text = decode_utf8(rel->string());
        for (char& c : text) {
            if (c == '\\') {
                c = '/';
            }
        }
        if (ends_with_md(text)) {
            out.push_back(std::move(text));
        }
    }
    return out;
}
