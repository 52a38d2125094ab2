/*
 * Builds real repositories with the git command, then holds the answers read straight from the
 * .git folder against what git itself prints for the same folder. The table tests give each case
 * its own clone and run a shell setup there, so one case's state cannot leak into the next. An
 * empty optional is a result in its own right: it means the layout is not one the reader answers
 * for, which is different from answering false.
 */
#include "base/text.h"
#include "engine/git_dir.h"
#include "fixture.h"
#include "git/git.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(GitDir, headCommit_isWhatRevParseSays_inEveryRefLayout)
{
    fs::path remote = make_remote();
    struct Case
    {
        std::string name;
        std::string setup; // run in a fresh clone
        // May climb out of the clone: "../linked-tree" names the work tree that the setup created
        // beside it.
        std::string where; // the folder asked about, relative to the clone
    };
    const std::vector<Case> cases = {
        {"a branch", "", ""},
        {"a subfolder", "mkdir -p sub/deep", "sub/deep"},
        {"detached", "git checkout -q --detach", ""},
        {"packed refs", "git pack-refs --all", ""},
        {"a new commit after packing",
         "git pack-refs --all && echo x > x.md && git add x.md && git commit -qm x", ""},
        {"a linked work tree", "git worktree add -q ../linked-tree -b side", "../linked-tree"},
        {"a nested branch name", "git checkout -q -b team/topic", ""},
        {"through a symbolic link", "ln -s . via-link", "via-link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The subtraction yields the case's index, giving case0, case1 and so on. It works only
        // while c is a reference into the vector; a copied element would have an unrelated
        // address.
        fs::path work = clone_of(remote, "case" + std::to_string(&c - cases.data()));
        if (!c.setup.empty()) {
            sh(c.setup, work);
        }
        // Normalizing works on the text alone, so "case5/../linked-tree" becomes "linked-tree"
        // while "via-link" stays in the path and still has to be followed by the code under test.
        fs::path folder = (work / c.where).lexically_normal();
        auto id = head_commit(folder);
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(id.value(), trim(sh("git rev-parse HEAD", folder)));
        auto dir = state_folder(folder);
        ASSERT_TRUE(dir.has_value());
        // Compared as text, so the folder must be absolute and spelled as git spells it. For the
        // linked work tree that is its own folder under the main repository's .git/worktrees, not
        // a .git directory inside the tree.
        EXPECT_EQ(dir->string(), trim(sh("git rev-parse --absolute-git-dir", folder)));
    }

    // After a bare init, HEAD names a branch that has no commit yet, so there is no id to return.
    fs::path empty = make_temp_dir("unborn");
    sh("git init -q", empty);
    auto unborn = head_commit(empty);
    ASSERT_FALSE(unborn.ok());
    EXPECT_EQ(unborn.error(), git(empty, {"rev-parse", "HEAD"}).error()) << "git's own text";

    fs::path plain = make_temp_dir("plain");
    EXPECT_FALSE(state_folder(plain).has_value());
    EXPECT_FALSE(head_commit(plain).ok());
}

TEST(GitDir, stateFolder_isAskedAgainOnceTheKeptOneIsGone)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    // This first call gives the function an answer it could keep; without it the check after the
    // removal would prove nothing about a stale one.
    ASSERT_EQ(state_folder(work), work / ".git");
    fs::remove_all(work / ".git");
    EXPECT_FALSE(state_folder(work).has_value()) << "no longer a repository";
    sh("git init -q", work);
    EXPECT_EQ(state_folder(work), work / ".git");
}

// The index file read directly must answer as "git ls-files --unmerged" does, in every index
// format git writes, or not at all.
TEST(GitDir, indexHasUnmerged_agreesWithGit_orDoesNotAnswer)
{
    // Both branches rewrite README.md, so the merge stops with a conflict and a non-zero status;
    // "|| true" keeps the setup from failing there. The -a commits stage tracked files only, so
    // README.md must already come with the clone.
    const std::string conflict =
        "git checkout -q -b other && echo theirs > README.md && git commit -qam theirs && "
        "git checkout -q - && echo mine > README.md && git commit -qam mine && "
        "{ git merge -q other >/dev/null 2>&1 || true; }";
    // Spreads 300 files over d0 to d6, so number 10 lands in d3. The long shared beginnings matter
    // for index version 4, which stores a name as a change to the one before it.
    const std::string many = "i=0; while [ $i -lt 300 ]; do mkdir -p d$((i % 7)); "
                             "echo $i > d$((i % 7))/file-with-a-longer-name-$i.md; i=$((i + 1)); "
                             "done; git add -A && git commit -qm many";
    struct Case
    {
        std::string name;
        std::string setup;
        bool unmerged = false; // as git lists them
        // False where the reader must return an empty optional: a split index keeps entries in a
        // second, shared file.
        bool answers = true;
    };
    const std::vector<Case> cases = {
        {"clean", ""},
        {"many entries", many},
        {"a merge conflict", conflict, true},
        {"a conflict after many entries", many + " && " + conflict, true},
        {"an intent-to-add entry (extended flags)", "echo x > new.md && git add -N new.md"},
        {"index version 4", many + " && git update-index --index-version 4"},
        {"index version 4, conflicted",
         many + " && git update-index --index-version 4 && " + conflict, true},
        {"a resolved conflict", conflict + " && git add README.md"},
        {"a split index", "git update-index --split-index && echo y > y.md && git add y.md", false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = clone_of(make_remote(), "index" + std::to_string(&c - cases.data()));
        if (!c.setup.empty()) {
            sh(c.setup, work);
        }
        const bool git_says = !sh("git ls-files --unmerged", work).empty();
        // Checks the setup itself: a merge that failed to conflict would otherwise let the case
        // pass without testing anything.
        ASSERT_EQ(git_says, c.unmerged);
        auto answer = index_has_unmerged(work / ".git");
        if (c.answers) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, git_says);
        } else {
            EXPECT_FALSE(answer.has_value());
        }
    }

    fs::path unborn = make_temp_dir("no-index");
    sh("git init -q", unborn);
    // No index file exists before the first add, and that counts as a definite false. An empty
    // optional would not compare equal to false.
    EXPECT_EQ(index_has_unmerged(unborn / ".git"), false);
    // SHA-256 ids take 32 bytes instead of 20, which shifts the fields of an index entry.
    fs::path sha256 = make_temp_dir("sha256");
    sh("git init -q --object-format=sha256 && echo x > a.md && git add a.md", sha256);
    EXPECT_FALSE(index_has_unmerged(sha256 / ".git").has_value());
    write_file(unborn / ".git" / "index", "not an index at all, but long enough to look");
    EXPECT_FALSE(index_has_unmerged(unborn / ".git").has_value());
}

// A name looked for in the index file must be found exactly when "git ls-files" lists it, in every
// index format git writes; a sparse or split index gets no answer.
TEST(GitDir, indexHoldsPath_agreesWithLsFiles_orDoesNotAnswer)
{
    const std::string many = "i=0; while [ $i -lt 300 ]; do mkdir -p d$((i % 7)); "
                             "echo $i > d$((i % 7))/file-with-a-longer-name-$i.md; i=$((i + 1)); "
                             "done; git add -A && git commit -qm many";
    // The two names differ in their last letter only and sort next to each other, so in version 4
    // the second is stored as "drop one byte, add f". The -f adds them even if an ignore rule
    // covers them.
    const std::string nested = "mkdir -p d3/deep && echo x > d3/deep/.DS_Store && "
                               "echo x > d3/deep/.DS_Storf && git add -f d3 && git commit -qm os";
    const std::string v4 = "git update-index --index-version 4";
    struct Case
    {
        std::string name;
        std::string setup;
        bool answers = true;
    };
    // In the sparse case d3 lies outside the chosen d1, so the index can hold it as a single
    // directory entry that hides the nested name, though "git ls-files" still lists it.
    const std::vector<Case> cases = {
        {"clean", ""},
        {"many entries", many},
        {"a nested one after many entries", many + " && " + nested},
        {"a look-alike only", "echo x > .DS_Storf && echo x > a.DS_Store && git add -A"},
        {"index version 4", many + " && " + v4},
        {"index version 4, a nested one", many + " && " + nested + " && " + v4},
        {"index version 4, a look-alike after the name",
         nested + " && git rm -q --cached d3/deep/.DS_Store && " + v4},
        {"an intent-to-add entry", "echo x > .DS_Store && git add -N -f .DS_Store"},
        {"a split index", nested + " && git update-index --split-index", false},
        {"a sparse index",
         nested + " && git sparse-checkout set --cone --sparse-index d1 2>/dev/null", false},
    };
    // Matches the last path component as a whole: "d3/deep/.DS_Store" passes, "a.DS_Store" does
    // not because no slash precedes the name.
    auto wanted = [](std::string_view path) {
        return path == ".DS_Store" || path.ends_with("/.DS_Store");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = clone_of(make_remote(), "holds" + std::to_string(&c - cases.data()));
        if (!c.setup.empty()) {
            sh(c.setup, work);
        }
        bool git_says = false;
        // Kept in a variable because the lines are views into this text and must not outlive it.
        const std::string listed = sh("git ls-files", work);
        for (std::string_view line : split_lines(listed)) {
            git_says = git_says || wanted(line);
        }
        auto answer = index_holds_path(work / ".git", wanted);
        if (c.answers) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, git_says);
        } else {
            EXPECT_FALSE(answer.has_value());
        }
    }
}

TEST(GitDir, indexLeavesUnlooked_seesBothMarks_inEveryIndexVersion)
{
    fs::path work = clone_of(make_remote(), "marked");
    const fs::path dir = work / ".git";
    // An unmarked neighbour, to show that a mark is tied to its own path.
    sh("echo x > other.md && git add other.md", work);
    EXPECT_EQ(index_leaves_unlooked(dir, "README.md"), false);
    sh("git update-index --assume-unchanged README.md", work);
    EXPECT_EQ(index_leaves_unlooked(dir, "README.md"), true);
    EXPECT_EQ(index_leaves_unlooked(dir, "other.md"), false);
    // The first mark is cleared before the second is set, so the next true can come only from
    // skip-worktree, which git stores in the entry's extended flags.
    sh("git update-index --no-assume-unchanged README.md && "
       "git update-index --skip-worktree README.md",
       work);
    EXPECT_EQ(index_leaves_unlooked(dir, "README.md"), true) << "skip-worktree";
    sh("git update-index --index-version 4", work);
    EXPECT_EQ(index_leaves_unlooked(dir, "README.md"), true) << "version 4";
    EXPECT_EQ(index_leaves_unlooked(dir, "other.md"), false) << "version 4";
    EXPECT_EQ(index_leaves_unlooked(dir, "absent.md"), false);
}
