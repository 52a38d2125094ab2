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
        fs::path work = clone_of(remote, "case" + std::to_string(&c - cases.data()));
        if (!c.setup.empty()) {
            sh(c.setup, work);
        }
        fs::path folder = (work / c.where).lexically_normal();
        auto id = head_commit(folder);
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(id.value(), trim(sh("git rev-parse HEAD", folder)));
        auto dir = state_folder(folder);
        ASSERT_TRUE(dir.has_value());
        EXPECT_EQ(dir->string(), trim(sh("git rev-parse --absolute-git-dir", folder)));
    }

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
    ASSERT_EQ(state_folder(work), work / ".git");
    fs::remove_all(work / ".git");
    EXPECT_FALSE(state_folder(work).has_value()) << "no longer a repository";
    sh("git init -q", work);
    EXPECT_EQ(state_folder(work), work / ".git");
}
