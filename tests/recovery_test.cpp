// What a killed run of the app leaves in a linked folder, and how the next run recovers from it.
// The kills are real: the headless host and its git children get SIGKILL while a git hook
// holds git at the chosen moment.
#include "engine/sync.h"
#include "engine/sync_recovery.h"
#include "engine_support.h"
#include "fixture.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

std::string line_of(const fs::path& dir, const std::string& command)
{
    std::string out = sh(command, dir, true);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// A script that records the ids of itself, of the git that runs it and of that git's parent,
// then holds git there until it is killed.
fs::path holding_script(const fs::path& marker)
{
    fs::path script = marker.parent_path() / "hold.sh";
    write_file(script, "#!/bin/sh\necho \"$$ $PPID $(cut -d' ' -f4 /proc/$PPID/stat)\" > '" +
                           marker.string() + ".tmp'\nmv '" + marker.string() + ".tmp' '" +
                           marker.string() + "'\nexec sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

void install_holding_hook(const fs::path& repo, const std::string& hook, const fs::path& marker)
{
    fs::copy_file(holding_script(marker), repo / ".git" / "hooks" / hook);
}

// git add runs a file's clean filter while it holds the index lock: this one holds it there.
void hold_adds_of(const fs::path& repo, const std::string& pattern, const fs::path& marker)
{
    write_file(repo / ".git" / "info" / "attributes", pattern + " filter=hold\n");
    sh("git config filter.hold.clean '" + holding_script(marker).string() + "'", repo);
}

void release_adds(const fs::path& repo)
{
    fs::remove(repo / ".git" / "info" / "attributes");
}

// Waits for the hook's marker and returns the process ids it names.
std::vector<int> wait_for_marker(const fs::path& marker, std::chrono::seconds limit = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::vector<int> pids;
    std::istringstream in(fs::exists(marker) ? read_file(marker) : "");
    for (int pid; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// SIGKILL for the hook and git processes it named; the host is killed by its own handle.
void kill_all(const std::vector<int>& pids)
{
    for (int pid : pids) {
        if (pid > 1) {
            ::kill(pid, SIGKILL);
        }
    }
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

fs::path config_dir_with(const std::vector<Project>& projects)
{
    fs::path dir = make_temp_dir("config");
    Config config;
    config.preferences.run_on_startup = false;
    config.projects = projects;
    write_file(dir / "config.json", config_file_text(config));
    return dir;
}

const std::vector<std::pair<std::string, std::string>> fast_engine = {
    {"LINTEL_QUIET_PERIOD_MS", "200"}};

} // namespace

// A git commit of the app's cycle is killed while it holds the index lock; the lock stays behind
// across the restart and would block every later sync.
TEST(Recovery, aKilledCommitsIndexLock_isClearedAtTheNextStart_andTheEditIsPushed)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path marker = make_temp_dir("marker") / "held";
    hold_adds_of(work, "notes.md", marker);
    Project p = testing_support::make_project("p1", work);
    fs::path config = config_dir_with({p});

    write_file(work / "notes.md", "written before the kill\n");
    {
        Headless host(config, fast_engine);
        auto pids = wait_for_marker(marker);
        ASSERT_EQ(pids.size(), 3u) << "the cycle's git add never reached the filter";
        host.kill_now();
        kill_all(pids);
    }
    ASSERT_TRUE(fs::exists(work / ".git" / "index.lock"));
    release_adds(work);
    std::this_thread::sleep_for(20ms); // the lock is older than the next run

    Headless host(config, fast_engine);
    ASSERT_TRUE(eventually([&] {
        return line_of(remote, "git show main:notes.md") == "written before the kill";
    })) << line_of(work, "git status --porcelain");
    EXPECT_FALSE(fs::exists(work / ".git" / "index.lock"));
    EXPECT_EQ(host.finish(), 0);
}

// A lock is removed only when nobody holds it and an earlier run left it.
TEST(Recovery, indexLock_heldByALiveGitOrMadeInThisRun_isLeftAlone)
{
    fs::path work = clone_of(make_remote());
    const fs::path lock = work / ".git" / "index.lock";

    write_file(lock, "");
    EXPECT_FALSE(clear_stale_index_lock(work)) << "made during this run";
    sh("touch -d '2001-01-01 00:00:00' .git/index.lock", work);

    // The user's own git, busy in this repository (it waits in a hook).
    fs::path marker = make_temp_dir("marker") / "held";
    hold_adds_of(work, "a.md", marker);
    fs::remove(lock);
    write_file(work / "a.md", "a\n");
    sh("(git add a.md > /dev/null 2>&1 &)", work);
    auto pids = wait_for_marker(marker);
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_TRUE(fs::exists(lock));
    sh("touch -d '2001-01-01 00:00:00' .git/index.lock", work);
    EXPECT_FALSE(clear_stale_index_lock(work)) << "a live git holds it";
    EXPECT_TRUE(fs::exists(lock));

    // The cycle reports git's refusal instead of taking the lock away.
    AppState state;
    RecordingShell shell;
    KnownContent known;
    Project p = make_project("p1", work);
    write_file(work / "b.md", "b\n");
    EXPECT_EQ(sync_changes(state, shell, p, {(work / "b.md").string()}, known), CycleOutcome::Done);
    EXPECT_EQ(status_of(state, "p1").state, "invalid");
    EXPECT_NE(status_of(state, "p1").detail.find("index.lock"), std::string::npos);
    EXPECT_TRUE(fs::exists(lock));

    kill_all(pids);
    EXPECT_TRUE(eventually([&] { return clear_stale_index_lock(work); }, 10s))
        << "stale once its git is gone";
    EXPECT_FALSE(fs::exists(lock));
}

// The pull of an existing checkout is killed after the rebase moved the branch but before it put
// the autostash back: the user's uncommitted edit is then only in the rebase's autostash.
TEST(Recovery, aPullKilledBeforeItsAutostashReturns_givesTheEditBackAtTheNextStart)
{
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    fs::path remote = make_remote("killed-pull");
    // The checkout's origin is the bare path, which therefore names the repository too.
    const std::string slug = remote.string();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "theirs.md", "from the other computer\n");
    commit_all(other, "their edit", true);
    write_file(work / "committed.md", "a commit not pushed yet\n");
    commit_all(work, "my commit");
    write_file(work / "README.md", "# Notes\nan edit never committed\n");

    Project p = make_project("p1", work, SyncMode::Manual);
    fs::path config = config_dir_with({p});
    fs::path marker = make_temp_dir("marker") / "held";
    install_holding_hook(work, "post-rewrite", marker);
    {
        Headless host(config);
        // The start's background fetch writes FETCH_HEAD too; a pull beside it can misread it.
        ASSERT_TRUE(host.wait_for(
            [](const TJson& l) {
                return l.value("event", "") == "status" && l.value("payload", "") == "fetched";
            },
            30s));
        host.send({{"id", 1},
                   {"command", "link_folder"},
                   {"args",
                    {{"folder", work.string()},
                     {"name", "Notes"},
                     {"githubRepo", slug},
                     {"team", false}}}});
        auto pids = wait_for_marker(marker);
        ASSERT_EQ(pids.size(), 3u)
            << "the pull never reached its hook: "
            << host.wait_for([](const TJson& l) { return l.contains("id"); }, 1s)
                   .value_or(TJson())
                   .dump();
        host.kill_now();
        kill_all(pids);
    }
    ASSERT_TRUE(fs::exists(work / ".git" / "rebase-merge" / "autostash"));
    ASSERT_EQ(read_file(work / "README.md"), "# Notes\n") << "the edit is only in the autostash";
    fs::remove(work / ".git" / "hooks" / "post-rewrite");

    Headless host(config);
    ASSERT_TRUE(eventually([&] { return !fs::exists(work / ".git" / "rebase-merge"); }));
    EXPECT_EQ(read_file(work / "README.md"), "# Notes\nan edit never committed\n");
    EXPECT_EQ(line_of(work, "git stash list"), "");
    EXPECT_EQ(line_of(work, "git show HEAD:committed.md"), "a commit not pushed yet");

    TJson synced = host.call("sync_now");
    ASSERT_EQ(synced["ok"], true) << synced.dump();
    EXPECT_EQ(synced["result"][0]["ok"], true) << synced.dump();
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nan edit never committed");
    EXPECT_EQ(line_of(remote, "git show main:committed.md"), "a commit not pushed yet");
    EXPECT_EQ(line_of(remote, "git show main:theirs.md"), "from the other computer");
    EXPECT_EQ(host.finish(), 0);
}

// Settled from a terminal but never continued, with edits made meanwhile: nothing is listed, so
// the app must finish the rebase itself rather than hold the project for good.
TEST(Recovery, aStoppedRebaseWithNothingToSettle_isFinishedByTheNextCycle)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "README.md", "# Theirs\n");
    commit_all(other, "their edit", true);
    write_file(work / "README.md", "# Mine\n");
    commit_all(work, "my edit");
    sh("git pull -q --rebase", work, true);
    sh("git checkout --theirs README.md && git add README.md", work);
    write_file(work / "later.md", "written while it waited\n");
    write_file(work / "README.md", "# Mine, edited again\n");

    AppState state;
    RecordingShell shell;
    state.config.projects = {make_project("p1", work)};
    auto items = sync_now(state, shell);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_FALSE(fs::exists(work / ".git" / "rebase-merge"));
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Mine, edited again");
    EXPECT_EQ(line_of(remote, "git show main:later.md"), "written while it waited");
    EXPECT_EQ(line_of(work, "git stash list"), "");
}
