/*
 * Works out from git whether a folder has something to push or pull, and keeps each answer with
 * stat data of the repository files it rests on. A lookup copies the folder's entry and the
 * generation counter under the lock, then compares fresh stat data with the stored stamps. When
 * they differ, or the entry is stale, git status is run and parsed, the files are stamped under
 * the names it reported, and the entry is stored. Reported changes raise the generation and mark
 * entries stale, which also catches a read still in progress.
 */
#include "engine/indicators.h"

#include "app/app_state.h"
#include "base/file.h"
#include "base/text.h"
#include "engine/folder_match.h"
#include "engine/sync.h"
#include "git/git.h"

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

constexpr std::string_view journal_path = ".lintel/_history.json";

// The path part of a porcelain v2 entry, in the short format's form ("ORIG -> PATH" for a
// rename), so the journal is recognised exactly as in that format.
std::string_view v2_path(std::string_view line, std::string& scratch)
{
    // Skips that many space-separated fields and returns the whole rest, so a path with spaces in
    // it stays in one piece. A line with too few fields gives an empty view.
    auto after_fields = [&](int fields) -> std::string_view {
        std::size_t at = 0;
        for (int i = 0; i < fields && at != std::string_view::npos; ++i) {
            at = line.find(' ', at);
            if (at != std::string_view::npos) {
                ++at;
            }
        }
        return at == std::string_view::npos ? std::string_view() : line.substr(at);
    };
    // The line must not be empty; read_indicator skips blank lines before it calls this. The field
    // counts differ because an unmerged entry carries more modes and ids, and a rename has a score
    // as well.
    switch (line.front()) {
    case '1':
        return after_fields(8);
    case 'u':
        return after_fields(10);
    case '2': {
        std::string_view both = after_fields(9);
        auto tab = both.find('\t');
        if (tab == std::string_view::npos) {
            return both;
        }
        // Porcelain v2 puts the new path first, so "new TAB old" is turned round into "old ->
        // new". The returned view points into scratch and holds until scratch is next written.
        scratch = std::string(both.substr(tab + 1)) + " -> " + std::string(both.substr(0, tab));
        return scratch;
    }
    default: // "? path" and "! path"
        return line.size() > 2 ? line.substr(2) : std::string_view();
    }
}

// The state folder of the repository whose top is `folder`, from its ".git" entry without
// running git; else from git itself (a folder inside a repository).
void find_git_dirs(const std::filesystem::path& folder, std::filesystem::path& git_dir,
                   std::filesystem::path& common_dir)
{
    std::error_code ec;
    const std::filesystem::path dot_git = folder / ".git";
    if (std::filesystem::is_directory(dot_git, ec)) {
        git_dir = dot_git;
    } else if (std::filesystem::is_regular_file(dot_git, ec)) {
        std::string text = trim(read_file(dot_git).value_or(""));
        // A linked work tree or submodule has a ".git" file here. A relative name in it counts
        // from the folder that holds the file, not from the process's current directory.
        if (text.starts_with("gitdir:")) {
            std::filesystem::path named(trim(std::string_view(text).substr(7)));
            git_dir = named.is_absolute() ? named : folder / named;
        }
    }
    if (git_dir.empty()) {
        auto line = git_read_only(folder, {"rev-parse", "--absolute-git-dir"});
        if (!line.ok()) {
            // Both paths stay empty, so read_into searches again at the folder's next read.
            return;
        }
        git_dir = trim(line.value());
    }
    // The two differ when "commondir" exists: HEAD and the index belong to one work tree, while
    // branches, packed refs and config are shared.
    common_dir = git_dir;
    if (std::filesystem::exists(git_dir / "commondir", ec)) {
        std::filesystem::path named(trim(read_file(git_dir / "commondir").value_or("")));
        common_dir = named.is_absolute() ? named : git_dir / named;
    }
}

} // namespace

std::uint32_t count_field(std::string_view s)
{
    // from_chars accepts no sign for an unsigned value, so it is dropped first: "+3" gives 3 and
    // "-2" gives 2.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        s.remove_prefix(1);
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The end pointer must reach the end of the text, otherwise "12x" would count as 12. An empty
    // text or 4294967296 fails through the error code.
    if (ec != std::errc() || end != s.data() + s.size()) {
        return 0;
    }
    return value;
}

bool is_journal(std::string_view path)
{
    // The slash in the suffix keeps the match to a whole folder name: "sub/.lintel/_history.json"
    // is a journal, "x.lintel/_history.json" is not.
    return path == journal_path ||
           (path.size() > journal_path.size() && path.ends_with("/" + std::string(journal_path)));
}

IndicatorRead read_indicator(const std::filesystem::path& folder)
{
    IndicatorRead out;
    auto status = git_read_only(folder, {"status", "--porcelain=v2", "--branch", "--ahead-behind"});
    if (!status.ok()) {
        // As with two separate reads: a failed status is a clean tree, the counts may still
        // be there.
        auto counts =
            git_read_only(folder, {"rev-list", "--left-right", "--count", "HEAD...@{upstream}"});
        // The left count is commits only HEAD has, the right one those only the upstream has.
        // Unmerged and journal_changed stay without a value on this path, which tells callers that
        // the state is unknown.
        if (counts.ok()) {
            std::istringstream fields(counts.value());
            std::string ahead, behind;
            fields >> ahead >> behind;
            out.value.push = count_field(ahead) > 0;
            out.value.pull = count_field(behind) > 0;
        }
        return out;
    }
    bool dirty = false;
    bool unmerged = false;
    bool journal_changed = false;
    // Git leaves the "branch.ab" line out when there is no upstream to compare with; push then
    // depends on the work tree alone and pull stays false.
    bool counted = false;
    std::uint32_t ahead = 0, behind = 0;
    std::string scratch;
    for (std::string_view line : split_lines(status.value())) {
        if (trim(line).empty()) {
            continue;
        }
        if (line.starts_with("# branch.head ")) {
            out.branch = line.substr(14);
        } else if (line.starts_with("# branch.upstream ")) {
            out.upstream = line.substr(18);
        } else if (line.starts_with("# branch.ab ")) {
            // "# branch.ab +2 -1" leaves "+2 -1" after its 12 leading characters, so ahead becomes
            // 2 and behind 1.
            std::istringstream fields{std::string(line.substr(12))};
            std::string a, b;
            fields >> a >> b;
            ahead = count_field(a);
            behind = count_field(b);
            counted = true;
        } else if (line.front() != '#') {
            unmerged = unmerged || line.front() == 'u';
            const std::string_view path = v2_path(line, scratch);
            dirty = dirty || !is_journal(path);
            if (line.front() == '1' || line.front() == 'u') {
                // Compared with the exact path, unlike is_journal above, which also accepts a
                // journal in a subfolder.
                journal_changed = journal_changed || path == journal_path;
            } else if (line.front() == '2') {
                // "ORIG -> PATH": the journal renamed, or something renamed to it.
                const auto first = path.find(" -> ");
                // The first arrow ends the old name and the last one starts the new name, so the
                // journal is still found at either end when the other name contains " -> " itself.
                const auto last = path.rfind(" -> ");
                journal_changed =
                    journal_changed || path.substr(0, first) == journal_path ||
                    (last != std::string_view::npos && path.substr(last + 4) == journal_path);
            }
        }
    }
    // A detached HEAD has no branch ref to stamp; the HEAD file holds the commit id itself, so its
    // stamp covers a move.
    if (out.branch == "(detached)") {
        out.branch.clear();
    }
    out.value.push = dirty || (counted && ahead > 0);
    out.value.pull = counted && behind > 0;
    out.unmerged = unmerged;
    out.journal_changed = journal_changed;
    return out;
}

// The list of files follows from the entry's folders, branch and upstream, so two calls with the
// same names give stamps that can be compared position by position. The caller sets recent to
// false first; here it is only ever raised.
std::vector<IndicatorCache::Stamp> IndicatorCache::stamps_for(const Entry& entry,
                                                              bool& recent) const
{
    std::vector<Stamp> out;
    // Without a repository there is nothing to stamp, and two empty lists compare equal. Such an
    // entry therefore stays valid until a reported change makes it stale.
    if (entry.git_dir.empty()) {
        return out;
    }
    std::vector<std::filesystem::path> files = {entry.git_dir / "HEAD", entry.git_dir / "index",
                                                entry.common_dir / "packed-refs",
                                                entry.common_dir / "config"};
    if (!entry.branch.empty()) {
        files.push_back(entry.common_dir / "refs" / "heads" / entry.branch);
    }
    if (!entry.upstream.empty()) {
        // A remote-tracking upstream or a local branch; the one that does not exist stays so.
        files.push_back(entry.common_dir / "refs" / "remotes" / entry.upstream);
        // For upstream "origin/main" this adds refs/remotes/origin/main and
        // refs/heads/origin/main. A missing file keeps a default stamp, so its later creation
        // shows as a difference.
        files.push_back(entry.common_dir / "refs" / "heads" / entry.upstream);
    }
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const auto window_ns = racy_window.count();
    for (const auto& f : files) {
        Stamp s;
        struct stat st
        {
        };
        if (::stat(f.c_str(), &st) == 0) {
            s.exists = true;
            s.device = static_cast<std::uint64_t>(st.st_dev);
            s.inode = static_cast<std::uint64_t>(st.st_ino);
            s.size = static_cast<std::uint64_t>(st.st_size);
            s.mtime_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
            s.ctime_ns = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
            // The later of the two times counts, because ctime still moves when a tool sets mtime
            // back. A time in the future gives a negative age and so counts as recent too.
            if (now_ns - std::max(s.mtime_ns, s.ctime_ns) < window_ns) {
                recent = true;
            }
        }
        out.push_back(s);
    }
    return out;
}

std::optional<bool> IndicatorCache::known_unmerged(const std::string& folder) const
{
    Entry entry;
    {
        std::lock_guard guard(lock_);
        auto it = entries_.find(folder);
        if (it == entries_.end() || it->second.stale) {
            return std::nullopt;
        }
        // Copied so that the stat calls below run without the lock.
        entry = it->second;
    }
    bool recent = false;
    auto stamps = stamps_for(entry, recent);
    if (recent || stamps != entry.stamps) {
        return std::nullopt;
    }
    return entry.unmerged;
}

FolderIndicator IndicatorCache::get(const std::string& folder)
{
    Entry entry;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        // Taken under the same lock as the entry, so a change reported after this copy is noticed
        // when read_into stores its result.
        generation = generation_;
        auto it = entries_.find(folder);
        if (it != entries_.end()) {
            entry = it->second;
        }
    }
    bool recent = false;
    // A folder without an entry keeps the default Entry, which is stale, and goes straight to the
    // read.
    if (!entry.stale) {
        auto stamps = stamps_for(entry, recent);
        if (!recent && stamps == entry.stamps) {
            return entry.value;
        }
    }
    // The copy is passed on even when outdated, because its git_dir and common_dir spare another
    // search.
    return read_into(folder, std::move(entry), generation).value;
}

IndicatorRead IndicatorCache::read(const std::string& folder)
{
    Entry entry;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(lock_);
        generation = generation_;
        if (auto it = entries_.find(folder); it != entries_.end()) {
            entry = it->second;
        }
    }
    return read_into(folder, std::move(entry), generation);
}

IndicatorRead IndicatorCache::read_into(const std::string& folder, Entry entry,
                                        std::uint64_t generation)
{
    if (entry.git_dir.empty()) {
        find_git_dirs(folder, entry.git_dir, entry.common_dir);
    }
    IndicatorRead read = read_indicator(folder);
    // Taken after the read, for the names it reported. A file that changed while git ran is
    // younger than the window, so the entry is read again next time.
    entry.value = read.value;
    entry.unmerged = read.unmerged;
    entry.branch = read.branch;
    entry.upstream = read.upstream;
    bool recent = false;
    auto stamps = stamps_for(entry, recent);

    std::lock_guard guard(lock_);
    ++reads_;
    // Creates the entry on a folder's first read. When two reads of one folder overlap, the one
    // that stores last stays.
    auto& slot = entries_[folder];
    // A change reported while git ran may have come too late for this read.
    const bool changed_meanwhile = generation != generation_;
    entry.stamps = std::move(stamps);
    // The generation is shared by all folders, so a change elsewhere can also mark this entry
    // stale; that costs one more read but cannot keep an outdated answer. The caller still gets
    // the value just read.
    entry.stale = changed_meanwhile || recent;
    slot = std::move(entry);
    return read;
}

void IndicatorCache::invalidate(const std::string& folder)
{
    std::lock_guard guard(lock_);
    // Raised even when the folder has no entry yet, since its first read may be running at this
    // moment.
    ++generation_;
    if (auto it = entries_.find(folder); it != entries_.end()) {
        it->second.stale = true;
    }
}

void IndicatorCache::note_changes(const std::vector<std::string>& paths, bool overflow)
{
    // An empty report must not raise the generation, or reads in progress would be stored stale
    // for nothing.
    if (paths.empty() && !overflow) {
        return;
    }
    std::lock_guard guard(lock_);
    ++generation_;
    for (auto& [folder, entry] : entries_) {
        // A stale entry cannot become more so, which saves matching its folder against the paths.
        if (entry.stale) {
            continue;
        }
        if (overflow) {
            entry.stale = true;
            continue;
        }
        const FolderMatch match(folder);
        for (const auto& path : paths) {
            if (match.holds(path)) {
                entry.stale = true;
                break;
            }
        }
    }
}

void IndicatorCache::invalidate_all()
{
    std::lock_guard guard(lock_);
    ++generation_;
    for (auto& [folder, entry] : entries_) {
        // Entries are marked rather than erased, so the repository folders found earlier are kept
        // for the next read.
        entry.stale = true;
    }
}

std::uint64_t IndicatorCache::reads() const
{
    std::lock_guard guard(lock_);
    return reads_;
}

std::vector<SyncIndicator> cached_sync_indicators(AppState& state)
{
    std::vector<Project> projects;
    {
        std::lock_guard guard(state.config_lock);
        projects = state.config.projects;
    }
    std::vector<SyncIndicator> out;
    for (const auto& p : projects) {
        if (p.folder.empty()) {
            continue;
        }
        // May run git, which is why it works on the copied list after the config lock is released.
        // Projects without a folder are left out, so results are matched to projects by id and not
        // by position.
        auto value = state.indicators.get(p.folder);
        out.push_back(SyncIndicator{p.id, p.cloud_project_id, value.push, value.pull});
    }
    return out;
}
