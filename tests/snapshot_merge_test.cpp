// The variable snapshot's merge: the three-way merge of two snapshots (a root or a shard), the
// driver registered in a repository's own configuration, and the settling of a snapshot git left
// unmerged.
#include "app/app_state.h"
#include "base/text.h"
#include "engine/snapshot_merge.h"
#include "engine/snapshot_refresh.h"
#include "engine/sync.h"
#include "engine/trigger.h"
#include "fixture.h"
#include "projects/link.h"
#include "recording_shell.h"
#include "views/conflicts.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <set>

using namespace testing_support;

namespace {

// A snapshot with the given documents: name → status variable.
std::string snapshot(const std::vector<std::pair<std::string, std::string>>& docs)
{
    // The hash is made from name and status, so "a.md" with "done" gets "h-a.md-done" and a
    // changed status changes the hash along with it, as an edit of a real document would.
    nlohmann::json j = nlohmann::json::object();
    j["documents"] = nlohmann::json::object();
    for (const auto& [name, status] : docs) {
        j["documents"][name] = {{"hash", "h-" + name + "-" + status},
                                {"variables", {{"status", status}}}};
    }
    j["version"] = 1;
    // Two-space indent and a final line break, the same layout the byte comparisons below expect
    // from a merge.
    return j.dump(2) + "\n";
}

std::map<std::string, std::string> documents_of(const std::string& text)
{
    // Text that isn't JSON, such as a file with conflict markers left in it, makes parse throw and
    // so fails the test. A std::map lets the comparison ignore the order of the entries.
    std::map<std::string, std::string> out;
    auto j = nlohmann::json::parse(text);
    for (auto it = j["documents"].begin(); it != j["documents"].end(); ++it) {
        out[it.key()] = it.value()["variables"]["status"].get<std::string>();
    }
    return out;
}

fs::path driver()
{
    auto program = snapshot_merge_program();
    EXPECT_TRUE(program) << "lintel-merge-snapshot is built beside the tests";
    // The fallback path lets the caller carry on after the recorded failure; it names a program
    // that isn't there.
    return program.value_or("/nonexistent");
}

// Every entry of the snapshot in the folder (the documents of all its shards): name -> status.
std::map<std::string, std::string> folder_documents(const fs::path& folder)
{
    std::map<std::string, std::string> out;
    // With the error code, a folder without shards gives an empty map instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / snapshot_shard_folder, ec)) {
        auto j = nlohmann::json::parse(read_file(entry.path()));
        for (auto it = j["documents"].begin(); it != j["documents"].end(); ++it) {
            // A document may have variables but no status, as docs/n.md does below. It is kept
            // with an empty string so that it still counts.
            const auto& variables = it.value()["variables"];
            out[it.key()] = variables.contains("status") ? variables["status"].get<std::string>()
                                                         : std::string();
        }
    }
    return out;
}

// Commits a snapshot with the documents in the clone.
void commit_snapshot(const fs::path& clone,
                     const std::vector<std::pair<std::string, std::string>>& docs,
                     const std::string& message, bool push)
{
    // Replaces the whole root file, so a document left out of the list is deleted from the
    // snapshot as far as the merge can tell.
    write_file(clone / ".lintel" / "_var_snapshot.json", snapshot(docs));
    commit_all(clone, message, push);
}

} // namespace

TEST(MergeSnapshots, mergesEachDocumentThreeWays)
{
    using Docs = std::vector<std::pair<std::string, std::string>>;
    struct Case
    {
        const char* what;
        Docs base, ours, theirs;
        std::map<std::string, std::string> merged;
    };
    // The common ancestor for most cases. A side that equals it for a document has not touched
    // that document, so the other side's state is taken, a deletion included.
    const Docs ab = {{"a.md", "draft"}, {"b.md", "draft"}};
    const Case cases[] = {
        {"each side added its own document",
         ab,
         {{"a.md", "draft"}, {"b.md", "draft"}, {"mine.md", "new"}},
         {{"a.md", "draft"}, {"b.md", "draft"}, {"theirs.md", "new"}},
         {{"a.md", "draft"}, {"b.md", "draft"}, {"mine.md", "new"}, {"theirs.md", "new"}}},
        {"each side changed another document",
         ab,
         {{"a.md", "done"}, {"b.md", "draft"}},
         {{"a.md", "draft"}, {"b.md", "review"}},
         {{"a.md", "done"}, {"b.md", "review"}}},
        {"one side deleted, the other left it", ab, {{"a.md", "draft"}}, ab, {{"a.md", "draft"}}},
        {"one side deleted, the other changed it: still present",
         ab,
         {{"a.md", "draft"}},
         {{"a.md", "draft"}, {"b.md", "done"}},
         {{"a.md", "draft"}, {"b.md", "done"}}},
        {"both changed one document: ours",
         ab,
         {{"a.md", "done"}, {"b.md", "draft"}},
         {{"a.md", "review"}, {"b.md", "draft"}},
         {{"a.md", "done"}, {"b.md", "draft"}}},
        {"no base (both added the file)",
         {},
         {{"a.md", "x"}},
         {{"b.md", "y"}},
         {{"a.md", "x"}, {"b.md", "y"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty list stands for no ancestor and is passed as empty text, which is also what git
        // hands a merge driver when both sides added the file.
        const std::string base = c.base.empty() ? "" : snapshot(c.base);
        EXPECT_EQ(documents_of(merge_snapshots(base, snapshot(c.ours), snapshot(c.theirs))),
                  c.merged);
    }
}

TEST(MergeSnapshots, aDamagedSideCountsAsEmpty_andTheResultIsAlwaysASnapshotAsTheToolWritesIt)
{
    // Leftover conflict markers don't parse, so this side adds nothing and the other side's a.md
    // comes through whole.
    EXPECT_EQ(documents_of(merge_snapshots("", "<<<<<<< not json", snapshot({{"a.md", "x"}}))),
              (std::map<std::string, std::string>{{"a.md", "x"}}));
    // An array is valid JSON but no snapshot. With neither side usable the result is still a
    // complete, empty snapshot, never empty text.
    EXPECT_EQ(merge_snapshots("", "", "[1, 2]"), "{\n  \"documents\": {},\n  \"version\": 1\n}\n");
    // A side nested absurdly deep (pushed by anyone) is damaged too, not followed down.
    const std::string deep =
        R"({"documents": {"z.md": )" + std::string(90000, '[') + std::string(90000, ']') + "}}";
    // The nested text is well-formed JSON, so the absence of z.md shows that depth alone is enough
    // for a side to count as empty.
    EXPECT_EQ(documents_of(merge_snapshots("", deep, snapshot({{"a.md", "x"}}))),
              (std::map<std::string, std::string>{{"a.md", "x"}}));
    const std::string merged =
        merge_snapshots("", snapshot({{"b.md", "x"}}), snapshot({{"a.md", "y"}}));
    // b.md came from ours and a.md from theirs, yet a.md is first: the documents are ordered by
    // name, not by side.
    EXPECT_EQ(merged, "{\n"
                      "  \"documents\": {\n"
                      "    \"a.md\": {\n"
                      "      \"hash\": \"h-a.md-y\",\n"
                      "      \"variables\": {\n"
                      "        \"status\": \"y\"\n"
                      "      }\n"
                      "    },\n"
                      "    \"b.md\": {\n"
                      "      \"hash\": \"h-b.md-x\",\n"
                      "      \"variables\": {\n"
                      "        \"status\": \"x\"\n"
                      "      }\n"
                      "    }\n"
                      "  },\n"
                      "  \"version\": 1\n"
                      "}\n");
}

TEST(SnapshotMergeDriver, aPullWhereBothSidesChangedTheSnapshot_mergesItWithoutAConflict)
{
    fs::path remote = make_remote();
    fs::path one = clone_of(remote, "one");
    commit_snapshot(one, {{"a.md", "draft"}}, "snapshot", true);
    fs::path two = clone_of(remote, "two");
    // Only this clone gets the driver, because only this one pulls. The setting lives in the
    // clone's own configuration and doesn't travel with commits.
    ASSERT_TRUE(register_snapshot_merge(two, driver()).ok());

    // From here the two histories differ: one changes a.md and adds one.md, two leaves a.md as it
    // was and adds two.md. Both rewrite the same file, so git has to call the driver.
    commit_snapshot(one, {{"a.md", "done"}, {"one.md", "new"}}, "from one", true);
    commit_snapshot(two, {{"a.md", "draft"}, {"two.md", "new"}}, "from two", false);
    write_file(two / "uncommitted.md", "an edit the autostash carries\n");
    // Staged but not committed, so the rebase has to stash it and put it back, and the status
    // check below can expect exactly this one entry.
    sh("git add uncommitted.md", two);
    sh("git pull -q --rebase --autostash", two);

    // ls-files -u lists the index entries still in conflict; no output means that the driver
    // settled the file.
    EXPECT_EQ(sh("git ls-files -u", two), "");
    // a.md is "done" because two still had the ancestor's "draft", so only one's change counts.
    EXPECT_EQ(documents_of(read_file(two / ".lintel" / "_var_snapshot.json")),
              (std::map<std::string, std::string>{
                  {"a.md", "done"}, {"one.md", "new"}, {"two.md", "new"}}));
    EXPECT_EQ(sh("git status --porcelain", two), "A  uncommitted.md\n")
        << "nothing of the driver is in the work tree or committed";
    // The newest commit is still two's own, replayed on top of one's, with no extra commit above
    // it.
    EXPECT_EQ(sh("git log -1 --format=%s", two), "from two\n");
}

// The keys where a std::map's byte order and the tool's JavaScript order differ: array-index
// variables ("9" before "10"), a variable that sorts before the digits, and names past U+FFFF
// (UTF-16 puts an emoji before U+FF01; UTF-8 bytes put it after).
TEST(SnapshotMergeDriver, aMergedSnapshotIsWrittenAsTheToolWritesIt_soTheNextEvaluationKeepsIt)
{
    const std::string a_md = "---\n10: x\n9: y\n-dash: z\nb: w\n---\n# A\n";
    const std::string wide = "\xEF\xBC\x81.md";      // U+FF01
    const std::string emoji = "\xF0\x9F\x98\x80.md"; // U+1F600
    fs::path remote = make_remote();
    // The history is the app's to keep out of commits; only the snapshot matters here.
    auto exclude_history = [](const fs::path& clone) {
        // The exclude file belongs to the clone and is never committed, so commit_all passes the
        // journal by without a change to the tree.
        write_file(clone / ".git" / "info" / "exclude", ".lintel/_history.json\n");
    };
    fs::path one = clone_of(remote, "one");
    exclude_history(one);
    write_file(one / "a.md", a_md);
    write_file(one / wide, "---\nstatus: draft\n---\n");
    write_file(one / emoji, "---\nstatus: draft\n---\n");
    // The tool itself writes the first snapshot, so the merge is later held to the tool's real
    // output and not to a copy made by this test.
    ASSERT_TRUE(node_cli({"seed-snapshot", one.string()}).ok());
    commit_all(one, "seeded", true);
    fs::path two = clone_of(remote, "two");
    exclude_history(two);
    ASSERT_TRUE(register_snapshot_merge(two, driver()).ok());

    write_file(one / emoji, "---\nstatus: done\n---\n");
    // Only the named document is evaluated. One's commit thus changes the emoji entry, while two's
    // below changes the wide one and adds docs/n.md.
    ASSERT_TRUE(evaluate_and_maybe_invoke(one.string(), {emoji}).ok());
    commit_all(one, "from one", true);
    write_file(two / wide, "---\nstatus: review\n---\n");
    write_file(two / "docs" / "n.md", "---\n10: new\n---\n");
    ASSERT_TRUE(evaluate_and_maybe_invoke(two.string(), {wide, "docs/n.md"}).ok());
    commit_all(two, "from two", false);
    sh("git pull -q --rebase", two);
    ASSERT_EQ(sh("git ls-files -u", two), "");

    const auto documents = folder_documents(two);
    // README.md, a.md, the wide and the emoji name, and docs/n.md. The last has no status and
    // still counts.
    EXPECT_EQ(documents.size(), 5u); // with the README.md of the first commit
    EXPECT_EQ(documents.at(emoji), "done");
    EXPECT_EQ(documents.at(wide), "review");
    // An evaluation of every document, none of them changed since: the merged bytes stay.
    ASSERT_TRUE(
        evaluate_and_maybe_invoke(two.string(), {"README.md", "a.md", wide, emoji, "docs/n.md"})
            .ok());
    // A key written in another order would show up here as a change, although no document was
    // edited.
    EXPECT_EQ(sh("git status --porcelain -- .lintel", two), "");
    // And the merge of the tool's own text, whole or against itself, is that text unchanged.
    for (const std::string& file : {std::string(snapshot_path), snapshot_shard_path("a.md"),
                                    snapshot_shard_path(wide), snapshot_shard_path(emoji)}) {
        SCOPED_TRACE(file);
        // Read from the commit rather than the work tree, so these are the bytes that git stored.
        const std::string tool_written = sh("git show HEAD:" + file, two);
        // The root is among these files and holds no documents, only its shard count and version.
        // Merging must keep that form too, with an ancestor or without one.
        EXPECT_EQ(merge_snapshots("", tool_written, tool_written), tool_written);
        EXPECT_EQ(merge_snapshots(tool_written, tool_written, tool_written), tool_written);
    }
}

TEST(SnapshotMergeDriver, registeringTwice_writesOneLineForTheRootAndOneForTheShards)
{
    const std::string root_line = "**/.lintel/_var_snapshot.json merge=lintel-snapshot\n";
    const std::string shards_line = "**/.lintel/_var_snapshot/*.json merge=lintel-snapshot\n";
    // Before, and what registering makes of it: a registration of the root alone gains the shards.
    const std::pair<std::string, std::string> cases[] = {
        {"*.png binary", "*.png binary\n" + root_line + shards_line},
        {"*.png binary\n" + root_line, "*.png binary\n" + root_line + shards_line},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        fs::path remote = make_remote();
        fs::path work = clone_of(remote);
        write_file(work / ".git" / "info" / "attributes", before);
        // The first case has no line break at its end, so one must be added before the new lines;
        // otherwise the root's pattern would be joined to "*.png binary".
        ASSERT_TRUE(register_snapshot_merge(work, driver()).ok());
        // The second call must find both lines in place and add nothing.
        ASSERT_TRUE(register_snapshot_merge(work, driver()).ok());
        EXPECT_EQ(read_file(work / ".git" / "info" / "attributes"), after);
        // The single quotes keep a program path with spaces one word for the shell. Git replaces
        // %O, %A and %B with files holding the ancestor, ours and theirs.
        EXPECT_EQ(sh("git config --local merge.lintel-snapshot.driver", work),
                  "'" + driver().string() + "' %O %A %B\n");
        // git config reports failure when nothing matches, which is the wanted outcome here:
        // registering leaves the user's global settings alone.
        EXPECT_EQ(sh("git config --global --get-regexp merge", work, true), "");
        EXPECT_EQ(sh("git check-attr merge -- .lintel/_var_snapshot.json "
                     "sub/.lintel/_var_snapshot.json .lintel/_var_snapshot/3f.json "
                     "sub/.lintel/_var_snapshot/00.json .lintel/_var_snapshot/x/00.json a.md",
                     work),
                  ".lintel/_var_snapshot.json: merge: lintel-snapshot\n"
                  "sub/.lintel/_var_snapshot.json: merge: lintel-snapshot\n"
                  ".lintel/_var_snapshot/3f.json: merge: lintel-snapshot\n"
                  "sub/.lintel/_var_snapshot/00.json: merge: lintel-snapshot\n"
                  ".lintel/_var_snapshot/x/00.json: merge: unspecified\n"
                  "a.md: merge: unspecified\n");
        // The attributes were written inside .git, so the work tree shows no new or changed file.
        EXPECT_EQ(sh("git status --porcelain", work), "");
    }
}

TEST(SnapshotMergeDriver, snapshotPaths_areTheRootAndTheShards_inAnyFoldersLintel)
{
    for (const char* path :
         {".lintel/_var_snapshot.json", "docs/.lintel/_var_snapshot.json",
          ".lintel/_var_snapshot/00.json", "a/b/.lintel/_var_snapshot/3f.json"}) {
        EXPECT_TRUE(is_snapshot_path(path)) << path;
    }
    // Near misses: a temporary file, a shard without a name, a file one folder too deep.
    // "x.lintel" shows that the folder's whole name must match and not just its ending.
    for (const char* path :
         {"_var_snapshot.json", ".lintel/_history.json", ".lintel/_var_snapshot/00.json.x.tmp",
          ".lintel/_var_snapshot/.json", ".lintel/_var_snapshot/x/00.json",
          "x.lintel/_var_snapshot.json", "docs/x.lintel/_var_snapshot/00.json", "a.md"}) {
        EXPECT_FALSE(is_snapshot_path(path)) << path;
    }
}

TEST(SnapshotMergeDriver, aMovedProgramIsRegisteredAgain_andALinkedWorkTreeUsesTheSharedFile)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    // The old path has a space in it and names a program that need not exist: registering only
    // stores the command.
    ASSERT_TRUE(register_snapshot_merge(work, "/old place/lintel-merge-snapshot").ok());
    ASSERT_TRUE(register_snapshot_merge(work, driver()).ok());
    // --get-all would list a second value if the new command had been added beside the old one;
    // the single line shows that it was replaced.
    EXPECT_EQ(sh("git config --local --get-all merge.lintel-snapshot.driver", work),
              "'" + driver().string() + "' %O %A %B\n");
    EXPECT_EQ(sh("git config --local --get-all merge.lintel-snapshot.name", work),
              "Lintel Docs variable snapshot\n");

    const fs::path linked = work.parent_path() / "linked";
    sh("git worktree add -q -b other '" + linked.string() + "'", work);
    // Removed first, so the lines read below can only come from registering through the linked
    // work tree. Such a tree has no .git folder of its own, and git reads info/attributes from the
    // main repository.
    fs::remove(work / ".git" / "info" / "attributes");
    ASSERT_TRUE(register_snapshot_merge(linked, driver()).ok());
    EXPECT_EQ(read_file(work / ".git" / "info" / "attributes"),
              "**/.lintel/_var_snapshot.json merge=lintel-snapshot\n"
              "**/.lintel/_var_snapshot/*.json merge=lintel-snapshot\n");
    EXPECT_EQ(sh("git check-attr merge -- .lintel/_var_snapshot/00.json", linked),
              ".lintel/_var_snapshot/00.json: merge: lintel-snapshot\n");
}

TEST(SnapshotMergeDriver, aSnapshotLeftUnmergedWithoutTheDriver_isSettledAndStaged)
{
    fs::path remote = make_remote();
    fs::path one = clone_of(remote, "one");
    commit_snapshot(one, {{"a.md", "draft"}}, "snapshot", true);
    // Neither clone registers the driver in this test, so git falls back on merging the snapshot
    // as lines of text.
    fs::path two = clone_of(remote, "two");
    commit_snapshot(one, {{"a.md", "done"}, {"one.md", "new"}}, "from one", true);
    commit_snapshot(two, {{"a.md", "review"}, {"two.md", "new"}}, "from two", false);
    // The pull is expected to stop on the conflict; the next line makes sure that it did.
    sh("git pull -q --rebase", two, true);
    ASSERT_NE(sh("git ls-files -u", two), "") << "git alone leaves it unmerged";

    EXPECT_TRUE(settle_snapshot_conflicts(two));
    EXPECT_EQ(sh("git ls-files -u", two), "");
    // one.md and two.md were each added by one side and both survive. Only a.md was changed on
    // both sides, to "done" and to "review".
    EXPECT_EQ(documents_of(read_file(two / ".lintel" / "_var_snapshot.json")),
              (std::map<std::string, std::string>{
                  {"a.md", "done"}, {"one.md", "new"}, {"two.md", "new"}}))
        << "where both changed one document, git's ours (stage 2) wins: in a rebase, upstream";
    // The return value tells whether anything was settled, so a second call on the same tree has
    // to say no.
    EXPECT_FALSE(settle_snapshot_conflicts(two)) << "nothing left to settle";
    // The editor is the command true, which ends at once and leaves the commit message as it is,
    // so the rebase doesn't wait for anyone.
    sh("GIT_EDITOR=true git rebase --continue", two);
    EXPECT_EQ(sh("git log --format=%s -3", two), "from two\nfrom one\nsnapshot\n");
}

TEST(SnapshotMergeDriver, linkingAFolder_registersTheDriverInItsRepository)
{
    fs::path remote = make_remote();
    fs::path folder = make_temp_dir("linked");
    // Stands in for a gh that may be installed and fails on each call, so the link has to succeed
    // without its help.
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    // The clone from GitHub comes from the bare remote.
    ::setenv("GIT_CONFIG_COUNT", "1", 1);
    ::setenv("GIT_CONFIG_KEY_0", ("url." + remote.string() + ".insteadOf").c_str(), 1);
    ::setenv("GIT_CONFIG_VALUE_0", "https://github.com/acme/docs.git", 1);
    // The three variables give git a url.insteadOf setting for as long as they are set: the GitHub
    // address of acme/docs then leads to the bare remote, and no network is needed.
    AppState state;
    state.config_path = make_temp_dir("config") / "config.json";
    RecordingShell shell;
    auto linked = link_folder(
        state, shell, LinkRequest{folder.string(), "Docs", "acme/docs", false, std::nullopt});
    ::unsetenv("GIT_CONFIG_COUNT");
    ::unsetenv("GIT_CONFIG_KEY_0");
    ::unsetenv("GIT_CONFIG_VALUE_0");
    // The variables and the fake program are removed before the first ASSERT. A failure there
    // returns early and would otherwise leave them in place for later tests.
    remove_fake_program("gh");
    ASSERT_TRUE(linked.ok()) << linked.error();
    EXPECT_EQ(sh("git check-attr merge -- .lintel/_var_snapshot.json", folder),
              ".lintel/_var_snapshot.json: merge: lintel-snapshot\n");
    EXPECT_EQ(sh("git config --local merge.lintel-snapshot.driver", folder),
              "'" + driver().string() + "' %O %A %B\n");
}

namespace {

// Two computers' clones of one remote, each with the driver registered and the history journal
// (which the app never commits) kept out of git's sight.
struct TwoComputers
{
    // Members are initialised in the order they are declared, so the remote has to come before the
    // two clones made from it.
    fs::path remote = make_remote();
    fs::path one = clone_of(remote, "one");
    fs::path two = clone_of(remote, "two");

    TwoComputers()
    {
        for (const fs::path& clone : {one, two}) {
            write_file(clone / ".git" / "info" / "exclude", ".lintel/_history.json\n");
            // EXPECT, because an ASSERT returns from its function and can't be used in a
            // constructor.
            EXPECT_TRUE(register_snapshot_merge(clone, driver()).ok());
        }
    }
};

// Ends in a line break, so a test can append a line of its own without touching the ones before
// it.
const std::string gamma_text = "---\nstatus: draft\n---\n# gamma\n\nfirst line\n";

// A document of ten lines, so that git merges edits of its first and last lines.
std::string long_text(const std::string& status, const std::string& last)
{
    std::string text = "---\nstatus: " + status + "\n---\n# long\n";
    for (int i = 1; i <= 5; ++i) {
        text += "line " + std::to_string(i) + "\n";
    }
    return text + last + "\n";
}

void evaluate(const fs::path& clone, const std::vector<std::string>& documents)
{
    auto report = evaluate_and_maybe_invoke(clone.string(), documents);
    // Returns from this helper only, not from the test that called it. A caller that must not go
    // on has to ask HasFatalFailure().
    ASSERT_TRUE(report.ok()) << report.error();
}

void seed_snapshot(const fs::path& clone)
{
    ASSERT_TRUE(node_cli({"seed-snapshot", clone.string()}).ok());
}

// The snapshot's files in the folder, each as its name, a line break and its bytes, in name order.
std::string snapshot_files(const fs::path& folder)
{
    std::string out = std::string(snapshot_path) + "\n" + read_file(folder / snapshot_path);
    std::set<std::string> shards;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / snapshot_shard_folder, ec)) {
        // Directory order is unspecified, so the names go through a sorted set first. Without
        // that, two equal snapshots could give different strings.
        shards.insert(entry.path().filename().string());
    }
    for (const auto& name : shards) {
        // The names are part of the text, so a surplus or missing shard makes a difference even if
        // the contents agree.
        out += name + "\n" + read_file(folder / snapshot_shard_folder / name);
    }
    return out;
}

// What the tool writes when it seeds the snapshot of the documents in the commit at HEAD.
std::string seeded_at_head(const fs::path& clone)
{
    // A fresh folder filled from the commit holds no uncommitted edits and no history journal, and
    // seeding there leaves the clone as it was.
    const fs::path tree = make_temp_dir("tree");
    sh("git archive HEAD | tar -x -C '" + tree.string() + "'", clone);
    EXPECT_TRUE(node_cli({"seed-snapshot", tree.string()}).ok());
    return snapshot_files(tree);
}

std::string committed_snapshot(const fs::path& clone)
{
    // Taken from the commit as well, so a refresh that changed the files but didn't commit them
    // would be noticed.
    const fs::path tree = make_temp_dir("committed");
    sh("git archive HEAD .lintel | tar -x -C '" + tree.string() + "'", clone);
    return snapshot_files(tree);
}

} // namespace

// The snapshot a pull merged entry by entry, without seeing the documents, is made to describe
// the documents the pull left; the other computer then takes the same commit and nothing more.
TEST(SnapshotRefresh, afterAPull_theSnapshotIsTheToolsForTheTree_andBothComputersAgree)
{
    struct Case
    {
        const char* what;
        std::function<void(TwoComputers&)> play; // ends with two's commit not yet pulled
    };
    const Case cases[] = {
        {"one renamed a document that two edited: git moves the edit, the snapshot kept the old "
         "name and the unedited hash",
         [](TwoComputers& c) {
             // Both computers start from the same document and the same snapshot, so the later
             // merge has an ancestor for each entry.
             write_file(c.one / "docs" / "gamma.md", gamma_text);
             seed_snapshot(c.one);
             commit_all(c.one, "seed", true);
             sh("git pull -q", c.two);
             sh("git mv docs/gamma.md docs/moved.md", c.one);
             // Both names are evaluated: the old one so that its entry goes, the new one so that
             // it gets an entry.
             evaluate(c.one, {"docs/gamma.md", "docs/moved.md"});
             commit_all(c.one, "rename", true);
             // The status stays "draft" and only the hash changes. Git carries this line over to
             // docs/moved.md, whose entry from one still has the hash without it.
             write_file(c.two / "docs" / "gamma.md", gamma_text + "line of two\n");
             evaluate(c.two, {"docs/gamma.md"});
             commit_all(c.two, "edit", false);
         }},
        {"each seeded its own snapshot and one renamed a document: no common snapshot, so the "
         "other's seeded entry of the old name came back",
         [](TwoComputers& c) {
             // Committed before any snapshot exists. The two seeds below thus have no common
             // ancestor, unlike in the case above.
             write_file(c.one / "docs" / "gamma.md", gamma_text);
             commit_all(c.one, "documents without a snapshot", true);
             sh("git pull -q", c.two);
             seed_snapshot(c.one);
             sh("git mv docs/gamma.md docs/moved.md", c.one);
             evaluate(c.one, {"docs/gamma.md", "docs/moved.md"});
             commit_all(c.one, "rename", true);
             // This seed still knows docs/gamma.md, which one has already renamed. Without an
             // ancestor the entry looks like something two added, so the merge keeps it.
             seed_snapshot(c.two);
             write_file(c.two / "README.md", "# edited on two\n");
             evaluate(c.two, {"README.md"});
             commit_all(c.two, "edit", false);
         }},
        {"both edited one document and git merged the texts: neither side evaluated the merge",
         [](TwoComputers& c) {
             write_file(c.one / "long.md", long_text("draft", "last"));
             seed_snapshot(c.one);
             commit_all(c.one, "seed", true);
             sh("git pull -q", c.two);
             // One changes the status and two, below, the last line. The merged text has "done"
             // and "last, edited on two", so its hash is neither the one that one stored nor the
             // one that two stored.
             write_file(c.one / "long.md", long_text("done", "last"));
             evaluate(c.one, {"long.md"});
             commit_all(c.one, "status", true);
             write_file(c.two / "long.md", long_text("draft", "last, edited on two"));
             evaluate(c.two, {"long.md"});
             commit_all(c.two, "last line", false);
         }},
    };
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.what);
        TwoComputers c;
        test_case.play(c);
        // An ASSERT inside play() or its helpers ends only that function. Without this check the
        // pull would run on a half-built setup.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        auto pulled = pull_project(c.two);
        ASSERT_TRUE(pulled.ok()) << pulled.error();
        EXPECT_EQ(sh("git status --porcelain", c.two), "");
        // The left side is what the pull committed, the right what the tool makes of the same
        // documents from scratch; they have to agree to the byte.
        EXPECT_EQ(committed_snapshot(c.two), seeded_at_head(c.two));
        // The mend rewrote only the shards of the documents the two sides changed.
        ASSERT_EQ(sh("git log -1 --format=%s", c.two), std::string(snapshot_commit_message) + "\n");
        // The shards of every document that the three cases touch, gathered in one set. A mend may
        // rewrite fewer of them, but a shard outside the set is a failure.
        std::set<std::string> own;
        for (const char* doc : {"docs/gamma.md", "docs/moved.md", "long.md", "README.md"}) {
            own.insert(snapshot_shard_path(doc));
        }
        // The empty format leaves out the commit's own lines, so the output is just the names of
        // the files it changed.
        const std::string refreshed = sh("git show --name-only --format= HEAD", c.two);
        for (std::string_view file : split_lines(refreshed)) {
            EXPECT_TRUE(file.empty() || own.contains(std::string(file))) << file;
        }

        sh("git push -q", c.two);
        ASSERT_TRUE(pull_project(c.one).ok());
        // One had nothing new of its own, so its pull moves straight to two's commit. Equal commit
        // ids show that it made no mend of its own, which would set the computers apart again.
        EXPECT_EQ(head_of(c.one), head_of(c.two)) << "nothing for the first computer to mend";
        EXPECT_EQ(sh("git status --porcelain", c.one), "");
        // An evaluation of every document afterwards changes nothing, on either computer.
        const std::string documents = sh("git ls-files -- '*.md'", c.one);
        std::vector<std::string> listed;
        for (std::string_view line : split_lines(documents)) {
            listed.emplace_back(line);
        }
        for (const fs::path& clone : {c.one, c.two}) {
            // Each document is named, so a stale hash or a leftover entry would be rewritten now
            // and appear in the status below.
            evaluate(clone, listed);
            EXPECT_EQ(sh("git status --porcelain", clone), "") << clone;
        }
    }
}

// What the upstream holds as it was pushed stays so: a document edited elsewhere (on the web)
// without an evaluation keeps its old entry through a pull that replays this side's commit, so
// its evaluation here still fires.
TEST(SnapshotRefresh, anUpstreamDocumentNotEvaluatedYet_keepsItsEntry_andStillFires)
{
    TwoComputers c;
    // A trigger for any top-level document, so that the evaluation at the end has something to
    // fire.
    write_file(c.one / ".lintel" / "triggers.json",
               R"({"triggers": [{"id": "t", "paths": ["*.md"], "fire": "publish"}]})");
    write_file(c.one / "web.md", "---\nstatus: draft\n---\n# web\n");
    seed_snapshot(c.one);
    commit_all(c.one, "seed", true);
    sh("git pull -q", c.two);
    write_file(c.one / "web.md", "---\nstatus: done\n---\n# web, edited on the web\n");
    // Pushed without an evaluation: the text says "done" while the snapshot's entry still says
    // "draft". That gap is what a later evaluation sees as the change.
    commit_all(c.one, "edited elsewhere", true);
    write_file(c.two / "mine.md", "# mine\n");
    evaluate(c.two, {"mine.md"});
    commit_all(c.two, "mine", false);

    ASSERT_TRUE(pull_project(c.two).ok());
    // Three commits and no mend on top. The entry of web.md is out of step, but this side's commit
    // never touched that document.
    EXPECT_EQ(sh("git log --format=%s -3", c.two), "mine\nedited elsewhere\nseed\n");
    EXPECT_EQ(sh("git status --porcelain", c.two), "");
    auto report = evaluate_and_maybe_invoke(c.two.string(), {"web.md"});
    ASSERT_TRUE(report.ok()) << report.error();
    // Had the pull brought the entry up to date, the change from "draft" to "done" would count as
    // seen and nothing would fire.
    EXPECT_EQ(report.value()["fired"].size(), 1u) << report.value().dump();
    EXPECT_FALSE(refresh_snapshot(c.two)) << "nothing of this side's to mend";
}

// Settling a conflict by keeping one side can leave the merged snapshot describing the side
// not kept: the other side's entry for a document the user let go, say.
TEST(SnapshotRefresh, afterASettledConflict_theSnapshotIsTheToolsForTheTree)
{
    for (const char* side : {"theirs", "mine"}) {
        SCOPED_TRACE(side);
        TwoComputers c;
        write_file(c.one / "docs" / "alpha.md", "---\nstatus: draft\n---\n# alpha\n");
        seed_snapshot(c.one);
        commit_all(c.one, "seed", true);
        sh("git pull -q", c.two);
        fs::remove(c.one / "docs" / "alpha.md");
        // Evaluating the deleted document removes its entry, so one's commit drops both the file
        // and its snapshot entry.
        evaluate(c.one, {"docs/alpha.md"});
        commit_all(c.one, "delete", true);
        write_file(c.two / "docs" / "alpha.md", "---\nstatus: done\n---\n# alpha\n\nmore\n");
        evaluate(c.two, {"docs/alpha.md"});
        commit_all(c.two, "edit", false);
        // Git can't merge an edit with a deletion, so the rebase stops. It has to be left that
        // way, as resolve_conflict() below picks it up.
        ASSERT_FALSE(pull_project(c.two).ok()) << "the edit of a deleted document conflicts";

        // resolve_conflict() gets only an id, so the state needs a project with that id whose
        // folder is the stopped clone.
        AppState state;
        Project p;
        p.id = "docs";
        p.folder = c.two.string();
        state.config.projects.push_back(p);
        auto settled = resolve_conflict(state, "docs", "docs/alpha.md", side);
        ASSERT_TRUE(settled.ok()) << settled.error();
        // The rebase goes on after this one answer, so the snapshot itself didn't wait for a
        // decision of the user.
        EXPECT_EQ(settled.value(), "Resolved. The rebase continued.");
        // "mine" is the commit of this computer, the edit, although git calls the upstream side
        // ours during a rebase. "theirs" is the deletion, so the file has to be gone.
        EXPECT_EQ(fs::exists(c.two / "docs" / "alpha.md"), std::string(side) == "mine");
        EXPECT_EQ(sh("git status --porcelain", c.two), "");
        EXPECT_EQ(committed_snapshot(c.two), seeded_at_head(c.two));
    }
}

namespace {

// Document names, as many as asked, whose entries share one shard.
std::vector<std::string> documents_in_one_shard(const std::string& stem, std::size_t count)
{
    // The first name settles the shard, and later numbers are kept only if they fall into the same
    // one. A count of zero still gives this one name.
    std::vector<std::string> out = {stem + "0.md"};
    for (int i = 1; out.size() < count; ++i) {
        const std::string name = stem + std::to_string(i) + ".md";
        if (snapshot_shard_path(name) == snapshot_shard_path(out[0])) {
            out.push_back(name);
        }
    }
    return out;
}

// The root of a snapshot as an older tool wrote it, every entry in it, from a seeded folder's
// shards.
std::string whole_root(const fs::path& folder)
{
    nlohmann::json documents = nlohmann::json::object();
    for (const auto& entry : fs::directory_iterator(folder / snapshot_shard_folder)) {
        auto j = nlohmann::json::parse(read_file(entry.path()));
        for (auto it = j["documents"].begin(); it != j["documents"].end(); ++it) {
            // Entries are copied as they are, hash included; only the file they are stored in
            // changes.
            documents[it.key()] = it.value();
        }
    }
    return merge_snapshots("", nlohmann::json{{"documents", documents}, {"version", 1}}.dump(), "");
}

Project linked_project(const fs::path& folder)
{
    Project p;
    // The tests below ask project_conflicts() for this same id.
    p.id = "docs";
    p.folder = folder.string();
    return p;
}

} // namespace

// Two computers edit different documents whose entries share a shard: the pull merges the shard
// through the driver, lists nothing, and leaves the tool's snapshot for the tree.
TEST(SnapshotMergeDriver, twoComputersEditingDocumentsOfOneShard_mergeWithNothingListed)
{
    TwoComputers c;
    // Sharing a shard is what makes the two commits change the same file. With separate shards git
    // would take each file from its own side and never call the driver.
    const auto docs = documents_in_one_shard("s", 2);
    for (const auto& doc : docs) {
        write_file(c.one / doc, "---\nstatus: draft\n---\n");
    }
    seed_snapshot(c.one);
    commit_all(c.one, "seed", true);
    sh("git pull -q", c.two);
    write_file(c.one / docs[0], "---\nstatus: one\n---\n");
    evaluate(c.one, {docs[0]});
    commit_all(c.one, "from one", true);
    write_file(c.two / docs[1], "---\nstatus: two\n---\n");
    evaluate(c.two, {docs[1]});
    commit_all(c.two, "from two", false);

    auto pulled = pull_project(c.two);
    ASSERT_TRUE(pulled.ok()) << pulled.error();
    AppState state;
    state.config.projects.push_back(linked_project(c.two));
    // Asked after the pull, so an empty list means that the driver settled the shard and the user
    // has nothing to decide.
    auto listed = project_conflicts(state, "docs");
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed.value().empty());
    EXPECT_EQ(sh("git log --format=%s -3", c.two), "from two\nfrom one\nseed\n")
        << "the merged shard needs no mend";
    EXPECT_EQ(sh("git status --porcelain", c.two), "");
    // Each side's own change is in the merged shard: keeping just one side's file would leave the
    // other document at "draft".
    EXPECT_EQ(folder_documents(c.two).at(docs[0]), "one");
    EXPECT_EQ(folder_documents(c.two).at(docs[1]), "two");
    EXPECT_EQ(committed_snapshot(c.two), seeded_at_head(c.two));
}

// An older tool kept every entry in the root. One computer's tool moves them into the shards
// while the other's still writes the root whole: whichever pulls, nothing is listed, the root
// stays sharded, and the refresh mends the entries the merged root let go.
TEST(SnapshotRefresh, aRootHoldingEveryEntry_mergedWithASharded_losesNothingAndListsNothing)
{
    // Each side takes a turn at pulling, since in a rebase the puller's commit is the one replayed
    // and ours and theirs trade places.
    for (const bool sharded_pulls : {true, false}) {
        SCOPED_TRACE(sharded_pulls ? "the sharded side pulls" : "the whole root's side pulls");
        TwoComputers c;
        write_file(c.one / "a.md", "---\nstatus: draft\n---\n");
        write_file(c.one / "b.md", "---\nstatus: draft\n---\n");
        seed_snapshot(c.one);
        // Read before the next line removes the shards, because the entries are collected from
        // them.
        const std::string whole = whole_root(c.one);
        fs::remove_all(c.one / snapshot_shard_folder);
        write_file(c.one / snapshot_path, whole);
        commit_all(c.one, "an older tool's snapshot", true);
        sh("git pull -q", c.two);

        // One: an older tool's evaluation of b.md, its new entry in the root.
        write_file(c.one / "b.md", "---\nstatus: one\n---\n");
        // The new root is built in a folder of its own. Seeding in the clone would write shards
        // there, which the older tool didn't know.
        const fs::path scratch = make_temp_dir("older");
        write_file(scratch / "a.md", "---\nstatus: draft\n---\n");
        write_file(scratch / "b.md", "---\nstatus: one\n---\n");
        seed_snapshot(scratch);
        // One's commit thus has b.md as "one" in the root and still no shards.
        write_file(c.one / snapshot_path, whole_root(scratch));
        // Two: this tool's evaluation of a.md, which moves every entry into the shards.
        write_file(c.two / "a.md", "---\nstatus: two\n---\n");
        evaluate(c.two, {"a.md"});
        // After the move the root holds no entries, just the number of shards and the format's
        // number. Both sides have now rewritten the same root in different forms.
        ASSERT_EQ(read_file(c.two / snapshot_path), "{\n  \"shards\": 64,\n  \"version\": 2\n}\n");
        // The first to commit also pushes, so the second has to merge when it pulls.
        const fs::path first = sharded_pulls ? c.one : c.two;
        const fs::path second = sharded_pulls ? c.two : c.one;
        commit_all(first, "first", true);
        commit_all(second, "second", false);

        auto pulled = pull_project(second);
        ASSERT_TRUE(pulled.ok()) << pulled.error();
        AppState state;
        state.config.projects.push_back(linked_project(second));
        auto listed = project_conflicts(state, "docs");
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_TRUE(listed.value().empty());
        EXPECT_EQ(sh("git status --porcelain", second), "");
        // The documents themselves must come through with both edits, whatever happened to the
        // snapshot.
        EXPECT_EQ(read_file(second / "a.md"), "---\nstatus: two\n---\n");
        EXPECT_EQ(read_file(second / "b.md"), "---\nstatus: one\n---\n");
        // Holds in both directions: an entry the merged root no longer carries has to be back in
        // its shard, exactly as a fresh seed writes it.
        EXPECT_EQ(committed_snapshot(second), seeded_at_head(second));
    }
}
