// The push/pull indicators of the linked folders, kept between refreshes so that the panel's
// refresh (one after every "status" event) reads memory instead of running git in every folder.
//
// A folder's entry is read again only when something may have changed it:
// - the watcher reported a path in it (note_changes, from the engine thread);
// - a cycle, pull or conflict step ran there (invalidate);
// - one of the repository's own files that decide the answer changed: HEAD, the index, the
//   branch's and its upstream's refs, packed refs or the config (their stat data is compared at
//   every read, so a commit, push or fetch made outside the app shows as well). A fetch that
//   brings nothing changes none of them and costs no read.
// Entries whose files changed within the last two seconds are not trusted (a change while git
// ran, or a second change in the same clock tick, could leave the stat data as it was), so they
// are read again next time.
//
// Thread-safe. The lock is held only to look up and store entries, never while git runs, and no
// other lock is taken under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AppState;
struct SyncIndicator;

struct FolderIndicator
{
    bool push = false;
    bool pull = false;
};

// A count as git prints it: one leading "+" or "-" sign is allowed; anything that is not an
// unsigned 32-bit number counts as 0.
std::uint32_t count_field(std::string_view s);

// Whether the path part of a short-format status line is the history journal. It is never
// committed, so its own changes are nothing to push.
bool is_journal(std::string_view path);

// One read of the folder's indicators: push when the work tree has changes other than the
// history journal or the branch is ahead of its upstream, pull when it is behind. With the
// branch and upstream names that git reported (empty when there is none), and whether the index
// holds unmerged paths (nothing when git could not tell).
struct IndicatorRead
{
    FolderIndicator value;
    std::string branch;
    std::string upstream;
    std::optional<bool> unmerged;
    // Whether the status showed the history journal of the folder itself
    // (".lintel/_history.json" as the status names it from the folder) modified, staged, deleted,
    // renamed or unmerged; an untracked one is none of these. Nothing when the status failed.
    std::optional<bool> journal_changed;
};
IndicatorRead read_indicator(const std::filesystem::path& folder);

class IndicatorCache
{
public:
    // The folder's indicators, read again only when something may have changed them.
    FolderIndicator get(const std::string& folder);
    // A read with git whatever the cache holds, kept as get() keeps its reads.
    IndicatorRead read(const std::string& folder);
    // Whether the folder's index holds unmerged paths, as the last read saw it, when that read
    // is still current (the same checks as get(), but never a read with git); nothing when it is
    // not, or when git could not tell (the folder is in no repository, say).
    std::optional<bool> known_unmerged(const std::string& folder) const;
    void invalidate(const std::string& folder);
    void invalidate_all();
    // Paths reported by the watcher; `overflow` when there were too many to list, which makes
    // every entry stale.
    void note_changes(const std::vector<std::string>& paths, bool overflow);
    // How many reads with git this cache has made, for tests and benchmarks.
    std::uint64_t reads() const;

    // Files changed more recently than this are not trusted; tests set it to zero.
    std::chrono::nanoseconds racy_window = std::chrono::seconds(2);

private:
    struct Stamp
    {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry
    {
        FolderIndicator value;
        std::optional<bool> unmerged;
        std::string branch, upstream;
        // The repository's state folder and the folder holding its refs (they differ in a
        // linked work tree); empty while unknown.
        std::filesystem::path git_dir, common_dir;
        std::vector<Stamp> stamps;
        bool stale = true;
    };
    std::vector<Stamp> stamps_for(const Entry& entry, bool& recent) const;
    // Reads with git into the entry (a copy of the folder's, or a new one) and stores it; the
    // generation is the one seen when the entry was copied.
    IndicatorRead read_into(const std::string& folder, Entry entry, std::uint64_t generation);

    mutable std::mutex lock_;
    std::map<std::string, Entry> entries_;
    // Counts invalidations and reported changes, so that a read overtaken by one is not trusted.
    std::uint64_t generation_ = 0;
    std::uint64_t reads_ = 0;
};

// One indicator per linked project, in list order, from the state's cache. The config lock is
// held only to copy the project list.
std::vector<SyncIndicator> cached_sync_indicators(AppState& state);
