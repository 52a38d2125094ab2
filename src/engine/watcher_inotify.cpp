/*
 * Turns inotify events into batches of absolute paths for a callback. An inotify watch covers a
 * single folder, so the code keeps one per folder of a tree, with two maps between watch
 * descriptors and paths that it corrects as folders are created, moved or deleted. One thread
 * waits in poll, reads events, updates the maps and then runs the callback; watch() and unwatch()
 * change the same state under the same mutex. A root that is absent waits in a separate set and is
 * tried again on later passes of the thread.
 */
#include "engine/watcher.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail on a plain file or a symbolic link;
// IN_EXCL_UNLINK ends events for deleted files that are still open.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                     IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// How often folders that were deleted are looked for again.
constexpr int retry_ms = 500;

bool skipped_name(const std::string& name)
{
    return name == ".git" || name == "node_modules" || name == "target" || name == ".angular";
}

bool is_dir(const fs::path& p)
{
    struct stat st
    {
    };
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool under(const std::string& path, const std::string& folder)
{
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            (folder.back() == '/' || path[folder.size()] == '/'));
}

// Roots are compared as text, so /a/b, /a/b/ and /a/./b must all come out as /a/b; a lone / keeps
// its slash.
std::string clean(const fs::path& folder)
{
    std::error_code ec;
    std::string s = fs::absolute(folder, ec).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

class InotifyWatcher : public Watcher
{
public:
    InotifyWatcher(int fd, int wake, WatchCallback callback)
        : fd_(fd), wake_(wake), callback_(std::move(callback))
    {
    }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    ~InotifyWatcher() override
    {
        // The flag is set before the write, so that the thread, woken from poll, sees it and
        // returns; the descriptors close only after the join, when nothing polls them any more.
        stop_ = true;
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(fd_);
        ::close(wake_);
    }

    Result<Unit> watch(const fs::path& folder) override
    {
        const std::string root = clean(folder);
        std::lock_guard guard(lock_);
        // The root stays registered even when this call returns a failure: the thread retries it
        // from missing_ until that succeeds or unwatch() removes it.
        roots_.insert(root);
        if (!is_dir(root)) {
            // Watched as soon as it appears.
            missing_.insert(root);
            return Failure{"No such folder: " + root};
        }
        std::vector<std::string> ignored;
        if (!add_tree(root, false, ignored)) {
            missing_.insert(root);
            return Failure{std::string("Cannot watch ") + root + ": " + std::strerror(errno)};
        }
        return Unit{};
    }

    Result<Unit> unwatch(const fs::path& folder) override
    {
        const std::string root = clean(folder);
        std::lock_guard guard(lock_);
        if (roots_.erase(root) == 0) {
            return Failure{"Not watched: " + root};
        }
        missing_.erase(root);
        drop_tree(root, true);
        return Unit{};
    }

private:
    // Adds watches for dir and every folder below it. With report, every entry found is added
    // to out: things created in a new folder before its watch existed are not lost.
    bool add_tree(const std::string& dir, bool report, std::vector<std::string>& out)
    {
        // The watch comes before the listing, so an entry created in between is caught by an
        // event, by the listing or by both.
        int wd = ::inotify_add_watch(fd_, dir.c_str(), watch_mask);
        if (wd < 0) {
            return false;
        }
        // inotify returns the existing descriptor for a folder it already watches: if 7 stood for
        // /r/a and the same folder is now found at /r/b, the old path is forgotten before 7 maps
        // to /r/b.
        if (auto old = by_wd_.find(wd); old != by_wd_.end() && old->second != dir) {
            by_path_.erase(old->second);
        }
        by_wd_[wd] = dir;
        by_path_[dir] = wd;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            std::error_code type_ec;
            bool dir_entry = it->is_directory(type_ec) && !it->is_symlink(type_ec);
            if (report) {
                out.push_back(p.string());
            }
            if (dir_entry && !skipped_name(p.filename().string())) {
                // A subfolder that cannot be watched, perhaps because it has just vanished, does
                // not fail the tree; only the top folder's result counts.
                add_tree(p.string(), report, out);
            }
        }
        return true;
    }

    // Forgets the watches of folder and below. An unwatched root keeps what another root still
    // covers; a folder moved away keeps only the roots nested inside it.
    void drop_tree(const std::string& folder, bool unwatched_root)
    {
        for (auto it = by_path_.begin(); it != by_path_.end();) {
            if (!under(it->first, folder) || still_needed(it->first, folder, unwatched_root)) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(fd_, it->second);
            by_wd_.erase(it->second);
            it = by_path_.erase(it);
        }
    }

    bool still_needed(const std::string& path, const std::string& folder, bool unwatched_root) const
    {
        for (const auto& r : roots_) {
            // With roots /a and /a/b, unwatching /a keeps /a/b and what lies under it. When /a/x
            // is moved away, the root /a still covers that path but does not keep it, as /a is not
            // under /a/x.
            if (under(path, r) && (unwatched_root || (r != folder && under(r, folder)))) {
                return true;
            }
        }
        return false;
    }

    void handle(const inotify_event& ev, std::vector<std::string>& out)
    {
        if (ev.mask & IN_Q_OVERFLOW) {
            // Events were lost: look for folders whose creation we missed and hand every root
            // over, which makes the next cycle stage whatever changed in it.
            std::vector<std::string> ignored;
            for (const auto& r : roots_) {
                if (is_dir(r)) {
                    add_tree(r, false, ignored);
                    out.push_back(r);
                }
            }
            return;
        }
        auto it = by_wd_.find(ev.wd);
        // Removing a watch queues an IN_IGNORED, and older events may still be waiting, so events
        // for a descriptor already forgotten are expected.
        if (it == by_wd_.end()) {
            return;
        }
        const std::string dir = it->second;
        if (ev.mask & IN_IGNORED) {
            by_wd_.erase(it);
            // The path may already have a newer watch if the folder was created again; only an
            // entry that still points at this descriptor goes.
            if (auto p = by_path_.find(dir); p != by_path_.end() && p->second == ev.wd) {
                by_path_.erase(p);
            }
            if (roots_.count(dir)) {
                missing_.insert(dir);
            }
            return;
        }
        if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (roots_.count(dir) && (ev.mask & IN_MOVE_SELF)) {
                // The watches now follow the moved folder under its new name; start over.
                roots_.erase(dir);
                // The root is out of roots_ during this call, or still_needed() would keep the
                // whole tree. It goes into missing_ here because the later IN_IGNORED finds no
                // descriptor to match.
                drop_tree(dir, true);
                roots_.insert(dir);
                missing_.insert(dir);
            }
            return;
        }
        std::string path = dir;
        if (ev.len > 0 && ev.name[0] != '\0') {
            path = dir + "/" + ev.name;
        }
        out.push_back(path);
        if (ev.mask & IN_ISDIR) {
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                if (!skipped_name(ev.name)) {
                    add_tree(path, true, out);
                }
            } else if (ev.mask & IN_MOVED_FROM) {
                drop_tree(path, false);
            }
        }
    }

    void retry_missing(std::vector<std::string>& out)
    {
        for (auto it = missing_.begin(); it != missing_.end();) {
            if (is_dir(*it) && add_tree(*it, true, out)) {
                out.push_back(*it);
                it = missing_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run()
    {
        alignas(inotify_event) char buffer[64 * 1024];
        while (!stop_) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            // The timeout also brings the loop round when no events come, so that missing roots
            // are looked for about every 500 ms.
            int r = ::poll(fds, 2, retry_ms);
            if (stop_) {
                return;
            }
            std::vector<std::string> out;
            if (r > 0 && (fds[0].revents & POLLIN)) {
                ssize_t n = ::read(fd_, buffer, sizeof buffer);
                std::lock_guard guard(lock_);
                for (ssize_t off = 0; n > 0 && off < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                    handle(*ev, out);
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
            {
                std::lock_guard guard(lock_);
                if (!missing_.empty()) {
                    retry_missing(out);
                }
            }
            // A save writes several events for one file; one report of it is enough.
            std::vector<std::string> batch;
            for (auto& p : out) {
                // Only neighbouring repeats are dropped, which keeps the order: a, a, b, a becomes
                // a, b, a.
                if (batch.empty() || batch.back() != p) {
                    batch.push_back(std::move(p));
                }
            }
            if (!batch.empty()) {
                // Called without the lock, so a slow callback does not hold up watch() or
                // unwatch().
                callback_(batch);
            }
        }
    }

    int fd_;
    int wake_;
    WatchCallback callback_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::set<std::string> roots_;
    std::set<std::string> missing_;
    std::unordered_map<int, std::string> by_wd_;
    std::unordered_map<std::string, int> by_path_;
};

} // namespace

Result<std::unique_ptr<Watcher>> make_watcher(WatchCallback callback)
{
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) {
        return Failure{std::strerror(errno)};
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Saved first, because close may change errno.
        int e = errno;
        ::close(fd);
        return Failure{std::strerror(e)};
    }
    auto w = std::make_unique<InotifyWatcher>(fd, wake, std::move(callback));
    try {
        w->start();
    } catch (const std::exception& e) {
        // When the thread cannot start, w's destructor closes both descriptors and skips the join.
        return Failure{e.what()};
    }
    return std::unique_ptr<Watcher>(std::move(w));
}
