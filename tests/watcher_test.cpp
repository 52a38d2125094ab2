/*
 * Checks the file watcher end to end by changing real temporary folders and looking at the paths
 * it reports. The watcher calls back into a Collector, which adds each batch of paths to a
 * mutex-guarded set, while the test thread waits on that set with a timeout. A test builds a
 * WatchedTree, registers a folder, touches files and waits for the expected path. To show that
 * something was not reported, it writes a marker file last and waits for it, which relies on
 * events arriving in order.
 */
#include "engine/watcher.h"
#include "fixture.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Collects reported paths; tests wait for a marker path instead of sleeping.
class Collector
{
public:
    WatchCallback callback()
    {
        // Captures a raw pointer to this Collector, so the watcher has to be gone before the
        // Collector is destroyed.
        return [this](const std::vector<std::string>& paths) {
            std::unique_lock lock(lock_);
            // Waiting releases lock_, so a test can still call seen() or clear() while the gate is
            // closed. The held batch enters the set only after the gate opens.
            gate_.wait(lock, [this] { return open_; });
            for (const auto& p : paths) {
                seen_.insert(p);
            }
            changed_.notify_all();
        };
    }
    bool wait_for(const fs::path& path, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(lock_);
        // The condition is tested before sleeping, so a path that is already in the set returns at
        // once. To wait for a second report of the same path, call clear() first.
        return changed_.wait_for(lock, timeout, [&] { return seen_.count(path.string()) > 0; });
    }
    // Does not wait: false only means "not so far", so use it after wait_for() has returned for a
    // later event.
    bool seen(const fs::path& path)
    {
        std::lock_guard lock(lock_);
        return seen_.count(path.string()) > 0;
    }
    void clear()
    {
        std::lock_guard lock(lock_);
        seen_.clear();
    }
    // While closed, the watcher's thread is held inside the callback.
    void set_open(bool open)
    {
        std::lock_guard lock(lock_);
        open_ = open;
        gate_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::condition_variable gate_;
    bool open_ = true;
    std::set<std::string> seen_;
};

struct WatchedTree
{
    WatchedTree()
    {
        auto made = make_watcher(collector.callback());
        // EXPECT is used because a constructor cannot contain ASSERT, which returns a value-less
        // result from the function. On failure watcher stays null.
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        if (made.ok()) {
            watcher = std::move(made).value();
        }
    }
    ~WatchedTree()
    {
        // Open the gate first: a callback still held there could not return, and a watcher that
        // waits for its thread would hang.
        collector.set_open(true);
        watcher.reset();
    }
    // Declared before watcher so that it is destroyed after it.
    Collector collector;
    std::unique_ptr<Watcher> watcher;
};

} // namespace

TEST(InotifyWatcher, reportsCreateModifyRenameAndDelete_withAbsolutePaths)
{
    fs::path root = make_temp_dir("watched");
    write_file(root / "old.md", "a\n");
    WatchedTree t;
    ASSERT_TRUE(t.watcher->watch(root).ok());

    write_file(root / "new.md", "new\n");
    EXPECT_TRUE(t.collector.wait_for(root / "new.md")) << "create";
    t.collector.clear();
    write_file(root / "new.md", "changed\n");
    EXPECT_TRUE(t.collector.wait_for(root / "new.md")) << "modify";
    fs::rename(root / "old.md", root / "renamed.md");
    EXPECT_TRUE(t.collector.wait_for(root / "renamed.md")) << "rename target";
    // Checked without waiting, so the old name must arrive in the same batch as the new one or an
    // earlier one.
    EXPECT_TRUE(t.collector.seen(root / "old.md")) << "rename source";
    fs::remove(root / "new.md");
    t.collector.clear();
    write_file(root / "marker", "");
    ASSERT_TRUE(t.collector.wait_for(root / "marker"));
}

TEST(InotifyWatcher, watchesFoldersCreatedLater_includingWhatWasWrittenBeforeTheirWatch)
{
    fs::path root = make_temp_dir("watched");
    WatchedTree t;
    ASSERT_TRUE(t.watcher->watch(root).ok());
    fs::create_directories(root / "sub" / "deeper");
    // Inotify watches are not recursive, so this file can exist before "deeper" has a watch;
    // finding it then takes a scan of the new folder. later.md below tests the live watch.
    write_file(root / "sub" / "deeper" / "early.md", "x\n");
    EXPECT_TRUE(t.collector.wait_for(root / "sub" / "deeper" / "early.md"));
    write_file(root / "sub" / "deeper" / "later.md", "y\n");
    EXPECT_TRUE(t.collector.wait_for(root / "sub" / "deeper" / "later.md"));

    fs::create_directories(root / "moved-in-src");
    fs::path outside = make_temp_dir("outside");
    write_file(outside / "pack" / "doc.md", "z\n");
    // Moving a filled folder raises an event for the folder, not for doc.md inside it. The rename
    // also needs both temporary folders on one file system.
    fs::rename(outside / "pack", root / "pack");
    EXPECT_TRUE(t.collector.wait_for(root / "pack" / "doc.md")) << "a folder moved in";
    write_file(root / "pack" / "after.md", "z\n");
    EXPECT_TRUE(t.collector.wait_for(root / "pack" / "after.md"));

    // An inotify watch follows the folder itself, not its name, so the stored path must change or
    // inner.md would be reported under "pack".
    fs::rename(root / "pack", root / "renamed");
    write_file(root / "renamed" / "inner.md", "z\n");
    EXPECT_TRUE(t.collector.wait_for(root / "renamed" / "inner.md")) << "under its new name";
    fs::rename(root / "renamed", outside / "gone");
    write_file(outside / "gone" / "away.md", "z\n");
    write_file(root / "marker", "");
    ASSERT_TRUE(t.collector.wait_for(root / "marker"));
    // A leftover watch would report away.md under the folder's last known path, hence root and not
    // outside.
    EXPECT_FALSE(t.collector.seen(root / "renamed" / "away.md")) << "a folder moved out is left";
}

TEST(InotifyWatcher, survivesTheFolderBeingDeletedAndCreatedAgain)
{
    fs::path root = make_temp_dir("watched");
    write_file(root / "sub" / "a.md", "a\n");
    WatchedTree t;
    ASSERT_TRUE(t.watcher->watch(root).ok());
    // Deleting a folder ends its inotify watches. The test does not call watch() again, so the
    // watcher has to notice the new folder itself.
    fs::remove_all(root);
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "back.md", "back\n");
    EXPECT_TRUE(t.collector.wait_for(root / "sub" / "back.md"));
    t.collector.clear();
    write_file(root / "sub" / "again.md", "again\n");
    EXPECT_TRUE(t.collector.wait_for(root / "sub" / "again.md"));

    fs::path later = make_temp_dir("later");
    fs::remove(later);
    // The call fails yet the request is remembered: the report below comes without a second
    // watch().
    EXPECT_FALSE(t.watcher->watch(later).ok()) << "a missing folder is an error";
    fs::create_directories(later);
    write_file(later / "x.md", "x\n");
    EXPECT_TRUE(t.collector.wait_for(later / "x.md")) << "but is watched once it appears";
}

TEST(InotifyWatcher, unwatchStopsReports_andSkippedFoldersAreNotEntered)
{
    fs::path a = make_temp_dir("a");
    fs::path b = make_temp_dir("b");
    fs::create_directories(a / ".git" / "objects");
    fs::create_directories(a / "node_modules" / "pkg");
    WatchedTree t;
    ASSERT_TRUE(t.watcher->watch(a).ok());
    ASSERT_TRUE(t.watcher->watch(b).ok());
    write_file(a / ".git" / "objects" / "x", "");
    write_file(a / "node_modules" / "pkg" / "y", "");
    ASSERT_TRUE(t.watcher->unwatch(b).ok());
    EXPECT_FALSE(t.watcher->unwatch(b).ok());
    write_file(b / "quiet.md", "");
    // Written under a, because b no longer reports anything.
    write_file(a / "marker", "");
    ASSERT_TRUE(t.collector.wait_for(a / "marker"));
    EXPECT_FALSE(t.collector.seen(b / "quiet.md"));
    EXPECT_FALSE(t.collector.seen(a / ".git" / "objects" / "x"));
    EXPECT_FALSE(t.collector.seen(a / "node_modules" / "pkg" / "y"));
}

TEST(InotifyWatcher, queueOverflow_reportsTheWatchedFolder_soNothingIsDropped)
{
    fs::path root = make_temp_dir("watched");
    WatchedTree t;
    ASSERT_TRUE(t.watcher->watch(root).ok());
    write_file(root / "first", "");
    ASSERT_TRUE(t.collector.wait_for(root / "first"));
    t.collector.clear();
    t.collector.set_open(false);
    write_file(root / "hold", ""); // the watcher's thread now waits inside the callback
    // Gives the thread time to pick up "hold" and block, so that the writes below pile up in the
    // kernel queue.
    std::this_thread::sleep_for(200ms);
    // Enough writes to exceed inotify's usual default limit of 16384 queued events. Inotify merges
    // identical neighbouring events, so the names rotate: i = 49 writes f49, i = 50 writes f0
    // again.
    for (int i = 0; i < 20000; ++i) {
        write_file(root / ("f" + std::to_string(i % 50)), std::to_string(i));
    }
    t.collector.set_open(true);
    // An overflow event names no file, so the watched root is the path expected here.
    EXPECT_TRUE(t.collector.wait_for(root)) << "the folder itself stands for the lost events";
}
