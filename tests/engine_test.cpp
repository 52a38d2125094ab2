/*
 * Drives the sync engine against real git repositories in temporary folders, mostly on a simulated
 * clock, so that a quiet period of ten minutes costs no waiting. A test puts projects into the
 * shared state, writes files and sends the messages a watcher would send, then runs passes at
 * chosen instants. The engine hands git work to per-folder tasks, and the outcome is read from
 * commits, pending edits, project status and the shell's events. Background fetches are only
 * recorded, except where a test builds a fresh engine or calls background_fetch itself; those
 * tests run in real time and poll with a bound.
 */
#include "engine/engine.h"
#include "engine_support.h"
#include "fixture.h"
#include "gated_git.h"
#include "git/folder_lock.h"
#include "git/git.h"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The engine driven in simulated time: each pass(t) is one engine pass at instant t.
class EngineRig : public ::testing::Test
{
public:
    // Builds an engine with no outside activity: watching fails, so edits arrive only through
    // save() or a message sent by a test, and a fetch only notes its folders. The sender goes into
    // the state because state.send is how the tests reach the engine's receiver.
    void SetUp() override
    {
        auto [tx, rx] = make_channel<Msg>();
        state.tx = tx;
        engine = std::make_unique<Engine>(state, shell, std::move(rx), t0);
        engine->create_watcher = [](WatchCallback) -> Result<std::unique_ptr<Watcher>> {
            return Failure{"no watcher in simulated time"};
        };
        engine->start_fetch = [this](std::vector<std::string> folders) {
            fetches.push_back(std::move(folders));
            // The real fetch clears the flag when its round ends; without this the engine would
            // take the first fetch as still running and start no other.
            FETCHING = false;
            return true;
        };
        remote = make_remote();
        work = clone_of(remote);
    }

    // The engine has to go first: fetches is declared after it and would be destroyed before it,
    // while the start_fetch lambda still refers to it.
    void TearDown() override { engine.reset(); }

    void configure(std::vector<Project> projects)
    {
        std::lock_guard guard(state.config_lock);
        state.config.projects = std::move(projects);
    }

    // A save in the folder as the watcher would report it.
    void save(const fs::path& file, const std::string& bytes)
    {
        write_file(file, bytes);
        // The message waits in the channel until the next pass, and that pass's instant counts as
        // the time of the edit.
        state.send(MsgChanged{file.string()});
    }

    // One pass, and the folder work it started, with what that work reports back.
    void pass(std::chrono::seconds at)
    {
        // Settling waits for the folder jobs and runs their completions on this thread, so a test
        // can check commits and status straight after. It does not return while a job is held, so
        // tests that hold one call engine->pass directly.
        engine->pass(t0 + at);
        engine->tasks.settle();
    }

    // Passes once a second from `from` to `to`, both included.
    void run(std::chrono::seconds from, std::chrono::seconds to)
    {
        for (auto t = from; t <= to; t += 1s) {
            pass(t);
        }
    }

    int local_commits() { return commit_count(work); }

    void remote_edit(const std::string& file)
    {
        fs::path other = clone_of(remote, "other");
        write_file(other / file, "remote\n");
        commit_all(other, "remote edit", true);
    }

    // Equal heads also follow from a push, so tests use this both for a pull that arrived and for
    // an edit that was pushed.
    bool pulled() { return head_of(work) == head_of(remote, "main"); }

    const Instant t0 = Instant(1000h);
    AppState state;
    RecordingShell shell;
    std::unique_ptr<Engine> engine;
    std::vector<std::vector<std::string>> fetches;
    fs::path remote;
    fs::path work;
};

} // namespace

TEST_F(EngineRig, threeSavesTenSecondsApart_makeOneCycle_thirtySecondsAfterTheLast)
{
    configure({make_project("p", work)});
    // Saves are seen at 0, 10 and 20 s. Each restarts the quiet period, so the cycle is due at 20
    // + 30 = 50 s and not at 30 or 40.
    for (int i = 0; i < 3; ++i) {
        save(work / "a.txt", "save " + std::to_string(i) + "\n");
        run(std::chrono::seconds(10 * i), std::chrono::seconds(10 * i + 9));
    }
    run(30s, 49s);
    EXPECT_EQ(local_commits(), 1) << "still quiet for less than 30 s";
    pass(50s);
    EXPECT_EQ(local_commits(), 2);
    run(51s, 120s);
    EXPECT_EQ(local_commits(), 2) << "one burst, one cycle";
    EXPECT_EQ(read_file(work / "a.txt"), "save 2\n");
    EXPECT_TRUE(pulled()) << "pushed";
}

TEST_F(EngineRig, twoFilesFortySecondsApart_makeTwoCommits)
{
    configure({make_project("p", work)});
    save(work / "a.txt", "a\n");
    // The first file is committed at 30 s. The second is seen at 40 s, after that cycle, and gets
    // its own at 70 s.
    run(0s, 39s);
    save(work / "b.txt", "b\n");
    run(40s, 100s);
    EXPECT_EQ(sh("git log --format=%s -3", work),
              "lintel: sync local edits\nlintel: sync local edits\nfirst commit\n");
    EXPECT_EQ(sh("git show --name-only --format= HEAD", work), "b.txt\n");
}

TEST_F(EngineRig, quietPeriodsAreClamped_forTheDebounceAndThePullInterval)
{
    struct Case
    {
        std::uint64_t debounce_ms;
        std::chrono::seconds quiet;
    };
    // Values below 30 s are raised to it and an hour is cut to 600 s. With 5000 ms the edit seen
    // at 0 s is still waiting at 29 s and is committed at 30 s, and the next pull comes at 60 s,
    // not at 59 s.
    for (const Case& c : {Case{0, 30s}, Case{5000, 30s}, Case{3600000, 600s}}) {
        SCOPED_TRACE(c.debounce_ms);
        // Each case needs its own repositories and an engine whose clock starts over, so the
        // fixture is rebuilt inside the loop. The framework's own TearDown then meets an empty
        // engine pointer, which reset() accepts.
        SetUp();
        configure({make_project("p", work, SyncMode::Auto, c.debounce_ms)});
        save(work / "a.txt", "a\n");
        pass(0s);
        pass(c.quiet - 1s);
        EXPECT_EQ(local_commits(), 1);
        pass(c.quiet);
        EXPECT_EQ(local_commits(), 2) << "due after the quiet period";
        // That pass also pulled for the first time; the next pull is one quiet period later.
        remote_edit("r.md");
        pass(2 * c.quiet - 1s);
        EXPECT_FALSE(pulled());
        pass(2 * c.quiet);
        EXPECT_TRUE(pulled());
        TearDown();
    }
}

TEST_F(EngineRig, manualProject_waitsForSyncNow_thenEveryPendingEditIsSynced)
{
    fs::path auto_work = clone_of(remote, "auto");
    configure({make_project("m", work, SyncMode::Manual), make_project("a", auto_work)});
    pass(0s);
    remote_edit("r.md");
    save(work / "m.txt", "m\n");
    save(auto_work / "a.txt", "a\n");
    run(1s, 10s);
    sh("git fetch -q", auto_work); // the remote moved; the auto project's pull is held back
    run(11s, 20s);
    EXPECT_FALSE(pulled()) << "a manual project is never pulled by the engine";
    run(21s, 700s);
    EXPECT_EQ(local_commits(), 1) << "manual edits stay pending";
    EXPECT_EQ(engine->pending.count((work / "m.txt").string()), 1u);

    state.send(MsgSyncAll{});
    pass(701s);
    // Its push is refused (the remote has r.md and the automatic project's commit), so the same
    // cycle pulls them and pushes.
    EXPECT_EQ(local_commits(), 4);
    EXPECT_EQ(head_of(work), head_of(remote, "main"));
    EXPECT_TRUE(engine->pending.empty());
    // The flag outlives the pass that used it, because a folder busy at that moment still has to
    // get its sync.
    pass(702s);
    EXPECT_FALSE(engine->force) << "cleared by the next pass";
}

TEST_F(EngineRig, ignoredNamesAndComponents_changeNothing)
{
    // The project folder itself lies below a directory named target. The names are looked for in
    // the whole path, so even a.md at its top is ignored.
    fs::path under_target = make_temp_dir("t") / "target" / "inner";
    configure({make_project("p", work), make_project("t", under_target)});
    for (const fs::path& p :
         {work / ".DS_Store", work / "docs" / ".DS_Store", work / "node_modules" / "x.js",
          work / "a" / "target" / "out.o", work / ".angular" / "cache", work / ".git" / "index",
          under_target / "a.md"}) {
        state.send(MsgChanged{p.string()});
    }
    pass(0s);
    EXPECT_TRUE(engine->pending.empty());
    EXPECT_TRUE(ignored_by_name("/x/target"));
    EXPECT_FALSE(ignored_by_name("/x/targets/a.md"));
    EXPECT_FALSE(ignored_by_name("/x/.DS_Store.md"));
}

// The filter's names checked against splitting the path at every '/', with each name and its
// near misses at every offset within the 8-byte words the filter reads, and at the path's ends.
TEST(ChangeFilter, ignoredByName_agreesWithComparingEveryComponent)
{
    // The plain version to compare with: the directory names count anywhere in the path, .DS_Store
    // only as the last part that is not empty, so a trailing slash does not hide it.
    auto by_components = [](std::string_view path) {
        std::string_view last;
        for (std::size_t start = 0;;) {
            const std::size_t slash = path.find('/', start);
            // Without a further slash the count is npos - start, larger than what is left, and
            // substr cuts it to the rest of the path.
            std::string_view part = path.substr(start, slash - std::min(slash, start));
            if (part == ".git" || part == "target" || part == ".angular" ||
                part == "node_modules") {
                return true;
            }
            last = part.empty() ? last : part;
            if (slash == std::string_view::npos) {
                return last == ".DS_Store";
            }
            start = slash + 1;
        }
    };
    const std::vector<std::string> names = {".git",
                                            "target",
                                            ".angular",
                                            "node_modules",
                                            ".DS_Store",
                                            ".gitx",
                                            "x.git",
                                            ".gi",
                                            "targets",
                                            "Target",
                                            "tar",
                                            ".angula",
                                            "node_module",
                                            "node_modulesx",
                                            "nnode_modules",
                                            ".DS_Store.md",
                                            "a.DS_Store",
                                            "t",
                                            "n",
                                            ".",
                                            ""};
    const std::vector<std::string> tails = {"", "/", "//", "/x", "/x.md", "/.DS_Store", "/t/"};
    int checked = 0;
    for (const auto& name : names) {
        // The leading run moves the name through more than two full words, so it starts at each of
        // the 8 offsets and also crosses a word's end.
        for (std::size_t lead = 0; lead < 18; ++lead) {
            for (const auto& tail : tails) {
                for (std::string head : {std::string("/"), std::string(""), std::string("//")}) {
                    const std::string path =
                        head + std::string(lead, 'a') + (lead ? "/" : "") + name + tail;
                    EXPECT_EQ(ignored_by_name(path), by_components(path)) << path;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 5000);
    EXPECT_TRUE(ignored_by_name("/home/u/p/node_modules/pkg/index.js"));
    EXPECT_TRUE(ignored_by_name("/home/u/p/docs/.DS_Store"));
    EXPECT_FALSE(ignored_by_name("/home/u/p/docs/notes.md"));
}

TEST_F(EngineRig, aLintelEditAlone_neverStartsACycle_andIsRecordedAsKnown)
{
    configure({make_project("p", work)});
    pass(0s);
    shell.clear();
    fs::path snapshot = work / ".lintel" / "_var_snapshot.json";
    fs::path shard = work / ".lintel" / "_var_snapshot" / "00.json";
    save(snapshot, "{}\n");
    save(shard, "{}\n");
    run(1s, 40s);
    EXPECT_EQ(local_commits(), 1);
    for (const auto& line : shell.event_lines()) {
        EXPECT_NE(line, "status \"syncing\"") << "no cycle";
    }
    EXPECT_TRUE(engine->known.contains(snapshot.string()));
    EXPECT_TRUE(engine->known.contains(shard.string()));
    EXPECT_TRUE(engine->pending.empty());
}

TEST_F(EngineRig, knownContent_dropsOneIdenticalWrite_thenTreatsTheNextAsAnEdit)
{
    configure({make_project("p", work)});
    fs::path file = work / "doc.md";
    write_file(file, "same\n");
    // Recorded after the write, so the entry stands for the content now on disk. The first report
    // of the same content uses the entry up; the next identical save finds none and is an edit.
    engine->known.record(file.string());
    save(file, "same\n");
    pass(0s);
    EXPECT_TRUE(engine->pending.empty()) << "the engine's own write";
    EXPECT_FALSE(engine->known.contains(file.string()));
    save(file, "same\n");
    pass(1s);
    EXPECT_EQ(engine->pending.count(file.string()), 1u);

    engine->known.record(file.string());
    save(file, "different\n");
    pass(2s);
    EXPECT_EQ(engine->pending.count(file.string()), 1u);
    EXPECT_TRUE(engine->known.contains(file.string())) << "a mismatch keeps the entry";
}

TEST_F(EngineRig, nestedFolders_belongToTheFirstProjectInTheList)
{
    fs::path inner = work / "inner";
    configure({make_project("outer", work, SyncMode::Auto, 30000),
               make_project("inner", inner, SyncMode::Manual)});
    // The file lies in both folders. Had the inner, manual project claimed it, the edit would
    // still be pending at 31 s; the outer one comes first in the list and commits it at 30 s.
    save(inner / "x.txt", "x\n");
    run(0s, 31s);
    EXPECT_EQ(local_commits(), 2) << "due by the outer, automatic project";
    EXPECT_EQ(status_of(state, "inner").state, "");
}

TEST_F(EngineRig, pendingEdits_holdBackTheScheduledPull)
{
    configure({make_project("p", work)});
    pass(0s);
    remote_edit("r.md");
    save(work / "local.txt", "x\n");
    pass(1s);
    // The first pull was at 0 s, so the next falls due at 30 s, while the edit seen at 1 s is due
    // at 31 s. The pull gives way for that second, or it would run with an uncommitted change in
    // the folder.
    pass(30s);
    EXPECT_FALSE(pulled()) << "the edit is still pending";
    EXPECT_EQ(local_commits(), 1);
    pass(31s); // the edit's cycle: its push is refused (the remote moved on), so it pulls, pushes
    EXPECT_EQ(sh("git log -1 --format=%s origin/main", work), "lintel: sync local edits\n");
    EXPECT_EQ(sh("git log -1 --format=%s HEAD~1", work), "remote edit\n") << "rebased onto it";
}

TEST_F(EngineRig, editsDuringAConflict_stayPendingUntilItIsSettled)
{
    configure({make_project("p", work)});
    pass(0s);
    remote_edit("README.md");
    write_file(work / "README.md", "# Local\n");
    commit_all(work, "local");
    sh("git pull -q --rebase", work, true);
    save(work / "during.txt", "x\n");
    run(1s, 31s);
    EXPECT_EQ(status_of(state, "p").state, "conflict");
    EXPECT_EQ(engine->pending.count((work / "during.txt").string()), 1u);
    // In a rebase, theirs is the commit being replayed, here the local one. GIT_EDITOR=true
    // accepts the commit message without opening an editor.
    sh("git checkout --theirs README.md && git add README.md && "
       "GIT_EDITOR=true git rebase --continue",
       work);
    run(32s, 62s);
    EXPECT_EQ(sh("git show --name-only --format= HEAD", work), "during.txt\n");
    EXPECT_TRUE(engine->pending.empty());
}

TEST_F(EngineRig, watchAndUnwatch_reachOneWatcher_creationFailureWaitsForTheNextWatch)
{
    struct FakeWatcher : Watcher
    {
        std::vector<std::string>* log;
        Result<Unit> watch(const fs::path& f) override
        {
            log->push_back("watch " + f.string());
            return Unit{};
        }
        Result<Unit> unwatch(const fs::path& f) override
        {
            log->push_back("unwatch " + f.string());
            return Failure{"not watched"};
        }
    };
    std::vector<std::string> log;
    int attempts = 0;
    engine->create_watcher = [&](WatchCallback cb) -> Result<std::unique_ptr<Watcher>> {
        if (++attempts == 1) {
            return Failure{"no watches left"};
        }
        // Reports two paths while the watcher is still being created, before the engine holds it.
        // The messages wait in the channel and are checked after a second pass.
        cb({"/w/a.md", "/w/b.md"});
        auto w = std::make_unique<FakeWatcher>();
        w->log = &log;
        return std::unique_ptr<Watcher>(std::move(w));
    };
    // The first unwatch finds no watcher and makes none. Watching /w is the failed first attempt
    // and is not repeated; /x makes the second attempt, and the same watcher serves the rest. That
    // leaves two attempts and three log lines.
    state.send(MsgUnwatch{"/w"});
    state.send(MsgWatch{"/w"});
    state.send(MsgWatch{"/x"});
    state.send(MsgUnwatch{"/w"});
    state.send(MsgWatch{"/y"});
    pass(0s);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(log, (std::vector<std::string>{"watch /x", "unwatch /w", "watch /y"}));
    pass(1s);
    EXPECT_EQ(engine->pending.size(), 2u) << "the callback sends one Changed per path";
}

TEST_F(EngineRig, backgroundFetch_onceAMinute_overEveryLinkedFolder)
{
    // The project without a folder is left out. The manual one is fetched too, though the engine
    // does not pull it on its own.
    configure({make_project("a", work), make_project("none", ""),
               make_project("m", "/m", SyncMode::Manual)});
    pass(0s);
    ASSERT_EQ(fetches.size(), 1u) << "the first pass fetches at once";
    EXPECT_EQ(fetches[0], (std::vector<std::string>{work.string(), "/m"}));
    run(1s, 59s);
    EXPECT_EQ(fetches.size(), 1u);
    pass(60s);
    EXPECT_EQ(fetches.size(), 2u);

    engine->start_fetch = [](std::vector<std::string>) { return false; };
    pass(120s);
    EXPECT_FALSE(FETCHING) << "a thread that could not start leaves the flag clear";
}

// A window that draws its first screen when the test says so.
class WindowShell : public RecordingShell
{
public:
    // Counts the wait before blocking, so that a test can tell the fetch has arrived here. The
    // condition also covers a screen drawn before the wait began and a wake-up without a draw; the
    // limit ends the wait in any case.
    void await_first_screen(std::chrono::milliseconds limit) override
    {
        std::unique_lock guard(lock_);
        ++waits_;
        drawn_changed_.wait_for(guard, limit, [this] { return drawn_; });
    }

    void draw()
    {
        {
            std::lock_guard guard(lock_);
            drawn_ = true;
        }
        drawn_changed_.notify_all();
    }

    int waits()
    {
        std::lock_guard guard(lock_);
        return waits_;
    }

private:
    // Guards drawn_ and waits_, which the fetch thread and the test both use.
    std::mutex lock_;
    std::condition_variable drawn_changed_;
    bool drawn_ = false;
    int waits_ = 0;
};

TEST_F(EngineRig, startUpFetch_waitsForTheWindowsFirstScreen_laterRoundsDoNot)
{
    WindowShell window;
    // A fresh engine has its own start_fetch, so this one really fetches on a thread. Its channel
    // is separate from state.tx, so state.send would not reach it; this test sends nothing.
    engine = std::make_unique<Engine>(state, window, make_channel<Msg>().second, t0);
    remote_edit("r.md");
    configure({make_project("p", work, SyncMode::Manual)});
    auto round_ended = [&] {
        for (int i = 0; i < 1000 && FETCHING; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return !FETCHING;
    };

    pass(0s);
    for (int i = 0; i < 500 && window.waits() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(window.waits(), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(FETCHING);
    EXPECT_NE(head_of(work, "origin/main"), head_of(remote, "main")) << "fetched before the screen";
    EXPECT_TRUE(window.event_lines().empty());

    window.draw();
    ASSERT_TRUE(round_ended());
    EXPECT_EQ(head_of(work, "origin/main"), head_of(remote, "main"));

    pass(61s);
    ASSERT_TRUE(round_ended());
    // The event may be recorded a little after FETCHING clears, so it gets up to a second of its
    // own.
    for (int i = 0; i < 100 && window.event_lines().size() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(window.event_lines(),
              (std::vector<std::string>{"status \"fetched\"", "status \"fetched\""}));
    EXPECT_EQ(window.waits(), 1) << "only the start-up round waits";
    // The engine refers to window, a local that is gone before TearDown runs.
    engine.reset();
}

TEST_F(EngineRig, realFetch_withoutFolders_onlyEmitsFetched)
{
    engine = std::make_unique<Engine>(state, shell, make_channel<Msg>().second, t0);
    pass(0s);
    for (int i = 0; i < 500 && FETCHING; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 100 && shell.events().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(shell.event_lines(), (std::vector<std::string>{"status \"fetched\""}));
}

TEST_F(EngineRig, slowFetch_stillRunning_aMinuteLater_startsNoSecondThread)
{
    engine = std::make_unique<Engine>(state, shell, make_channel<Msg>().second, t0);
    // A remote that takes seconds to answer.
    sh("git remote set-url origin ssh://slow.invalid/repo.git && "
       "git config core.sshCommand 'sleep 2; false'",
       work);
    configure({make_project("p", work, SyncMode::Manual)});
    pass(0s);
    EXPECT_TRUE(FETCHING);
    // These passes come within moments of real time, while the git command still sleeps for its 2
    // s, so both find FETCHING set though their simulated minute is up.
    pass(61s);
    pass(122s);
    for (int i = 0; i < 1000 && FETCHING; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 100 && shell.events().empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(shell.event_lines(), (std::vector<std::string>{"status \"fetched\""}))
        << "exactly one fetch thread ran";
}

TEST(EngineThread, bodyRepeatsPassAndOneSecondSleep)
{
    AppState state;
    RecordingShell shell;
    auto [tx, rx] = make_channel<Msg>();
    state.tx = tx;
    Engine engine(state, shell, std::move(rx), Instant(1000h));
    engine.start_fetch = [](std::vector<std::string>) {
        FETCHING = false;
        return true;
    };
    // run_engine loops without end, so the third sleep throws this to get out. It is a type of its
    // own, so the catch cannot hide another failure.
    struct Stop
    {
    };
    int sleeps = 0;
    Instant now = Instant(1000h);
    try {
        run_engine(
            engine, [&] { return now; },
            [&](std::chrono::seconds s) {
                EXPECT_EQ(s, 1s);
                now += s;
                if (++sleeps == 3) {
                    throw Stop{};
                }
            });
    } catch (const Stop&) {
    }
    EXPECT_EQ(sleeps, 3);
}

TEST(QuietPeriodFromEnv, readsWholeMillisecondsUpToTenMinutes_elseNothing)
{
    struct Case
    {
        const char* text; // nullptr: unset
        std::optional<std::chrono::milliseconds> quiet;
    };
    // The range is 1 to 600000, both ends included. A sign, a leading space, trailing letters and
    // a number too large for 64 bits give nothing instead of a cut or partial value.
    const Case cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},
        {"1500", 1500ms},        {"1", 1ms},
        {"600000", 600000ms},    {"600001", std::nullopt},
        {"0", std::nullopt},     {"-5", std::nullopt},
        {"12x", std::nullopt},   {" 100", std::nullopt},
        {"abc", std::nullopt},   {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text) {
            ::setenv("LINTEL_QUIET_PERIOD_MS", c.text, 1);
        } else {
            ::unsetenv("LINTEL_QUIET_PERIOD_MS");
        }
        EXPECT_EQ(quiet_period_from_env(), c.quiet);
    }
    ::unsetenv("LINTEL_QUIET_PERIOD_MS");
}

TEST_F(EngineRig, quietOverride_replacesEveryProjectsDebounceAndPullInterval)
{
    // Far below the 30 s minimum for a project's own setting, and it applies as it is. The edit
    // seen at 1 s is due at 3 s; the pull due at 2 s is held back until then, so the next one
    // falls at 5 s.
    engine->quiet_override = 2s;
    configure({make_project("p", work, SyncMode::Auto, 600000)});
    pass(0s); // the first pull
    save(work / "a.txt", "a\n");
    pass(1s);
    EXPECT_EQ(local_commits(), 1);
    pass(3s);
    EXPECT_EQ(local_commits(), 2) << "due two seconds after the save";
    remote_edit("r.md");
    pass(5s);
    EXPECT_TRUE(pulled()) << "pulled two seconds after the last pull";
}

// A folder the engine starts to watch (at start-up or after a link) may already hold edits that
// no watcher saw: made while the app was not running, or pending when it was killed.
TEST_F(EngineRig, changedFilesOfANewlyWatchedAutoFolder_arePendingAsOfTheWatch)
{
    // Accepts the folders and reports nothing, so a pending edit here can only come from the
    // engine reading the folder itself.
    struct QuietWatcher : Watcher
    {
        Result<Unit> watch(const fs::path&) override { return Unit{}; }
        Result<Unit> unwatch(const fs::path&) override { return Unit{}; }
    };
    engine->create_watcher = [](WatchCallback) -> Result<std::unique_ptr<Watcher>> {
        return std::unique_ptr<Watcher>(std::make_unique<QuietWatcher>());
    };
    write_file(work / "gone.md", "to delete\n");
    write_file(work / "old name.md", "moved\n");
    commit_all(work, "more", true);
    fs::path manual_work = clone_of(remote, "manual");
    configure({make_project("p", work), make_project("m", manual_work, SyncMode::Manual)});

    write_file(work / "README.md", "# Edited while the app was away\n");
    write_file(work / "notes" / "new.md", "new\n");
    fs::remove(work / "gone.md");
    sh("git mv 'old name.md' renamed.md", work);
    write_file(work / "node_modules" / "x.js", "ignored by name\n");
    write_file(manual_work / "m.md", "manual\n");
    GatedGit logged; // every git run is logged, none held

    pass(0s);
    EXPECT_TRUE(engine->pending.empty()) << "nothing is watched yet";
    auto watching = std::make_shared<std::promise<void>>();
    auto watched = watching->get_future();
    state.send(MsgWatch{work.string(), watching});
    state.send(MsgWatch{manual_work.string()});
    pass(10s);
    EXPECT_EQ(watched.wait_for(0s), std::future_status::ready) << "the watch was answered";
    std::set<std::string> got;
    for (const auto& [path, when] : engine->pending) {
        got.insert(fs::path(path).lexically_relative(work).string());
        // The files' own times play no part: each edit counts from the pass that took up the
        // watch, so the cycle is due at 10 + 30 = 40 s.
        EXPECT_EQ(when, t0 + 10s) << path;
    }
    EXPECT_EQ(got, (std::set<std::string>{"README.md", "gone.md", "notes/new.md", "old name.md",
                                          "renamed.md"}));
    for (const std::string& run : logged.log_in(manual_work)) {
        EXPECT_EQ(run.find("status"), std::string::npos) << "a manual folder is not read: " << run;
    }

    pass(39s);
    EXPECT_EQ(local_commits(), 2) << "through the quiet period like any edit";
    pass(40s);
    EXPECT_EQ(local_commits(), 3);
    EXPECT_EQ(sh("git status --porcelain", work), "?? node_modules/\n");
    EXPECT_EQ(sh("git ls-files -- . ':!.lintel'", work), "README.md\nnotes/new.md\nrenamed.md\n");
    EXPECT_TRUE(pulled()) << "pushed";
    EXPECT_EQ(sh("git status --porcelain", manual_work), "?? m.md\n") << "manual: left alone";
}

TEST_F(EngineRig, aScannedPath_keepsTheInstantOfAnEditTheWatcherReportedFirst)
{
    configure({make_project("p", work)});
    save(work / "a.md", "a\n");
    pass(0s);
    state.send(MsgWatch{work.string()});
    pass(20s);
    // The scan at 20 s finds the same file but does not overwrite its instant, so the cycle comes
    // at 30 s and not at 50 s.
    EXPECT_EQ(engine->pending.at((work / "a.md").string()), t0);
    pass(30s);
    EXPECT_EQ(local_commits(), 2);
}

TEST(FolderTasks, oneFoldersJobsRunInOrder_otherFoldersDoNotWaitForThem)
{
    FolderTasks tasks;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Jobs of different folders run on different threads and share the log. The completed list
    // needs no lock, since completions run on the thread that collects or settles.
    std::mutex lock;
    std::vector<std::string> log;
    auto note = [&](const std::string& what) {
        std::lock_guard guard(lock);
        log.push_back(what);
    };
    std::vector<std::string> completed;
    tasks.run("/a", [&]() -> FolderTasks::Completion {
        released.wait();
        note("a1");
        return [&] { completed.push_back("a1"); };
    });
    tasks.run("/a", [&]() -> FolderTasks::Completion {
        note("a2");
        return [&] { completed.push_back("a2"); };
    });
    std::promise<void> b_done;
    tasks.run("/b", [&]() -> FolderTasks::Completion {
        note("b");
        b_done.set_value();
        return {};
    });
    ASSERT_EQ(b_done.get_future().wait_for(10s), std::future_status::ready)
        << "a job in another folder waited for the held one";
    EXPECT_TRUE(tasks.busy("/a"));
    tasks.collect();
    EXPECT_TRUE(completed.empty()) << "completions run only once their jobs ended";
    release.set_value();
    tasks.settle();
    EXPECT_FALSE(tasks.busy("/a"));
    EXPECT_FALSE(tasks.busy("/b"));
    // The entry b is certain to come first, because a1 is released only after b has signalled.
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a1", "a2"}));
    EXPECT_EQ(completed, (std::vector<std::string>{"a1", "a2"})) << "on the collecting thread";

    // A lane whose worker ended takes a new one.
    tasks.run("/a", [&]() -> FolderTasks::Completion {
        note("a3");
        return {};
    });
    tasks.settle();
    EXPECT_EQ(log.back(), "a3");
}

TEST_F(EngineRig, aHangingRemote_isStoppedAtTheLimit_whileAnotherProjectStillSyncs)
{
    // The first pass pulls both projects; the one whose remote never answers holds only itself.
    fs::path hung = clone_of(remote, "hung");
    sh("git remote set-url origin ssh://hang.invalid/repo.git && "
       "git config core.sshCommand 'sleep 60; false'",
       hung);
    configure({make_project("hung", hung), make_project("p", work)});
    // Real seconds, unlike the passes: the git command would sleep for 60, so the limit has to end
    // it. The setting is not part of the rig, so a new fixture would not reset it.
    set_network_time_limit(3s);
    save(work / "edit.txt", "x\n");
    const auto started = std::chrono::steady_clock::now();
    // The rig's pass() would settle and so wait for the hung remote; the engine is called directly
    // to go on while that job runs.
    engine->pass(t0);
    EXPECT_TRUE(engine->tasks.busy(hung.string()));
    engine->pass(t0 + 31s); // the edit in the other project is due
    for (int i = 0; i < 500 && status_of(state, "p").detail != "Pushed; knowledge-base only"; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status_of(state, "p").detail, "Pushed; knowledge-base only");
    EXPECT_TRUE(pulled()) << "pushed while the other remote still hung";
    EXPECT_TRUE(engine->tasks.busy(hung.string()));

    engine->tasks.settle();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    set_network_time_limit(0s);
    EXPECT_GE(took, 3.0);
    EXPECT_LE(took, 8.0) << "stopped at the limit";
    ProjectStatus s = status_of(state, "hung");
    EXPECT_EQ(s.state, "pending");
    EXPECT_EQ(s.detail, "git pull did not finish within 3 seconds and was stopped. Check the "
                        "network connection to GitHub, then sync again.");
}

TEST_F(EngineRig, aSyncNowWhileTheFolderIsBusy_stillSyncsItsEditsOnceItIsFree)
{
    GatedGit gate;
    configure({make_project("m", work, SyncMode::Manual)});
    save(work / "a.txt", "a\n");
    pass(0s);
    // From here git status in this folder stops at the gate until it is opened, which keeps the
    // job below, and with it the folder, busy.
    gate.close("status", work);
    // Held inside earlier work in the folder (a manual project gets none from the engine).
    engine->tasks.run(work.string(), [&]() -> FolderTasks::Completion {
        (void)git(work, {"status"});
        return {};
    });
    ASSERT_TRUE(gate.wait_arrived("status"));
    state.send(MsgSyncAll{});
    // Settling here would wait for the held job forever, so only the engine's pass runs.
    engine->pass(t0 + 1s);
    EXPECT_EQ(engine->pending.count((work / "a.txt").string()), 1u) << "waits for the folder";
    gate.open("status");
    engine->tasks.settle();
    // This pass finds the folder free and the Sync Now still in force; without that a manual
    // project's edit would stay pending.
    pass(2s);
    EXPECT_EQ(local_commits(), 2) << "the Sync Now was kept for the busy folder";
    EXPECT_TRUE(engine->pending.empty());
}

TEST_F(EngineRig, gitsHousekeeping_followsEveryFetchThatBringsSomething_andNoFetchThatBringsNothing)
{
    const fs::path trace = make_temp_dir("trace") / "git.trace";
    // Git appends its trace to the file named by GIT_TRACE, so counting this text counts the
    // maintenance runs that a fetch started.
    auto housekeeping_runs = [&] {
        std::size_t n = 0;
        const std::string text = read_file(trace);
        for (auto at = text.find("built-in: git maintenance run --auto"); at != std::string::npos;
             at = text.find("built-in: git maintenance run --auto", at + 1)) {
            ++n;
        }
        return n;
    };
    ::setenv("GIT_TRACE", trace.c_str(), 1);
    struct Round
    {
        const char* what;
        bool remote_commit;
        std::size_t housekeeping;
    };
    const Round rounds[] = {
        {"the first fetch of a clone (no FETCH_HEAD yet)", false, 1},
        {"nothing new", false, 0},
        {"a new commit", true, 1},
        {"nothing new again", false, 0},
    };
    for (const auto& r : rounds) {
        if (r.remote_commit) {
            remote_edit("r.md");
        }
        // Emptied after remote_edit, whose own git commands are traced to the same file and must
        // not be counted.
        write_file(trace, "");
        FETCHING = true;
        background_fetch(shell, {work.string()}, 60s);
        EXPECT_EQ(housekeeping_runs(), r.housekeeping) << r.what;
        EXPECT_EQ(head_of(work, "origin/main"), head_of(remote, "main")) << r.what;
    }
    ::unsetenv("GIT_TRACE");
}

TEST_F(EngineRig, aFetchThatHangs_endsNoLaterRound_andHoldsUpNoOtherFolder)
{
    GatedGit gate;
    fs::path hung = clone_of(remote, "hung");
    gate.close("fetch", hung);
    remote_edit("r.md");
    auto rounds_ended = [&] {
        int n = 0;
        for (const auto& line : shell.event_lines()) {
            n += line == "status \"fetched\"";
        }
        return n;
    };
    FETCHING = true;
    // The limit is 1 s of real time. The round ends at that point with its event, and the held
    // fetch goes on holding its folder.
    background_fetch(shell, {hung.string(), work.string()}, 1s);
    ASSERT_TRUE(gate.wait_arrived("fetch"));
    EXPECT_EQ(rounds_ended(), 1) << "the round ended without the hung fetch";
    EXPECT_FALSE(FETCHING);
    for (int i = 0;
         i < 500 && sh("git rev-parse origin/main", work) != sh("git rev-parse main", remote);
         ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(sh("git rev-parse origin/main", work), sh("git rev-parse main", remote))
        << "the other folder was fetched";

    // The next round skips the folder the hung fetch still holds.
    background_fetch(shell, {hung.string()}, 10s);
    EXPECT_EQ(rounds_ended(), 2);
    EXPECT_EQ(gate.arrived("fetch"), 1u);
    gate.open("fetch");
    // The lock comes free when the held fetch has ended, so that fetch is no longer using the
    // folder when the test returns. A try that succeeds gives the lock back at the end of its
    // expression.
    for (int i = 0; i < 1000 && !try_lock_folder(hung.string()).owns_lock(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(try_lock_folder(hung.string()).owns_lock());
}
