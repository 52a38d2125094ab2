/*
 * Runs conflict listing, conflict resolution and commit history against real git repositories. A
 * typical test gives two clones of one remote diverging edits, pulls so that git stops on a
 * conflict, links the user's clone into the AppState, then asks project_conflicts what is open and
 * resolve_conflict to keep one side. Results are checked through git's refs, index and stash list
 * and through the work tree, not only through the returned message. Order matters: the other clone
 * has to push before the user's clone pulls, and tests that loop over cases clear the project list
 * before they link a new clone.
 */
#include "engine/snapshot_merge.h"
#include "engine/sync.h"
#include "engine/sync_recovery.h"
#include "engine/trigger.h"
#include "fixture.h"
#include "gated_git.h"
#include "recording_shell.h"
#include "shell/dispatch.h"
#include "views/conflicts.h"
#include "views/history.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Strips trailing newlines and carriage returns so that git output compares equal to a plain
// literal. Inner newlines stay, so "1\n2\n" becomes "1\n2", and leading blanks stay too, which the
// status check for " M b.md" needs.
std::string line_of(const fs::path& dir, const std::string& command)
{
    std::string out = sh(command, dir);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Without a cloud_id the project can be found by its local id only. An empty folder makes a
// project that has no local copy, which the refusal and history tests use.
Project project(const std::string& id, const fs::path& folder, const std::string& cloud_id = "")
{
    Project p;
    p.id = id;
    p.name = "Notes " + id;
    p.folder = folder.string();
    p.cloud_project_id = cloud_id;
    return p;
}

// Two clones of one remote: the user's ("mine") and another computer's, which pushes first.
struct TwoClones
{
    // Members are initialised in the order they are declared, so remote has to stay first: both
    // clones are made from it.
    fs::path remote = make_remote();
    fs::path mine = clone_of(remote, "mine");
    fs::path other = clone_of(remote, "other");

    // Seeds files on the remote that both clones then hold.
    void seed(const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& [path, text] : files) {
            write_file(other / path, text);
        }
        // The seed has to reach the remote before the pull below, or the two clones would have no
        // common base for these files and later edits would conflict as two separate additions.
        commit_all(other, "seed files", true);
        sh("git pull -q", mine);
    }
};

// An empty text means "delete this file", so this helper cannot write an empty file. Deleting a
// file that is not there does nothing.
void edit(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& [path, text] : files) {
        if (text.empty()) {
            fs::remove(dir / path);
        } else {
            write_file(dir / path, text);
        }
    }
}

// With --verify --quiet git prints the object id when the name resolves and nothing when it does
// not, so the length of the output is the answer. Expressions work as well as refs: HEAD^2
// resolves only when HEAD is a merge commit.
bool exists_ref(const fs::path& dir, const std::string& ref)
{
    return sh("git rev-parse --verify --quiet " + ref, dir, true).size() > 0;
}

class Views : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A rebase continuation that asked for an editor would fail on this one.
        ::setenv("GIT_EDITOR", "false", 1);
    }
    // The environment belongs to the whole process, so the variable is removed again before other
    // tests start git.
    void TearDown() override { ::unsetenv("GIT_EDITOR"); }

    // The cloud id is derived from the id ("p1" gives "cloud-p1"), so a test can look a project up
    // by either key. Entries are appended and a lookup ends at the first match, so linking a
    // second folder under the same id has no effect until the list is cleared.
    void link(const fs::path& folder, const std::string& id = "p1")
    {
        state.config.projects.push_back(project(id, folder, "cloud-" + id));
    }

    // gtest builds a new fixture for each test, so nothing carries over between tests. It does
    // carry over between the rounds of a loop inside one test.
    AppState state;
};

} // namespace

// Two committed edits meet in a true merge with two files in conflict: the first resolution has to
// leave the merge open and the second has to conclude it. The project is looked up by its cloud id
// once and by its local id afterwards.
TEST_F(Views, mergeConflict_listsBothSides_thenResolvesFileByFile_intoTheMergeCommit)
{
    TwoClones c;
    c.seed({{"notes/a.md", "base a\n"}, {"b.md", "base b\n"}});
    edit(c.other, {{"notes/a.md", "their a\n"}, {"b.md", "their b\n"}});
    commit_all(c.other, "their edit", true);
    edit(c.mine, {{"notes/a.md", "my a\n"}, {"b.md", "my b\n"}});
    commit_all(c.mine, "my edit");
    // This pull is meant to fail. Both files changed on both sides, so git stops with MERGE_HEAD
    // set and both files unmerged.
    sh("git pull -q --no-rebase", c.mine, true);
    link(c.mine);

    auto listed = project_conflicts(state, "cloud-p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 2u);
    // The size assertion above must end the test first, or these indexes could run past the list.
    // Entries come in path order, so b.md is first although notes/a.md was seeded before it.
    const ConflictFile& a = listed.value()[1];
    EXPECT_EQ(listed.value()[0].path, "b.md");
    EXPECT_EQ(a.path, "notes/a.md");
    EXPECT_EQ(a.mine.label, "main");
    EXPECT_EQ(a.mine.commit, line_of(c.mine, "git rev-parse --short HEAD"));
    EXPECT_EQ(a.mine.message, "my edit");
    EXPECT_EQ(a.mine.text, "my a\n");
    // In a clone origin/HEAD points to origin/main, so both names fit the incoming commit; the
    // label expected is the one through HEAD.
    EXPECT_EQ(a.theirs.label, "remotes/origin/HEAD");
    EXPECT_EQ(a.theirs.commit, line_of(c.mine, "git rev-parse --short MERGE_HEAD"));
    EXPECT_EQ(a.theirs.message, "their edit");
    EXPECT_EQ(a.theirs.text, "their a\n");
    // The commit ids are taken from the entry itself, which was compared with git above, so this
    // check is about the JSON fields and their nesting.
    EXPECT_EQ(to_json(a).dump(), TJson({{"path", "notes/a.md"},
                                        {"mine",
                                         {{"label", "main"},
                                          {"commit", a.mine.commit},
                                          {"message", "my edit"},
                                          {"text", "my a\n"}}},
                                        {"theirs",
                                         {{"label", "remotes/origin/HEAD"},
                                          {"commit", a.theirs.commit},
                                          {"message", "their edit"},
                                          {"text", "their a\n"}}}})
                                     .dump());

    auto first = resolve_conflict(state, "p1", "notes/a.md", "theirs");
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), "Kept that version. Other files still conflict.");
    // b.md is still unmerged, so the merge must not be concluded yet; concluding needs MERGE_HEAD
    // to be there for the second call.
    EXPECT_TRUE(exists_ref(c.mine, "MERGE_HEAD"));
    EXPECT_EQ(read_file(c.mine / "notes/a.md"), "their a\n");

    auto last = resolve_conflict(state, "p1", "b.md", "mine");
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last.value(), "Resolved. The merge commit is ready.");
    EXPECT_EQ(read_file(c.mine / "b.md"), "my b\n");
    EXPECT_FALSE(exists_ref(c.mine, "MERGE_HEAD"));
    // A second parent exists only if the conclusion was recorded as a merge. An ordinary commit
    // with the same files would lose the link to the other side's history, and the next pull would
    // conflict again.
    EXPECT_TRUE(exists_ref(c.mine, "HEAD^2"));
    // The merge commit carries the app's own author, not the "Test Setup" identity that the
    // clones' other commits have.
    EXPECT_EQ(line_of(c.mine, "git log -1 --format=%an"), "Lintel Docs");
    EXPECT_EQ(line_of(c.mine, "git status --porcelain"), "");
    auto after = project_conflicts(state, "p1");
    ASSERT_TRUE(after.ok()) << after.error();
    EXPECT_TRUE(after.value().empty());
}

// Without the merge driver (a clone the app has not started in yet), git leaves the shard of the
// variable snapshot that holds the entry of a document both sides edited unmerged beside that
// document: only the document is listed, and the shard is settled and mended for the kept text.
TEST_F(Views, aShardGitLeftUnmerged_isSettledAndNeverListed)
{
    TwoClones c;
    // The shard's path is worked out from the document's path, so the test follows whatever shard
    // a.md falls into.
    const std::string shard = snapshot_shard_path("a.md");
    // Ignored locally in both clones, so that the history file neither enters the commits, where
    // it could conflict as well, nor shows up as untracked in the status check at the end.
    for (const fs::path& clone : {c.mine, c.other}) {
        write_file(clone / ".git" / "info" / "exclude", ".lintel/_history.json\n");
    }
    write_file(c.other / "a.md", "---\nstatus: draft\n---\n");
    // The snapshot is written before the commit, so the seed commit holds the document and its
    // shard together and both clones start from the same base for each.
    ASSERT_TRUE(node_cli({"seed-snapshot", c.other.string()}).ok());
    commit_all(c.other, "seed", true);
    sh("git pull -q", c.mine);
    edit(c.other, {{"a.md", "---\nstatus: theirs\n---\n"}});
    // Run after the edit and before the commit, here and in the other clone below, so that each
    // side's commit changes the shard along with the document. That is what makes the shard
    // collide too.
    ASSERT_TRUE(evaluate_and_maybe_invoke(c.other.string(), {"a.md"}).ok());
    commit_all(c.other, "their edit", true);
    edit(c.mine, {{"a.md", "---\nstatus: mine\n---\n"}});
    ASSERT_TRUE(evaluate_and_maybe_invoke(c.mine.string(), {"a.md"}).ok());
    commit_all(c.mine, "my edit");
    sh("git pull -q --rebase", c.mine, true);
    // Checks the premise: ls-files -u prints only unmerged entries, so empty output would mean
    // that git merged the shard by itself and the rest of the test would prove nothing.
    ASSERT_NE(sh("git ls-files -u -- " + shard, c.mine), "") << "git alone leaves it unmerged";
    link(c.mine);

    auto listed = project_conflicts(state, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].path, "a.md");
    // Checked between listing and resolving: it is project_conflicts that settles the shard in the
    // index, before the user has chosen anything.
    EXPECT_EQ(sh("git ls-files -u -- " + shard, c.mine), "");
    auto done = resolve_conflict(state, "p1", "a.md", "mine");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value(), "Resolved. The rebase continued.");
    // Read from the commit and not from the work tree, so this shows that the shard mended for the
    // kept text went into the replayed commit with the document.
    const auto merged = nlohmann::json::parse(sh("git show HEAD:" + shard, c.mine))["documents"];
    EXPECT_EQ(merged["a.md"]["variables"]["status"], "mine");
    EXPECT_EQ(line_of(c.mine, "git status --porcelain"), "");
}

// During a rebase git's own sides are swapped compared with a merge: stage 2 is the upstream that
// commits are replayed onto and stage 3 is the user's replayed commit. The listing has to swap
// them back so that "mine" still means the user's text.
TEST_F(Views, pullRebaseConflict_showsTheReplayedCommitAsMine_andContinuesWithoutAnEditor)
{
    TwoClones c;
    c.seed({{"a.md", "base\n"}});
    edit(c.other, {{"a.md", "theirs\n"}});
    commit_all(c.other, "their edit", true);
    edit(c.mine, {{"a.md", "mine\n"}});
    commit_all(c.mine, "my edit");
    // Taken before the pull, because HEAD moves to the upstream while the rebase is stopped and
    // the replayed commit gets a new id afterwards.
    const std::string my_commit = line_of(c.mine, "git rev-parse --short HEAD");
    sh("git pull -q --rebase", c.mine, true);
    ASSERT_TRUE(exists_ref(c.mine, "REBASE_HEAD"));
    link(c.mine);

    auto listed = project_conflicts(state, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    const ConflictFile& f = listed.value()[0];
    EXPECT_EQ(f.mine.label, "main");
    EXPECT_EQ(f.mine.commit, my_commit);
    EXPECT_EQ(f.mine.message, "my edit");
    EXPECT_EQ(f.mine.text, "mine\n");
    EXPECT_EQ(f.theirs.label, "remotes/origin/HEAD");
    EXPECT_EQ(f.theirs.commit, line_of(c.mine, "git rev-parse --short origin/main"));
    EXPECT_EQ(f.theirs.message, "their edit");
    EXPECT_EQ(f.theirs.text, "theirs\n");

    auto done = resolve_conflict(state, "p1", "a.md", "mine");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value(), "Resolved. The rebase continued.");
    // git keeps this folder for as long as a rebase is stopped, so its absence shows that the
    // rebase ran to its end.
    EXPECT_FALSE(fs::exists(c.mine / ".git/rebase-merge"));
    EXPECT_EQ(read_file(c.mine / "a.md"), "mine\n");
    // The replayed commit sits directly on the upstream tip, so the history is linear and no merge
    // commit was made along the way.
    EXPECT_EQ(line_of(c.mine, "git rev-parse HEAD^"), line_of(c.mine, "git rev-parse origin/main"));
    EXPECT_EQ(line_of(c.mine, "git log -1 --format=%s"), "my edit");
    // The replayed commit keeps its author; the app's author commits it, so a machine without
    // a git identity can finish the rebase.
    EXPECT_EQ(line_of(c.mine, "git log -1 --format=%an"), "Test Setup");
    EXPECT_EQ(line_of(c.mine, "git log -1 --format=%cn"), "Lintel Docs");

    // git keeps REBASE_HEAD after the rebase; a later merge conflict must still read as a merge.
    sh("git push -q", c.mine);
    // The other clone takes over the rebased commit first, so the second pair of edits diverges
    // from a shared base and conflicts in a.md alone.
    sh("git pull -q", c.other);
    edit(c.other, {{"a.md", "theirs again\n"}});
    commit_all(c.other, "their second edit", true);
    edit(c.mine, {{"a.md", "mine again\n"}});
    commit_all(c.mine, "my second edit");
    sh("git pull -q --no-rebase", c.mine, true);
    // Checks the premise: the leftover ref exists beside a merge in progress. Code that took this
    // ref alone as the sign of a rebase would swap the two sides here.
    ASSERT_TRUE(exists_ref(c.mine, "REBASE_HEAD"));
    auto merge = project_conflicts(state, "p1");
    ASSERT_TRUE(merge.ok()) << merge.error();
    ASSERT_EQ(merge.value().size(), 1u);
    EXPECT_EQ(merge.value()[0].mine.text, "mine again\n");
    EXPECT_EQ(merge.value()[0].mine.message, "my second edit");
    EXPECT_EQ(merge.value()[0].theirs.message, "their second edit");
    auto merged = resolve_conflict(state, "p1", "a.md", "mine");
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_EQ(merged.value(), "Resolved. The merge commit is ready.");
    EXPECT_EQ(read_file(c.mine / "a.md"), "mine again\n");
}

// The pull's autostash conflicts when re-applied: stage 2 is then the upstream and stage 3 the
// user's uncommitted edit, which is "mine".
TEST_F(Views, autostashConflict_showsTheUncommittedEditAsMine_andDropsTheStashOnlyWhenKept)
{
    struct Case
    {
        const char* side;
        const char* file_after;
        std::size_t stash_entries_after; // besides the user's own older entry
    };
    // Keeping "mine" puts the stashed edit into the file, so its stash entry can go. Keeping
    // "theirs" leaves the entry as the only copy of that edit, so it has to stay.
    const Case cases[] = {{"mine", "unsaved\n", 0}, {"theirs", "theirs\n", 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.side);
        TwoClones c;
        c.seed({{"a.md", "base\n"}, {"b.md", "base\n"}});
        edit(c.mine, {{"b.md", "my own stash\n"}});
        sh("git stash -q", c.mine); // an entry of the user's, older, never touched
        edit(c.other, {{"a.md", "theirs\n"}});
        commit_all(c.other, "their edit", true);
        edit(c.mine, {{"a.md", "unsaved\n"}});
        // The branch itself moves forward without trouble; the failure comes afterwards, when the
        // uncommitted edit set aside for the pull does not apply on top of "theirs".
        ASSERT_FALSE(pull_project(c.mine).ok());
        // One entry is the user's own and the other is the autostash, which git keeps when it
        // cannot be applied.
        ASSERT_EQ(line_of(c.mine, "git stash list | wc -l"), "2");
        // The state outlives the round. Without clearing, "p1" would still lead to the clone of
        // the round before, because the first match ends the lookup.
        state.config.projects.clear();
        link(c.mine);

        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed.value().size(), 1u);
        const ConflictFile& f = listed.value()[0];
        EXPECT_EQ(f.mine.text, "unsaved\n");
        EXPECT_EQ(f.theirs.text, "theirs\n");
        EXPECT_EQ(f.theirs.message, "their edit");
        // An uncommitted edit has no commit of its own, so the newest stash entry, which holds it,
        // is shown in its place.
        EXPECT_EQ(f.mine.commit, line_of(c.mine, "git rev-parse --short stash@{0}"));

        auto done = resolve_conflict(state, "p1", "a.md", k.side);
        ASSERT_TRUE(done.ok()) << done.error();
        // No merge or rebase is in progress, so there is nothing to conclude: the result is only
        // staged and no commit is made.
        EXPECT_EQ(done.value(), "Resolved. The file is staged.");
        EXPECT_EQ(read_file(c.mine / "a.md"), k.file_after);
        EXPECT_EQ(line_of(c.mine, "git stash list | wc -l"),
                  std::to_string(1 + k.stash_entries_after));
        // The user's own entry is the oldest, so its index equals the number of entries above it:
        // stash@{0} after "mine", stash@{1} after "theirs", where the autostash is still
        // stash@{0}. Dropping the wrong entry would show here.
        EXPECT_EQ(
            line_of(c.mine, "git show stash@{" + std::to_string(k.stash_entries_after) + "}:b.md"),
            "my own stash");
        if (k.stash_entries_after == 1) {
            EXPECT_EQ(line_of(c.mine, "git show stash@{0}:a.md"), "unsaved")
                << "the edit the user did not keep is still there to find";
        }
        // Recovery can put back edits that were set aside. It runs here to show that the entry
        // left after "theirs" is not applied again, which would reopen the conflict just settled;
        // the checks below repeat those made before it.
        recover_folder(c.mine);
        EXPECT_EQ(line_of(c.mine, "git ls-files -u"), "") << "not put back as a new conflict";
        EXPECT_EQ(read_file(c.mine / "a.md"), k.file_after);
        EXPECT_EQ(line_of(c.mine, "git stash list | wc -l"),
                  std::to_string(1 + k.stash_entries_after));
    }
}

// Also when the file is saved again just as it is set aside for the continuation: the newest
// text is what the work tree holds afterwards.
TEST_F(Views, settlingTheLastFile_finishesTheRebase_whileOtherFilesAreEdited)
{
    // The empty string is the plain round. The other text is saved into b.md in the middle of the
    // resolution, to catch a restore that would overwrite it with the older copy.
    for (const char* saved_again : {"", "saved again while settling\n"}) {
        SCOPED_TRACE(saved_again);
        TwoClones c;
        c.seed({{"a.md", "base\n"}, {"b.md", "base b\n"}});
        edit(c.other, {{"a.md", "theirs\n"}});
        commit_all(c.other, "their edit", true);
        edit(c.mine, {{"a.md", "mine\n"}});
        commit_all(c.mine, "my edit");
        sh("git pull -q --rebase", c.mine, true);
        state.config.projects.clear();
        link(c.mine);
        // Written while the conflict waits: git refuses to continue over unstaged edits.
        edit(c.mine, {{"b.md", "edited meanwhile\n"}, {"new.md", "new meanwhile\n"}});
        // The last text written wins: "edited meanwhile" in the plain round, the text saved during
        // the resolution in the other.
        const std::string b_after = *saved_again ? saved_again : "edited meanwhile\n";
        std::optional<fs::path> armed;
        if (*saved_again) {
            // The copy is kept outside the clone, or it would appear as an untracked file in the
            // status check below.
            const fs::path copy = make_temp_dir("save") / "b.md";
            write_file(copy, saved_again);
            // Has the new text copied over b.md right after the git run that matches "stash create
            // lintel:", that is, once the edits have been captured but before the rebase
            // continues. The returned path still exists as long as this has not happened, which is
            // how the check below tells.
            armed = act_after_git("stash create lintel:", "cp '" + copy.string() + "' b.md");
        }

        auto done = resolve_conflict(state, "p1", "a.md", "mine");
        // Removed before the first assertion that can end the test, so that the replaced git is
        // not left behind, and the git calls below run without it.
        remove_fake_program("git");
        ASSERT_TRUE(done.ok()) << done.error();
        if (armed) {
            EXPECT_FALSE(fs::exists(*armed)) << "the save never happened";
        }
        EXPECT_EQ(done.value(), "Resolved. The rebase continued.");
        EXPECT_FALSE(fs::exists(c.mine / ".git/rebase-merge"));
        EXPECT_EQ(line_of(c.mine, "git log -1 --format=%s"), "my edit");
        EXPECT_EQ(line_of(c.mine, "git show HEAD:a.md"), "mine");
        // b.md changed while the rebase was stopped, so continuing with everything staged would
        // have put that edit into "my edit".
        EXPECT_EQ(line_of(c.mine, "git show HEAD:b.md"), "base b") << "not folded into the commit";
        EXPECT_EQ(read_file(c.mine / "b.md"), b_after);
        EXPECT_EQ(read_file(c.mine / "new.md"), "new meanwhile\n");
        EXPECT_EQ(line_of(c.mine, "git status --porcelain"), " M b.md\n?? new.md");
        EXPECT_EQ(line_of(c.mine, "git stash list"), "") << "nothing left behind in a stash";
    }
}

// Both sides renamed the file, or one renamed it and the other deleted it.
TEST_F(Views, renameConflicts_listBothSides_andKeepingASideLeavesItsFiles)
{
    struct Case
    {
        bool rebase;
        const char* their_op;
        const char* my_op;
        const char* listed; // the one path listed
        const char* mine_text;
        const char* theirs_text;
        const char* side;
        std::vector<std::string> files; // tracked afterwards, besides README.md
    };
    // Neither side changes the text, so git sees exact renames and the conflict is about the names
    // alone.
    const char* both = "line 1\nline 2\nline 3\n";
    // When both sides rename, the one path listed is the old name a.md, although neither side has
    // a file of that name any more. When one side renames and the other deletes, the new name is
    // listed and the deleting side has an empty text. Keeping the deleting side leaves no file at
    // all, hence the empty lists.
    const Case cases[] = {
        {true,
         "git mv a.md theirs.md",
         "git mv a.md mine.md",
         "a.md",
         both,
         both,
         "mine",
         {"mine.md"}},
        {true,
         "git mv a.md theirs.md",
         "git mv a.md mine.md",
         "a.md",
         both,
         both,
         "theirs",
         {"theirs.md"}},
        {false,
         "git mv a.md theirs.md",
         "git mv a.md mine.md",
         "a.md",
         both,
         both,
         "mine",
         {"mine.md"}},
        {false,
         "git mv a.md theirs.md",
         "git mv a.md mine.md",
         "a.md",
         both,
         both,
         "theirs",
         {"theirs.md"}},
        {true, "git rm -q a.md", "git mv a.md mine.md", "mine.md", both, "", "mine", {"mine.md"}},
        {true, "git rm -q a.md", "git mv a.md mine.md", "mine.md", both, "", "theirs", {}},
        {false,
         "git mv a.md theirs.md",
         "git rm -q a.md",
         "theirs.md",
         "",
         both,
         "theirs",
         {"theirs.md"}},
        {false, "git mv a.md theirs.md", "git rm -q a.md", "theirs.md", "", both, "mine", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.rebase ? "rebase: " : "merge: ") + k.their_op + " / " + k.my_op +
                     ", keep " + k.side);
        TwoClones c;
        c.seed({{"a.md", both}});
        sh(k.their_op, c.other);
        commit_all(c.other, "their change", true);
        sh(k.my_op, c.mine);
        commit_all(c.mine, "my change");
        // The same pair of changes is run both ways because the user's side sits in a different
        // index stage in each, so a mix-up of the sides would pass in one and fail in the other.
        sh(k.rebase ? "git pull -q --rebase" : "git pull -q --no-rebase", c.mine, true);
        state.config.projects.clear();
        link(c.mine);

        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed.value().size(), 1u);
        EXPECT_EQ(listed.value()[0].path, k.listed);
        EXPECT_EQ(listed.value()[0].mine.text, k.mine_text);
        EXPECT_EQ(listed.value()[0].theirs.text, k.theirs_text);

        auto done = resolve_conflict(state, "p1", k.listed, k.side);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done.value(), k.rebase ? "Resolved. The rebase continued."
                                         : "Resolved. The merge commit is ready.");
        // Builds the exact output of git ls-files: names in byte order, one per line, with the
        // capital R before the lower-case names. For {"mine.md"} that is "README.md\nmine.md"; for
        // an empty list it is "README.md". A leftover a.md or the other side's new name would show
        // up as an extra line.
        std::vector<std::string> tracked = {"README.md"};
        tracked.insert(tracked.end(), k.files.begin(), k.files.end());
        std::string expected;
        for (const auto& f : tracked) {
            expected += (expected.empty() ? "" : "\n") + f;
        }
        EXPECT_EQ(line_of(c.mine, "git ls-files"), expected);
        EXPECT_EQ(line_of(c.mine, "git status --porcelain"), "");
        // The kept file must still hold the full text, not an empty file or one with conflict
        // markers.
        for (const auto& f : k.files) {
            EXPECT_EQ(read_file(c.mine / f), both);
        }
    }
}

TEST_F(Views, commitsThatNameRevCannotName_fallBackToHeadAndIncoming)
{
    fs::path dir = clone_of(make_remote());
    // Makes two sibling commits that no ref leads to: "side" loses its branch, "here" is committed
    // on a detached HEAD, and main stays at their parent. Names are found by walking back from
    // refs, so neither commit can get one.
    sh("git checkout -q --detach && git checkout -q -b side && echo side > a.md && "
       "git add a.md && git commit -q -m side && git checkout -q --detach main && "
       "echo here > a.md && git add a.md && git commit -q -m here && "
       "git branch -q -D side && git update-ref -d refs/remotes/origin/main",
       dir);
    // The branch is gone, so the commit is found through HEAD's reflog: @{0} is the commit "here",
    // @{1} the checkout of main before it, and @{2} the commit "side".
    std::string side = line_of(dir, "git rev-parse HEAD@{2}");
    // Both commits add a.md with different text, so the merge stops. It is given a bare commit id,
    // so no branch name comes from the command either.
    sh("git merge -q " + side, dir, true);
    link(dir);
    auto listed = project_conflicts(state, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0].mine.label, "HEAD");
    EXPECT_EQ(listed.value()[0].mine.message, "here");
    EXPECT_EQ(listed.value()[0].theirs.label, "incoming");
    EXPECT_EQ(listed.value()[0].theirs.message, "side");
}

// Keeping the side that deleted the file removes it; keeping the other side restores it.
TEST_F(Views, deleteModifyConflict_settlesBothWays_inMergeAndRebase)
{
    struct Case
    {
        bool rebase;
        bool theirs_delete; // else mine deletes
        const char* side;
        bool file_stays;
        const char* result;
    };
    // The side names who deleted the file, not who wins: with theirs_delete true, keeping "theirs"
    // removes a.md and keeping "mine" brings back the edited text. So file_stays is true exactly
    // when the kept side is the one that did not delete.
    const Case cases[] = {
        {false, true, "theirs", false, "Resolved. The merge commit is ready."},
        {false, true, "mine", true, "Resolved. The merge commit is ready."},
        {false, false, "mine", false, "Resolved. The merge commit is ready."},
        {true, false, "mine", false, "Resolved. The rebase continued."},
        {true, true, "mine", true, "Resolved. The rebase continued."},
        {true, true, "theirs", false, "Resolved. The rebase continued."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.rebase ? "rebase" : "merge") +
                     (k.theirs_delete ? ", theirs deletes" : ", mine deletes") + ", keep " +
                     k.side);
        TwoClones c;
        c.seed({{"a.md", "base\n"}});
        // An empty text makes edit() delete the file, so one call covers both kinds of case.
        edit(c.other, {{"a.md", k.theirs_delete ? "" : "their edit\n"}});
        commit_all(c.other, "other side", true);
        // keep.md gives the user's commit a second change. When the other side of a.md is kept in
        // a rebase, the replayed commit would otherwise have nothing left to record.
        edit(c.mine, {{"a.md", k.theirs_delete ? "my edit\n" : ""}, {"keep.md", "x\n"}});
        commit_all(c.mine, "my side");
        sh(k.rebase ? "git pull -q --rebase" : "git pull -q --no-rebase", c.mine, true);
        state.config.projects.clear();
        link(c.mine);

        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed.value().size(), 1u);
        const ConflictFile& f = listed.value()[0];
        EXPECT_EQ(f.path, "a.md");
        // The side that deleted the file has no stage in the index, and the listing shows that as
        // an empty text.
        EXPECT_EQ(k.theirs_delete ? f.theirs.text : f.mine.text, "");
        EXPECT_EQ(k.theirs_delete ? f.mine.text : f.theirs.text,
                  k.theirs_delete ? "my edit\n" : "their edit\n");

        auto done = resolve_conflict(state, "p1", "a.md", k.side);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done.value(), k.result);
        EXPECT_EQ(fs::exists(c.mine / "a.md"), k.file_stays);
        EXPECT_EQ(line_of(c.mine, "git status --porcelain"), "");
        // Given a path, ls-files prints it only if it is tracked, so an empty result has to go
        // with a removed file. This catches a file deleted on disk but still in the index, or the
        // reverse.
        EXPECT_EQ(line_of(c.mine, "git ls-files a.md").empty(), !k.file_stays);
    }
}

TEST_F(Views, refusals_andEmptyListing)
{
    fs::path dir = clone_of(make_remote());
    link(dir);
    // Has an id but no folder. It must be refused just like an unknown key, and the lookup must
    // not go on to the next entry of the same id.
    state.config.projects.push_back(project("unlinked", ""));
    state.config.projects.push_back(
        project("unlinked", dir)); // never reached: the first match ends
    auto empty = project_conflicts(state, "p1");
    ASSERT_TRUE(empty.ok()) << empty.error();
    EXPECT_TRUE(empty.value().empty());

    // An unknown key and a project without a folder get the same refusal, but listing and
    // resolving word it differently, so both texts are checked.
    for (const char* key : {"nobody", "unlinked"}) {
        auto listed = project_conflicts(state, key);
        ASSERT_FALSE(listed.ok());
        EXPECT_EQ(listed.error(), "Link a local folder before resolving conflicts.");
        auto resolved = resolve_conflict(state, key, "a.md", "mine");
        ASSERT_FALSE(resolved.ok());
        EXPECT_EQ(resolved.error(), "Link a local folder first.");
    }

    struct Case
    {
        std::string key;
        std::string path;
        std::string side;
        std::string error; // empty: git's own text, not one of ours
    };
    // The first row shows the order of the checks: the project is unknown too, yet the side is
    // refused first, and "Mine" fails because the match is case sensitive. The string holding a
    // NUL byte needs its length of 6, or it would be cut to "a.md". "..md" only begins with two
    // dots and is not a step to the parent folder, so it passes the path check and fails later.
    const Case cases[] = {
        {"nobody", "a.md", "Mine", "Choose your version or theirs."},
        {"p1", "a.md", "", "Choose your version or theirs."},
        {"p1", "notes/../a.md", "mine", "That file path is not valid."},
        {"p1", "..", "theirs", "That file path is not valid."},
        {"p1", std::string("a.md\0x", 6), "mine", "That file path is not valid."},
        {"p1", "..md", "mine", ""},
        {"p1", "/etc/passwd", "mine", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " / " + c.side);
        auto r = resolve_conflict(state, c.key, c.path, c.side);
        ASSERT_FALSE(r.ok());
        // The text is not pinned in these rows, only that there is one and that it is not the path
        // refusal, which shows that the request got past that check.
        if (c.error.empty()) {
            EXPECT_NE(r.error(), "That file path is not valid.");
            EXPECT_FALSE(r.error().empty());
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A file that is not in conflict is left as it is.
    auto plain = resolve_conflict(state, "p1", "README.md", "theirs");
    ASSERT_FALSE(plain.ok());
    // "theirs" was asked for a file with no other side, so a refusal that first touched the file
    // or the index would show in these two checks.
    EXPECT_EQ(read_file(dir / "README.md"), "# Notes\n");
    EXPECT_EQ(line_of(dir, "git status --porcelain"), "");
}

TEST_F(Views, history_newestFortyWithFiles_mergeWithoutFiles_subjectWithSeparator)
{
    fs::path dir = clone_of(make_remote());
    sh("for i in $(seq 1 100); do echo $i > f$i.md; git add f$i.md; git commit -q -m \"commit "
       "$i\"; done",
       dir);
    link(dir);
    // With no key the first project in the list is used, which here is the only one.
    auto many = project_history(state, std::nullopt);
    ASSERT_EQ(many.size(), 40u);
    EXPECT_EQ(many.front().summary, "commit 100");
    EXPECT_EQ(many.front().files, std::vector<std::string>{"f100.md"});
    EXPECT_EQ(many.front().sha, line_of(dir, "git rev-parse HEAD"));
    EXPECT_EQ(many.front().author, "Test Setup");
    EXPECT_EQ(many.front().email, "setup@example.com");
    EXPECT_EQ(many.front().timestamp, "2026-01-02T03:04:05+00:00");
    // The newest forty of a hundred run from commit 100 down to 100 - 40 + 1 = 61. The clone's
    // first commit lies beyond the limit.
    EXPECT_EQ(many.back().summary, "commit 61");

    // printf turns \037 into the byte 0x1f, a control character that can serve as a field
    // separator in git log output, so the subject could be split in the wrong place. The file name
    // has a non-ASCII letter and double quotes, which git prints in quoted form.
    sh("git checkout -q -b side && echo s > s.md && git add s.md && git commit -q -m side && "
       "git checkout -q main && echo m > m.md && printf 'x' > 'caf\xc3\xa9 \"q\".md' && "
       "git add -A && git commit -q -m \"$(printf 'odd\\037subject\\037end')\" && "
       "git merge -q --no-ff -m 'merge side' side",
       dir);
    auto recent = project_history(state, "cloud-p1");
    ASSERT_GE(recent.size(), 3u);
    EXPECT_EQ(recent[0].summary, "merge side");
    // git log shows no file changes for a merge commit by default, so the list is empty although
    // the merge brought in s.md.
    EXPECT_TRUE(recent[0].files.empty());
    // The subject's separators survive; git's quoting of the odd name is kept as printed.
    bool found_odd = false;
    // Searched by subject and not by position, so the test does not depend on which parent of the
    // merge is printed first.
    for (const GitCommit& g : recent) {
        // The literal is split because a hex escape takes in every hex digit that follows:
        // "\x1fend" would be read as \x1fe and then "nd".
        if (g.summary == "odd\x1fsubject\x1f"
                         "end") {
            found_odd = true;
            // The two bytes of the accented letter, c3 a9, appear as octal \303\251, the inner
            // quotes are escaped, and the whole name is put in quotes.
            EXPECT_EQ(g.files,
                      (std::vector<std::string>{"\"caf\\303\\251 \\\"q\\\".md\"", "m.md"}));
        }
    }
    EXPECT_TRUE(found_odd);
    EXPECT_EQ(to_json(recent[0]).dump(), TJson({{"sha", recent[0].sha},
                                                {"author", "Test Setup"},
                                                {"email", recent[0].email},
                                                {"timestamp", recent[0].timestamp},
                                                {"summary", "merge side"},
                                                {"files", TJson::array()}})
                                             .dump());
}

// project_history returns a plain list with no way to report an error, so a missing project, a
// blank folder, an unknown key and a repository without commits all have to come out as an empty
// list and not as a failure.
TEST_F(Views, history_isEmpty_withoutAUsableProjectOrCommits)
{
    EXPECT_TRUE(project_history(state, std::nullopt).empty());
    state.config.projects.push_back(project("blank", ""));
    fs::path fresh = make_temp_dir("fresh");
    // The repository exists but has no commit yet, so git log fails in it; that failure must read
    // as "no history".
    sh("git init -q", fresh);
    link(fresh, "fresh");
    link(clone_of(make_remote()), "good");
    // The default is strictly the first entry: the lookup does not move on to "good", which does
    // have a commit.
    EXPECT_TRUE(project_history(state, std::nullopt).empty()); // first project has no folder
    EXPECT_TRUE(project_history(state, "nobody").empty());
    EXPECT_TRUE(project_history(state, "fresh").empty());
    // The counterpart to the empty results above: with a usable project in the same list, the
    // clone's one commit is found.
    EXPECT_EQ(project_history(state, "good").size(), 1u);
}

TEST_F(Views, commands_readTheirArguments)
{
    RecordingShell shell;
    Core core{state, shell};
    Dispatcher d;
    register_view_commands(d);
    link(clone_of(make_remote()));
    // An id of null and a missing id, tried below, both mean that no project was chosen, so the
    // history of the first project is returned.
    auto history = d.call(core, "project_history", TJson{{"id", nullptr}});
    ASSERT_TRUE(history.ok()) << history.error();
    EXPECT_EQ(history.value().size(), 1u);
    EXPECT_TRUE(d.call(core, "project_history", TJson::object()).ok());
    auto conflicts = d.call(core, "project_conflicts", TJson{{"id", "p1"}});
    ASSERT_TRUE(conflicts.ok()) << conflicts.error();
    EXPECT_EQ(conflicts.value(), TJson::array());
    auto missing_side = d.call(core, "resolve_conflict", TJson{{"id", "p1"}, {"path", "a.md"}});
    ASSERT_FALSE(missing_side.ok());
    // The error has to name the argument that is missing, so only that word is looked for and the
    // rest of the wording is free.
    EXPECT_NE(missing_side.error().find("side"), std::string::npos);
    // The refusal is the same text that a direct call to resolve_conflict gives, so the command
    // hands on its error unchanged.
    auto refused =
        d.call(core, "resolve_conflict", TJson{{"id", "p1"}, {"path", "a/../b"}, {"side", "mine"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "That file path is not valid.");
}

TEST_F(Views, resolve_refusesAFileThatIsNotInConflict_andKeepsItsEdits_nonAsciiNamesWork)
{
    TwoClones c;
    c.seed({{"Übersicht.md", "base\n"}, {"other.md", "base\n"}});
    edit(c.other, {{"Übersicht.md", "their text\n"}});
    commit_all(c.other, "their edit", true);
    edit(c.mine, {{"Übersicht.md", "my text\n"}});
    commit_all(c.mine, "my edit");
    sh("git pull -q --no-rebase", c.mine, true);
    link(c.mine);
    // An unsaved edit in a file the merge does not touch. It has to survive both the refused call
    // on this very file and the merge commit made at the end.
    write_file(c.mine / "other.md", "unsaved work\n");

    // Asked for "theirs" on purpose: taking a version from git here would replace the unsaved
    // text, so the refusal has to come before anything is written.
    auto refused = resolve_conflict(state, "p1", "other.md", "theirs");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "That file is not in conflict any more. Refresh to see what is left.");
    EXPECT_EQ(read_file(c.mine / "other.md"), "unsaved work\n");

    auto listed = project_conflicts(state, "p1");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed.value().size(), 1u);
    // The listing gives the real name, not git's quoted octal form, so it can be passed straight
    // back to resolve_conflict. The history keeps the quoted form instead.
    EXPECT_EQ(listed.value()[0].path, "Übersicht.md");
    EXPECT_EQ(listed.value()[0].mine.text, "my text\n");
    EXPECT_EQ(listed.value()[0].theirs.text, "their text\n");
    auto settled = resolve_conflict(state, "p1", "Übersicht.md", "mine");
    ASSERT_TRUE(settled.ok()) << settled.error();
    EXPECT_EQ(settled.value(), "Resolved. The merge commit is ready.");
    EXPECT_EQ(read_file(c.mine / "other.md"), "unsaved work\n");
}

TEST_F(Views, namesThatLookLikePatterns_settleOnlyThemselves)
{
    // A glob or pathspec magic would also stage the other conflicted files, markers and all.
    const std::vector<std::string> special = {"*.md", "?.md", "[ab].md", ":x.md", ":(glob)*"};
    // These are what the special names would catch if read as patterns: "*.md", "?.md" and
    // "[ab].md" each match both of them.
    const std::vector<std::string> plain = {"a.md", "b.md"};
    TwoClones c;
    std::vector<std::pair<std::string, std::string>> base, theirs, mine;
    // All seven files conflict at once, so each special name is settled while the files it could
    // match are still unmerged.
    for (const auto* names : {&special, &plain}) {
        for (const auto& n : *names) {
            base.emplace_back(n, "base\n");
            theirs.emplace_back(n, "theirs\n");
            mine.emplace_back(n, "mine\n");
        }
    }
    c.seed(base);
    edit(c.other, theirs);
    commit_all(c.other, "their edit", true);
    edit(c.mine, mine);
    commit_all(c.mine, "my edit");
    sh("git pull -q --no-rebase", c.mine, true);
    link(c.mine);

    std::size_t left = special.size() + plain.size();
    for (const auto& name : special) {
        SCOPED_TRACE(name);
        auto kept = resolve_conflict(state, "p1", name, "mine");
        ASSERT_TRUE(kept.ok()) << kept.error();
        EXPECT_EQ(kept.value(), "Kept that version. Other files still conflict.");
        EXPECT_EQ(read_file(c.mine / name), "mine\n");
        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        // Starts at 5 + 2 = 7 and must fall by exactly one each round: 6 after the first name, 2
        // after the fifth. A name read as a pattern would settle several files at once and make
        // the count drop faster.
        EXPECT_EQ(listed.value().size(), --left);
    }
    ASSERT_TRUE(resolve_conflict(state, "p1", "a.md", "theirs").ok());
    auto done = resolve_conflict(state, "p1", "b.md", "mine");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done.value(), "Resolved. The merge commit is ready.");
    // Searches the commit itself for leftover conflict markers. git grep exits with 1 when it
    // finds nothing, which is the good result here, so "|| true" keeps the command from counting
    // as failed.
    EXPECT_EQ(line_of(c.mine, "git grep -c '<<<<<<<' HEAD -- . || true"), "");
    EXPECT_EQ(read_file(c.mine / "a.md"), "theirs\n");
}

// The user opened a conflicted file, removed the markers and wrote the text they want, then kept
// "mine": that working copy is the newest writing and is what is kept, never the stage git read.
TEST_F(Views, aConflictedFileTheUserRewrote_isKeptAsMine_andNeverOverwritten)
{
    struct Case
    {
        const char* pull;
        bool commit_mine; // false: the edit is uncommitted, so the autostash conflicts
        const char* resolved;
        const char* in_head; // what HEAD holds after keeping mine ("" when nothing is committed)
    };
    const Case cases[] = {
        {"git pull -q --rebase", true, "Resolved. The rebase continued.", "written by hand"},
        {"git pull -q --no-rebase", true, "Resolved. The merge commit is ready.",
         "written by hand"},
        {"git pull -q --rebase --autostash", false, "Resolved. The file is staged.", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pull);
        TwoClones c;
        c.seed({{"a.md", "base\n"}});
        edit(c.other, {{"a.md", "theirs\n"}});
        commit_all(c.other, "their edit", true);
        edit(c.mine, {{"a.md", "mine\n"}});
        if (k.commit_mine) {
            commit_all(c.mine, "my edit");
        }
        sh(k.pull, c.mine, true);
        // One file in conflict has three index entries: the base, one side and the other. The same
        // count is taken again after the refusal to show that the conflict is still open.
        ASSERT_EQ(line_of(c.mine, "git ls-files -u | wc -l"), "3");
        state.config.projects.clear();
        link(c.mine);
        edit(c.mine, {{"a.md", "written by hand\n"}}); // the markers removed, new text written

        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed.value().size(), 1u);
        // The index still holds "mine" for the user's side, so this text can only come from the
        // work tree. The user is shown what keeping their version would really keep.
        EXPECT_EQ(listed.value()[0].mine.text, "written by hand\n");
        EXPECT_EQ(listed.value()[0].theirs.text, "theirs\n");

        // Taking the other side would overwrite the handwritten text, which exists nowhere else:
        // neither in a commit, nor in the index, nor in a stash.
        auto refused = resolve_conflict(state, "p1", "a.md", "theirs");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  "You changed this file after the conflict began. Keep your "
                  "version to keep those changes, or undo them in the file first.");
        EXPECT_EQ(read_file(c.mine / "a.md"), "written by hand\n") << "refused, nothing changed";
        EXPECT_EQ(line_of(c.mine, "git ls-files -u | wc -l"), "3");

        auto done = resolve_conflict(state, "p1", "a.md", "mine");
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done.value(), k.resolved);
        EXPECT_EQ(read_file(c.mine / "a.md"), "written by hand\n");
        // In the autostash round nothing is committed, so the kept text is looked up in the index
        // (":a.md") and not in HEAD.
        if (*k.in_head) {
            EXPECT_EQ(line_of(c.mine, "git show HEAD:a.md"), k.in_head);
            EXPECT_EQ(line_of(c.mine, "git status --porcelain"), "");
        } else {
            EXPECT_EQ(line_of(c.mine, "git show :a.md"), "written by hand") << "staged";
            // The text kept is not the text that was stashed, so the entry stays even though
            // "mine" was chosen. When the two are the same, as in the autostash test above, the
            // entry is dropped.
            EXPECT_EQ(line_of(c.mine, "git show stash@{0}:a.md"), "mine")
                << "the older edit is still there to find";
        }
    }
}

// Edits recovery set aside conflict when put back, and the user keeps the other side: the entry
// stays listed to find, but is never put back as the same conflict again.
TEST_F(Views, setAsideEditsTheUserDidNotKeep_areNotPutBackAgain)
{
    TwoClones c;
    c.seed({{"a.md", "base\n"}});
    edit(c.mine, {{"a.md", "set aside\n"}});
    // The message gives the entry the form of edits that recovery set aside, so that a later
    // recovery would take it as its own to put back.
    sh("git stash push -q -m 'lintel: edits set aside while finishing a pull'", c.mine);
    edit(c.mine, {{"a.md", "committed since\n"}});
    commit_all(c.mine, "a later edit");
    sh("git stash pop -q", c.mine, true);
    // The failed pop leaves base, committed and stashed versions in the index, and git keeps the
    // entry in the stash list.
    ASSERT_EQ(line_of(c.mine, "git ls-files -u | wc -l"), "3");
    link(c.mine);

    // After a stash is applied, "theirs" is the committed side, so keeping it means going on with
    // "committed since" and leaving the stashed edit out.
    auto done = resolve_conflict(state, "p1", "a.md", "theirs");
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_file(c.mine / "a.md"), "committed since\n");
    recover_folder(c.mine);
    EXPECT_EQ(line_of(c.mine, "git ls-files -u"), "") << "not put back as a new conflict";
    EXPECT_EQ(read_file(c.mine / "a.md"), "committed since\n");
    // The entry has a new message, which is what sets it apart from edits still waiting to be put
    // back, while its content is unchanged.
    EXPECT_EQ(line_of(c.mine, "git stash list --format=%gs"),
              "lintel: edits not kept when a conflict was settled");
    EXPECT_EQ(line_of(c.mine, "git show stash@{0}:a.md"), "set aside");
}

// Edits set aside while a pull was finished deleted a file (the user renamed it) that a later
// commit changed: putting them back leaves no stage of the user's, and "mine" is that deletion,
// taken from the entry that holds it. Keeping it drops the entry; keeping theirs marks it so that
// it is never put back as the same conflict again.
TEST_F(Views, setAsideDeletion_isMineFromItsStashEntry_andSettlesEitherWay)
{
    struct Case
    {
        const char* side;
        bool file_left;
        const char* stash_after;
    };
    // Keeping "mine" carries out the deletion, so the entry has nothing more to offer and the
    // stash list ends up empty. Keeping "theirs" leaves the file and keeps the entry under its new
    // message.
    const Case cases[] = {{"mine", false, ""},
                          {"theirs", true, "lintel: edits not kept when a conflict was settled"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.side);
        TwoClones c;
        c.seed({{"a.md", "base\n"}, {"b.md", "b\n"}});
        // Renamed in the work tree: the old name's deletion is set aside, the new name is a file
        // git does not track yet.
        fs::remove(c.mine / "a.md");
        sh("git stash push -q -m 'lintel: edits set aside while finishing a pull'", c.mine);
        edit(c.mine, {{"a.md", "committed since\n"}});
        commit_all(c.mine, "a later edit");
        // Written only after the edits were set aside, and not tracked by git, so it plays no part
        // in the conflict. Both outcomes have to leave it alone.
        edit(c.mine, {{"renamed.md", "base\n"}});
        sh("git stash pop -q", c.mine, true);
        // Each line is "mode id stage", a tab and the path; the two cuts leave the stage number.
        // Stages 1 and 2 are the base and the committed text, and stage 3 is missing because the
        // stashed side deleted the file.
        ASSERT_EQ(line_of(c.mine, "git ls-files -u | cut -f1 | cut -d\" \" -f3"), "1\n2");
        state.config.projects.clear();
        link(c.mine);

        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed.value().size(), 1u);
        const ConflictFile& f = listed.value()[0];
        EXPECT_EQ(f.mine.text, "");
        // There is no stage to trace the user's side from, so both the commit and the message have
        // to come from the stash entry.
        EXPECT_EQ(f.mine.commit, line_of(c.mine, "git rev-parse --short stash@{0}"));
        // git itself puts "On main: " before the message given to stash push.
        EXPECT_EQ(f.mine.message, "On main: lintel: edits set aside while finishing a pull");
        EXPECT_EQ(f.theirs.text, "committed since\n");
        EXPECT_EQ(f.theirs.message, "a later edit");

        auto done = resolve_conflict(state, "p1", "a.md", k.side);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done.value(), "Resolved. The file is staged.");
        EXPECT_EQ(fs::exists(c.mine / "a.md"), k.file_left);
        EXPECT_EQ(read_file(c.mine / "renamed.md"), "base\n") << "the renamed copy stays";
        recover_folder(c.mine);
        EXPECT_EQ(line_of(c.mine, "git ls-files -u"), "") << "not put back as a new conflict";
        EXPECT_EQ(fs::exists(c.mine / "a.md"), k.file_left);
        EXPECT_EQ(line_of(c.mine, "git stash list --format=%gs"), k.stash_after);
    }
}

// Recovery puts back edits it set aside over a branch that has since changed three of their
// files: one in content (a conflict), one deleted (a modify/delete conflict) and one renamed,
// whose edit git carries to the new name and leaves out of the conflict and of the work tree.
// Whatever the user keeps of the listed files, every file they did not choose to leave out is
// back in the work tree, the one never listed included; only what they left out stays in the
// stash list, and nothing is put back as the same conflict again.
TEST_F(Views, setAsideEdits_comeBackWhole_exceptTheFilesTheUserKeptTheOtherSideOf)
{
    struct Case
    {
        const char* a_side;
        const char* d_side;
        const char* a_after;
        bool d_kept; // d.md holds the set-aside text (else it stays deleted)
    };
    // In each row at most one file is left to the other side, so at most one text has to be found
    // again in the stash entry afterwards.
    const Case cases[] = {
        {"mine", "mine", "set aside a\n", true},
        {"theirs", "mine", "committed since\n", true},
        {"mine", "theirs", "set aside a\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.a_side) + " " + k.d_side);
        TwoClones c;
        c.seed({{"a.md", "base a\n"},
                {"d.md", "a file to delete\n"},
                {"r.md", "# Renamed\n\nthe file that the branch renames\n"}});
        // The edit to r.md only adds a last line, while the branch below moves the file unchanged.
        // git therefore matches r.md with moved.md and applies the line there without a conflict.
        edit(c.mine, {{"a.md", "set aside a\n"},
                      {"d.md", "set aside d\n"},
                      {"r.md", "# Renamed\n\nthe file that the branch renames\nset aside r\n"}});
        sh("git stash push -q -m 'lintel: edits set aside while finishing a pull'", c.mine);
        // The empty text deletes d.md, so the stashed change to it meets a deletion; a.md gets a
        // different text and conflicts by content.
        edit(c.mine, {{"a.md", "committed since\n"}, {"d.md", ""}});
        sh("git mv r.md moved.md", c.mine);
        commit_all(c.mine, "later edits");
        state.config.projects.clear();
        link(c.mine);

        recover_folder(c.mine); // puts the entry back: a.md and d.md conflict
        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        std::vector<std::string> paths;
        for (const auto& f : listed.value()) {
            paths.push_back(f.path);
        }
        // r.md must not be here: git merged its edit elsewhere without a conflict, so the user is
        // never asked about it. That is why the checks below look at it separately.
        ASSERT_EQ(paths, (std::vector<std::string>{"a.md", "d.md"}));

        ASSERT_TRUE(resolve_conflict(state, "p1", "a.md", k.a_side).ok());
        auto done = resolve_conflict(state, "p1", "d.md", k.d_side);
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_EQ(done.value(), "Resolved. The file is staged.");
        // The same checks run twice: first right after the last file is settled, then after the
        // recovery at the end of the first round, which must change nothing.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "settled" : "after a recovery");
            EXPECT_EQ(read_file(c.mine / "r.md"),
                      "# Renamed\n\nthe file that the branch renames\nset aside r\n")
                << "the file that was never listed is back";
            EXPECT_EQ(read_file(c.mine / "a.md"), k.a_after);
            EXPECT_EQ(fs::exists(c.mine / "d.md"), k.d_kept);
            if (k.d_kept) {
                EXPECT_EQ(read_file(c.mine / "d.md"), "set aside d\n");
            }
            EXPECT_EQ(line_of(c.mine, "git ls-files -u"), "");
            // The first letter tells the sides apart, 'm' for "mine" and 't' for "theirs". Only
            // when both files were kept as "mine" is everything from the entry back in place, so
            // only then may the entry go.
            if (*k.a_side == 'm' && *k.d_side == 'm') {
                EXPECT_EQ(line_of(c.mine, "git stash list"), "") << "all of it is back";
            } else {
                EXPECT_EQ(line_of(c.mine, "git stash list --format=%gs"),
                          "lintel: edits not kept when a conflict was settled");
                // Picks the file that was left out: a.md if its side was "theirs", otherwise d.md.
                // Its stashed text must still be readable from the entry.
                EXPECT_EQ(line_of(c.mine, "git show stash@{0}:" +
                                              std::string(*k.a_side == 't' ? "a.md" : "d.md")),
                          *k.a_side == 't' ? "set aside a" : "set aside d")
                    << "what the user left out is still there to find";
            }
            recover_folder(c.mine);
        }
    }
}

// The panel asks for the indicators and then the conflicts at every refresh; while the
// indicators' read is current and saw nothing unmerged, the listing runs no git. Any change to
// the index (a pull, a resolve, a stash applied by hand) makes the listing read git again.
TEST_F(Views, listing_answersFromTheIndicatorsWhileNothingIsUnmerged_andIsCurrentAfterChanges)
{
    state.indicators.racy_window = std::chrono::nanoseconds(0);
    TwoClones c;
    c.seed({{"a.md", "base a\n"}, {"b.md", "base b\n"}});
    link(c.mine);
    // Keeps a log of the git runs in each folder, so the size of the log can be used as a counter.
    GatedGit gate;
    // One refresh of the panel: the indicators, then the listing; the git runs it made.
    auto refresh = [&] {
        (void)state.indicators.get(c.mine.string());
        // Counted after the indicators have been read, so the difference below covers the
        // listing's own git runs and not theirs.
        const auto before = gate.log_in(c.mine).size();
        auto listed = project_conflicts(state, "p1");
        // ASSERT_ returns without a value and so cannot be used in a function that returns one.
        // The loop below falls back to an empty list, so value() is not called on a failed result.
        EXPECT_TRUE(listed.ok()) << listed.error();
        std::vector<std::string> paths;
        for (const auto& f : listed.ok() ? listed.value() : std::vector<ConflictFile>()) {
            paths.push_back(f.path);
        }
        return std::make_pair(paths, gate.log_in(c.mine).size() - before);
    };
    using Paths = std::vector<std::string>;

    // No paths and no git runs: the listing was answered from the indicators alone. The second
    // call shows that this holds on a repeated refresh as well.
    EXPECT_EQ(refresh(), std::make_pair(Paths{}, std::size_t{0}));
    EXPECT_EQ(refresh(), std::make_pair(Paths{}, std::size_t{0}));
    // Without a current read of the indicators the listing asks git, as before.
    state.indicators.invalidate(c.mine.string());
    auto asked = project_conflicts(state, "p1");
    ASSERT_TRUE(asked.ok()) << asked.error();
    EXPECT_TRUE(asked.value().empty());

    edit(c.other, {{"a.md", "their a\n"}, {"b.md", "their b\n"}});
    commit_all(c.other, "their edit", true);
    edit(c.mine, {{"a.md", "my a\n"}, {"b.md", "my b\n"}});
    commit_all(c.mine, "my edit");
    sh("git pull -q --no-rebase", c.mine, true);
    // Only the paths are compared while something is unmerged, since the number of git runs is not
    // fixed then.
    EXPECT_EQ(refresh().first, (Paths{"a.md", "b.md"}));

    ASSERT_TRUE(resolve_conflict(state, "p1", "a.md", "mine").ok());
    EXPECT_EQ(refresh().first, Paths{"b.md"});
    ASSERT_TRUE(resolve_conflict(state, "p1", "b.md", "theirs").ok());
    // Once the last conflict is settled and the indicators have read again, the listing is back to
    // running no git.
    EXPECT_EQ(refresh(), std::make_pair(Paths{}, std::size_t{0}));

    // A conflict made outside the app, with no merge or rebase state: only the index tells.
    sh("git push -q", c.mine);
    sh("git pull -q --no-rebase", c.other);
    edit(c.other, {{"a.md", "their second a\n"}});
    commit_all(c.other, "their second edit", true);
    edit(c.mine, {{"a.md", "my uncommitted a\n"}});
    // The user's commits are already published, so once the edit is stashed the pull simply moves
    // forward. The pop then collides with the new a.md and leaves unmerged entries without a
    // MERGE_HEAD or a rebase folder.
    sh("git stash -q && git pull -q --no-rebase && git stash pop -q", c.mine, true);
    // Before the indicators read again, too: what they saw last is no longer current.
    auto direct = project_conflicts(state, "p1");
    ASSERT_TRUE(direct.ok()) << direct.error();
    ASSERT_EQ(direct.value().size(), 1u);
    EXPECT_EQ(direct.value()[0].mine.text, "my uncommitted a\n");
    auto stashed = refresh();
    EXPECT_EQ(stashed.first, Paths{"a.md"});
    // With something unmerged the indicators are not enough: the listing has to run git to get the
    // texts of both sides.
    EXPECT_GT(stashed.second, 0u);

    // A folder that is no repository still gets git's own failure.
    fs::path plain = make_temp_dir("plain");
    link(plain, "p2");
    (void)state.indicators.get(plain.string());
    // Even after the indicators have been asked about this folder, the listing must not take it
    // for one without conflicts.
    auto refused = project_conflicts(state, "p2");
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().empty());
}

// A project can be a folder inside a bigger repository: its conflicts are named, shown and
// settled relative to that folder, and a conflict elsewhere in the repository is not its own.
TEST_F(Views, aProjectInAFolderOfTheRepository_listsAndSettlesItsConflictsByItsOwnNames)
{
    // One round commits the edit, so a rebase stops on it; the other leaves it unsaved, so it
    // conflicts when the stash is applied again. The two get their commits and texts from
    // different places, and both have to work from a subfolder.
    for (const bool stashed : {false, true}) {
        SCOPED_TRACE(stashed ? "an unsaved edit re-applied" : "a replayed commit");
        TwoClones c;
        c.seed({{"docs/a.md", "base\n"}, {"docs/notes/b.md", "base b\n"}});
        edit(c.other, {{"docs/a.md", "theirs\n"}, {"docs/notes/b.md", "their b\n"}});
        commit_all(c.other, "their edit", true);
        edit(c.mine, {{"docs/a.md", "mine\n"}, {"docs/notes/b.md", "my b\n"}});
        if (!stashed) {
            commit_all(c.mine, "my edit");
        }
        // The pull and the project both use the docs folder, while the git commands of the test
        // run at the top of the clone. So paths given to git here begin with docs/ and paths given
        // to the app do not.
        ASSERT_FALSE(pull_project(c.mine / "docs").ok());
        state.config.projects.clear();
        link(c.mine / "docs");

        auto listed = project_conflicts(state, "p1");
        ASSERT_TRUE(listed.ok()) << listed.error();
        ASSERT_EQ(listed.value().size(), 2u);
        EXPECT_EQ(listed.value()[0].path, "a.md");
        EXPECT_EQ(listed.value()[1].path, "notes/b.md");
        EXPECT_EQ(listed.value()[0].mine.text, "mine\n");
        EXPECT_EQ(listed.value()[0].theirs.text, "theirs\n");
        EXPECT_EQ(listed.value()[1].mine.text, "my b\n");
        EXPECT_EQ(listed.value()[1].theirs.text, "their b\n");
        if (stashed) {
            EXPECT_EQ(listed.value()[0].mine.commit,
                      line_of(c.mine, "git rev-parse --short stash@{0}"));
        }

        // Here "notes/b.md" means docs/notes/b.md. Taken from the top of the repository, the name
        // would match nothing in the index and be refused.
        auto first = resolve_conflict(state, "p1", "notes/b.md", "theirs");
        ASSERT_TRUE(first.ok()) << first.error();
        auto last = resolve_conflict(state, "p1", "a.md", "mine");
        ASSERT_TRUE(last.ok()) << last.error();
        EXPECT_EQ(read_file(c.mine / "docs/a.md"), "mine\n");
        EXPECT_EQ(read_file(c.mine / "docs/notes/b.md"), "their b\n");
        EXPECT_EQ(line_of(c.mine, "git ls-files -u"), "");
        if (stashed) {
            // One stash entry holds both edits. a.md was kept as "mine" but b.md was not, so the
            // whole entry has to stay for the sake of b.md.
            EXPECT_EQ(line_of(c.mine, "git stash list | wc -l"), "1")
                << "the edit the user did not keep is still there to find";
            EXPECT_EQ(line_of(c.mine, "git show stash@{0}:docs/notes/b.md"), "my b");
        }
        // Recovery is also given the subfolder, and must not apply the leftover entry again and
        // bring back the conflict in b.md.
        recover_folder(c.mine / "docs");
        EXPECT_EQ(line_of(c.mine, "git ls-files -u"), "") << "not put back as a new conflict";
        EXPECT_EQ(read_file(c.mine / "docs/notes/b.md"), "their b\n");
        auto after = project_conflicts(state, "p1");
        ASSERT_TRUE(after.ok()) << after.error();
        EXPECT_TRUE(after.value().empty());
    }
}
