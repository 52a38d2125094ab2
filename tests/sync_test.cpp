/*
 * Runs the sync cycles against real git repositories and checks what they leave behind. A test
 * prepares a bare remote and a clone, edits files, then starts a manual sync, an automatic cycle
 * over given paths, or a pull. It then compares the status record, the calls the recording shell
 * took and git's own account of commits and work tree. Where tables of cases count recorded calls,
 * the shell is cleared or made anew for each case. Some tests put a fake git first on PATH to
 * count runs, hold one or act after one.
 */
#include "base/text.h"
#include "engine/engine.h"
#include "engine/snapshot_merge.h"
#include "engine/status.h"
#include "engine/sync.h"
#include "engine/trigger.h"
#include "engine_support.h"
#include "fixture.h"
#include "gated_git.h"
#include "git/git.h"

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// The files a commit names, the shards of the variable snapshot left out: the evaluation that
// starts a snapshot writes all of them.
std::string committed_without_shards(const fs::path& work)
{
    // The empty --format= drops the commit header, so git prints just the paths, one per line and
    // in byte order. The expected texts rely on that order: .lintel/_var_snapshot.json, then
    // late.md, then mine.md.
    const std::string names = sh("git show --name-only --format= HEAD", work);
    std::string out;
    for (std::string_view line : split_lines(names)) {
        // The slash at the end matters. The shards lie under .lintel/_var_snapshot/, and without
        // the slash the prefix would also match .lintel/_var_snapshot.json, which the callers
        // expect to find in the result.
        if (!line.empty() && !line.starts_with(std::string(snapshot_shard_folder) + "/")) {
            out.append(line).push_back('\n');
        }
    }
    return out;
}

// The snapshot entry of the document as committed at HEAD, in its shard; "" when there is none.
std::string committed_entry(const fs::path& work, const std::string& document,
                            const std::string& folder = "")
{
    // folder goes in front of the shard's path as it stands, and git reads the whole from the top
    // of the repository. A project in a subfolder therefore passes its name with the slash:
    // "docs/" works, "docs" would run into the shard's name.
    const std::string shard =
        sh("git show HEAD:" + folder + snapshot_shard_path(document), work, true);
    auto documents = nlohmann::json::parse(shard, nullptr, false)["documents"];
    // A shard that holds other documents but not this one gives "". dump() writes no spaces
    // between keys and values, so a caller can search for "status":"late" as one piece of text.
    return documents.contains(document) ? documents[document].dump() : std::string();
}

// One linked project and what the cycles need to run on it. The members are public because the
// case tables reach them through a Sync&; a test's class derives from this one and could not use
// protected members that way. sync_now finds its projects in state.config, while sync_changes and
// scheduled_pull are handed project, so a test that swaps work must renew the one its cycle reads.
class Sync : public ::testing::Test
{
public:
    // Some tests call this again halfway to start from new repositories. That replaces remote,
    // work, project and the project list, but the statuses in state, the calls in shell and the
    // entries in known stay from before.
    void SetUp() override
    {
        remote = make_remote();
        work = clone_of(remote);
        project = make_project("p1", work);
        state.config.projects = {project};
    }

    // A commit on the remote made from a second clone.
    void remote_edit(const std::string& file, const std::string& bytes)
    {
        // A new clone for each call starts at the remote's present tip, so its push is a
        // fast-forward and several calls stack their commits. The tested clone learns of the
        // commit when it next fetches or pulls.
        fs::path other = clone_of(remote, "other");
        write_file(other / file, bytes);
        commit_all(other, "remote edit of " + file, true);
    }

    // Changes the push address alone: fetch and pull still reach the remote, so a cycle can get as
    // far as its push and fail there. Setting the push address back to the remote undoes it.
    void break_push() { sh("git remote set-url --push origin /no/such/remote.git", work); }

    // Newest first, so index 0 is the tip and index 1 the commit below it. The bare remote works
    // as repo too, since git log needs no work tree.
    std::vector<std::string> commit_subjects(const fs::path& repo, const std::string& ref = "HEAD")
    {
        std::vector<std::string> out;
        std::istringstream lines(sh("git log --format=%s " + ref, repo));
        for (std::string l; std::getline(lines, l);) {
            out.push_back(l);
        }
        return out;
    }

    std::string remote_head() { return head_of(remote, "main"); }

    // Turns paths relative to work into the absolute ones sync_changes is given. An empty string
    // stands for the folder itself, since joining it to work yields work with a trailing slash.
    // The outcome must be Done, so a test of a held cycle calls sync_changes directly.
    void auto_cycle(const std::vector<std::string>& rel_paths)
    {
        std::vector<std::string> abs;
        for (const auto& r : rel_paths) {
            abs.push_back((work / r).string());
        }
        EXPECT_EQ(sync_changes(state, shell, project, abs, known), CycleOutcome::Done);
    }

    // A local commit and a remote commit that change the same line, then a pull that stops.
    void stop_rebase_on_conflict()
    {
        remote_edit("README.md", "# Remote\n");
        write_file(work / "README.md", "# Local\n");
        // The sync commits the local edit first and then replays it over the remote's change of
        // the same line, so git stops with a rebase under way. The ASSERTs below leave just this
        // helper when they fail; the calling test would run on.
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        ASSERT_EQ(status_of(state, "p1").state, "conflict") << status_of(state, "p1").detail;
    }

    AppState state;
    RecordingShell shell;
    // Handed to each automatic cycle, which adds the snapshot files the evaluation wrote, under
    // their absolute paths. It outlives a single cycle, so entries gather over a test.
    KnownContent known;
    fs::path remote;
    fs::path work;
    Project project;
};

const std::string not_a_checkout = "This folder is not a git checkout. Unlink it and pick the repo "
                                   "folder, or an empty folder to clone.";

} // namespace

// --- Manual cycle -------------------------------------------------------------------------------

TEST_F(Sync, manual_notACheckout_isInvalidWithTheFixedSentence)
{
    fs::path plain = make_temp_dir("plain");
    // The second project has an empty folder path and is passed over entirely: no item, no status
    // and no event of its own. The three events below come from p1 and from the end of the sync.
    state.config.projects = {make_project("p1", plain), make_project("empty", "")};
    auto items = sync_now(state, shell);
    ASSERT_EQ(items.size(), 1u) << "a project without a folder gets no item";
    EXPECT_FALSE(items[0].ok);
    EXPECT_EQ(items[0].detail, "Folder is not a git repository");
    EXPECT_EQ(status_of(state, "p1").state, "invalid");
    EXPECT_EQ(status_of(state, "empty").state, "") << "and no status";
    EXPECT_EQ(shell.event_lines(),
              (std::vector<std::string>{"status \"syncing\"", "status \"invalid\"",
                                        "status \"synced\""}));
}

TEST_F(Sync, manual_cleanCheckout_reportsNothingToCommit_orThePushFailure)
{
    auto items = sync_now(state, shell);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ok);
    EXPECT_EQ(items[0].id, "p1");
    EXPECT_EQ(items[0].cloud_project_id, "cloud-p1");
    EXPECT_EQ(items[0].detail, "Nothing to commit");
    EXPECT_EQ(status_of(state, "p1").state, "synced");
    // Comparing the dumped text pins the key names and their order as well as the values, so
    // renaming or reordering a field shows here.
    EXPECT_EQ(to_json(items[0]).dump(),
              R"({"id":"p1","cloudProjectId":"cloud-p1","ok":true,"detail":"Nothing to commit"})");

    // The checkout is still clean, yet the sync pushes even when it committed nothing. The broken
    // address thus turns the same folder from synced to pending, with git's message behind the
    // "Push failed: " prefix.
    break_push();
    items = sync_now(state, shell);
    EXPECT_FALSE(items[0].ok);
    EXPECT_EQ(status_of(state, "p1").state, "pending");
    EXPECT_EQ(items[0].detail.rfind("Push failed: ", 0), 0u) << items[0].detail;
    EXPECT_NE(items[0].detail.find("/no/such/remote.git"), std::string::npos) << "git's text";
    EXPECT_EQ(status_of(state, "p1").detail, items[0].detail);
}

TEST_F(Sync, manual_edits_makeOneCommit_rebaseOnTheRemote_andPush)
{
    // The remote gains a commit the clone lacks, so a plain push of the local commit would be
    // refused; the sync has to pull first. The two edited files, one of them in a new folder,
    // still end in a single commit on top.
    remote_edit("remote.md", "from elsewhere\n");
    write_file(work / "notes.md", "# Mine\n");
    write_file(work / "sub" / "new.txt", "x\n");
    auto items = sync_now(state, shell);
    ASSERT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_EQ(items[0].detail, "Committed and pushed");
    EXPECT_EQ(commit_subjects(work),
              (std::vector<std::string>{"lintel: sync local edits", "remote edit of remote.md",
                                        "first commit"}))
        << "exactly one commit, rebased onto the remote's";
    EXPECT_EQ(remote_head(), head_of(work));
    // The evaluation wrote both journal files; only the snapshot is committed.
    EXPECT_EQ(sh("git status --porcelain", work), "?? .lintel/_history.json\n");
    EXPECT_NE(sh("git show --name-only --format= HEAD", work).find(".lintel/_var_snapshot.json"),
              std::string::npos);
}

TEST_F(Sync, manual_anEvaluationAppendingToATrackedJournal_commitsTheSnapshotButNotTheJournal)
{
    // Committing the journal first makes it a tracked file. The entry the evaluation appends is
    // then a change to a known file, which staging everything would sweep into the commit.
    write_file(work / ".lintel" / "_history.json", "[]\n");
    commit_all(work, "journal", true);
    write_file(work / "notes.md", "# Mine\n");
    auto items = sync_now(state, shell);
    ASSERT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_EQ(committed_without_shards(work), ".lintel/_var_snapshot.json\nnotes.md\n");
    EXPECT_NE(committed_entry(work, "notes.md"), "");
    EXPECT_EQ(sh("git show HEAD:.lintel/_history.json", work), "[]\n");
    EXPECT_NE(read_file(work / ".lintel" / "_history.json"), "[]\n") << "the evaluation's entry";
    // The blank before the M is part of the check: the change is in the work tree, and nothing of
    // it is staged.
    EXPECT_EQ(sh("git status --porcelain", work), " M .lintel/_history.json\n");
}

TEST_F(Sync, manual_onlyTheHistoryJournalChanged_commitsNothing_andKeepsTheEdit)
{
    write_file(work / ".lintel" / "_history.json", "[]\n");
    commit_all(work, "journal", true);
    write_file(work / ".lintel" / "_history.json", "[{\"edited\": true}]\n");
    auto items = sync_now(state, shell);
    EXPECT_TRUE(items[0].ok);
    EXPECT_EQ(items[0].detail, "Nothing to commit");
    // The two commits are the clone's first one and the journal's commit made above; the sync has
    // added none.
    EXPECT_EQ(commit_count(work), 2);
    EXPECT_EQ(read_file(work / ".lintel" / "_history.json"), "[{\"edited\": true}]\n");
    EXPECT_EQ(sh("git status --porcelain", work), " M .lintel/_history.json\n");
}

TEST_F(Sync, manual_rebaseConflict_isConflictWithOneNotification_andNoPush)
{
    stop_rebase_on_conflict();
    // The project goes "syncing", then "conflict"; the "synced" after them is the manual sync's
    // own event at its end (every project done), which carries no project's state.
    std::vector<std::string> statuses;
    // Other kinds of event may be recorded in between, so the status events are picked out before
    // their order is compared.
    for (const auto& [name, payload] : shell.events()) {
        if (name == "status") {
            statuses.push_back(payload.dump());
        }
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"\"syncing\"", "\"conflict\"", "\"synced\""}));
    EXPECT_EQ(status_of(state, "p1").state, "conflict") << "still, after the sync's end";
    auto s = status_of(state, "p1");
    EXPECT_NE(s.detail.find("CONFLICT"), std::string::npos) << "git's own text: " << s.detail;
    EXPECT_EQ(shell.notifications(),
              (std::vector<std::string>{"Lintel Docs | Project p1 has a merge conflict. Open "
                                        "Lintel Docs and choose which version to keep."}));
    EXPECT_EQ(commit_subjects(remote, "main"),
              (std::vector<std::string>{"remote edit of README.md", "first commit"}))
        << "nothing pushed";
}

TEST_F(Sync, manual_whileARebaseIsStopped_touchesNothing_andPointsToTheConflictsView)
{
    stop_rebase_on_conflict();
    std::string head = head_of(work);
    std::string remote_before = remote_head();
    write_file(work / "other.md", "edit during the conflict\n");
    // Drops the notification and events of the first conflict, so that the check for no
    // notifications speaks of the second sync alone.
    shell.clear();

    auto items = sync_now(state, shell);
    EXPECT_FALSE(items[0].ok);
    EXPECT_EQ(items[0].detail, conflict_hold_text);
    EXPECT_EQ(status_of(state, "p1").state, "conflict");
    EXPECT_EQ(head_of(work), head);
    EXPECT_EQ(remote_head(), remote_before);
    EXPECT_NE(sh("git status --porcelain", work).find("?? other.md"), std::string::npos)
        << "not staged";
    EXPECT_TRUE(shell.notifications().empty()) << "the conflict was announced once already";

    // Settled: the user keeps their side and the rebase goes on; syncing resumes.
    sh("git checkout --theirs README.md && git add README.md && "
       "GIT_EDITOR=true git rebase --continue",
       work);
    // In a rebase, --theirs names the commit being replayed, which is the user's own edit.
    // GIT_EDITOR=true accepts the commit message without opening an editor, so the rebase can
    // finish unattended before this sync.
    items = sync_now(state, shell);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_EQ(remote_head(), head_of(work));
}

TEST(PullFailure, isClassifiedByItsWords_inAnyLetterCase)
{
    struct Case
    {
        std::string text;
        std::string state;
        std::string detail;
        bool notified;
    };
    // Three spellings of one message show that letter case plays no part. That message is replaced
    // by the fixed sentence, while the conflict and the other failure keep git's text to the last
    // line break. The conflict alone is announced; text that matches neither kind leaves the
    // project pending.
    const std::vector<Case> cases = {
        {"fatal: not a git repository (or any of the parent directories): .git\n", "invalid",
         not_a_checkout, false},
        {"fatal: NOT A GIT REPOSITORY\n", "invalid", not_a_checkout, false},
        {"Fatal: Not A Git Repository\n", "invalid", not_a_checkout, false},
        {"CONFLICT (content): Merge conflict in a.md\n", "conflict",
         "CONFLICT (content): Merge conflict in a.md\n", true},
        {"fatal: unable to access remote\n", "pending", "fatal: unable to access remote\n", false},
    };
    for (const auto& c : cases) {
        AppState state;
        RecordingShell shell;
        Project p = make_project("p", "/x");
        // Quotes and a letter beyond ASCII in the name must reach the notification as they are,
        // without escaping.
        p.name = "Café \"Notes\"";
        // The function returns the same text it stores as the status detail, so both are compared
        // with one expected value.
        EXPECT_EQ(report_pull_failure(state, shell, p, c.text), c.detail);
        EXPECT_EQ(status_of(state, "p").state, c.state) << c.text;
        EXPECT_EQ(status_of(state, "p").detail, c.detail) << c.text;
        EXPECT_EQ(shell.notifications().size(), c.notified ? 1u : 0u) << c.text;
        if (c.notified) {
            EXPECT_EQ(shell.notifications()[0],
                      "Lintel Docs | Café \"Notes\" has a merge conflict. Open Lintel Docs and "
                      "choose which version to keep.");
        }
    }
    // 99 is the length in bytes of the sentence, which is joined from two literals; a space lost
    // or doubled at the join would change it.
    EXPECT_EQ(not_a_checkout.size(), 99u);
}

// --- Pull ---------------------------------------------------------------------------------------

TEST_F(Sync, pull_returnsTheNewHead)
{
    remote_edit("b.md", "b\n");
    auto r = pull_project(work);
    ASSERT_TRUE(r.ok()) << r.error();
    // The clone has no commit of its own, so the pull fast-forwards, and the returned id, the
    // local HEAD and the remote's main all name one commit.
    EXPECT_EQ(r.value(), head_of(work));
    EXPECT_EQ(r.value(), remote_head());
}

// The pulled commits renamed a file the user has unsaved edits of: git carries the edit to the
// new name and leaves the old one out, so the file the user saved would be gone from the folder
// before any commit took it. It stays, as the user left it, whether the pull fast-forwards or
// replays a local commit.
TEST_F(Sync, pull_keepsAnEditedFileThePulledCommitsRenamed_inTheWorkTree)
{
    for (bool local_commit : {false, true}) {
        SCOPED_TRACE(local_commit ? "rebase" : "fast-forward");
        // The second round needs repositories in which nothing has been renamed yet, so both are
        // made anew.
        SetUp();
        const std::string text = "# Notes\n\nshared by two computers\n";
        remote_edit("notes.md", text);
        // Brings notes.md into the clone before it is renamed elsewhere; without this pull there
        // would be no file under the old name to edit here.
        ASSERT_TRUE(pull_project(work).ok());
        fs::path other = clone_of(remote, "renamer");
        sh("git mv notes.md moved.md", other);
        commit_all(other, "rename", true);
        if (local_commit) {
            write_file(work / "mine.md", "committed here\n");
            commit_all(work, "local");
        }
        write_file(work / "notes.md", text + "an unsaved line\n");
        write_file(work / "README.md", "# Edited too\n");

        auto r = pull_project(work);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read_file(work / "notes.md"), text + "an unsaved line\n");
        EXPECT_EQ(read_file(work / "README.md"), "# Edited too\n");
        // Unmerged index entries would mean the edits came back with a conflict, and a stash entry
        // that they were put aside instead of back. Both lists must be empty, on top of the two
        // texts being right.
        EXPECT_EQ(sh("git ls-files -u", work), "");
        EXPECT_EQ(sh("git stash list", work), "");
    }
}

TEST_F(Sync, scheduledPull_autostashConflict_isAConflictNeverSynced)
{
    remote_edit("README.md", "# Remote\n");
    write_file(work / "README.md", "# Uncommitted local edit\n");
    auto r = pull_project(work);
    ASSERT_FALSE(r.ok()) << "git exits 0 here, but markers are in the file";
    EXPECT_NE(r.error().find("conflict"), std::string::npos) << r.error();

    // The first half left an unmerged file in the clone, and a scheduled pull would skip such a
    // folder. The statuses and recorded calls carry over, but pull_project was given neither state
    // nor shell, so nothing has been added to them.
    SetUp();
    remote_edit("README.md", "# Remote\n");
    write_file(work / "README.md", "# Uncommitted local edit\n");
    scheduled_pull(state, shell, project);
    EXPECT_EQ(status_of(state, "p1").state, "conflict");
    EXPECT_EQ(shell.notifications().size(), 1u);
    for (const auto& line : shell.event_lines()) {
        EXPECT_EQ(line.find("history"), std::string::npos) << "no history for a failed pull";
    }

    // No rebase is under way here: the commits fast-forwarded and just the stashed edit failed to
    // apply. The unmerged file by itself must make the next pull stand back.
    shell.clear();
    scheduled_pull(state, shell, project);
    EXPECT_EQ(status_of(state, "p1").detail, conflict_hold_text) << "skipped while unmerged";
}

TEST_F(Sync, scheduledPull_success_isSyncedPulled_thenHistory)
{
    remote_edit("b.md", "b\n");
    scheduled_pull(state, shell, project);
    EXPECT_EQ(status_of(state, "p1").detail, "Pulled");
    // No "syncing" comes first, unlike in the manual and automatic cycles. The history event
    // follows the status, so a listener already finds the new state when it hears of the history.
    EXPECT_EQ(shell.event_lines(),
              (std::vector<std::string>{"status \"synced\"", "history \"p1\""}));
    EXPECT_EQ(head_of(work), remote_head());
}

// --- Indicators ---------------------------------------------------------------------------------

TEST_F(Sync, indicators_aheadBehindAndNoUpstream)
{
    // Cloned before the remote moves on and committed to without a push, which puts this clone two
    // commits ahead of what it knows of the remote.
    fs::path ahead = clone_of(remote, "ahead");
    for (int i = 0; i < 2; ++i) {
        write_file(ahead / ("a" + std::to_string(i) + ".md"), "a\n");
        commit_all(ahead, "local " + std::to_string(i));
    }
    fs::path behind = clone_of(remote, "behind");
    for (int i = 0; i < 3; ++i) {
        remote_edit("r" + std::to_string(i) + ".md", "r\n");
    }
    // A fetch moves the remote-tracking branch and leaves the local one, so this clone is three
    // commits behind. The clone named ahead gets no fetch and does not know of those commits,
    // which is why its pull flag stays false: the indicators do not ask the remote.
    sh("git fetch -q", behind);
    fs::path loose = clone_of(remote, "loose");
    sh("git checkout -q -b topic", loose);

    // Four projects give three entries, in the order listed; the one without a folder is left out.
    state.config.projects = {make_project("ahead", ahead), make_project("behind", behind),
                             make_project("loose", loose), make_project("none", "")};
    auto list = sync_indicators(state);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(to_json(list[0]).dump(),
              R"({"id":"ahead","cloudProjectId":"cloud-ahead","push":true,"pull":false})");
    EXPECT_FALSE(list[1].push);
    EXPECT_TRUE(list[1].pull);
    EXPECT_FALSE(list[2].push);
    EXPECT_FALSE(list[2].pull);

    // After a first sync the snapshot is committed and the journal left out of it.
    write_file(loose / ".lintel" / "_var_snapshot.json", "{}\n");
    // This commit stays local, yet push is false in the next check: a branch without an upstream
    // has nothing to count its commits against, so they do not raise the flag.
    commit_all(loose, "snapshot");
    write_file(loose / ".lintel" / "_history.json", "[]\n");
    EXPECT_FALSE(repo_needs_sync(loose).push) << "the journal is never pushed";
    write_file(loose / "dirty.md", "x\n");
    EXPECT_TRUE(repo_needs_sync(loose).push) << "no upstream: push only when dirty";
    EXPECT_FALSE(repo_needs_sync(loose).pull);
}

TEST_F(Sync, indicators_neverWriteTheIndex)
{
    // A file whose stat data is stale makes an ordinary status refresh and rewrite the index,
    // which needs the index lock a running cycle may hold.
    sh("touch -d '2001-01-01 00:00:00' README.md", work);
    const std::string before = read_file(work / ".git" / "index");
    EXPECT_FALSE(repo_needs_sync(work).push);
    EXPECT_EQ(read_file(work / ".git" / "index"), before);
    // An ordinary status does rewrite the index for the stale file. Had the bytes stayed the same
    // here, the equality above would hold for a check that writes the index as well.
    sh("git status --porcelain", work);
    EXPECT_NE(read_file(work / ".git" / "index"), before) << "the check itself is sound";
}

// --- Automatic cycle ----------------------------------------------------------------------------

TEST_F(Sync, auto_firedTriggers_setDetailNotifyThenTriggersFiredThenHistory)
{
    write_file(work / ".lintel" / "triggers.json",
               R"({"triggers": [{"id": "t1", "paths": ["*.md"], "fire": "one"},
                                {"id": "t2", "paths": ["docs/**/*.md"], "fire": "two"}]})");
    // Committed and pushed beforehand, so that the cycle's commit holds the edited documents and
    // the snapshot, not the trigger list.
    commit_all(work, "triggers", true);
    write_file(work / "docs" / "a.md", "# A\n");
    write_file(work / "a.md", "# top\n");
    // The order of this list counts: the fired entries follow it, so docs/a.md comes first
    // although a.md sorts before it.
    auto_cycle({"docs/a.md", "a.md"});

    auto s = status_of(state, "p1");
    EXPECT_EQ(s.state, "synced");
    EXPECT_EQ(s.detail, "Pushed; 2 trigger(s)");
    EXPECT_EQ(shell.notifications(),
              (std::vector<std::string>{
                  "Lintel Docs | Project p1 matched 2 trigger(s) — signing cloud invoke"}));
    auto events = shell.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first + events[0].second.dump(), "status\"syncing\"");
    EXPECT_EQ(events[1].first + events[1].second.dump(), "status\"synced\"");
    EXPECT_EQ(events[2].first, "triggers_fired");
    EXPECT_EQ(events[3].first + events[3].second.dump(), "history\"p1\"");
    const auto& payload = events[2].second;
    std::vector<std::string> keys;
    for (const auto& [k, v] : payload.items()) {
        keys.push_back(k);
    }
    // The payload keeps its keys in the order they were put in, so this compares the order as well
    // as the names, and an added key fails it too.
    EXPECT_EQ(keys, (std::vector<std::string>{"cloudProjectId", "commit", "fired", "folder",
                                              "localProjectId"}));
    EXPECT_EQ(payload["commit"], head_of(work));
    EXPECT_EQ(payload["cloudProjectId"], "cloud-p1");
    EXPECT_EQ(payload["folder"], work.string());
    EXPECT_EQ(payload["localProjectId"], "p1");
    EXPECT_EQ(payload["fired"].size(), 2u);
    EXPECT_EQ(payload["fired"][0]["fire"], "two") << "in listed-path order";
    EXPECT_EQ(payload["fired"][1]["fire"], "one");

    EXPECT_EQ(commit_subjects(work)[0], "lintel: sync local edits");
    EXPECT_EQ(remote_head(), head_of(work));
    std::string committed = sh("git show --name-only --format= HEAD", work);
    EXPECT_NE(committed.find(".lintel/_var_snapshot.json"), std::string::npos) << committed;
    EXPECT_EQ(committed.find("_history.json"), std::string::npos) << "never committed";
    // A manual sync leaves the evaluation's journal in the folder, where this status would show it
    // as untracked. The automatic cycle puts it back as HEAD has it, so nothing is listed.
    EXPECT_EQ(sh("git status --porcelain", work), "") << "the journal went back to HEAD";
    // The cycle has noted the files its own evaluation wrote: the snapshot and the shard of each
    // document it evaluated, looked up by absolute path.
    EXPECT_TRUE(known.contains((work / ".lintel" / "_var_snapshot.json").string()));
    for (const char* document : {"docs/a.md", "a.md"}) {
        EXPECT_TRUE(known.contains((work / snapshot_shard_path(document)).string())) << document;
    }
}

TEST_F(Sync, auto_outcomesWithoutTriggers)
{
    // Each case runs on its own clone; setup() prepares the folder, then one cycle runs.
    struct Case
    {
        std::string name;
        // Receives the fixture as an argument because the table is built once, before the loop.
        // t.work is then the clone made for the case that is running, not the one from SetUp.
        std::function<void(Sync&)> setup;
        std::vector<std::string> paths;
        std::string state;
        // Just the start of the detail is compared, since some details go on with text from git or
        // from the trigger tool.
        std::string detail_prefix;
        std::size_t notifications;
        bool new_commit;
    };
    const std::vector<Case> cases = {
        {"failing push: the commit is not on the remote, so not synced",
         [](Sync& t) {
             t.break_push();
             write_file(t.work / "a.md", "a\n");
         },
         {"a.md"},
         "pending",
         "Committed (push skipped); knowledge-base only",
         0,
         true},
        {"non-Markdown file, no evaluation even with a broken tool",
         [](Sync& t) {
             // The same broken triggers.json makes the next case invalid. That this one ends
             // synced shows that no evaluation runs when no Markdown file is due.
             write_file(t.work / ".lintel" / "triggers.json", "not json");
             write_file(t.work / "data.csv", "1,2\n");
         },
         {"data.csv"},
         "synced",
         "Pushed; knowledge-base only",
         0,
         true},
        {"evaluation failure still commits and pushes",
         [](Sync& t) {
             write_file(t.work / ".lintel" / "triggers.json", "not json");
             write_file(t.work / "a.md", "a\n");
         },
         {"a.md"},
         "invalid",
         "Pushed; lintel: ",
         1,
         true},
        {"changed and changed back, another edit still waiting",
         [](Sync& t) {
             // A linked folder has its snapshot seeded, so an unchanged document rewrites it
             // with the same bytes.
             (void)node_cli({"seed-snapshot", t.work.string()});
             commit_all(t.work, "seed", true);
             // These are the bytes HEAD already holds, so the due path has no change to commit.
             // waiting.md is changed but not listed, and it must stay out, or new_commit would be
             // true.
             write_file(t.work / "README.md", "# Notes\n");
             write_file(t.work / "waiting.md", "not due yet\n");
         },
         {"README.md"},
         "synced",
         "Nothing to commit",
         0,
         false},
        {"a temporary file that came and went, beside a real edit",
         [](Sync& t) { write_file(t.work / "real.md", "kept\n"); },
         {"real.md~tmp", "real.md", ".~lock.real.md#"},
         "synced",
         "Pushed; knowledge-base only",
         0,
         true},
        {"an ignored backup file beside a real edit",
         [](Sync& t) {
             // git add exits non-zero when an ignored file is named outright, so notes.md~ has to
             // be sorted out before staging. .gitignore itself is new and due, and goes into the
             // commit.
             write_file(t.work / ".gitignore", "*~\n");
             write_file(t.work / "notes.md~", "backup\n");
             write_file(t.work / "notes.md", "new\n");
         },
         {"notes.md~", ".gitignore", "notes.md"},
         "synced",
         "Pushed; knowledge-base only",
         0,
         true},
        {"the folder itself, reported after the watcher lost events: all is staged, and the "
         "changed documents are evaluated",
         [](Sync& t) {
             write_file(t.work / ".lintel" / "triggers.json",
                        R"({"triggers": [{"id": "t", "paths": ["**/*.md"], "fire": "f"}]})");
             write_file(t.work / "a.txt", "a\n");
             write_file(t.work / "sub" / "b.md", "b\n");
         },
         {""},
         "synced",
         "Pushed; 1 trigger(s)",
         1,
         true},
        {"a real git add failure",
         [](Sync& t) {
             write_file(t.work / "a.md", "a\n");
             // git creates this file to lock the index and refuses to start while it exists, so
             // git add fails for a reason unrelated to the paths. It lies in this case's own clone
             // and disturbs no other case.
             write_file(t.work / ".git" / "index.lock", "");
         },
         {"a.md"},
         "invalid",
         "fatal: Unable to create",
         1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets repositories of its own, because leftovers such as unpushed commits or a
        // locked index would change the next result. state is shared, but the cycle sets the
        // status of p1 anew each time.
        remote = make_remote();
        work = clone_of(remote);
        project = make_project("p1", work);
        shell.clear();
        c.setup(*this);
        std::string before = head_of(work);
        auto_cycle(c.paths);
        auto s = status_of(state, "p1");
        EXPECT_EQ(s.state, c.state);
        EXPECT_EQ(s.detail.rfind(c.detail_prefix, 0), 0u) << s.detail;
        EXPECT_EQ(shell.notifications().size(), c.notifications);
        EXPECT_EQ(head_of(work) != before, c.new_commit);
        bool history = false;
        for (const auto& line : shell.event_lines()) {
            history = history || line == "history \"p1\"";
        }
        // The history event goes with a new commit: a failed push or a failed evaluation still
        // emits it, while a cycle that committed nothing must not.
        EXPECT_EQ(history, c.new_commit);
    }
}

TEST_F(Sync, auto_evaluationFailure_isNotifiedWithTheToolsText)
{
    write_file(work / ".lintel" / "triggers.json", "{\"triggers\": 3}");
    write_file(work / "a.md", "a\n");
    auto_cycle({"a.md"});
    auto s = status_of(state, "p1");
    EXPECT_EQ(s.state, "invalid");
    ASSERT_EQ(shell.notifications().size(), 1u);
    // Cuts off the fixed "Pushed; " to get the tool's own text, which must appear again behind the
    // notification's different prefix. The file is valid JSON of the wrong shape here, not
    // unreadable text.
    const std::string error = s.detail.substr(std::string("Pushed; ").size());
    EXPECT_EQ(shell.notifications()[0], "Lintel Docs | Trigger evaluate failed: " + error);
    EXPECT_NE(error.find("triggers.json"), std::string::npos) << error;
    EXPECT_EQ(remote_head(), head_of(work));
}

TEST_F(Sync, auto_onlyDsStore_staysSyncing_withoutGit)
{
    write_file(work / ".DS_Store", "x");
    auto_cycle({".DS_Store"});
    // The status set at the start of the cycle is the last one: with .DS_Store left out no path
    // remains, and the cycle returns Done without setting another. The one commit counted below is
    // the clone's first.
    EXPECT_EQ(status_of(state, "p1").state, "syncing");
    EXPECT_EQ(commit_count(work), 1);
}

TEST_F(Sync, auto_notACheckout_isAGitFailureWithItsNotification)
{
    fs::path plain = make_temp_dir("plain");
    // The folder is not work, so auto_cycle, which builds its paths from work, cannot be used. The
    // cycle still ends as Done, since a folder without git is a failure to report and not a
    // conflict to wait for.
    project = make_project("p1", plain);
    std::vector<std::string> paths{(plain / "a.txt").string()};
    write_file(plain / "a.txt", "a\n");
    EXPECT_EQ(sync_changes(state, shell, project, paths, known), CycleOutcome::Done);
    EXPECT_EQ(status_of(state, "p1").state, "invalid");
    EXPECT_EQ(status_of(state, "p1").detail, "Folder is not a git repository");
    EXPECT_EQ(
        shell.notifications(),
        (std::vector<std::string>{"Lintel Docs | Project p1: Folder is not a git repository"}));
}

TEST_F(Sync, auto_whileARebaseIsStopped_holdsThePaths_andCommitsNothing)
{
    stop_rebase_on_conflict();
    std::string head = head_of(work);
    write_file(work / "during.md", "x\n");
    shell.clear();
    std::vector<std::string> paths{(work / "during.md").string()};
    // The outcome differs from Done so that the caller can keep the paths for a later cycle. The
    // new file stays untracked, and HEAD does not move.
    EXPECT_EQ(sync_changes(state, shell, project, paths, known), CycleOutcome::HeldForConflict);
    EXPECT_EQ(status_of(state, "p1").state, "conflict");
    EXPECT_EQ(status_of(state, "p1").detail, conflict_hold_text);
    EXPECT_EQ(head_of(work), head);
    EXPECT_NE(sh("git status --porcelain", work).find("?? during.md"), std::string::npos);
}

TEST_F(Sync, manualAndAutomaticCyclesInOneFolder_neverCollide)
{
    for (int i = 0; i < 4; ++i) {
        // Text files keep the evaluation out. After a Markdown edit a manual sync leaves the
        // journal untracked, and the empty status expected at the end would fail.
        write_file(work / ("m" + std::to_string(i) + ".txt"), "manual\n");
        write_file(work / ("a" + std::to_string(i) + ".txt"), "auto\n");
        // Which of the two runs first is left open. The manual sync stages every change, so it may
        // take the a file along and leave the automatic cycle nothing to commit; both orders must
        // pass. The lambda reads i by reference, which holds because the thread is joined before
        // the loop moves on.
        std::thread engine([&] { auto_cycle({"a" + std::to_string(i) + ".txt"}); });
        auto items = sync_now(state, shell);
        engine.join();
        EXPECT_TRUE(items[0].ok) << items[0].detail;
        EXPECT_NE(status_of(state, "p1").state, "invalid") << status_of(state, "p1").detail;
    }
    EXPECT_EQ(sh("git status --porcelain", work), "");
    EXPECT_EQ(remote_head(), head_of(work));
}

TEST(Statuses, setTwiceKeepsOneRecord_andEmitsEachState)
{
    AppState state;
    RecordingShell shell;
    EXPECT_TRUE(project_statuses(state).empty());
    // The second call replaces the record the first made for "p", so the list keeps one entry.
    // Each call still emits its event, which carries the state but not the project's id.
    set_status(state, shell, "p", "syncing", "Committing");
    set_status(state, shell, "p", "synced", "Pulled");
    auto list = project_statuses(state);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(to_json(list[0]).dump(), R"({"id":"p","state":"synced","detail":"Pulled"})");
    EXPECT_EQ(shell.event_lines(),
              (std::vector<std::string>{"status \"syncing\"", "status \"synced\""}));
}

// --- Paths reach git literally ------------------------------------------------------------------

TEST_F(Sync, auto_namesThatLookLikePatterns_stageOnlyThemselves)
{
    // Every other file here is also changed but not due: a name read as a pattern would sweep
    // it into the commit.
    const std::vector<std::string> names = {"*.md",  "?.md",     "[ab].md",
                                            ":x.md", ":(glob)*", "sub/*"};
    for (const auto& name : names) {
        write_file(work / name, "v1\n");
    }
    write_file(work / "a.md", "v1\n");
    write_file(work / "sub" / "b.md", "v1\n");
    commit_all(work, "files", true);
    // All names are changed before the first cycle, so while one is due the others wait as well,
    // and a name taken as a pattern has plenty to match.
    for (const auto& name : names) {
        write_file(work / name, "v2\n");
    }
    write_file(work / "a.md", "not due\n");
    write_file(work / "sub" / "b.md", "not due\n");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        shell.clear();
        auto_cycle({name});
        EXPECT_EQ(status_of(state, "p1").state, "synced") << status_of(state, "p1").detail;
        std::string files = sh("git show --name-only --format= HEAD", work);
        EXPECT_EQ(files.find("a.md\n"), std::string::npos) << files;
        EXPECT_EQ(files.find("sub/b.md"), std::string::npos) << files;
        EXPECT_NE(files.find(name + "\n"), std::string::npos) << files;
    }
    // By now each of the listed names has gone out in its own cycle. The two files that were not
    // due are all that is left, still unstaged.
    EXPECT_EQ(sh("git status --porcelain", work), " M a.md\n M sub/b.md\n");
    EXPECT_EQ(remote_head(), head_of(work));
}

TEST_F(Sync, auto_gitRunsDoNotGrowWithTheNumberOfPaths)
{
    const std::string real_git = trim(sh("command -v git"));
    // The log lies outside the checkout, so it does not show up as a change there. The real git's
    // path is looked up first, while no fake stands before it on PATH.
    const fs::path log = make_temp_dir("gitlog") / "runs";
    write_file(work / ".gitignore", "*.bak\n");
    for (int i = 0; i < 30; ++i) {
        write_file(work / ("gone" + std::to_string(i) + ".txt"), "tracked\n");
    }
    commit_all(work, "tracked files", true);
    // Edits, tracked files deleted, never-tracked files that came and went, ignored files.
    auto cycle_of = [&](int n) {
        std::vector<std::string> paths;
        for (int i = 0; i < n; ++i) {
            // The count is part of the name, so the two cycles do not share files: 1-0 in the
            // first, 25-0 to 25-24 in the second.
            const std::string k = std::to_string(n) + "-" + std::to_string(i);
            write_file(work / ("new" + k + ".txt"), "x\n");
            write_file(work / ("backup" + k + ".bak"), "x\n");
            paths.insert(paths.end(), {"new" + k + ".txt", "backup" + k + ".bak", "tmp" + k});
        }
        for (int i = 0; i < n; ++i) {
            // The cycle with one path of each kind deletes gone29.txt and the one with 25 deletes
            // gone0.txt to gone24.txt, so no file is deleted twice. They handle 4 and 100 paths in
            // all.
            const std::string gone = "gone" + std::to_string(n == 1 ? 29 : i) + ".txt";
            fs::remove(work / gone);
            paths.push_back(gone);
        }
        fs::remove(log);
        // Logs its arguments as one line and then becomes the real git, so lines in the log equal
        // runs of git. It is in place just during the cycle; the test's own git calls are not
        // counted.
        add_fake_program("git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec '" +
                                    real_git + "' \"$@\"\n");
        auto_cycle(paths);
        remove_fake_program("git");
        EXPECT_EQ(status_of(state, "p1").detail, "Pushed; knowledge-base only");
        std::istringstream lines(read_file(log));
        int runs = 0;
        for (std::string l; std::getline(lines, l);) {
            runs += l != "--version"; // the one-time probe for the program
        }
        return runs;
    };
    const int few = cycle_of(1);
    const int many = cycle_of(25);
    // The two counts are compared with each other rather than with a fixed number, so the cycle
    // may gain or lose a git run as long as it does not run git once per path.
    EXPECT_EQ(few, many);
    EXPECT_EQ(sh("git status --porcelain", work), "") << "every edit and deletion committed";
    EXPECT_EQ(sh("git ls-files '*.bak' 'tmp*'", work), "");
}

TEST_F(Sync, auto_eachKindOfPath_isStagedAsGitAddWouldStageIt)
{
    // Text files, so that no evaluation adds the variable snapshot to the commit.
    write_file(work / ".gitignore", "*.log\nbuild/\n");
    write_file(work / "edited.txt", "v1\n");
    write_file(work / "deleted.txt", "v1\n");
    write_file(work / "became-folder", "a file\n");
    write_file(work / "old" / "one.txt", "v1\n");
    write_file(work / "old" / "two.txt", "v1\n");
    commit_all(work, "files", true);
    // The ignore rules cover *.log, so the file has to be forced in. Once tracked, its later
    // change counts like that of any other tracked file, and the cycle must not drop it as
    // ignored.
    write_file(work / "kept.log", "tracked though ignored\n");
    sh("git add -f kept.log && git commit -qm 'forced' && git push -q", work);

    write_file(work / "edited.txt", "v2\n");
    fs::remove(work / "deleted.txt");
    // The file has to go before a folder can take its name. The due path then stands for two
    // changes at once: the tracked file deleted and a new file inside the folder.
    fs::remove(work / "became-folder");
    write_file(work / "became-folder" / "inside.txt", "new\n");
    fs::remove_all(work / "old");
    write_file(work / "kept.log", "changed\n");
    write_file(work / "new.txt", "new\n");
    // fresh is listed as a folder, not file by file. Its a.txt has to be found inside it, and
    // b.log left out by the ignore rules.
    write_file(work / "fresh" / "a.txt", "new\n");
    write_file(work / "fresh" / "b.log", "ignored\n");
    write_file(work / "debug.log", "ignored\n");
    write_file(work / "build" / "out.txt", "ignored folder\n");
    write_file(work / "not-due.txt", "waiting\n");
    auto_cycle({"edited.txt", "deleted.txt", "became-folder", "old", "kept.log", "new.txt", "fresh",
                "debug.log", "build/out.txt", "gone-before.txt"});

    EXPECT_EQ(status_of(state, "p1").detail, "Pushed; knowledge-base only");
    // git show pairs a deleted file with an added one of the same or similar text and reports a
    // rename. The added files hold "new" while the deleted ones held "v1" or "a file", so the
    // plain D and A lines stand.
    EXPECT_EQ(sh("git show --name-status --format= HEAD", work), "D\tbecame-folder\n"
                                                                 "A\tbecame-folder/inside.txt\n"
                                                                 "D\tdeleted.txt\n"
                                                                 "M\tedited.txt\n"
                                                                 "A\tfresh/a.txt\n"
                                                                 "M\tkept.log\n"
                                                                 "A\tnew.txt\n"
                                                                 "D\told/one.txt\n"
                                                                 "D\told/two.txt\n");
    EXPECT_EQ(sh("git status --porcelain", work), "?? not-due.txt\n");
    EXPECT_EQ(remote_head(), head_of(work));
}

TEST_F(Sync, auto_aProjectInsideABiggerRepository_stagesItsPathsFromItsFolder)
{
    write_file(work / "site" / "edited.txt", "v1\n");
    write_file(work / "site" / "deleted.txt", "v1\n");
    // The same name exists at the top of the repository and changes too. A path read from there
    // instead of from site would stage this file, which the last two checks would show.
    write_file(work / "edited.txt", "outside, not due\n");
    commit_all(work, "files", true);
    project = make_project("p1", work / "site");
    state.config.projects = {project};
    write_file(work / "site" / "edited.txt", "v2\n");
    fs::remove(work / "site" / "deleted.txt");
    write_file(work / "site" / "new.txt", "new\n");
    write_file(work / "edited.txt", "outside, changed\n");
    // Built by hand, since auto_cycle would join the names to work, the top of the repository, and
    // not to the project's folder.
    std::vector<std::string> paths;
    for (const char* name : {"edited.txt", "deleted.txt", "new.txt"}) {
        paths.push_back((work / "site" / name).string());
    }
    EXPECT_EQ(sync_changes(state, shell, project, paths, known), CycleOutcome::Done);
    EXPECT_EQ(status_of(state, "p1").detail, "Pushed; knowledge-base only");
    EXPECT_EQ(sh("git show --name-status --format= HEAD", work),
              "D\tsite/deleted.txt\nM\tsite/edited.txt\nA\tsite/new.txt\n");
    EXPECT_EQ(sh("git status --porcelain", work), " M edited.txt\n");
}

TEST_F(Sync, auto_aNewFileDeletedJustBeforeItIsStaged_failsNothing)
{
    write_file(work / "kept.txt", "kept\n");
    write_file(work / "brief.txt", "here a moment\n");
    // Gone after the cycle has listed it as new and checked the ignore rules, before git add.
    act_after_git("check-ignore", "rm -f brief.txt");
    // git add fails as a whole when a path named to it is gone, and kept.txt would then go
    // unstaged with it. The cycle must still commit and push the file that is left.
    auto_cycle({"brief.txt", "kept.txt"});
    remove_fake_program("git");
    // Confirms that the fake git did its part. If brief.txt were still there, the file would not
    // have vanished in mid-cycle and the checks below would show nothing.
    EXPECT_FALSE(fs::exists(work / "brief.txt"));
    EXPECT_EQ(status_of(state, "p1").detail, "Pushed; knowledge-base only");
    EXPECT_TRUE(shell.notifications().empty());
    EXPECT_EQ(sh("git show --name-only --format= HEAD", work), "kept.txt\n");
    EXPECT_EQ(remote_head(), head_of(work));
}

// --- Green means pushed -------------------------------------------------------------------------

TEST_F(Sync, auto_pushRefusedBecauseTheRemoteMoved_pullsAndPushesInTheSameCycle)
{
    write_file(work / ".lintel" / "triggers.json",
               R"({"triggers": [{"id": "t", "paths": ["*.md"], "fire": "f"}]})");
    commit_all(work, "triggers", true);
    // Moves the remote before the cycle starts. The automatic cycle's own push is then refused as
    // no fast-forward, and it has to pull, replay its commit on theirs and push again.
    remote_edit("theirs.md", "from elsewhere\n");
    write_file(work / "mine.md", "# Mine\n");
    auto_cycle({"mine.md"});

    EXPECT_EQ(status_of(state, "p1").state, "synced") << status_of(state, "p1").detail;
    EXPECT_EQ(status_of(state, "p1").detail, "Pushed; 1 trigger(s)");
    EXPECT_EQ(remote_head(), head_of(work));
    EXPECT_EQ(commit_subjects(remote, "main")[1], "remote edit of theirs.md");
    TJson fired;
    for (const auto& [name, payload] : shell.events()) {
        if (name == "triggers_fired") {
            fired = payload;
        }
    }
    // Replaying the local commit gives it a new id. The event must carry that one, as the id from
    // before the refused push is not on the remote.
    EXPECT_EQ(fired["commit"], remote_head()) << "the commit as it reached the remote";
}

// Both computers edited one document; the catch-up pull merges the texts, so the snapshot is
// mended on top of the replayed commit. The report still names the commit of the document.
TEST_F(Sync, auto_aCatchUpPullThatMendsTheSnapshot_reportsTheDocumentsCommit)
{
    auto text = [](const std::string& status, const std::string& last) {
        return "---\nstatus: " + status + "\n---\n# Long\n\n1\n2\n3\n4\n5\n" + last + "\n";
    };
    ASSERT_TRUE(register_snapshot_merge(work, snapshot_merge_program().value_or("/none")).ok());
    // This exclude list belongs to the one clone and is not committed. It keeps the journal out of
    // commit_all here and out of the status that must be empty at the end.
    write_file(work / ".git" / "info" / "exclude", ".lintel/_history.json\n");
    write_file(work / ".lintel" / "triggers.json",
               R"({"triggers": [{"id": "t", "paths": ["*.md"], "fire": "f"}]})");
    write_file(work / "long.md", text("draft", "last"));
    ASSERT_TRUE(node_cli({"seed-snapshot", work.string()}).ok());
    commit_all(work, "seeded", true);
    fs::path other = clone_of(remote, "other");
    write_file(other / "long.md", text("done", "last"));
    ASSERT_TRUE(evaluate_and_maybe_invoke(other.string(), {"long.md"}).ok());
    sh("git add long.md .lintel/_var_snapshot.json && git commit -qm 'status elsewhere' && "
       "git push -q",
       other);

    // Here the last line changes and the status stays draft, while the other clone has pushed
    // done. The merged document has both changes, a text no earlier evaluation has seen, so its
    // snapshot entry needs the refresh commit on top.
    write_file(work / "long.md", text("draft", "last, edited here"));
    auto_cycle({"long.md"});
    EXPECT_EQ(status_of(state, "p1").detail, "Pushed; 1 trigger(s)");
    EXPECT_EQ(remote_head(), head_of(work));
    EXPECT_EQ(commit_subjects(work)[0], "lintel: refresh the variable snapshot");
    EXPECT_EQ(commit_subjects(work)[1], "lintel: sync local edits");
    TJson fired;
    for (const auto& [name, payload] : shell.events()) {
        if (name == "triggers_fired") {
            fired = payload;
        }
    }
    EXPECT_EQ(fired["commit"], head_of(work, "HEAD~1"));
    EXPECT_EQ(sh("git status --porcelain", work), "");
}

TEST_F(Sync, commitsAnEarlierPushLeftBehind_goOutWithTheNextCycleOrPull)
{
    struct Case
    {
        std::string name;
        std::function<void(Sync&)> run;
    };
    const std::vector<Case> cases = {
        {"scheduled pull", [](Sync& t) { scheduled_pull(t.state, t.shell, t.project); }},
        {"automatic cycle with nothing new to commit",
         [](Sync& t) {
             write_file(t.work / "data.txt", "same\n"); // changed and changed back
             t.auto_cycle({"data.txt"});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remote = make_remote();
        work = clone_of(remote);
        project = make_project("p1", work);
        // The remote moves on as well, so the clone is ahead and behind at once, and the waiting
        // commit can go out only after a pull.
        remote_edit("theirs.md", "from elsewhere\n");
        write_file(work / "mine.md", "left behind by a failed push\n");
        // The automatic case writes these same bytes again, so its cycle has nothing to commit,
        // and what it pushes is the older commit.
        write_file(work / "data.txt", "same\n");
        commit_all(work, "my earlier commit");

        break_push();
        shell.clear();
        c.run(*this);
        EXPECT_EQ(status_of(state, "p1").state, "pending") << "never synced while ahead";
        EXPECT_EQ(status_of(state, "p1").detail.rfind("Push failed: ", 0), 0u)
            << status_of(state, "p1").detail;

        // The same run is repeated with the push address mended and no other change in between, so
        // the waiting commit must go out without a new edit to prompt it.
        sh("git remote set-url --push origin " + remote.string(), work);
        c.run(*this);
        EXPECT_EQ(status_of(state, "p1").state, "synced") << status_of(state, "p1").detail;
        EXPECT_EQ(remote_head(), head_of(work));
        EXPECT_EQ(sh("git show " + remote_head() + ":mine.md", remote),
                  "left behind by a failed push\n");
    }
}

TEST_F(Sync, manual_remoteMovesBetweenPullAndPush_isCaughtUpInTheSameSync)
{
    // The other computer pushes while this one is between its pull and its push, once.
    fs::path other = clone_of(remote, "racer");
    // On the first push raced does not exist: the hook creates it, pushes race.md from the other
    // clone and returns 0, so this push goes on against a branch that has just moved and is
    // refused. On the second push raced is there, the hook does nothing, and the push goes
    // through.
    write_file(work / ".git" / "hooks" / "pre-push",
               "#!/bin/sh\n[ -e '" + (other / "raced").string() +
                   "' ] && exit 0\n"
                   "touch '" +
                   (other / "raced").string() +
                   "'\n"
                   "cd '" +
                   other.string() +
                   "' && echo race > race.md && git add race.md && "
                   "git commit -qm race && git push -q origin HEAD:main\n");
    // git skips a hook file that is not executable; the race would then not happen at all.
    fs::permissions(work / ".git" / "hooks" / "pre-push", fs::perms::owner_all);
    write_file(work / "mine.md", "# Mine\n");
    auto items = sync_now(state, shell);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_EQ(items[0].detail, "Committed and pushed");
    EXPECT_EQ(remote_head(), head_of(work));
    // The local commit sits at index 0, replayed on top of the one that won the race.
    EXPECT_EQ(commit_subjects(remote, "main")[1], "race");
}

// A Markdown edit's sync fetches while the trigger tool evaluates, and leaves out a pull that
// would change nothing; whatever the remote's branch did meanwhile, the sync ends as the pull
// would have ended it.
TEST(SyncManualPull, afterTheFetchBesideTheEvaluation_endsAsThePullWould)
{
    struct Case
    {
        std::string what;
        std::function<void(const fs::path& remote, const fs::path& work)> change;
        bool ok;
        std::string detail_has;
        std::string remote_log; // the remote's main afterwards, subjects newest first
    };
    const std::string mine = "lintel: sync local edits\n";
    const std::vector<Case> cases = {
        {"nothing new", [](const fs::path&, const fs::path&) {}, true, "Committed and pushed",
         mine + "second\nfirst commit\n"},
        {"the remote moved on",
         [](const fs::path& remote, const fs::path&) {
             fs::path other = clone_of(remote, "other");
             write_file(other / "theirs.md", "# Theirs\n");
             commit_all(other, "theirs", true);
         },
         true, "Committed and pushed", mine + "theirs\nsecond\nfirst commit\n"},
        // git takes the commit the upstream took back out of the branch, too.
        {"the remote's branch was rewound",
         [](const fs::path& remote, const fs::path&) {
             sh("git update-ref refs/heads/main main~1", remote);
         },
         true, "Committed and pushed", mine + "first commit\n"},
        {"the remote's branch was deleted",
         [](const fs::path& remote, const fs::path&) {
             sh("git update-ref -d refs/heads/main", remote);
         },
         false, "no such ref was fetched", ""},
        {"the branch has no upstream",
         [](const fs::path&, const fs::path& work) { sh("git branch --unset-upstream", work); },
         false, "no tracking information", "second\nfirst commit\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path remote = make_remote();
        fs::path work = clone_of(remote);
        write_file(work / "second.md", "# Second\n");
        commit_all(work, "second", true);
        // Runs once "second" is on the remote and before mine.md exists, so the sync meets the
        // changed remote with one new edit and, in the rewound case, one commit the remote has
        // dropped.
        c.change(remote, work);
        AppState state;
        RecordingShell shell;
        state.config.projects = {make_project("p1", work)};
        write_file(work / "mine.md", "# Mine\n");
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].ok, c.ok) << items[0].detail;
        EXPECT_NE(items[0].detail.find(c.detail_has), std::string::npos) << items[0].detail;
        EXPECT_EQ(status_of(state, "p1").state, c.ok ? "synced" : "pending");
        // When the remote has no main any more, rev-parse fails and && skips git log. The failure
        // is allowed, and the empty output equals the log expected for the deleted branch.
        EXPECT_EQ(sh("git rev-parse -q --verify main >/dev/null && git log --format=%s main",
                     remote, true),
                  c.remote_log);
        if (c.ok) {
            EXPECT_EQ(head_of(work), head_of(remote, "main"));
        }
    }
}

// The documents a sync evaluates are read before its staging, which runs beside the evaluation;
// one saved in between is committed, and so it is evaluated too.
TEST_F(Sync, manual_aDocumentSavedWhileTheOthersAreStaged_isEvaluatedToo)
{
    GatedGit gate;
    write_file(work / "mine.md", "# Mine\n");
    // Holds git add in work alone. Runs of other verbs, including the git show calls further down,
    // pass straight through the wrapper.
    gate.close("add", work);
    std::vector<SyncNowItem> items;
    std::thread sync([&] { items = sync_now(state, shell); });
    // Kept in a variable and asserted after the join. An ASSERT that failed here would return
    // while the thread is still joinable, and destroying such a thread ends the whole process.
    const bool arrived = gate.wait_arrived("add");
    // The sync has read its list of documents and now waits at git add, so late.md is missing from
    // that list but will be staged when the gate opens.
    write_file(work / "late.md", "---\nstatus: late\n---\n");
    gate.open("add");
    sync.join();
    ASSERT_TRUE(arrived);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_EQ(committed_without_shards(work), ".lintel/_var_snapshot.json\nlate.md\nmine.md\n");
    EXPECT_NE(committed_entry(work, "mine.md"), "");
    EXPECT_NE(committed_entry(work, "late.md").find("\"status\":\"late\""), std::string::npos)
        << committed_entry(work, "late.md");
}

// A remote that never answers holds the sync for one time limit, not one for the fetch beside
// the evaluation and another for the pull.
TEST_F(Sync, manual_aRemoteThatNeverAnswers_isOnePullStoppedAtTheLimit)
{
    // git runs this command in place of ssh, so no host is looked up. It sleeps far beyond the
    // limit set below and would then fail.
    sh("git remote set-url origin ssh://hang.invalid/repo.git && "
       "git config core.sshCommand 'sleep 60; false'",
       work);
    set_network_time_limit(3s);
    write_file(work / "mine.md", "# Mine\n");
    const auto started = std::chrono::steady_clock::now();
    auto items = sync_now(state, shell);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Reset before the first ASSERT: the limit belongs to the process, not to this test's state,
    // and an early return would leave 3 seconds in force for later tests.
    set_network_time_limit(0s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].ok);
    EXPECT_EQ(items[0].detail, "git pull did not finish within 3 seconds and was stopped. Check "
                               "the network connection to GitHub, then sync again.");
    EXPECT_EQ(status_of(state, "p1").state, "pending");
    EXPECT_EQ(commit_subjects(work)[0], "lintel: sync local edits") << "committed before the pull";
    // Two limits of 3 seconds would take at least 6, so 5.5 tells one from two and leaves 2.5
    // seconds for the local git work and the stop.
    EXPECT_LT(took, 5.5) << "one limit and the stop, not two";
}

// --- No commit carries markers the user did not write -------------------------------------------

TEST_F(Sync, markersLeftInAStagedFile_holdTheCycle_untilTheyAreGone)
{
    const std::string block = "<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> abc123 (edit)\n";
    write_file(work / "kept.md", "# Kept\n" + block); // markers the user committed on purpose
    commit_all(work, "markers of my own", true);
    struct Case
    {
        std::string name;
        std::string file;
        std::string text;
        bool held;
    };
    // A cycle is held when newly written lines open, divide and close a block, in that order and
    // each at the start of a line. In kept.md the block is already in HEAD and just the heading
    // changes, so it goes through; the other passing cases lack a part, the order or the line
    // start.
    const std::vector<Case> cases = {
        {"a complete block", "notes.md", "intro\n" + block, true},
        {"a complete block with CRLF line ends", "crlf.txt",
         "<<<<<<< HEAD\r\nmine\r\n=======\r\ntheirs\r\n>>>>>>> abc123\r\n", true},
        {"the committed block stays, text edited around it", "kept.md", "# Kept, edited\n" + block,
         false},
        {"only an opening line", "open.md", "<<<<<<< HEAD\nmine\n", false},
        {"markers not at line starts", "quoted.md", "  <<<<<<< a\n  =======\n  >>>>>>> b\n", false},
        {"parts out of order", "order.md", "=======\n>>>>>>> b\n<<<<<<< a\n", false},
        // Kept out of git's diff for its size, read from the disk instead.
        {"a block in the variable snapshot", ".lintel/_var_snapshot.json", "{\n" + block + "}\n",
         true},
        {"a block in a shard of the variable snapshot", ".lintel/_var_snapshot/2a.json",
         "{\n" + block + "}\n", true},
    };
    // The cases share one clone. Each ends with its file committed and pushed, so the next starts
    // level with the remote, and before names the commit the previous one made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.clear();
        const std::string before = head_of(work);
        write_file(work / c.file, c.text);
        std::vector<std::string> paths{(work / c.file).string()};
        auto outcome = sync_changes(state, shell, project, paths, known);
        auto s = status_of(state, "p1");
        if (c.held) {
            EXPECT_EQ(outcome, CycleOutcome::HeldForConflict) << "the path stays pending";
            EXPECT_EQ(s.state, "conflict");
            EXPECT_NE(s.detail.find(c.file), std::string::npos) << s.detail;
            EXPECT_EQ(head_of(work), before) << "nothing committed";
            // Whatever the held cycle staged must be out of the index again; a file left there
            // would go into a later commit with its markers.
            EXPECT_EQ(sh("git diff --cached --name-only", work), "") << "nothing left staged";
            // The markers go; the next cycle commits.
            write_file(work / c.file, "settled\n");
            EXPECT_EQ(sync_changes(state, shell, project, paths, known), CycleOutcome::Done);
        } else {
            EXPECT_EQ(outcome, CycleOutcome::Done);
        }
        EXPECT_EQ(status_of(state, "p1").state, "synced") << status_of(state, "p1").detail;
        EXPECT_NE(head_of(work), before);
        EXPECT_EQ(remote_head(), head_of(work));
    }
}

TEST_F(Sync, manual_aFileHoldingMarkers_commitsNothing_untilTheyAreGone)
{
    // Such as a conflicted file the user renamed, which git then no longer lists as unmerged.
    write_file(work / "a.md", "<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> 1234567 (x)\n");
    // One file with markers holds back the whole sync: this harmless file is not committed either,
    // which the commit count of 1 below shows.
    write_file(work / "other.md", "fine\n");
    const std::string remote_before = remote_head();
    auto items = sync_now(state, shell);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].ok);
    EXPECT_EQ(status_of(state, "p1").state, "conflict");
    EXPECT_EQ(items[0].detail,
              "Not synced: a.md holds conflict markers (lines starting with <<<<<<<, ======= and "
              ">>>>>>>). Remove them, keeping the text you want, and syncing goes on.");
    EXPECT_EQ(commit_count(work), 1);
    EXPECT_EQ(remote_head(), remote_before);
    EXPECT_EQ(read_file(work / "other.md"), "fine\n") << "every edit stays in the work tree";

    write_file(work / "a.md", "theirs\n");
    items = sync_now(state, shell);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_EQ(remote_head(), head_of(work));
}

// A manual sync decides from one listing of what is staged: whether to commit, which documents
// to evaluate, whether the journal goes back out; conflict markers are looked for in the files
// themselves where few are staged, else by git. The outcome is the same either way.
TEST(SyncStagedListing, decidesAsGitWould)
{
    struct Case
    {
        std::string what;
        std::string setup; // shell, in the checkout
        std::string detail;
        int new_commits;
        // Empty means the top of the checkout is the linked folder. The setup commands run at that
        // top in either case, so their paths carry docs/ themselves.
        std::string folder = ""; // the linked folder inside the checkout
    };
    // The block reaches the shell as the format of printf, inside single quotes. It holds no
    // percent sign, backslash or single quote, so printf writes it out unchanged, line breaks
    // included.
    const std::string block = "<<<<<<< HEAD\nmine\n=======\ntheirs\n>>>>>>> 1234567 (x)\n";
    const Case cases[] = {
        {"an edit staged, then undone in the file",
         "echo x >> README.md && git add README.md && "
         "git checkout HEAD -- README.md",
         "Nothing to commit", 0},
        {"a staged edit edited again",
         "echo x >> README.md && git add README.md && echo y >> README.md", "Committed and pushed",
         1},
        {"a staged edit alone", "echo x >> README.md && git add README.md", "Committed and pushed",
         1},
        {"a deleted file", "rm README.md", "Committed and pushed", 1},
        {"a new file", "echo x > new.txt", "Committed and pushed", 1},
        {"a staged rename", "git mv README.md moved.md", "Committed and pushed", 1},
        {"a staged new file removed again", "echo x > gone.txt && git add gone.txt && rm gone.txt",
         "Nothing to commit", 0},
        {"markers among many files",
         "i=0; while [ $i -lt 80 ]; do echo $i > f$i.txt; i=$((i + 1)); done; printf '" + block +
             "' > f50.txt",
         "Not synced: f50.txt holds conflict markers (lines starting with <<<<<<<, ======= and "
         ">>>>>>>). Remove them, keeping the text you want, and syncing goes on.",
         0},
        {"markers in a file whose name git quotes", "printf '" + block + "' > 'Ü x.txt'",
         "Not synced: Ü x.txt holds conflict markers (lines starting with <<<<<<<, ======= and "
         ">>>>>>>). Remove them, keeping the text you want, and syncing goes on.",
         0},
        {"markers in a staged edit edited again",
         "echo x >> README.md && git add README.md && printf '" + block + "' >> README.md",
         "Not synced: README.md holds conflict markers (lines starting with <<<<<<<, ======= and "
         ">>>>>>>). Remove them, keeping the text you want, and syncing goes on.",
         0},
        {"a document in a folder inside the repository", "mkdir -p docs && echo '# A' > docs/a.md",
         "Committed and pushed", 1, "docs"},
        {"markers in a document in a folder inside the repository",
         "mkdir -p docs && printf '" + block + "' > docs/a.md",
         "Not synced: docs/a.md holds conflict markers (lines starting with <<<<<<<, ======= and "
         ">>>>>>>). Remove them, keeping the text you want, and syncing goes on.",
         0, "docs"},
        {"markers in the variable snapshot, in a folder inside the repository",
         "mkdir -p docs/.lintel && printf '" + block + "' > docs/.lintel/_var_snapshot.json",
         "Not synced: .lintel/_var_snapshot.json holds conflict markers (lines starting with "
         "<<<<<<<, ======= and >>>>>>>). Remove them, keeping the text you want, and syncing goes "
         "on.",
         0, "docs"},
        {"markers in a variable snapshot of more than a megabyte",
         "mkdir -p .lintel && yes '    \"hash\": \"0\",' | head -n 60000 > "
         ".lintel/_var_snapshot.json && printf '" +
             block + "' >> .lintel/_var_snapshot.json",
         "Not synced: .lintel/_var_snapshot.json holds conflict markers (lines starting with "
         "<<<<<<<, ======= and >>>>>>>). Remove them, keeping the text you want, and syncing goes "
         "on.",
         0},
        {"markers in a shard of the variable snapshot, beside an edited document",
         "mkdir -p .lintel/_var_snapshot && printf '{\\n  \"shards\": 64,\\n  \"version\": "
         "2\\n}\\n' "
         "> .lintel/_var_snapshot.json && printf '" +
             block + "' > .lintel/_var_snapshot/07.json && echo '# N' > n.md",
         "Not synced: .lintel/_var_snapshot/07.json holds conflict markers (lines starting with "
         "<<<<<<<, ======= and >>>>>>>). Remove them, keeping the text you want, and syncing goes "
         "on.",
         0},
        {"only the journal, in a folder inside the repository",
         "mkdir -p docs/.lintel && echo '[]' > docs/.lintel/_history.json", "Nothing to commit", 0,
         "docs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path work = clone_of(make_remote());
        AppState state;
        RecordingShell shell;
        // A fresh clone has no docs folder, so it is made before the project is linked to it. With
        // an empty folder this names the checkout itself and changes nothing.
        fs::create_directories(work / c.folder);
        state.config.projects = {make_project("p1", work / c.folder)};
        sh(c.setup, work);
        const int before = commit_count(work);
        auto items = sync_now(state, shell);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].detail, c.detail);
        EXPECT_EQ(commit_count(work), before + c.new_commits);
        if (c.new_commits > 0) {
            // Untracked files are left out because a manual sync leaves the evaluation's journal
            // in the folder. A tracked file still changed or staged would be listed.
            EXPECT_EQ(sh("git status --porcelain --untracked-files=no", work), "");
            EXPECT_EQ(sh("git show --name-only --format= HEAD", work).find("_history.json"),
                      std::string::npos);
        }
        if (!c.folder.empty() && c.new_commits > 0) {
            // The tool was handed the document by its name in the project's folder.
            EXPECT_NE(committed_entry(work, "a.md", c.folder + "/"), "");
        }
    }
}

// A document whose name has letters beyond ASCII is one git would quote; it is evaluated by its
// name like any other.
TEST(SyncStagedListing, aDocumentNamedBeyondAscii_reachesTheTriggerTool)
{
    fs::path work = clone_of(make_remote());
    // Both helper files lie beside the checkout, not in it, where the sync would commit them.
    const fs::path args = work.parent_path() / "tool-arguments";
    const fs::path node = work.parent_path() / "fake-node";
    // Takes the place of the program that runs the trigger tool: it appends its arguments to a
    // file, one per line, and answers with an empty JSON object, with which the sync still
    // succeeds.
    write_file(node, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + args.string() + "'\necho '{}'\n");
    fs::permissions(node, fs::perms::owner_all);
    const char* before = std::getenv("LINTEL_NODE");
    // Copied at once, since setenv may invalidate the text getenv returned. Afterwards before is
    // used just to tell whether the variable was set.
    const std::string kept = before ? before : "";
    ::setenv("LINTEL_NODE", node.c_str(), 1);
    AppState state;
    RecordingShell shell;
    state.config.projects = {make_project("p1", work)};
    write_file(work / "Über Sätze.md", "# Ü\n");
    auto items = sync_now(state, shell);
    // Put back ahead of the ASSERT, which could return early and leave the fake program in use for
    // later tests. A variable that was not set is removed again, not left empty.
    before ? ::setenv("LINTEL_NODE", kept.c_str(), 1) : ::unsetenv("LINTEL_NODE");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].ok) << items[0].detail;
    EXPECT_NE(read_file(args).find("Über Sätze.md"), std::string::npos) << read_file(args);
}
