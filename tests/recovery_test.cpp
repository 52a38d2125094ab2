// What a killed run of the app leaves in a linked folder, and how the next run recovers from it.
// The kills are real: the headless host and its git children get SIGKILL while a git hook
// holds git at the chosen moment.
#include "engine/sync.h"
#include "engine/sync_recovery.h"
#include "engine_support.h"
#include "fixture.h"
#include "views/conflicts.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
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

// SIGKILL for the hook and git processes it named; the host is killed by its own handle. git goes
// before its hook: a hook dying first lets git go on for a moment, and git then ends as it does on
// a failed hook (removing its locks) rather than as a killed one.
void kill_all(const std::vector<int>& pids)
{
    for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) {
        if (*pid > 1) {
            ::kill(*pid, SIGKILL);
        }
    }
}

// Live processes whose working folder is dir or a folder inside it (its git dir included).
std::vector<int> processes_working_in(const fs::path& dir)
{
    std::error_code ec;
    const std::string place = fs::weakly_canonical(dir, ec).string();
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code link_ec;
        const std::string cwd = fs::read_symlink(entry.path() / "cwd", link_ec).string();
        if (!link_ec && (cwd == place || cwd.starts_with(place + "/"))) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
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

// Waits for the start's background fetch, which writes FETCH_HEAD too: a pull beside it can
// misread it.
bool wait_for_first_fetch(Headless& host)
{
    return host
        .wait_for(
            [](const TJson& l) {
                return l.value("event", "") == "status" && l.value("payload", "") == "fetched";
            },
            30s)
        .has_value();
}

// Links the checkout as the project "Notes" of the repository named by slug (its answer is not
// waited for).
void send_link(Headless& host, const fs::path& folder, const std::string& slug)
{
    host.send({{"id", 1},
               {"command", "link_folder"},
               {"args",
                {{"folder", folder.string()},
                 {"name", "Notes"},
                 {"githubRepo", slug},
                 {"team", false}}}});
}

const std::vector<std::pair<std::string, std::string>> fast_engine = {
    {"LINTEL_QUIET_PERIOD_MS", "200"}};

// The locks a killed git can leave in a clone's state folder, each blocking some later git run.
const std::vector<std::string> lock_names = {
    "index.lock",
    "HEAD.lock",
    "ORIG_HEAD.lock",
    "config.lock",
    "packed-refs.lock",
    "refs/heads/main.lock",
    "refs/heads/team/topic.lock",
    "refs/remotes/origin/main.lock",
    "refs/stash.lock",
    "logs/refs/heads/main.lock",
    "objects/info/commit-graph.lock",
};

// Leaves a lock as a git killed in an earlier run of the app would have.
void leave_old_lock(const fs::path& lock)
{
    fs::create_directories(lock.parent_path());
    write_file(lock, "");
    sh("touch -d '2001-01-01 00:00:00' '" + lock.string() + "'");
}

std::vector<std::string> names_of(const std::vector<fs::path>& removed, const fs::path& git_dir)
{
    std::vector<std::string> names;
    for (const auto& p : removed) {
        names.push_back(p.lexically_relative(git_dir).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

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
    // A git run the host started last (its pull, the housekeeping after a fetch) may hold a lock
    // for a moment, even just after the host has quit; a stale one would stay.
    EXPECT_EQ(host.finish(), 0);
    EXPECT_TRUE(eventually([&] { return !fs::exists(work / ".git" / "index.lock"); }, 10s));
}

// A commit of the app's cycle is killed while git updates the branch: HEAD.lock and the branch's
// lock stay behind across the restart and would block every later commit.
TEST(Recovery, aCommitKilledWhileUpdatingTheBranch_leavesLocksThatTheNextStartClears)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path marker = make_temp_dir("marker") / "held";
    // The reference-transaction hook runs while git holds the locks of the refs it updates.
    fs::path hook = work / ".git" / "hooks" / "reference-transaction";
    write_file(hook, "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\n[ -e '" + marker.string() +
                         "' ] && exit 0\nexec '" + holding_script(marker).string() + "'\n");
    fs::permissions(hook, fs::perms::owner_all);
    Project p = testing_support::make_project("p1", work);
    fs::path config = config_dir_with({p});

    write_file(work / "notes.md", "committed when the app was killed\n");
    {
        Headless host(config, fast_engine);
        auto pids = wait_for_marker(marker);
        ASSERT_EQ(pids.size(), 3u) << "the cycle's commit never reached the hook";
        host.kill_now();
        kill_all(pids);
    }
    ASSERT_TRUE(fs::exists(work / ".git" / "HEAD.lock"));
    ASSERT_TRUE(fs::exists(work / ".git" / "refs" / "heads" / "main.lock"));
    fs::remove(hook);
    std::this_thread::sleep_for(20ms); // the locks are older than the next run

    Headless host(config, fast_engine);
    ASSERT_TRUE(eventually([&] {
        return line_of(remote, "git show main:notes.md") == "committed when the app was killed";
    })) << line_of(work, "git status --porcelain");
    EXPECT_EQ(host.finish(), 0);
    EXPECT_TRUE(eventually([&] { return line_of(work, "find .git -name '*.lock'").empty(); }, 10s))
        << line_of(work, "find .git -name '*.lock'");
}

// Whatever lock an earlier run left, the next sync clears it and goes through.
TEST(Recovery, everyStaleLock_isCleared_andTheSyncGoesThrough)
{
    fs::path remote = make_remote();
    for (const auto& name : lock_names) {
        SCOPED_TRACE(name);
        fs::path work = clone_of(remote, "work-" + std::to_string(&name - lock_names.data()));
        leave_old_lock(work / ".git" / name);
        const std::string text = "written beside " + name;
        write_file(work / "notes.md", text + "\n");

        AppState state;
        RecordingShell shell;
        state.config.projects = {make_project("p1", work)};
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].ok) << items[0].detail;
        EXPECT_FALSE(fs::exists(work / ".git" / name));
        EXPECT_EQ(line_of(remote, "git show main:notes.md"), text);
    }
}

// A lock is removed only when nobody holds the repository and an earlier run left it.
TEST(Recovery, locks_heldByALiveGitOrMadeInThisRun_areLeftAlone)
{
    fs::path work = clone_of(make_remote());
    const fs::path git_dir = work / ".git";
    const fs::path lock = git_dir / "index.lock";

    for (const auto& name : lock_names) {
        write_file(git_dir / name, "");
    }
    EXPECT_TRUE(clear_stale_locks(work).empty()) << "made during this run";
    for (const auto& name : lock_names) {
        EXPECT_TRUE(fs::exists(git_dir / name)) << name;
        fs::remove(git_dir / name);
    }

    // The user's own git, busy in this repository (it waits in a filter), beside locks as old
    // as an earlier run's.
    fs::path marker = make_temp_dir("marker") / "held";
    hold_adds_of(work, "a.md", marker);
    write_file(work / "a.md", "a\n");
    sh("(git add a.md > /dev/null 2>&1 &)", work);
    auto pids = wait_for_marker(marker);
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_TRUE(fs::exists(lock));
    for (const auto& name : lock_names) {
        leave_old_lock(git_dir / name);
    }
    EXPECT_TRUE(clear_stale_locks(work).empty()) << "a live git holds the repository";
    for (const auto& name : lock_names) {
        EXPECT_TRUE(fs::exists(git_dir / name)) << name;
    }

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
    std::vector<std::string> removed;
    EXPECT_TRUE(eventually(
        [&] {
            removed = names_of(clear_stale_locks(work), git_dir);
            return !removed.empty();
        },
        10s))
        << "stale once its git is gone";
    std::vector<std::string> expected = lock_names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
}

// A linked work tree keeps its HEAD and index in a state folder of its own and shares the refs
// and config with the main checkout; a git busy in any work tree holds the repository.
TEST(Recovery, staleLocksOfALinkedWorkTree_areClearedInItsOwnAndTheSharedStateFolder)
{
    fs::path main_tree = clone_of(make_remote());
    fs::path linked = main_tree.parent_path() / "linked-tree";
    sh("git worktree add -q '" + linked.string() + "' -b side", main_tree);
    const fs::path common = main_tree / ".git";
    const fs::path own = common / "worktrees" / "linked-tree";
    ASSERT_TRUE(fs::is_directory(own));
    const std::vector<fs::path> locks = {own / "HEAD.lock", own / "index.lock",
                                         common / "refs" / "heads" / "side.lock",
                                         common / "packed-refs.lock", common / "config.lock"};

    fs::path marker = make_temp_dir("marker") / "held";
    hold_adds_of(main_tree, "a.md", marker);
    write_file(main_tree / "a.md", "a\n");
    sh("(git add a.md > /dev/null 2>&1 &)", main_tree);
    auto pids = wait_for_marker(marker);
    ASSERT_EQ(pids.size(), 3u);
    for (const auto& l : locks) {
        leave_old_lock(l);
    }
    EXPECT_TRUE(clear_stale_locks(linked).empty()) << "a git in the main work tree is busy";
    kill_all(pids);

    leave_old_lock(own / "ORIG_HEAD.lock");
    std::vector<fs::path> removed;
    EXPECT_TRUE(eventually(
        [&] {
            removed = clear_stale_locks(linked);
            return !removed.empty();
        },
        10s));
    std::sort(removed.begin(), removed.end());
    std::vector<fs::path> expected = locks;
    expected.push_back(own / "ORIG_HEAD.lock");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);

    // Clearing the main checkout leaves the linked tree's own state to that tree.
    leave_old_lock(own / "index.lock");
    EXPECT_TRUE(clear_stale_locks(main_tree).empty());
    EXPECT_TRUE(fs::exists(own / "index.lock"));
}

// The pull of an existing checkout is killed after it moved the branch but before it wrote the
// files it brought and put the autostash back: the user's uncommitted edit is then only in the
// stash list, and the new files only in the branch.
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
    (void)act_after_git("update-ref", "'" + holding_script(marker).string() + "'");
    {
        Headless host(config);
        ASSERT_TRUE(wait_for_first_fetch(host));
        send_link(host, work, slug);
        auto pids = wait_for_marker(marker);
        ASSERT_EQ(pids.size(), 3u)
            << "the pull never moved the branch: "
            << host.wait_for([](const TJson& l) { return l.contains("id"); }, 1s)
                   .value_or(TJson())
                   .dump();
        host.kill_now();
        kill_all(pids);
    }
    remove_fake_program("git");
    ASSERT_EQ(line_of(work, "git show HEAD:theirs.md"), "from the other computer");
    ASSERT_FALSE(fs::exists(work / "theirs.md")) << "the branch moved before the files";
    ASSERT_NE(line_of(work, "git stash list"), "");
    ASSERT_EQ(read_file(work / "README.md"), "# Notes\n") << "the edit is only in the autostash";

    Headless host(config);
    ASSERT_TRUE(eventually([&] {
        return !fs::exists(work / ".git" / "lintel-pull-take") &&
               line_of(work, "git stash list").empty();
    }));
    EXPECT_EQ(read_file(work / "README.md"), "# Notes\nan edit never committed\n");
    EXPECT_EQ(read_file(work / "theirs.md"), "from the other computer\n");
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

namespace {

// A checkout with edits not committed yet, one commit of its own to replay and one commit of the
// other computer's to pull. The user saves notes.md again once the pull has written the files it
// brought, before the pull puts its autostash back: that entry then cannot go back as it is.
struct SavedDuringPull
{
    fs::path remote = make_remote("saved-during-pull");
    fs::path work = clone_of(remote);

    explicit SavedDuringPull(const std::string& saved_meanwhile, const std::string& hold = "")
    {
        fs::path other = clone_of(remote, "other");
        write_file(other / "theirs.md", "from the other computer\n");
        commit_all(other, "their edit", true);
        write_file(work / "notes.md", "notes\n");
        write_file(work / "todo.md", "todo\n");
        commit_all(work, "my commit");
        write_file(work / "notes.md", "notes\nolder line\n");
        write_file(work / "todo.md", "todo\nnot saved again\n");
        fs::path saved = make_temp_dir("saved") / "notes.md";
        write_file(saved, saved_meanwhile);
        // The autostash writes HEAD's files first; the second writing is the pull's.
        std::string save = "cp '" + saved.string() + "' '" + (work / "notes.md").string() + "'";
        if (!hold.empty()) {
            save += "\n" + hold.substr(0, hold.find_last_not_of('\n') + 1);
        }
        (void)act_after_git("checkout-index", save, 2);
    }

    void expect_every_edit_kept(const std::string& saved_meanwhile)
    {
        EXPECT_EQ(read_file(work / "notes.md"), saved_meanwhile) << "as the user last saved it";
        EXPECT_EQ(read_file(work / "todo.md"), "todo\nnot saved again\n") << "back from the stash";
        EXPECT_EQ(line_of(work, "git stash list"), "");
        EXPECT_EQ(line_of(work, "git ls-files -u"), "") << "nothing to settle";
        EXPECT_EQ(line_of(work, "git log -1 --format=%s"), "lintel: sync local edits");
        EXPECT_EQ(line_of(work, "git show HEAD:notes.md"), "notes\nolder line")
            << "the older text of the file saved again is in the history";
    }
};

} // namespace

TEST(Recovery, anAutostashThePullCouldNotPutBack_returnsUnderTheFileSavedMeanwhile)
{
    const std::string saved_cases[] = {
        "notes\nolder line\nnewer line\n", // the editor still held the older text
        "rewritten while the pull ran\n",  // or the user wrote it anew
    };
    for (const std::string& saved : saved_cases) {
        SCOPED_TRACE(saved);
        SavedDuringPull c(saved);
        auto pulled = pull_project(c.work);
        ASSERT_TRUE(pulled.ok()) << pulled.error();
        c.expect_every_edit_kept(saved);

        AppState state;
        RecordingShell shell;
        state.config.projects = {make_project("p1", c.work, SyncMode::Manual)};
        remove_fake_program("git");
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].ok) << items[0].detail;
        EXPECT_EQ(read_file(c.work / "notes.md"), saved);
        EXPECT_EQ(line_of(c.remote, "git show main:notes.md") + "\n", saved);
        EXPECT_EQ(line_of(c.remote, "git show main:todo.md"), "todo\nnot saved again");
        EXPECT_EQ(line_of(c.remote, "git show main:theirs.md"), "from the other computer");
        EXPECT_EQ(line_of(c.remote, "git log -p main -- notes.md | grep -c '^+older line'"), "1");
    }
}

// The same pull, with the app killed while the file is saved: the autostash is in the stash list
// alone, and the next start puts it back.
TEST(Recovery, anAutostashStoredAfterAKill_isPutBackAtTheNextStart)
{
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    fs::path marker = make_temp_dir("marker") / "held";
    const fs::path release = marker.parent_path() / "release";
    const std::string saved = "rewritten while the pull ran\n";
    SavedDuringPull c(saved, "echo $$ > '" + marker.string() + "'\nwhile [ ! -e '" +
                                 release.string() + "' ]; do sleep 0.05; done\n");
    Project p = make_project("p1", c.work, SyncMode::Manual);
    fs::path config = config_dir_with({p});
    {
        Headless host(config);
        ASSERT_TRUE(wait_for_first_fetch(host));
        send_link(host, c.work, c.remote.string());
        ASSERT_EQ(wait_for_marker(marker).size(), 1u) << "the pull never reached its hook";
        host.kill_now();
    }
    write_file(release, "");
    ASSERT_TRUE(eventually([&] {
        return line_of(c.work, "git stash list").find("autostash") != std::string::npos;
    })) << "the autostash is not in the stash list";
    ASSERT_TRUE(eventually([&] { return processes_working_in(c.work).empty(); }));
    remove_fake_program("git");
    ASSERT_EQ(read_file(c.work / "todo.md"), "todo\n") << "the edit is only in the stash";

    Headless host(config);
    ASSERT_TRUE(eventually([&] { return line_of(c.work, "git stash list").empty(); }))
        << line_of(c.work, "git stash list; git status --short");
    c.expect_every_edit_kept(saved);
    TJson synced = host.call("sync_now");
    ASSERT_EQ(synced["ok"], true) << synced.dump();
    EXPECT_EQ(synced["result"][0]["ok"], true) << synced.dump();
    EXPECT_EQ(line_of(c.remote, "git show main:todo.md"), "todo\nnot saved again");
    EXPECT_EQ(host.finish(), 0);
}

// git's autostash records the tree and then resets it: a save between the two was overwritten
// unread. The pull's own autostash never lets go of text it has not read, whenever the save
// lands: just after the entry was taken (the file goes back and the entry is taken again), or
// after the file was moved out (HEAD's file is not written over it; the entry goes back under it,
// its older text committed, and the pull is tried again).
TEST(Recovery, aSaveWhileThePullTakesItsAutostash_isNeverOverwritten)
{
    struct Case
    {
        const char* moment;
        bool older_committed;
    };
    for (const Case& c : {Case{"stash create autostash", false}, Case{"read-tree -m HEAD", true}}) {
        SCOPED_TRACE(c.moment);
        const std::string saved = "notes\nolder line\nsaved while the pull began\n";
        SavedDuringPull fixture(saved);
        remove_fake_program("git");
        const fs::path copy = make_temp_dir("save") / "notes.md";
        write_file(copy, saved);
        const fs::path armed = act_after_git(c.moment, "cp '" + copy.string() + "' notes.md");

        auto pulled = pull_project(fixture.work);
        remove_fake_program("git");
        ASSERT_TRUE(pulled.ok()) << pulled.error();
        ASSERT_FALSE(fs::exists(armed)) << "the save never happened";
        EXPECT_EQ(read_file(fixture.work / "notes.md"), saved);
        EXPECT_EQ(read_file(fixture.work / "todo.md"), "todo\nnot saved again\n");
        EXPECT_EQ(line_of(fixture.work, "git stash list"), "");
        EXPECT_EQ(line_of(fixture.work, "git ls-files -u"), "");
        EXPECT_EQ(line_of(fixture.work, "git show HEAD:theirs.md"), "from the other computer");
        EXPECT_EQ(line_of(fixture.work, "git log -p | grep -c '^+older line'"),
                  c.older_committed ? "1" : "0");
        EXPECT_FALSE(fs::exists(fixture.work / ".git" / "lintel-pull-aside"));
    }
}

// With nothing to pull, files with uncommitted edits are never touched: not even rewritten with
// the same text, which an editor would take for a change on the disk.
TEST(Recovery, aPullWithNothingToPull_leavesEditedFilesAlone)
{
    fs::path remote = make_remote("nothing-to-pull");
    fs::path work = clone_of(remote);
    write_file(work / "README.md", "# Notes\nnot committed\n");
    struct stat before
    {
    };
    ASSERT_EQ(::stat((work / "README.md").c_str(), &before), 0);
    ASSERT_TRUE(pull_project(work).ok());
    struct stat after
    {
    };
    ASSERT_EQ(::stat((work / "README.md").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_file(work / "README.md"), "# Notes\nnot committed\n");
    EXPECT_EQ(line_of(work, "git stash list"), "");
}

// The app killed while the pull's autostash has the edited files out of the work tree (here
// while git compares one whose line endings its filters change): the next start puts them back.
TEST(Recovery, aPullKilledWithFilesMovedOut_putsThemBackAtTheNextStart)
{
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    fs::path remote = make_remote("moved-out");
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "theirs.md", "from the other computer\n");
    commit_all(other, "their edit", true);
    write_file(work / ".gitattributes", "notes.txt text eol=crlf\n");
    write_file(work / "notes.txt", "one\r\n");
    commit_all(work, "my commit");
    write_file(work / "notes.txt", "one\r\ntwo\r\n");

    Project p = make_project("p1", work, SyncMode::Manual);
    fs::path config = config_dir_with({p});
    {
        Headless host(config);
        ASSERT_TRUE(wait_for_first_fetch(host));
        (void)act_after_git("hash-object", "kill -9 $PPID");
        send_link(host, work, remote.string());
        ASSERT_TRUE(eventually([&] { return !fs::exists(work / "notes.txt"); }));
        host.kill_now();
    }
    remove_fake_program("git");
    ASSERT_TRUE(fs::exists(work / ".git" / "lintel-pull-aside")) << "nothing was moved out";

    Headless host(config);
    ASSERT_TRUE(eventually([&] { return fs::exists(work / "notes.txt"); }));
    EXPECT_EQ(read_file(work / "notes.txt"), "one\r\ntwo\r\n");
    ASSERT_TRUE(eventually([&] { return line_of(work, "git stash list").empty(); }))
        << line_of(work, "git stash list");
    EXPECT_FALSE(fs::exists(work / ".git" / "lintel-pull-aside"));
    TJson synced = host.call("sync_now");
    ASSERT_EQ(synced["ok"], true) << synced.dump();
    EXPECT_EQ(synced["result"][0]["ok"], true) << synced.dump();
    EXPECT_EQ(read_file(work / "notes.txt"), "one\r\ntwo\r\n");
    EXPECT_EQ(line_of(remote, "git show main:notes.txt"), "one\ntwo");
    EXPECT_EQ(line_of(remote, "git show main:theirs.md"), "from the other computer");
    EXPECT_EQ(host.finish(), 0);
}

namespace {

// A checkout whose shared.md the other computer changed (its first line) and pushed: the pull
// replaces that file.
struct TheirsToPull
{
    fs::path remote = make_remote("theirs-to-pull");
    fs::path work = clone_of(remote);

    TheirsToPull()
    {
        write_file(work / "shared.md", "first\nsecond\nthird\n");
        commit_all(work, "shared", true);
        fs::path other = clone_of(remote, "other");
        write_file(other / "shared.md", "their first\nsecond\nthird\n");
        commit_all(other, "their edit", true);
    }

    std::vector<std::string> names_beside() const
    {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(work)) {
            const std::string name = entry.path().filename().string();
            if (name.find("kept while pulling") != std::string::npos) {
                out.push_back(name);
            }
        }
        return out;
    }
};

} // namespace

// git writes a file it checked a moment before: a save between the two was lost. The pull writes
// a file only once its old copy is out of the work tree and compared, and never over one saved
// since: whenever the save lands, it is kept.
TEST(Recovery, aSaveWhileThePullReplacesThatFile_isNeverOverwritten)
{
    struct Case
    {
        const char* moment; // the pull's git run after which the user saves
        const char* saved;
        const char* kept; // what shared.md then holds
    };
    const Case cases[] = {
        // Before the old copy is taken: the edit goes out of the way and comes back merged.
        {"--untracked-files=no", "first\nsecond\nthird\nmine\n",
         "their first\nsecond\nthird\nmine\n"},
        // Once it is out, before and after the branch moves: the saved file stays as saved.
        {"read-tree", "rewritten while the pull ran\n", "rewritten while the pull ran\n"},
        {"update-ref", "rewritten while the pull ran\n", "rewritten while the pull ran\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moment);
        TheirsToPull fixture;
        const fs::path copy = make_temp_dir("save") / "shared.md";
        write_file(copy, c.saved);
        const fs::path armed = act_after_git(
            c.moment, "cp '" + copy.string() + "' '" + (fixture.work / "shared.md").string() + "'");
        auto pulled = pull_project(fixture.work);
        remove_fake_program("git");
        ASSERT_TRUE(pulled.ok()) << pulled.error();
        ASSERT_FALSE(fs::exists(armed)) << "the save never happened";
        EXPECT_EQ(read_file(fixture.work / "shared.md"), c.kept);
        EXPECT_EQ(line_of(fixture.work, "git show HEAD:shared.md"), "their first\nsecond\nthird");
        EXPECT_EQ(head_of(fixture.work), head_of(fixture.remote, "main"));
        EXPECT_EQ(line_of(fixture.work, "git stash list"), "");
        EXPECT_TRUE(fixture.names_beside().empty());
        EXPECT_FALSE(fs::exists(fixture.work / ".git" / "lintel-pull-take"));

        AppState state;
        RecordingShell shell;
        state.config.projects = {make_project("p1", fixture.work, SyncMode::Manual)};
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].ok) << items[0].detail;
        EXPECT_EQ(line_of(fixture.remote, "git show main:shared.md") + "\n", c.kept);
    }
}

// The app killed while the pull has the old copies out of the work tree: before the branch moved
// they go back and the index with them; after, the new files are written. Either way the next
// pull ends where a whole one would.
TEST(Recovery, aPullKilledWhileItReplacesFiles_isUndoneOrFinishedAtTheNextStart)
{
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    for (const char* moment : {"read-tree", "update-ref"}) {
        SCOPED_TRACE(moment);
        TheirsToPull fixture;
        Project p = make_project("p1", fixture.work, SyncMode::Manual);
        fs::path config = config_dir_with({p});
        {
            Headless host(config);
            ASSERT_TRUE(wait_for_first_fetch(host));
            const fs::path armed = act_after_git(moment, "kill -9 $PPID");
            send_link(host, fixture.work, fixture.remote.string());
            // The host waits on that git until it is killed.
            ASSERT_TRUE(eventually([&] { return !fs::exists(armed); }));
            host.kill_now();
        }
        remove_fake_program("git");
        ASSERT_TRUE(fs::exists(fixture.work / ".git" / "lintel-pull-take"));
        ASSERT_FALSE(fs::exists(fixture.work / "shared.md")) << "nothing was moved out";
        const bool moved = std::string(moment) == "update-ref";
        EXPECT_EQ(line_of(fixture.work, "git show HEAD:shared.md"),
                  moved ? "their first\nsecond\nthird" : "first\nsecond\nthird");

        Headless host(config);
        ASSERT_TRUE(eventually([&] {
            return !fs::exists(fixture.work / ".git" / "lintel-pull-take") &&
                   fs::exists(fixture.work / "shared.md");
        }));
        TJson synced = host.call("sync_now");
        ASSERT_EQ(synced["ok"], true) << synced.dump();
        EXPECT_EQ(synced["result"][0]["ok"], true) << synced.dump();
        EXPECT_EQ(read_file(fixture.work / "shared.md"), "their first\nsecond\nthird\n");
        EXPECT_EQ(line_of(fixture.work, "git status --porcelain"), "");
        EXPECT_EQ(head_of(fixture.work), head_of(fixture.remote, "main"));
        EXPECT_TRUE(fixture.names_beside().empty());
        EXPECT_EQ(host.finish(), 0);
    }
}

// git's stash apply, too, checks a file and writes it later. The pull's autostash goes back by
// the same steps as the pull's own files: a save landing once the file's old copy is out is kept
// as saved.
TEST(Recovery, aSaveWhileTheAutostashGoesBack_isNeverOverwritten)
{
    TheirsToPull fixture;
    write_file(fixture.work / "README.md", "# Notes\nnot committed\n");
    const fs::path copy = make_temp_dir("save") / "README.md";
    write_file(copy, "# Notes\nnot committed\nsaved while it went back\n");
    // The autostash's, the pull's and then the entry's own reading of a tree.
    const fs::path armed = act_after_git(
        "read-tree", "cp '" + copy.string() + "' '" + (fixture.work / "README.md").string() + "'",
        3);

    auto pulled = pull_project(fixture.work);
    remove_fake_program("git");
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    ASSERT_FALSE(fs::exists(armed)) << "the save never happened";
    EXPECT_EQ(read_file(fixture.work / "README.md"), read_file(copy));
    EXPECT_EQ(read_file(fixture.work / "shared.md"), "their first\nsecond\nthird\n");
    EXPECT_EQ(line_of(fixture.work, "git stash list"), "");
    EXPECT_TRUE(fixture.names_beside().empty());
    EXPECT_FALSE(fs::exists(fixture.work / ".git" / "lintel-apply-take"));
}

// The app killed while the autostash goes back: before the entry left the stash list the return
// is undone and made again; after, it is finished. The edit is in the work tree either way.
TEST(Recovery, anAutostashReturnKilledHalfWay_isMadeAgainOrFinished)
{
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    struct Case
    {
        const char* moment;
        int nth;
    };
    // Once its files are out, once the merged ones are written, once the entry is dropped.
    for (const Case& k : {Case{"read-tree", 3}, Case{"checkout-index", 3}, Case{"drop", 1}}) {
        SCOPED_TRACE(k.moment);
        TheirsToPull fixture;
        write_file(fixture.work / "shared.md", "first\nsecond\nthird\nnot committed\n");
        Project p = make_project("p1", fixture.work, SyncMode::Manual);
        fs::path config = config_dir_with({p});
        {
            Headless host(config);
            ASSERT_TRUE(wait_for_first_fetch(host));
            const fs::path armed = act_after_git(k.moment, "kill -9 $PPID", k.nth);
            send_link(host, fixture.work, fixture.remote.string());
            ASSERT_TRUE(eventually([&] { return !fs::exists(armed); }));
            host.kill_now();
        }
        remove_fake_program("git");
        ASSERT_TRUE(fs::exists(fixture.work / ".git" / "lintel-apply-take"));

        Headless host(config);
        ASSERT_TRUE(eventually([&] {
            return !fs::exists(fixture.work / ".git" / "lintel-apply-take") &&
                   line_of(fixture.work, "git stash list").empty();
        })) << line_of(fixture.work, "git stash list; git status --short");
        EXPECT_EQ(read_file(fixture.work / "shared.md"),
                  "their first\nsecond\nthird\nnot committed\n");
        EXPECT_TRUE(fixture.names_beside().empty());
        TJson synced = host.call("sync_now");
        ASSERT_EQ(synced["ok"], true) << synced.dump();
        EXPECT_EQ(synced["result"][0]["ok"], true) << synced.dump();
        EXPECT_EQ(line_of(fixture.remote, "git show main:shared.md"),
                  "their first\nsecond\nthird\nnot committed");
        EXPECT_EQ(host.finish(), 0);
    }
}

// The new files are written from the index without taking its lock: another git that takes it
// just as the branch moved cannot leave them out of the work tree (where the next commit would
// take them for deleted).
TEST(Recovery, anotherGitTakingTheIndexAsThePullEnds_leavesNoFileOut)
{
    TheirsToPull fixture;
    const fs::path lock = fixture.work / ".git" / "index.lock";
    (void)act_after_git("update-ref", ": > '" + lock.string() + "'");
    (void)pull_project(fixture.work);
    remove_fake_program("git");
    ASSERT_TRUE(fs::exists(lock)) << "the index was never taken";
    EXPECT_EQ(read_file(fixture.work / "shared.md"), "their first\nsecond\nthird\n");
    EXPECT_FALSE(fs::exists(fixture.work / ".git" / "lintel-pull-take"));
    fs::remove(lock);
    EXPECT_EQ(line_of(fixture.work, "git status --porcelain"), "");
}

// The pull replays the branch's own commits as git's rebase does: each keeps its author, date and
// message on top of the upstream, and one whose change the upstream holds already is dropped.
TEST(Recovery, aPullReplaysTheBranchsOwnCommitsOntoTheUpstream)
{
    TheirsToPull fixture;
    write_file(fixture.work / "mine.md", "mine\n");
    sh("git add -A && GIT_AUTHOR_DATE='2001-02-03T04:05:06+0100' git commit -q -m 'my edit' "
       "-m 'with a body' --author='Ada <ada@example.com>'",
       fixture.work);
    const std::string mine = head_of(fixture.work);
    // The same change as theirs, made here too.
    write_file(fixture.work / "shared.md", "their first\nsecond\nthird\n");
    commit_all(fixture.work, "the same edit");

    auto pulled = pull_project(fixture.work);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    EXPECT_EQ(head_of(fixture.work, "HEAD^"), head_of(fixture.remote, "main"));
    const std::string format = "--format=%an <%ae> %ad%n%B";
    EXPECT_EQ(line_of(fixture.work, "git log -1 " + format + " HEAD"),
              line_of(fixture.work, "git log -1 " + format + " " + mine));
    EXPECT_EQ(line_of(fixture.work, "git show --name-only --format= HEAD"), "mine.md");
    EXPECT_FALSE(fs::exists(fixture.work / ".git" / "rebase-merge"));
    EXPECT_EQ(line_of(fixture.work, "git status --porcelain"), "");
    EXPECT_EQ(read_file(fixture.work / "mine.md"), "mine\n");
    EXPECT_EQ(read_file(fixture.work / "shared.md"), "their first\nsecond\nthird\n");
}

// A pull's rebase killed just as it began to replay a commit: git has moved the pick to its done
// list but not made the commit. Continuing would count it as replayed and drop it from the
// branch; the rebase is undone instead, and the commit goes out with the next sync.
namespace {

// Moves the rebase's next pick into its done list, as git does just before it replays the
// commit: the moment a kill cuts the pick short. False when the next step is not a pick.
bool move_next_pick_to_done(const fs::path& state)
{
    const std::string rest = read_file(state / "git-rebase-todo");
    const std::string next = rest.substr(0, rest.find('\n') + 1);
    if (next.rfind("pick ", 0) != 0) {
        return false;
    }
    write_file(state / "git-rebase-todo", rest.substr(next.size()));
    write_file(state / "done", read_file(state / "done") + next);
    return true;
}

// A checkout whose pull's rebase was cut short in a pick: an edit not committed (held in the
// autostash), two commits of its own and the other computer's commit upstream. The rebase stops
// after the first pick, then the second is moved into "done" as git does before replaying it.
// Gives the rebase's state folder, or nothing when git did not leave the state expected.
std::optional<fs::path> cut_short_in_a_pick(const fs::path& remote, const fs::path& work)
{
    fs::path other = clone_of(remote, "other");
    write_file(other / "theirs.md", "from the other computer\n");
    commit_all(other, "their edit", true);
    write_file(work / "first.md", "first\n");
    commit_all(work, "first commit");
    write_file(work / "second.md", "second\n");
    commit_all(work, "second commit");
    write_file(work / "README.md", "# Notes\nnot committed\n");
    sh("git fetch -q", work);
    sh("GIT_SEQUENCE_EDITOR='sed -i 1abreak' git rebase -q -i --autostash origin/main", work, true);
    const fs::path state = work / ".git/rebase-merge";
    if (!fs::exists(state / "done") || !move_next_pick_to_done(state)) {
        return std::nullopt;
    }
    return state;
}

// One Sync of the folder, linked as the only project, synced by hand.
SyncNowItem sync_by_hand(AppState& app, const fs::path& work)
{
    RecordingShell shell;
    app.config.projects = {make_project("p1", work, SyncMode::Manual)};
    auto items = sync_now(app, shell);
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? SyncNowItem{} : items[0];
}

// The folder is back on its branch with nothing set aside and nothing left to sync.
void expect_settled(const fs::path& work)
{
    EXPECT_FALSE(fs::exists(work / ".git/rebase-merge"));
    EXPECT_EQ(line_of(work, "git symbolic-ref -q HEAD"), "refs/heads/main");
    EXPECT_EQ(line_of(work, "git stash list"), "");
    EXPECT_EQ(line_of(work, "git status --porcelain --untracked-files=no"), "");
}

} // namespace

TEST(Recovery, aRebaseKilledInTheMiddleOfAPick_isUndone_andTheCommitKept)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    ASSERT_TRUE(cut_short_in_a_pick(remote, work));

    AppState state;
    RecordingShell shell;
    state.config.projects = {make_project("p1", work, SyncMode::Manual)};
    auto items = sync_now(state, shell);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_FALSE(fs::exists(work / ".git/rebase-merge"));
    EXPECT_EQ(line_of(remote, "git show main:second.md"), "second") << "the cut-short pick";
    EXPECT_EQ(line_of(remote, "git show main:first.md"), "first");
    EXPECT_EQ(line_of(remote, "git show main:theirs.md"), "from the other computer");
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nnot committed");
    EXPECT_EQ(line_of(work, "git stash list"), "");
}

// A pull's rebase cut short in a pick, whose state git can no longer undo: the abort fails, the
// state is dropped, and HEAD must not stay detached where the rebase had it. With the branch
// named in the state, the undo puts HEAD back on it; without, the detached HEAD's log still shows
// the pull, and recovery brings the branch back over it. Either way the next sync delivers all.
TEST(Recovery, aRebaseThatCannotBeUndone_endsBackOnTheBranch_withEveryEditSynced)
{
    for (const std::string lost : {"orig-head", "head-name"}) {
        SCOPED_TRACE(lost);
        fs::path remote = make_remote();
        fs::path work = clone_of(remote);
        const auto cut = cut_short_in_a_pick(remote, work);
        ASSERT_TRUE(cut);
        const fs::path state = *cut;
        fs::remove(state / lost);
        write_file(work / "first.md", "first\nwritten while it waited\n");

        AppState app;
        RecordingShell shell;
        app.config.projects = {make_project("p1", work, SyncMode::Manual)};
        auto items = sync_now(app, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].ok) << items[0].detail;
        expect_settled(work);
        EXPECT_EQ(line_of(work, "git rev-parse HEAD"), line_of(remote, "git rev-parse main"));
        EXPECT_EQ(line_of(remote, "git show main:second.md"), "second");
        EXPECT_EQ(line_of(remote, "git show main:first.md"), "first\nwritten while it waited");
        EXPECT_EQ(line_of(remote, "git show main:theirs.md"), "from the other computer");
        EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nnot committed");
    }
}

namespace {

// A clone whose pull lost its rebase's state after checking out the upstream: HEAD is detached
// there, its log's last move is the pull's start, and a cycle has committed on it since.
struct DetachedByPull
{
    fs::path remote = make_remote("detached");
    fs::path work = clone_of(remote);

    // own: the commit of this clone's own that the pull was to replay, if any (file, text).
    explicit DetachedByPull(std::optional<std::pair<std::string, std::string>> own)
    {
        fs::path other = clone_of(remote, "other");
        write_file(other / "README.md", "# Theirs\n");
        commit_all(other, "their edit", true);
        if (own) {
            write_file(work / own->first, own->second);
            commit_all(work, "my commit");
        }
        sh("git fetch -q", work);
        const std::string upstream = line_of(work, "git rev-parse origin/main");
        sh("GIT_REFLOG_ACTION='pull --rebase --autostash (start): checkout " + upstream +
               "' git checkout -q --detach " + upstream,
           work);
        write_file(work / "detached.md", "committed while detached\n");
        commit_all(work, "lintel: sync local edits");
    }
};

} // namespace

TEST(Recovery, aHeadLeftDetachedByAPull_isPutBackOnItsBranch_keepingBothSidesCommits)
{
    struct Case
    {
        const char* name;
        std::optional<std::pair<std::string, std::string>> own;
    };
    const Case cases[] = {
        {"the branch is behind HEAD", std::nullopt},
        {"the branch has a commit of its own",
         std::pair<std::string, std::string>{"mine.md", "mine\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetachedByPull d(c.own);
        const std::string detached = line_of(d.work, "git rev-parse HEAD");
        write_file(d.work / "detached.md", "committed while detached\nand edited since\n");

        recover_folder(d.work);
        EXPECT_EQ(line_of(d.work, "git symbolic-ref -q HEAD"), "refs/heads/main");
        EXPECT_EQ(
            line_of(d.work, "git merge-base --is-ancestor " + detached + " HEAD && echo kept"),
            "kept");
        if (c.own) {
            EXPECT_EQ(line_of(d.work, "git show HEAD:mine.md"), "mine");
        } else {
            EXPECT_EQ(line_of(d.work, "git rev-parse HEAD"), detached) << "moved, not rewritten";
        }
        EXPECT_EQ(read_file(d.work / "detached.md"),
                  "committed while detached\nand edited since\n");
        EXPECT_EQ(line_of(d.work, "git stash list"), "");

        AppState state;
        RecordingShell shell;
        state.config.projects = {make_project("p1", d.work, SyncMode::Manual)};
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_TRUE(items[0].ok) << items[0].detail;
        EXPECT_EQ(line_of(d.remote, "git show main:detached.md"),
                  "committed while detached\nand edited since");
        EXPECT_EQ(line_of(d.remote, "git show main:README.md"), "# Theirs");
        if (c.own) {
            EXPECT_EQ(line_of(d.remote, "git show main:mine.md"), "mine");
        }
    }
}

// The branch's own commit clashes with what HEAD holds: the replay stops there like a pull's, and
// the file is listed to settle, the branch named as the one being rebased.
TEST(Recovery, aHeadLeftDetachedByAPull_whoseBranchClashes_becomesAConflictToSettle)
{
    DetachedByPull d(std::pair<std::string, std::string>{"README.md", "# Mine\n"});
    recover_folder(d.work);
    EXPECT_EQ(line_of(d.work, "git ls-files -u -- README.md | wc -l"), "3");
    EXPECT_EQ(read_file(d.work / ".git/rebase-merge/head-name"), "refs/heads/main\n");
    EXPECT_EQ(line_of(d.work, "git show :3:README.md"), "# Mine");
    EXPECT_EQ(line_of(d.work, "git show :2:README.md"), "# Theirs");
}

// A HEAD the user detached (to look at an older version, or to try something there) is theirs.
TEST(Recovery, aHeadTheUserDetached_isLeftAlone)
{
    const std::string detaches[] = {"git checkout -q --detach HEAD~1",
                                    "git switch -q --detach HEAD~1 && echo tried > try.md && "
                                    "git add try.md && git commit -qm 'trying something'"};
    for (const auto& detach : detaches) {
        SCOPED_TRACE(detach);
        fs::path remote = make_remote();
        fs::path work = clone_of(remote);
        // An earlier pull that finished is in the log before the user's own move.
        fs::path other = clone_of(remote, "other");
        write_file(other / "theirs.md", "theirs\n");
        commit_all(other, "their edit", true);
        write_file(work / "mine.md", "mine\n");
        commit_all(work, "my commit");
        sh("git pull -q --rebase --autostash", work);
        const std::string branch = line_of(work, "git rev-parse main");
        sh(detach, work);
        const std::string head = line_of(work, "git rev-parse HEAD");

        recover_folder(work);
        EXPECT_EQ(line_of(work, "git symbolic-ref -q HEAD"), "");
        EXPECT_EQ(line_of(work, "git rev-parse HEAD"), head);
        EXPECT_EQ(line_of(work, "git rev-parse main"), branch);
    }
}

// A file the user saves while a pull's rebase runs can stand where a commit still to be replayed
// puts its own version of it (the pulled commits removed it): git then stops the rebase with
// nothing unmerged and refuses both to go on and to go back while the file is in the way.
TEST(Recovery, aFileSavedInTheWayOfARebase_isKeptAsTheNewestVersion_andTheRebaseFinishes)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "gamma.md", "gamma\n");
    commit_all(other, "seed gamma", true);
    sh("git pull -q", work);
    sh("git rm -q gamma.md", other);
    commit_all(other, "their removal", true);
    write_file(work / "README.md", "# Notes\nmine\n");
    commit_all(work, "first of mine");
    write_file(work / "gamma.md", "gamma\nmine\n");
    commit_all(work, "second of mine");
    sh("git fetch -q && GIT_SEQUENCE_EDITOR=\"sed -i '1a break'\" git rebase -q -i origin/main",
       work, true);
    ASSERT_TRUE(fs::exists(work / ".git" / "rebase-merge"));
    write_file(work / "gamma.md", "gamma\nmine\nsaved while the pull ran\n");
    // Saved once more just as the step that was refused has run again, before the file moved out
    // of its way is back: that save is the newest.
    const std::string newest = "gamma\nmine\nsaved while the pull ran\nand again\n";
    const fs::path copy = make_temp_dir("save") / "gamma.md";
    write_file(copy, newest);
    const fs::path armed =
        act_after_git("rebase --continue", "cp '" + copy.string() + "' gamma.md", 2);

    AppState state;
    EXPECT_FALSE(sync_by_hand(state, work).ok) << "the removal against the edit is the user's";
    remove_fake_program("git");
    EXPECT_FALSE(fs::exists(armed)) << "the save never happened";
    auto listed = project_conflicts(state, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].path, "gamma.md");
    EXPECT_EQ(listed.value()[0].mine.text, newest);
    EXPECT_EQ(read_file(work / "gamma (kept while pulling).md"),
              "gamma\nmine\nsaved while the pull ran\n")
        << "the save before is kept beside it";
    auto kept = resolve_conflict(state, "p1", "gamma.md", "mine");
    ASSERT_TRUE(kept.ok()) << kept.error();

    const SyncNowItem after = sync_by_hand(state, work);
    EXPECT_TRUE(after.ok) << after.detail;
    expect_settled(work);
    EXPECT_EQ(line_of(remote, "git show main:gamma.md") + "\n", newest);
    EXPECT_EQ(line_of(remote, "git show 'main:gamma (kept while pulling).md'"),
              "gamma\nmine\nsaved while the pull ran");
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nmine");
}

// The same file in the way of undoing a rebase cut short in a pick: git's abort refuses to write
// the branch's version over it, until it is set aside and written back over the branch's version.
TEST(Recovery, aFileSavedInTheWayOfUndoingARebase_isKeptAsTheNewestVersion)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    ASSERT_TRUE(cut_short_in_a_pick(remote, work));
    ASSERT_FALSE(fs::exists(work / "second.md"));
    write_file(work / "second.md", "second\nsaved while the pull ran\n");

    AppState state;
    const SyncNowItem item = sync_by_hand(state, work);
    EXPECT_TRUE(item.ok) << item.detail;
    expect_settled(work);
    EXPECT_EQ(line_of(remote, "git show main:second.md"), "second\nsaved while the pull ran");
    EXPECT_EQ(line_of(remote, "git rev-list --count main -- second.md"), "2")
        << "the replayed commit's version stays in the history";
    EXPECT_EQ(line_of(remote, "git show main:theirs.md"), "from the other computer");
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nnot committed");
}

// A file the rebase had written (the other computer's), saved by the user just after recovery
// found nothing to set aside and before it undid the rebase. Undoing must not reset it unread.
TEST(Recovery, aFileSavedJustBeforeARebaseIsUndone_isNotResetUnread)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    ASSERT_TRUE(cut_short_in_a_pick(remote, work));
    ASSERT_EQ(read_file(work / "theirs.md"), "from the other computer\n");
    const fs::path pending =
        act_after_git("--untracked-files=no", "printf 'saved as the undo began\\n' >> theirs.md");

    AppState state;
    const SyncNowItem item = sync_by_hand(state, work);
    remove_fake_program("git");
    EXPECT_FALSE(fs::exists(pending)) << "the save never happened";
    EXPECT_TRUE(item.ok) << item.detail;
    expect_settled(work);
    EXPECT_EQ(line_of(remote, "git show main:theirs.md"),
              "from the other computer\nsaved as the undo began");
    EXPECT_EQ(line_of(remote, "git show main:second.md"), "second");
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nnot committed");
}

// A pull's rebase killed while a pick wrote its conflict into the work tree, before git recorded
// the conflict in the index: the file holds git's markers, naming the commit being replayed, and
// the index still the upstream's version. The markers are git's, not the user's edit: undoing the
// rebase gives the commit its own text back, and the next pull lists the conflict to settle.
TEST(Recovery, markersAPickCutShortWroteIntoAFile_areNotTakenForTheUsersEdit)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "README.md", "# Notes\ntheirs\n");
    commit_all(other, "their edit", true);
    write_file(work / "README.md", "# Notes\nmine\n");
    commit_all(work, "my edit");
    write_file(work / "later.md", "saved while the pull ran\n");
    commit_all(work, "a later file");
    write_file(work / "later.md", "saved while the pull ran\nand edited\n");
    sh("git fetch -q && GIT_SEQUENCE_EDITOR=\"sed -i '1i break'\" git rebase -q -i "
       "--autostash origin/main",
       work, true);
    const fs::path state = work / ".git/rebase-merge";
    ASSERT_TRUE(fs::exists(state / "done"));
    ASSERT_TRUE(move_next_pick_to_done(state));
    const std::string picked = line_of(work, "git rev-parse --short main~1");
    write_file(work / "README.md",
               "# Notes\n<<<<<<< HEAD\ntheirs\n=======\nmine\n>>>>>>> " + picked + " (my edit)\n");

    AppState app;
    EXPECT_FALSE(sync_by_hand(app, work).ok) << "the two edits of README.md are the user's";
    auto listed = project_conflicts(app, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].path, "README.md");
    EXPECT_EQ(listed.value()[0].mine.text, "# Notes\nmine\n");
    EXPECT_EQ(listed.value()[0].theirs.text, "# Notes\ntheirs\n");
    ASSERT_TRUE(resolve_conflict(app, "p1", "README.md", "mine").ok());
    const SyncNowItem after = sync_by_hand(app, work);
    EXPECT_TRUE(after.ok) << after.detail;
    expect_settled(work);
    EXPECT_EQ(line_of(remote, "git show main:README.md"), "# Notes\nmine");
    EXPECT_EQ(line_of(remote, "git show main:later.md"), "saved while the pull ran\nand edited");
}

// A pull killed in its rebase, its own autostash in the stash list, and since then the user
// deleted the file the pulled commit changed. Undoing the rebase puts that deletion back as a
// conflict to settle; the autostash, whose edit is then only in the stash, must come back once
// that other conflict is settled, not be forgotten behind it.
TEST(Recovery, anAutostashBehindAnotherEntrysConflict_comesBackOnceThatIsSettled)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "README.md", "# Theirs\n");
    commit_all(other, "their edit", true);
    write_file(work / "todo.md", "todo\n");
    commit_all(work, "todo");
    write_file(work / "first.md", "first\n");
    commit_all(work, "first commit");
    sh("git fetch -q", work);
    // The pull's own autostash, stored as the pull stores it, its file given back HEAD's text.
    note_pull_start(work);
    write_file(work / "todo.md", "todo\nonly in the autostash\n");
    sh("git stash store -m autostash \"$(git stash create)\" && git checkout -q -- todo.md", work);
    // Its rebase, killed as it began to replay the second commit.
    sh("GIT_SEQUENCE_EDITOR='sed -i 1abreak' git rebase -q -i origin/main", work, true);
    const fs::path state_dir = work / ".git/rebase-merge";
    ASSERT_TRUE(fs::exists(state_dir / "done"));
    ASSERT_TRUE(move_next_pick_to_done(state_dir));
    fs::remove(work / "README.md");

    AppState app;
    SyncNowItem item = sync_by_hand(app, work);
    EXPECT_FALSE(item.ok) << "the deletion of a file the other side changed is a conflict";
    // Settled as a user would: keep "mine" for whatever is listed, Sync, again.
    for (int round = 0; round < 4 && !item.ok; ++round) {
        auto listed = project_conflicts(app, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        for (const auto& file : listed.value()) {
            ASSERT_TRUE(resolve_conflict(app, "p1", file.path, "mine").ok()) << file.path;
        }
        item = sync_by_hand(app, work);
    }
    EXPECT_TRUE(item.ok) << item.detail;
    expect_settled(work);
    EXPECT_EQ(line_of(remote, "git show main:todo.md"), "todo\nonly in the autostash");
    EXPECT_EQ(line_of(remote, "git show main:first.md"), "first");
    EXPECT_EQ(line_of(remote, "git ls-tree --name-only main README.md"), "");
}

// An autostash the pull stored stays its to put back until it is out of the stash list, whatever
// happens to it or to the stash meanwhile: git refusing to apply it (another git holding the
// index), or an older entry dropped, which rewrites the log's lines after it.
TEST(Recovery, anAutostashStillListed_isPutBackByALaterRecovery)
{
    struct Case
    {
        const char* what;
        bool index_held;
        bool older_entry_dropped;
    };
    const Case cases[] = {
        {"another git held the index", true, false},
        {"an older entry was dropped meanwhile", false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::path remote = make_remote();
        fs::path work = clone_of(remote);
        write_file(work / "todo.md", "todo\n");
        write_file(work / "mine.md", "mine\n");
        commit_all(work, "files", true);
        write_file(work / "mine.md", "mine\nmy own stash\n");
        sh("git stash -q -m 'my own'", work);
        note_pull_start(work);
        write_file(work / "todo.md", "todo\nonly in the autostash\n");
        sh("git stash store -m autostash \"$(git stash create)\" && git checkout -q -- todo.md",
           work);
        const fs::path lock = work / ".git" / "index.lock";
        if (k.index_held) {
            write_file(lock, "");
            return_refused_autostash(work);
            ASSERT_EQ(line_of(work, "git stash list --format=%gs | head -1"), "autostash");
            fs::remove(lock);
        }
        if (k.older_entry_dropped) {
            sh("git stash drop -q stash@{1}", work);
        }

        recover_folder(work);
        EXPECT_EQ(read_file(work / "todo.md"), "todo\nonly in the autostash\n");
        EXPECT_EQ(line_of(work, "git stash list --format=%gs"),
                  k.older_entry_dropped ? "" : "On main: my own")
            << "the user's own entry stays";
        EXPECT_FALSE(fs::exists(work / ".git" / "lintel-pull-stash-mark"));
    }
}

// The same at the end of the pull: it says so rather than "synced", and the next one puts the
// edits back.
TEST(Recovery, aPullWhoseAutostashCannotGoBackYet_failsWithTheEditsKept)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "theirs.md", "from the other computer\n");
    commit_all(other, "their edit", true);
    write_file(work / "todo.md", "todo\n");
    commit_all(work, "my commit");
    write_file(work / "todo.md", "todo\nnot committed\n");
    // Another git takes the index just as the pull has written the files it brought (the
    // autostash writes HEAD's first).
    (void)act_after_git("checkout-index", ": > '" + (work / ".git" / "index.lock").string() + "'",
                        2);

    auto pulled = pull_project(work);
    ASSERT_FALSE(pulled.ok());
    EXPECT_EQ(pulled.error(), edits_in_stash_text);
    ASSERT_EQ(line_of(work, "git stash list --format=%gs"), "autostash");

    remove_fake_program("git");
    fs::remove(work / ".git" / "index.lock");
    pulled = pull_project(work);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    EXPECT_EQ(read_file(work / "todo.md"), "todo\nnot committed\n");
    EXPECT_EQ(line_of(work, "git stash list"), "");
    EXPECT_EQ(read_file(work / "theirs.md"), "from the other computer\n");
}

// An autostash whose put-back conflicted is the user's to settle, also from a terminal: once
// settled it stays listed to find, and is never put back as the same conflict again.
TEST(Recovery, anAutostashWhoseConflictWasSettled_isNotPutBackAgain)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path other = clone_of(remote, "other");
    write_file(other / "a.md", "base\n");
    commit_all(other, "base", true);
    sh("git pull -q", work);
    write_file(other / "a.md", "theirs\n");
    commit_all(other, "their edit", true);
    write_file(work / "a.md", "mine, not committed\n");
    ASSERT_FALSE(pull_project(work).ok());
    ASSERT_NE(line_of(work, "git ls-files -u"), "");
    // Settled keeping the pulled version, with git.
    sh("git checkout -q --ours -- a.md && git add a.md", work);

    recover_folder(work);
    EXPECT_EQ(line_of(work, "git ls-files -u"), "") << "not put back as a new conflict";
    EXPECT_EQ(read_file(work / "a.md"), "theirs\n");
    EXPECT_EQ(line_of(work, "git show stash@{0}:a.md"), "mine, not committed")
        << "still there to find";
    EXPECT_FALSE(fs::exists(work / ".git" / "lintel-pull-stash-mark"));
}

// git's stash apply writes the merged files before the index: the app killed in between leaves
// a file with git's markers for the entry ("Updated upstream", "Stashed changes") and an index
// that records no conflict. Those markers are never taken for the user's edit: the entry is put
// back again and its conflict listed, with the user's text from the entry as "mine".
TEST(Recovery, anEntryWhoseApplyAKillCutShort_isPutBackAgain_andItsConflictListed)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    write_file(work / "todo.md", "todo\n");
    commit_all(work, "todo", true);
    write_file(work / "todo.md", "todo\nmine, set aside\n");
    sh("git stash push -q -m 'lintel: edits set aside while finishing a pull'", work);
    write_file(work / "todo.md", "todo\ncommitted since\n");
    commit_all(work, "since", true);
    // The apply as a kill cut it short: its merged file written, the index as it was before.
    sh("cp .git/index index.before && { git stash apply -q || true; } && mv index.before "
       ".git/index",
       work);
    ASSERT_EQ(line_of(work, "git ls-files -u"), "");
    ASSERT_NE(read_file(work / "todo.md").find("<<<<<<< Updated upstream"), std::string::npos);

    AppState state;
    const SyncNowItem item = sync_by_hand(state, work);
    EXPECT_FALSE(item.ok) << "the entry's conflict is the user's to settle";
    auto listed = project_conflicts(state, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].mine.text, "todo\nmine, set aside\n");
    EXPECT_EQ(listed.value()[0].theirs.text, "todo\ncommitted since\n");
    ASSERT_TRUE(resolve_conflict(state, "p1", "todo.md", "mine").ok());
    const SyncNowItem after = sync_by_hand(state, work);
    EXPECT_TRUE(after.ok) << after.detail;
    expect_settled(work);
    EXPECT_EQ(line_of(remote, "git show main:todo.md"), "todo\nmine, set aside");
}
