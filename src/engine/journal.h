// The core's side of the .lintel journal files: content hashes, the known-content map by which the
// engine tells its own writes from the user's, and the two ways of picking changed Markdown
// documents. No shared state; the known-content map belongs to the engine thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// SHA-256 of the file's bytes as 64 lower-case hex digits; nothing when it cannot be read.
std::optional<std::string> hash_file(const std::filesystem::path& path);
// The same of bytes in memory.
std::string hash_bytes(std::string_view bytes);

// Path → content hash the engine last saw or produced there. An entry means the next change
// event for that path is expected, and is not a user edit if the content is still this.
class KnownContent
{
public:
    // Hashes the file and sets the entry; an unreadable file leaves the map as it is.
    void record(const std::string& path);
    // True (and the entry gone) when the path has an entry and the file still has that content.
    // A missing entry is answered without hashing.
    bool check(const std::string& path);
    bool contains(const std::string& path) const { return entries_.count(path) != 0; }
    // Takes over the other map's entries, replacing this one's for the same paths.
    void absorb(KnownContent&& other);
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, std::string> entries_;
};

// The changed Markdown paths in the text of "git status --porcelain -uall", in output order.
std::vector<std::string> changed_markdown(std::string_view porcelain);

// The absolute paths that lie under folder and end in ".md", made relative and '/'-separated.
std::vector<std::string> markdown_list(const std::filesystem::path& folder,
                                       const std::vector<std::string>& paths);

// True when path lies under folder, compared component by component (folder itself included).
bool path_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// path relative to folder, component-wise; nothing when it does not lie under it.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& folder);
