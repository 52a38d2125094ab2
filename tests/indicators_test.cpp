/*
 * Checks the push and pull flags worked out for a git work tree, and the cache that avoids running
 * git again for them. The tests work on real repositories: a remote, a clone of it, and further
 * clones that push to the remote behind the first one's back. One test compares read_indicator()
 * with repo_needs_sync() over many repository states. The others watch the cache's reads() counter
 * to tell a git run from an answer out of memory, which needs racy_window at zero, as freshly
 * written files would otherwise be read again.
 */
#include "app/app_state.h"
#include "engine/indicators.h"
#include "engine/sync.h"
#include "fixture.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// GoogleTest builds a new object for each test, so each starts with its own remote, clone and
// empty cache.
class Indicators : public ::testing::Test
{
public:
    void SetUp() override
    {
        remote = make_remote();
        work = clone_of(remote);
        cache.racy_window = std::chrono::nanoseconds(0);
    }

    void remote_edit(const std::string& file)
    {
        // The counter goes up first, so the clones are named other1, other2 and so on, and each
        // edit has new text that git can commit. The last argument of commit_all pushes the
        // commit; the work tree learns of it only when it fetches.
        fs::path other = clone_of(remote, "other" + std::to_string(++others));
        write_file(other / file, "remote " + std::to_string(others) + "\n");
        commit_all(other, "remote edit", true);
    }

    // The cached answer, and whether git had to run for it.
    std::pair<FolderIndicator, bool> get()
    {
        // The counter is compared before and after, as the value alone cannot show whether it came
        // from memory.
        const auto before = cache.reads();
        auto value = cache.get(work.string());
        return {value, cache.reads() != before};
    }

    fs::path remote;
    fs::path work;
    IndicatorCache cache;
    int others = 0;
};

std::string show(FolderIndicator v)
{
    return std::string(v.push ? "push" : "-") + "/" + (v.pull ? "pull" : "-");
}

} // namespace

// One status read has to give what the two reads (status, then rev-list) gave.
TEST_F(Indicators, oneRead_answersAsStatusAndRevListDid)
{
    struct Case
    {
        std::string name;
        std::string setup; // run in the work tree
    };
    // Each setup is a shell script run in a new clone. The remote has moved on by then, so only
    // the scripts that fetch can make the clone see itself as behind.
    const std::vector<Case> cases = {
        {"clean", ""},
        {"edited", "echo x >> README.md"},
        {"untracked folder", "mkdir -p new/deep && echo x > new/deep/a.md"},
        {"journal only", "mkdir -p .lintel && echo '[]' > .lintel/_history.json"},
        {"journal in a subfolder", "mkdir -p sub/.lintel && echo '[]' > sub/.lintel/_history.json"},
        {"snapshot", "mkdir -p .lintel && echo '{}' > .lintel/_var_snapshot.json"},
        {"journal staged", "mkdir -p .lintel && echo '[]' > .lintel/_history.json && git add -A"},
        {"renamed onto the journal", "mkdir -p .lintel && git mv README.md .lintel/_history.json"},
        {"renamed into a subfolder's journal",
         "mkdir -p s/.lintel && git mv README.md s/.lintel/_history.json"},
        {"odd name", "echo x > 'tab\there \"q\".md'"},
        {"ahead", "echo y > y.md && git add -A && git commit -qm local"},
        {"ahead and dirty", "echo y > y.md && git add -A && git commit -qm local && echo z > z"},
        {"behind", "git fetch -q"},
        {"diverged", "echo y > y.md && git add -A && git commit -qm local && git fetch -q"},
        {"no upstream", "git checkout -q -b topic && echo x > x.md"},
        {"detached", "git checkout -q --detach && echo x > x.md"},
        {"upstream gone", "git update-ref -d refs/remotes/origin/main"},
        {"unmerged", "git fetch -q && echo mine > r.md && git add r.md && git commit -qm mine && "
                     "(git rebase -q origin/main >/dev/null 2>&1 || true)"},
        {"ahead-behind off", "git config status.aheadBehind false && git fetch -q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clone must come before the remote edit, or it would already contain the new commit
        // and never be behind. The position in the list gives each clone its own folder.
        fs::path dir = clone_of(remote, "case-" + std::to_string(&c - cases.data()));
        remote_edit("r.md");
        if (!c.setup.empty()) {
            sh(c.setup, dir);
        }
        // The older function serves as the reference, read from the same tree with nothing changed
        // in between.
        NeedsSync before = repo_needs_sync(dir);
        IndicatorRead now = read_indicator(dir);
        EXPECT_EQ(show(now.value), show(FolderIndicator{before.push, before.pull}));
    }

    fs::path plain = make_temp_dir("plain");
    EXPECT_EQ(show(read_indicator(plain).value), "-/-") << "not a checkout";
    fs::path fresh = make_temp_dir("fresh");
    // With no commit and no upstream there is nothing to compare, but the untracked file still
    // counts as something to push.
    sh("git init -q && echo x > a.md", fresh);
    EXPECT_EQ(show(read_indicator(fresh).value), show(FolderIndicator{true, false}))
        << "no commit yet";
}

// Whatever changes the answer, also outside the app, is seen at the next get; a fetch that brings
// nothing and a quiet folder cost no git run.
TEST_F(Indicators, changesAreSeen_andQuietFoldersCostNoGitRun)
{
    auto [first, read] = get();
    EXPECT_EQ(show(first), "-/-");
    EXPECT_TRUE(read);
    EXPECT_FALSE(get().second) << "nothing changed";

    // Git rewrites FETCH_HEAD even when no ref moves, and that alone must not cost a read.
    sh("git fetch -q", work);
    EXPECT_FALSE(get().second) << "a fetch that brings nothing";

    struct Step
    {
        std::string what;
        std::function<void()> act;
        std::string expect;
    };
    // The steps build on each other, so their order matters: the pull needs the fetched commit,
    // and the reset drops the commit made on the branch. File edits are announced through
    // note_changes() or invalidate(), while the commits, pushes, fetches and branch changes in a
    // terminal are not, so get() has to notice those itself.
    const std::vector<Step> steps = {
        {"an edit the watcher reported",
         [&] {
             write_file(work / "a.md", "a\n");
             cache.note_changes({(work / "a.md").string()}, false);
         },
         "push/-"},
        {"a commit in a terminal", [&] { sh("git add -A && git commit -qm local", work); },
         "push/-"},
        {"a push in a terminal", [&] { sh("git push -q", work); }, "-/-"},
        {"a fetch that brings a commit",
         [&] {
             remote_edit("r.md");
             sh("git fetch -q", work);
         },
         "-/pull"},
        {"a pull in a terminal", [&] { sh("git pull -q --rebase", work); }, "-/-"},
        {"a branch switch", [&] { sh("git checkout -q -b topic", work); }, "-/-"},
        {"an upstream set", [&] { sh("git branch -q -u origin/main", work); }, "-/-"},
        {"a commit on the new branch",
         [&] {
             write_file(work / "b.md", "b\n");
             cache.note_changes({(work / "b.md").string()}, false);
             sh("git add -A && git commit -qm b", work);
         },
         "push/-"},
        {"a reset", [&] { sh("git reset -q --hard origin/main", work); }, "-/-"},
        {"packed refs",
         [&] {
             remote_edit("r2.md");
             sh("git fetch -q && git pack-refs --all", work);
         },
         "-/pull"},
        {"an overflow",
         [&] {
             sh("git merge -q --ff-only origin/main", work);
             cache.note_changes({}, true);
         },
         "-/-"},
        {"an invalidation",
         [&] {
             write_file(work / "c.md", "c\n");
             cache.invalidate(work.string());
         },
         "push/-"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        auto [value, was_read] = get();
        // A read is required even where the flags stay the same, as with the commit that follows
        // the edit.
        EXPECT_TRUE(was_read);
        EXPECT_EQ(show(value), step.expect);
        EXPECT_EQ(show(value),
                  show(FolderIndicator{repo_needs_sync(work).push, repo_needs_sync(work).pull}));
        EXPECT_FALSE(get().second) << "and then from memory";
    }

    // This path lies outside the work tree, so the report must leave its cached answer in place.
    cache.note_changes({(remote.parent_path() / "elsewhere" / "x.md").string()}, false);
    EXPECT_FALSE(get().second) << "a change in another folder";
}

TEST_F(Indicators, freshFilesAreReadAgain_untilTheyAreOlderThanTheWindow)
{
    // The window is 876,000 hours, about a hundred years, so all files in the clone count as just
    // written and no answer is reused.
    cache.racy_window = std::chrono::hours(24 * 365 * 100);
    EXPECT_TRUE(get().second);
    EXPECT_TRUE(get().second) << "just written files could change again unseen";
    cache.racy_window = std::chrono::nanoseconds(0);
    // The first get with a zero window still reads, because the answer before it was not fit for
    // reuse; the one after comes from memory.
    EXPECT_TRUE(get().second);
    EXPECT_FALSE(get().second);
}

TEST_F(Indicators, theCommandList_followsTheProjects)
{
    AppState state;
    // This state has a cache of its own, which the fixture's setting does not reach.
    state.indicators.racy_window = std::chrono::nanoseconds(0);
    fs::path ahead = clone_of(remote, "ahead");
    write_file(ahead / "a.md", "a\n");
    // Committed without a push, which is what makes this project's push flag true.
    commit_all(ahead, "local");
    Project a;
    a.id = "ahead";
    a.cloud_project_id = "cloud-ahead";
    a.folder = ahead.string();
    // A project without a folder has nothing to read and is left out, so three projects give two
    // entries, in config order.
    Project none;
    none.id = "none";
    Project w;
    w.id = "work";
    w.folder = work.string();
    state.config.projects = {a, none, w};
    auto list = cached_sync_indicators(state);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(to_json(list[0]).dump(),
              R"({"id":"ahead","cloudProjectId":"cloud-ahead","push":true,"pull":false})");
    EXPECT_EQ(to_json(list[1]).dump(),
              R"({"id":"work","cloudProjectId":"","push":false,"pull":false})");
    // One read for each project that has a folder.
    EXPECT_EQ(state.indicators.reads(), 2u);
    (void)cached_sync_indicators(state);
    EXPECT_EQ(state.indicators.reads(), 2u) << "the second refresh reads memory";
}
