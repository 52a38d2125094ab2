/*
 * Runs publish_os_gitignore on real git repositories and checks the outcome it returns, the bytes
 * of .gitignore and what git then has committed, tracked and pushed. Apart from one plain folder,
 * the work folders come from clone_with, which pushes the wanted files from one clone and hands
 * back a second, so the function meets them as committed history. The expected file is put
 * together from header, all_patterns and patterns_without and compared byte for byte, because two
 * patterns depend on a carriage return.
 */
#include "base/build_settings.h"
#include "fixture.h"
#include "projects/os_gitignore.h"

#include <gtest/gtest.h>

using namespace testing_support;
using Kind = GitignoreOutcome::Kind;

namespace {

const std::string header = std::string("# OS metadata \xE2\x80\x94 ") +
                           build_settings::gitignore_templates_url +
                           " Global/macOS, Windows, and Linux\n";

// The 64 lines exactly as .gitignore must hold them; two patterns end in a carriage return.
const char* const all_patterns = ".DS_Store\n"
                                 ".localized\n"
                                 "__MACOSX/\n"
                                 ".AppleDouble\n"
                                 ".LSOverride\n"
                                 "Icon\r\n"
                                 "._*\n"
                                 ".DocumentRevisions-V100\n"
                                 ".fseventsd\n"
                                 ".Spotlight-V100\n"
                                 ".TemporaryItems\n"
                                 ".Trashes\n"
                                 ".VolumeIcon.icns\n"
                                 ".com.apple.timemachine.donotpresent\n"
                                 ".com.apple.timemachine.supported\n"
                                 ".PKInstallSandboxManager\n"
                                 ".PKInstallSandboxManager-SystemSoftware\n"
                                 ".hotfiles.btree\n"
                                 ".vol\n"
                                 ".file\n"
                                 ".disk_label*\n"
                                 "lost+found\n"
                                 ".HFS+ Private Directory Data\r\n"
                                 ".AppleDB\n"
                                 ".AppleDesktop\n"
                                 "Network Trash Folder\n"
                                 "Temporary Items\n"
                                 ".apdisk\n"
                                 "Desktop DB\n"
                                 "Desktop DF\n"
                                 "TheFindByContentFolder\n"
                                 "TheVolumeSettingsFolder\n"
                                 ".FBCIndex\n"
                                 ".FBCSemaphoreFile\n"
                                 ".FBCLockFolder\n"
                                 ".quota.group\n"
                                 ".quota.user\n"
                                 ".quota.ops.group\n"
                                 ".quota.ops.user\n"
                                 "Backups.backupdb\n"
                                 ".MobileBackups\n"
                                 ".MobileBackups.trash\n"
                                 "MobileBackups.trash\n"
                                 "tmbootpicker.efi\n"
                                 "Thumbs.db\n"
                                 "Thumbs.db:encryptable\n"
                                 "ehthumbs.db\n"
                                 "ehthumbs_vista.db\n"
                                 "*.stackdump\n"
                                 "[Dd]esktop.ini\n"
                                 "$RECYCLE.BIN/\n"
                                 "*.cab\n"
                                 "*.msi\n"
                                 "*.msix\n"
                                 "*.msm\n"
                                 "*.msp\n"
                                 "*.lnk\n"
                                 "*~\n"
                                 ".fuse_hidden*\n"
                                 ".directory\n"
                                 ".Trash/\n"
                                 ".Trash-*\n"
                                 ".nfs*\n"
                                 "nohup.out\n";

// Gives the expected pattern block when the old file already covers some lines. Pass a line
// exactly as all_patterns holds it but without the line feed, so the icon pattern keeps its
// carriage return. The search includes the line feed, which keeps Thumbs.db from matching
// Thumbs.db:encryptable; it is not tied to a line start, so pass names that do not also end an
// earlier line.
std::string patterns_without(const std::vector<std::string>& lines)
{
    std::string out = all_patterns;
    for (const auto& line : lines) {
        auto at = out.find(line + "\n");
        EXPECT_NE(at, std::string::npos) << line;
        // A failed EXPECT does not leave the function, so the position is tested again: erase
        // would throw if it started at npos.
        if (at != std::string::npos) {
            out.erase(at, line.size() + 1);
        }
    }
    return out;
}

// A clone whose remote already holds the given files in one commit.
fs::path clone_with(const std::vector<std::pair<std::string, std::string>>& files)
{
    fs::path remote = make_remote();
    fs::path seed = clone_of(remote, "seed");
    for (const auto& [path, bytes] : files) {
        write_file(seed / path, bytes);
    }
    // With nothing to add, git commit would fail. The -f matters when the list itself brings a
    // .gitignore: a seeded notes/.DS_Store would otherwise be ignored and not become a tracked
    // file.
    if (!files.empty()) {
        sh("git add -f -A && git commit -q -m 'seed files' && git push -q", seed);
    }
    return clone_of(remote);
}

} // namespace

TEST(OsGitignore, buildsTheIgnoreFile_fromWhatTheOldOneHolds)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> old;
        std::string expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, header + all_patterns},
        {"only whitespace", std::string(" \n\t\n"), header + all_patterns},
        {"no final line feed", std::string("node_modules"),
         "node_modules\n\n" + header + all_patterns},
        {"final line feed", std::string("dist/\n"), "dist/\n\n" + header + all_patterns},
        {"some present in other forms",
         std::string("/.DS_Store\r\n  **/Thumbs.db \nIcon\n# .localized\n#nohup.out\n"),
         "/.DS_Store\r\n  **/Thumbs.db \nIcon\n# .localized\n#nohup.out\n\n" + header +
             patterns_without({".DS_Store", "Thumbs.db", "Icon\r"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = c.old ? clone_with({{".gitignore", *c.old}}) : clone_with({});
        std::string before = head_of(work);

        GitignoreOutcome r = publish_os_gitignore(work);

        EXPECT_EQ(r.kind, Kind::Note) << r.text;
        EXPECT_EQ(r.text, "OS metadata such as .DS_Store is now ignored.");
        EXPECT_EQ(read_file(work / ".gitignore"), c.expected);
        EXPECT_EQ(sh("git log -1 --format=%s", work), "lintel: ignore OS metadata files\n");
        // The parent of the new head is the old head, so the call made exactly one commit.
        EXPECT_EQ(sh("git rev-parse HEAD~1", work), before + "\n");
        EXPECT_EQ(head_of(work, "origin/main"), head_of(work)) << "pushed";
        EXPECT_EQ(sh("git status --porcelain", work), "");
    }
}

// The first run writes the patterns and untracks notes/.DS_Store. That file is ignored from then
// on, so the second run finds neither a missing pattern nor a tracked file to remove.
TEST(OsGitignore, secondRun_changesNothing_andCommitsNothing)
{
    fs::path work = clone_with({{"notes/.DS_Store", "x"}});
    ASSERT_EQ(publish_os_gitignore(work).kind, Kind::Note);
    std::string after_first = head_of(work);
    std::string file = read_file(work / ".gitignore");

    GitignoreOutcome again = publish_os_gitignore(work);

    EXPECT_EQ(again.kind, Kind::Nothing) << again.text;
    EXPECT_EQ(again.text, "");
    EXPECT_EQ(head_of(work), after_first);
    EXPECT_EQ(read_file(work / ".gitignore"), file);
}

// The ignore file is complete from the start, so the commit consists of untracking alone. A
// pattern must match a whole name: [Dd]esktop.ini takes deep/er/desktop.ini but not DESKTOP.INI,
// and Thumbs.db.md merely contains a listed name. Desktop.ini and DESKTOP.INI lie in one folder,
// so the test needs a file system that tells case apart.
TEST(OsGitignore, untracksOnlyTheNamedFiles_andKeepsThemOnDisk)
{
    fs::path work = clone_with({{".gitignore", std::string("# ours\n") + all_patterns},
                                {"notes/.DS_Store", "a"},
                                {"notes/DS_Store.md", "b"},
                                {"Desktop.ini", "c"},
                                {"deep/er/desktop.ini", "d"},
                                {"DESKTOP.INI", "e"},
                                {".directory", "f"},
                                {"Thumbs.db.md", "g"}});
    std::string before = head_of(work);

    GitignoreOutcome r = publish_os_gitignore(work);

    EXPECT_EQ(r.kind, Kind::Note) << r.text;
    EXPECT_EQ(read_file(work / ".gitignore"), std::string("# ours\n") + all_patterns);
    EXPECT_EQ(sh("git diff --name-status " + before + " HEAD", work),
              "D\t.directory\nD\tDesktop.ini\nD\tdeep/er/desktop.ini\nD\tnotes/.DS_Store\n");
    EXPECT_EQ(sh("git ls-files", work),
              ".gitignore\nDESKTOP.INI\nREADME.md\nThumbs.db.md\nnotes/DS_Store.md\n");
    EXPECT_EQ(read_file(work / "notes/.DS_Store"), "a");
    EXPECT_EQ(read_file(work / "deep/er/desktop.ini"), "d");
}

// A branch created locally has no upstream, so a plain git push declines. The commit is made by
// then, so the outcome stays a Note and git's explanation is added to its text.
TEST(OsGitignore, pushFailure_keepsTheCommitLocal_andNotesGitsTextUntrimmed)
{
    fs::path work = clone_with({});
    sh("git checkout -q -b local-only", work);
    std::string remote_before = head_of(work, "origin/main");

    GitignoreOutcome r = publish_os_gitignore(work);

    const std::string prefix = "OS metadata such as .DS_Store is now ignored. Push skipped: ";
    ASSERT_EQ(r.kind, Kind::Note) << r.text;
    ASSERT_EQ(r.text.substr(0, prefix.size()), prefix);
    EXPECT_NE(r.text.find("has no upstream branch"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.back(), '\n');
    EXPECT_EQ(sh("git log -1 --format=%s", work), "lintel: ignore OS metadata files\n");
    // Asks the remote itself, because origin/main in the clone is just what was last seen of it.
    // The first 40 characters are the commit hash.
    EXPECT_EQ(sh("git ls-remote origin refs/heads/main", work).substr(0, 40), remote_before);
}

TEST(OsGitignore, ignoreFileNotUtf8OrUnreadable_isLeftAlone_butTrackedFilesStillGo)
{
    // 0xE9 opens a three-byte sequence in UTF-8 but a slash follows, so the text is not valid
    // UTF-8. The file must keep its bytes, yet a/.DS_Store is still untracked and that removal
    // committed.
    const std::string latin1 = "caf\xE9/\n.DS_Store\n";
    {
        SCOPED_TRACE("other encoding");
        fs::path work = clone_with({{".gitignore", latin1}, {"a/.DS_Store", "x"}});
        GitignoreOutcome r = publish_os_gitignore(work);
        EXPECT_EQ(r.kind, Kind::Note) << r.text;
        EXPECT_EQ(read_file(work / ".gitignore"), latin1);
        EXPECT_EQ(sh("git ls-files", work), ".gitignore\nREADME.md\n");
        EXPECT_EQ(sh("git log -1 --format=%s", work), "lintel: ignore OS metadata files\n");
    }
    {
        SCOPED_TRACE("a folder named .gitignore");
        fs::path work = clone_with({});
        // The path cannot be read as a file, and the clone tracks no OS file either, so there is
        // nothing to commit.
        fs::create_directories(work / ".gitignore" / "inside");
        std::string before = head_of(work);
        GitignoreOutcome r = publish_os_gitignore(work);
        EXPECT_EQ(r.kind, Kind::Nothing) << r.text;
        EXPECT_TRUE(fs::is_directory(work / ".gitignore"));
        EXPECT_EQ(head_of(work), before);
    }
}

TEST(OsGitignore, failures_answerTheSystemsOrGitsText)
{
    {
        SCOPED_TRACE("cannot be written");
        fs::path work = clone_with({});
        // The link points into a folder that does not exist, so opening the path fails even for
        // writing, and the answer is the system's bare text.
        fs::create_symlink("/nonexistent-lintel-dir/.gitignore", work / ".gitignore");
        GitignoreOutcome r = publish_os_gitignore(work);
        EXPECT_EQ(r.kind, Kind::Error);
        EXPECT_EQ(r.text, "No such file or directory");
    }
    {
        SCOPED_TRACE("not a repository");
        fs::path plain = make_temp_dir("plain");
        GitignoreOutcome r = publish_os_gitignore(plain);
        EXPECT_EQ(r.kind, Kind::Error);
        EXPECT_NE(r.text.find("not a git repository"), std::string::npos) << r.text;
        // The file is written before git's refusal ends the call, and that failure does not take
        // it back.
        EXPECT_EQ(read_file(plain / ".gitignore"), header + all_patterns) << "stays written";
    }
}

// The commit covers the whole index, so staged.md goes with it although the call itself has no
// interest in that file.
TEST(OsGitignore, commitTakesAlong_whatWasAlreadyStaged)
{
    fs::path work = clone_with({});
    write_file(work / "staged.md", "waiting\n");
    sh("git add staged.md", work);

    ASSERT_EQ(publish_os_gitignore(work).kind, Kind::Note);

    EXPECT_EQ(sh("git show --name-only --format= HEAD", work), ".gitignore\nstaged.md\n");
}
