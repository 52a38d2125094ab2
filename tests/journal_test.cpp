/*
 * Checks how file content is hashed, how a file's recorded content is recognised once, and how
 * Markdown paths are picked from git output and path lists. The hash and record tests use real
 * files in a temporary folder; the path tests work on strings alone.
 */
#include "engine/journal.h"
#include "fixture.h"

#include <gtest/gtest.h>

using namespace testing_support;

TEST(HashFile, sameBytesGiveTheSameLowerCaseDigest_unreadableGivesNothing)
{
    fs::path dir = make_temp_dir("hash");
    write_file(dir / "a.txt", "abc");
    write_file(dir / "b.txt", "abc");
    auto a = hash_file(dir / "a.txt");
    ASSERT_TRUE(a.has_value());
    // FIPS 180-2 example: SHA-256("abc").
    EXPECT_EQ(*a, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hash_file(dir / "b.txt"), a);
    write_file(dir / "empty", "");
    // An empty file still has a digest, which keeps it apart from a missing one.
    EXPECT_EQ(hash_file(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hash_file(dir / "missing"), std::nullopt);
    EXPECT_EQ(hash_file(dir), std::nullopt) << "a directory";
}

TEST(KnownContent, matchingContentIsExpectedOnce_otherContentKeepsTheEntry)
{
    fs::path dir = make_temp_dir("known");
    std::string file = (dir / ".lintel" / "_var_snapshot.json").string();
    write_file(file, "{}\n");
    KnownContent known;
    EXPECT_FALSE(known.check(file)) << "no entry, not expected";
    // Stores the content as it is now; later checks compare the file with this moment.
    known.record(file);
    ASSERT_TRUE(known.contains(file));

    write_file(file, "{\"changed\": true}\n");
    EXPECT_FALSE(known.check(file));
    EXPECT_TRUE(known.contains(file)) << "a mismatch keeps the entry";

    write_file(file, "{}\n");
    // A match uses the entry up, so the same bytes written again are no longer expected.
    EXPECT_TRUE(known.check(file)) << "same bytes again: the engine's own write";
    EXPECT_FALSE(known.contains(file));
    EXPECT_FALSE(known.check(file)) << "the second identical write is an edit";

    known.record((dir / "missing").string());
    EXPECT_EQ(known.size(), 0u) << "an unreadable file records nothing";
    // Recorded anew, because the match above removed the entry.
    known.record(file);
    fs::remove(file);
    EXPECT_FALSE(known.check(file)) << "a file gone counts as a mismatch";
    EXPECT_TRUE(known.contains(file));
}

TEST(ChangedMarkdown, picksMarkdownPathsAsGitPrintsThem)
{
    struct Case
    {
        std::string porcelain;
        std::vector<std::string> expected;
    };
    // Each line has two status characters, a space and then the path; a rename counts by its new
    // name. The ending must be .md in lower case, so a quoted path, which ends in a quote mark, is
    // not picked. Lines too short to hold a path are skipped, and a carriage return is dropped.
    const std::vector<Case> cases = {
        {" M docs/a.md\nR  old.md -> new.md\n?? notes/b.txt\n", {"docs/a.md", "new.md"}},
        {"?? README.MD\n", {}},
        {"", {}},
        {" M \"with space.md\"\n", {}},
        {" M a.md\r\n M b.md", {"a.md", "b.md"}},
        {"M\n??\n M .md\n", {".md"}},
        {"R  a.md -> b.txt\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(changed_markdown(c.porcelain), c.expected) << c.porcelain;
    }
}

TEST(MarkdownList, keepsMarkdownUnderTheFolder_relativeAndSlashSeparated)
{
    // /p/projx begins with the same text as the folder but is another one, so its file is left
    // out.
    EXPECT_EQ(markdown_list("/p/proj", {"/p/proj/a/b.md", "/p/other/c.md", "/p/projx/d.md",
                                        "/p/proj/e.txt", "/p/proj/F.MD", "/p/proj/g.md"}),
              (std::vector<std::string>{"a/b.md", "g.md"}));
    EXPECT_EQ(markdown_list("/p/proj/", {"/p/proj/x.md"}), (std::vector<std::string>{"x.md"}));
}

TEST(PathUnder, comparesWholeComponents)
{
    EXPECT_TRUE(path_under("/a/b/c.md", "/a/b"));
    EXPECT_TRUE(path_under("/a/b", "/a/b"));
    // A slash at the end of the folder makes no difference.
    EXPECT_TRUE(path_under("/a/b/c", "/a/b/"));
    EXPECT_FALSE(path_under("/a/bc/d", "/a/b"));
    EXPECT_FALSE(path_under("/a", "/a/b"));
    // An empty folder contains nothing, although each path begins with the empty string.
    EXPECT_FALSE(path_under("/a/b", ""));
}
