// The command surface and start-up, driven through the real headless host.
#include "fixture.h"
#include "gated_git.h"
#include "shell/command_pool.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Holds just three of the preference fields. It serves both as a command argument and as the
// preferences part of a config.json written by hand, so the mode, the owner and the invoke_url are
// left to the host in both uses.
TJson prefs(std::uint64_t debounce, std::uint64_t pull, bool run)
{
    return TJson{{"debounce_ms", debounce}, {"pull_interval_secs", pull}, {"run_on_startup", run}};
}

// Answers and events share the output with shell calls, so the key is checked before it is read; l
// is const and a lookup could not add a missing key.
bool is_shell(const TJson& l, const char* name)
{
    return l.is_object() && l.contains("shell") && l["shell"] == name;
}

} // namespace

TEST(Commands, freshStart_answersDefaults_andWritesNoFile)
{
    // The configuration folder is a child that the test does not create, so the host starts with
    // neither a folder nor a file.
    fs::path dir = make_temp_dir("fresh") / "cfg";
    Headless h(dir);
    EXPECT_EQ(h.call("list_projects").dump(), R"({"id":1,"ok":true,"result":[]})");
    EXPECT_EQ(h.call("project_statuses")["result"], TJson::array());
    // Comparing the dumped text checks the order of the fields as well as their values.
    EXPECT_EQ(h.call("get_preferences")["result"].dump(),
              R"({"debounce_ms":300000,"pull_interval_secs":300,"run_on_startup":true,)"
              R"("sync_mode":"auto","invoke_url":"","owner_name":"","owner_email":""})");
    EXPECT_EQ(h.finish(), 0);
    // Looked at once the host has ended, so that a save made on the way out would be noticed too.
    EXPECT_FALSE(fs::exists(dir / "config.json"));
    // Start-up order: tray, Dock icon, then the login item because run_on_startup defaults on.
    std::vector<std::string> shell_calls;
    for (const auto& l : h.lines()) {
        if (l.contains("shell")) {
            shell_calls.push_back(l["shell"]);
        }
    }
    EXPECT_EQ(shell_calls,
              (std::vector<std::string>{"build_tray", "hide_dock_icon", "login_item"}));
}

TEST(Commands, setPreferences_clampsKeepsTheThreeFields_andFollowsTheLoginItem)
{
    fs::path dir = make_temp_dir("prefs");
    Headless h(dir);
    struct Case
    {
        TJson given;
        std::uint64_t debounce, pull;
        bool run;
    };
    // Both numbers lie below their lower bounds and three more fields are filled in. The loop
    // checks that the mode stays auto and the owner stays empty; invoke_url is looked at only
    // after the last call, which does not send it.
    TJson manual = prefs(10, 5, false);
    manual["sync_mode"] = "manual";
    manual["owner_name"] = "ignored";
    manual["invoke_url"] = "https://hook.example";
    // debounce_ms is held between 30000 and 600000, and the pull interval to at least 60: 10
    // becomes 30000, 5 becomes 60 and 900000 becomes 600000, while 30001 and 61 pass unchanged.
    // The last case gives the fields as an array, in the order debounce, pull, run.
    const std::vector<Case> cases = {
        {manual, 30000, 60, false},
        {prefs(30001, 61, true), 30001, 61, true},
        {prefs(900000, 3600, true), 600000, 3600, true},
        {TJson::array({45000, 60, false}), 45000, 60, false},
    };
    for (const Case& c : cases) {
        TJson r = h.call("set_preferences", {{"preferences", c.given}});
        ASSERT_TRUE(r["ok"]) << r.dump();
        EXPECT_EQ(r["result"]["debounce_ms"], c.debounce) << c.given.dump();
        EXPECT_EQ(r["result"]["pull_interval_secs"], c.pull) << c.given.dump();
        EXPECT_EQ(r["result"]["sync_mode"], "auto") << "the stored global mode is kept";
        EXPECT_EQ(r["result"]["owner_name"], "");
        // The login item call comes before the answer; an engine event may come between them.
        const auto& lines = h.lines();
        // The search runs from the back because start-up and the earlier rounds left login item
        // calls of their own in the same list; the newest one belongs to this round.
        auto login = std::find_if(lines.rbegin(), lines.rend(),
                                  [](const TJson& l) { return is_shell(l, "login_item"); });
        ASSERT_NE(login, lines.rend());
        EXPECT_EQ((*login)["enabled"], c.run);
    }
    EXPECT_EQ(h.call("get_preferences")["result"]["invoke_url"], "") << "last call sent none";
    EXPECT_EQ(h.finish(), 0);
    // The value of the last case must have reached the disk, not just the answer.
    TJson file = TJson::parse(read_file(dir / "config.json"));
    EXPECT_EQ(file["preferences"]["debounce_ms"], 45000);
}

TEST(Commands, badArguments_failNamingCommandAndArgument_andChangeNothing)
{
    fs::path dir = make_temp_dir("badargs");
    Headless h(dir);
    struct Case
    {
        const char* command;
        TJson args;
        // Part of the expected error text; null marks a call that must succeed.
        const char* needle;
    };
    TJson no_run = {{"debounce_ms", 40000}, {"pull_interval_secs", 90}};
    const std::vector<Case> cases = {
        {"set_preferences",
         {{"preferences", no_run}},
         "invalid args `preferences` for command `set_preferences`: missing field "
         "`run_on_startup`"},
        {"set_preferences", TJson::object(),
         "invalid args `preferences` for command `set_preferences`"},
        {"set_preferences", {{"preferences", prefs(40000, 90, true)}, {"x", 1}}, nullptr},
        {"set_commit_author",
         {{"name", "A"}, {"email", 5}},
         "invalid args `email` for command `set_commit_author`: invalid type: integer `5`"},
        {"set_commit_author", {{"email", "a@b"}}, "invalid args `name`"},
        {"set_preferences", {{"preferences", "nope"}}, "invalid args `preferences`"},
    };
    for (const Case& c : cases) {
        TJson r = h.call(c.command, c.args);
        if (!c.needle) {
            EXPECT_TRUE(r["ok"]) << "unknown keys are ignored: " << r.dump();
            continue;
        }
        ASSERT_FALSE(r["ok"]) << c.command << " " << c.args.dump();
        EXPECT_NE(r["error"].get<std::string>().find(c.needle), std::string::npos) << r["error"];
    }
    // The owner fields are absent here, and leaving them out is no error, unlike leaving out
    // run_on_startup above.
    TJson lacking_owner = prefs(40000, 90, true);
    ASSERT_TRUE(h.call("set_preferences", {{"preferences", lacking_owner}})["ok"]);
    // An unknown command is answered with an error and does not end the host, which still finishes
    // with 0.
    TJson unknown = h.call("nope");
    EXPECT_FALSE(unknown["ok"]);
    EXPECT_EQ(unknown["error"], "unknown command: nope");
    EXPECT_EQ(h.finish(), 0);
}

TEST(Commands, commitAuthor_isTrimmedStored_andUsedAfterRestart)
{
    fs::path dir = make_temp_dir("author");
    {
        // The inner scope ends this host before the file is read and before a second host starts
        // on the same folder.
        Headless h(dir);
        TJson r =
            h.call("set_commit_author", {{"name", "  Ada Lovelace "}, {"email", " ada@x.org "}});
        EXPECT_EQ(r["result"], nullptr);
        EXPECT_EQ(h.finish(), 0);
    }
    TJson file = TJson::parse(read_file(dir / "config.json"));
    EXPECT_EQ(file["preferences"]["owner_name"], "Ada Lovelace");
    EXPECT_EQ(file["preferences"]["owner_email"], "ada@x.org");

    // Reported again at the next start: nothing to save (the file is replaced on every save, so
    // its inode tells); another author is saved.
    auto inode = [&] {
        // The struct keyword is required because stat is also the name of the function called
        // below.
        struct stat st
        {
        };
        return ::stat((dir / "config.json").c_str(), &st) == 0 ? st.st_ino : 0;
    };
    // Taken while no host is running, so the comparison that follows covers the second start-up
    // itself as well as the repeated author.
    const auto saved = inode();
    {
        Headless h(dir);
        EXPECT_EQ(h.call("set_commit_author",
                         {{"name", "Ada Lovelace"}, {"email", "ada@x.org"}})["result"],
                  nullptr);
        EXPECT_EQ(inode(), saved);
        // Only the name differs from the stored author, which has to be enough to cause a save.
        h.call("set_commit_author", {{"name", "Grace Hopper"}, {"email", "ada@x.org"}});
        EXPECT_EQ(h.finish(), 0);
    }
    EXPECT_NE(inode(), saved);
    file = TJson::parse(read_file(dir / "config.json"));
    EXPECT_EQ(file["preferences"]["owner_name"], "Grace Hopper");
}

TEST(Commands, startUp_resetsTheJournal_skipsUnlinkedAndMissingFolders)
{
    fs::path work = clone_of(make_remote());
    write_file(work / ".lintel/_history.json", "[]\n");
    commit_all(work, "journal", true);
    // The edit is also staged below, so both the working file and the index differ from the
    // commit, and start-up has to put both back.
    write_file(work / ".lintel/_history.json", "[{\"edited\": true}]\n");
    sh("git add .lintel/_history.json", work);

    fs::path dir = make_temp_dir("startup");
    TJson cfg = {{"preferences", prefs(300000, 300, false)}, {"projects", TJson::array()}};
    auto project = [](const std::string& id, const std::string& folder) {
        return TJson{{"id", id},
                     {"name", id},
                     {"folder", folder},
                     {"github_repo", "o/n"},
                     {"team", false},
                     {"sync_mode", "manual"},
                     {"debounce_ms", 300000}};
    };
    // Project b has no folder and c names one that is not created here. Start-up has to get past
    // both, and all three must still be listed.
    cfg["projects"].push_back(project("a", work.string()));
    cfg["projects"].push_back(project("b", ""));
    cfg["projects"].push_back(project("c", (test_root() / "gone").string()));
    write_file(dir / "config.json", cfg.dump(2));

    Headless h(dir);
    TJson r = h.call("list_projects");
    ASSERT_EQ(r["result"].size(), 3u);
    // The host is still running here, so the journal must be back by the time the first command
    // has been answered.
    EXPECT_EQ(read_file(work / ".lintel/_history.json"), "[]\n");
    // An empty status shows that the index matches the commit again; the file's text alone would
    // not prove that.
    EXPECT_EQ(sh("git status --porcelain -- .lintel", work), "");
    EXPECT_EQ(h.finish(), 0);
    for (const auto& l : h.lines()) {
        EXPECT_FALSE(is_shell(l, "login_item")) << "run_on_startup false removes nothing";
    }
}

// Each folder gets what start-up owes it, whatever else holds for the folders beside it; the ones
// with nothing owed are left exactly as they were.
TEST(Commands, startUp_givesEachFolderWhatItLacks_andLeavesTheRestAsItWas)
{
    struct Case
    {
        std::string name;
        std::string before;   // run in the folder, after a start-up has settled it
        std::string journal;  // the journal's text after start-up; empty: no such file
        std::string tracked;  // "git ls-files" after start-up
        std::string status;   // "git status --porcelain" after start-up
        bool commits = false; // whether start-up committed (and pushed) anything
    };
    const std::string committed = "[]\n";
    // A journal that the last commit holds comes back however it was changed, even when it is
    // marked assume-unchanged and git status would not show the edit. Once a commit has removed
    // it, the text [2] stays and the file remains untracked. Only the two cases with OS files
    // expect a commit, because those files must stop being tracked.
    const std::vector<Case> cases = {
        {"nothing owed", "", committed, ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"journal edited", "echo '[1]' > .lintel/_history.json", committed,
         ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"journal edited, marked unchanged",
         "git update-index --assume-unchanged .lintel/_history.json && "
         "echo '[3]' > .lintel/_history.json",
         committed, ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"journal deleted", "rm .lintel/_history.json", committed,
         ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"journal deleted from the index", "git rm -q --cached .lintel/_history.json", committed,
         ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"journal never committed",
         "git rm -q --cached .lintel/_history.json && echo k > .lintel/keep && git add "
         ".lintel/keep && "
         "git commit -qm untrack && git push -q && echo '[2]' > .lintel/_history.json",
         "[2]\n", ".gitignore\n.lintel/keep\nREADME.md\n", "?? .lintel/_history.json\n"},
        {"OS files tracked",
         "mkdir -p docs && echo x > .DS_Store && echo y > docs/Thumbs.db && "
         "git add -f .DS_Store docs/Thumbs.db && git commit -qm os",
         committed, ".gitignore\n.lintel/_history.json\nREADME.md\n", "", true},
        {"index in version 4 with OS files",
         "echo x > .DS_Store && git add -f .DS_Store && git commit -qm os && "
         "git update-index --index-version 4",
         committed, ".gitignore\n.lintel/_history.json\nREADME.md\n", "", true},
        {"merge driver not registered", "git config --remove-section merge.lintel-snapshot",
         committed, ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"merge driver of another place",
         "git config merge.lintel-snapshot.driver \"'/old place/x' %O %A %B\"", committed,
         ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
        {"merge section spelt otherwise",
         "git config --remove-section merge.lintel-snapshot && "
         "printf '[MERGE \"lintel-snapshot\"]\\n\\tname = x\\n' >> .git/config",
         committed, ".gitignore\n.lintel/_history.json\nREADME.md\n", ""},
    };
    fs::path dir = make_temp_dir("startup-owed");
    TJson cfg = {{"preferences", prefs(300000, 300, false)}, {"projects", TJson::array()}};
    std::vector<fs::path> works;
    for (const auto& c : cases) {
        // The case's index, worked out from its address in the vector, so c has to be a reference
        // and not a copy. The works, heads and indicators lists below use the same index.
        const std::string id = "f" + std::to_string(&c - cases.data());
        fs::path work = clone_of(make_remote("remote-" + id), id);
        write_file(work / ".lintel/_history.json", committed);
        commit_all(work, "journal", true);
        cfg["projects"].push_back(TJson{{"id", id},
                                        {"name", id},
                                        {"folder", work.string()},
                                        {"github_repo", "o/n"},
                                        {"team", false},
                                        {"sync_mode", "manual"},
                                        {"debounce_ms", 300000}});
        works.push_back(work);
    }
    write_file(dir / "config.json", cfg.dump(2));
    {
        // This first run brings the folders to a settled state, so that the second run has to make
        // good only what a case's before step changed.
        Headless settle(dir);
        ASSERT_EQ(settle.call("list_projects")["result"].size(), cases.size());
        EXPECT_EQ(settle.finish(), 0);
    }
    // Read from one folder and later expected in all of them, so the driver text must not depend
    // on the folder it is registered in.
    const std::string driver = sh("git config merge.lintel-snapshot.driver", works[0]);
    ASSERT_NE(driver, "");
    std::vector<std::string> heads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (!cases[i].before.empty()) {
            sh(cases[i].before, works[i]);
        }
        // Taken after the before step, so a commit made by that step is not counted as one made by
        // start-up.
        heads.push_back(head_of(works[i]));
    }

    Headless h(dir);
    TJson indicators = h.call("sync_indicators")["result"];
    ASSERT_EQ(indicators.size(), cases.size());
    EXPECT_EQ(h.finish(), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path& work = works[i];
        SCOPED_TRACE(c.name);
        const fs::path journal = work / ".lintel/_history.json";
        EXPECT_EQ(fs::exists(journal) ? read_file(journal) : "", c.journal);
        EXPECT_EQ(sh("git ls-files", work), c.tracked);
        EXPECT_EQ(sh("git status --porcelain", work), c.status);
        EXPECT_EQ(head_of(work) != heads[i], c.commits);
        // The steps that commit OS files do not push, so in those cases this holds only if
        // start-up pushed their commit along with its own.
        EXPECT_EQ(head_of(work), head_of(work, "origin/main"));
        EXPECT_EQ(sh("git config merge.lintel-snapshot.driver", work), driver);
        // git ignores case in section names, so this also reads the section spelt MERGE, whose
        // name was set to x and must have been replaced.
        EXPECT_EQ(sh("git config merge.lintel-snapshot.name", work),
                  "Lintel Docs variable snapshot\n");
        // As the folder is now: nothing to push, nothing to pull.
        EXPECT_EQ(indicators[i]["push"], false) << indicators[i].dump();
        EXPECT_EQ(indicators[i]["pull"], false) << indicators[i].dump();
    }
}

TEST(Commands, menuQuit_answersWhatCameBefore_thenExitsZero)
{
    Headless h(make_temp_dir("quit"));
    for (int i = 1; i <= 20; ++i) {
        h.send({{"id", i}, {"command", i % 2 ? "list_projects" : "get_preferences"}});
    }
    h.send({{"id", 21}, {"menu", "quit"}});
    // Sent after quit, so an answer with id 22 would make both checks below fail.
    h.send({{"id", 22}, {"command", "list_projects"}});
    EXPECT_EQ(h.finish(), 0);
    std::vector<int> ids;
    for (const auto& l : h.lines()) {
        if (l.contains("id")) {
            ids.push_back(l["id"]);
        }
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 21) << "quit is answered after everything sent before it";
    // Apart from quit, which must come last, the answers may arrive in any order, so they are
    // sorted before being compared with 1 to 21.
    std::sort(ids.begin(), ids.end());
    std::vector<int> expected;
    for (int i = 1; i <= 21; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(ids, expected) << "each answered once; nothing after quit";
}

TEST(Commands, menuItems_reachTheShell)
{
    Headless h(make_temp_dir("menu"));
    for (const char* item : {"show", "prefs", "website", "open-folder", "status", "bogus"}) {
        // The item's own name serves as its id, which lets the wait below recognise the answer to
        // the last one.
        h.send({{"id", item}, {"menu", item}});
    }
    // bogus is sent last, and its answer is taken as the sign that the items before it have been
    // handled. It also shows that an unknown item still gets an answer.
    auto last = h.wait_for([](const TJson& l) { return l.contains("id") && l["id"] == "bogus"; },
                           std::chrono::seconds(10));
    ASSERT_TRUE(last);
    int toggles = 0, opens = 0, settings = 0;
    for (const auto& l : h.lines()) {
        // Each test adds 0 or 1. A toggle_panel call counts only when its anchor is null, so one
        // that carried a position would leave the total short of 2.
        toggles += is_shell(l, "toggle_panel") && l["anchor"].is_null();
        opens += is_shell(l, "open_target");
        settings += l.contains("event") && l["event"] == "open-settings";
    }
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(settings, 1);
    EXPECT_EQ(opens, 1) << "the website; no projects means open-folder does nothing";
    EXPECT_EQ(h.finish(), 0);
}

namespace {

// A host with two manual projects, each a clone of its own remote: no scheduled pull runs, so
// the only git work is what a test asks for (and the background fetch at start).
struct TwoProjects
{
    // These members are set up before the constructor body writes their paths into config.json. A
    // host must therefore be created after this object, or it would find no projects.
    fs::path a = clone_of(make_remote("remote-a"), "a");
    fs::path b = clone_of(make_remote("remote-b"), "b");
    fs::path config_dir = make_temp_dir("config");

    TwoProjects()
    {
        TJson cfg = {{"preferences", prefs(300000, 300, false)}, {"projects", TJson::array()}};
        // The order matters to the tests: projects[1] in the saved file is expected to be b.
        for (const auto& [id, folder] : {std::pair{"a", a}, std::pair{"b", b}}) {
            cfg["projects"].push_back(TJson{{"id", id},
                                            {"name", id},
                                            {"folder", folder.string()},
                                            {"github_repo", std::string("o/") + id},
                                            {"team", false},
                                            {"sync_mode", "manual"},
                                            {"debounce_ms", 300000}});
        }
        write_file(config_dir / "config.json", cfg.dump(2));
    }
};

// Looks only at the lines read so far and does not wait, so false means "not yet". It is useful
// after other calls have been answered, when a command that was not held up would have had time to
// answer.
bool answered(const Headless& h, int id)
{
    return std::any_of(h.lines().begin(), h.lines().end(),
                       [&](const TJson& l) { return l.contains("id") && l["id"] == id; });
}

// Waits for one id and gives nothing on a timeout. The tests ask for ids in their own order, not
// the order of arrival, so an answer that came in during an earlier wait has to be found as well.
std::optional<TJson> answer_of(Headless& h, int id, std::chrono::seconds timeout = 30s)
{
    return h.wait_for([&](const TJson& l) { return l.contains("id") && l["id"] == id; }, timeout);
}

} // namespace

TEST(CommandsConcurrency, readsPanelCommandsAndConfigChanges_answerWhileASyncWaitsOnGit)
{
    GatedGit gate;
    TwoProjects setup;
    // Gives the sync something to commit; without a change there would be no push for the gate to
    // hold.
    write_file(setup.a / "edit.md", "# Edited\n");
    Headless h(setup.config_dir);
    ASSERT_TRUE(h.call("list_projects")["ok"]);
    gate.close("push", setup.a);
    h.send({{"id", 1000}, {"command", "sync_now"}});
    // The sync must be standing at the gate before the other commands are sent. Otherwise they
    // could be answered before it had begun, and the test would prove nothing.
    ASSERT_TRUE(gate.wait_arrived("push")) << "the sync never reached its push";

    struct Case
    {
        const char* command;
        TJson args;
    };
    // All of these must be answered while the push is held, including two that change the
    // configuration and the history of a, the folder being synced. Conflicts are asked for in b
    // only, because in a that command has to wait, as the next test shows.
    const std::vector<Case> cases = {
        {"hold_panel", TJson::object()},
        {"list_projects", TJson::object()},
        {"project_statuses", TJson::object()},
        {"get_preferences", TJson::object()},
        {"release_panel", TJson::object()},
        {"set_preferences", {{"preferences", prefs(60000, 120, false)}}},
        {"set_project_sync", {{"id", "b"}, {"syncMode", "manual"}, {"debounceMs", 45000}}},
        {"project_history", {{"id", "a"}}},
        {"project_history", {{"id", "b"}}},
        {"sync_indicators", TJson::object()},
        {"project_conflicts", {{"id", "b"}}},
    };
    for (const Case& c : cases) {
        TJson r = h.call(c.command, c.args, 20s);
        EXPECT_TRUE(r["ok"]) << c.command << ": " << r.dump();
    }
    TJson statuses = h.call("project_statuses")["result"];
    bool a_syncing = std::any_of(statuses.begin(), statuses.end(), [](const TJson& s) {
        return s["id"] == "a" && s["state"] == "syncing";
    });
    EXPECT_TRUE(a_syncing) << statuses.dump();
    EXPECT_FALSE(answered(h, 1000)) << "the gate is still closed";
    // Still one arrival, so none of the commands above started a second push.
    EXPECT_EQ(gate.arrived("push"), 1u);

    gate.open("push");
    auto synced = answer_of(h, 1000);
    ASSERT_TRUE(synced);
    ASSERT_TRUE((*synced)["ok"]) << synced->dump();
    EXPECT_EQ((*synced)["result"][0]["detail"], "Committed and pushed");
    EXPECT_EQ(h.finish(), 0);
    // The changes were made while the sync was under way. A sync that saved the configuration as
    // it stood at its start would put back 300000 in both places.
    TJson file = TJson::parse(read_file(setup.config_dir / "config.json"));
    EXPECT_EQ(file["preferences"]["debounce_ms"], 60000) << "the change made during the sync";
    EXPECT_EQ(file["projects"][1]["debounce_ms"], 45000);
}

TEST(CommandsConcurrency, gitWorkInOneFolder_waitsForTheWorkThere_notForOtherFolders)
{
    GatedGit gate;
    TwoProjects setup;
    write_file(setup.a / "edit.md", "# Edited\n");
    Headless h(setup.config_dir);
    ASSERT_TRUE(h.call("list_projects")["ok"]);
    gate.close("push", setup.a);
    h.send({{"id", 1000}, {"command", "sync_now"}});
    ASSERT_TRUE(gate.wait_arrived("push"));
    // Sent without waiting for an answer, because both commands must stay behind the held push
    // until the gate opens.
    h.send({{"id", 1001}, {"command", "project_conflicts"}, {"args", {{"id", "a"}}}});
    h.send({{"id", 1002},
            {"command", "resolve_conflict"},
            {"args", {{"id", "a"}, {"path", "edit.md"}, {"side", "mine"}}}});

    // The same commands in the other folder run at once.
    EXPECT_EQ(h.call("project_conflicts", {{"id", "b"}}, 20s)["result"], TJson::array());
    TJson other = h.call("resolve_conflict", {{"id", "b"}, {"path", "x.md"}, {"side", "mine"}});
    // x.md was never in conflict, so an error is the right answer; what matters is that it arrives
    // while the push in a is still held.
    EXPECT_EQ(other["error"],
              "That file is not in conflict any more. Refresh to see what is left.");
    // Two commands sent later have already been answered, so silence here points to waiting and
    // not to a slow host.
    EXPECT_FALSE(answered(h, 1001)) << "listing conflicts in a folder that is being synced";
    EXPECT_FALSE(answered(h, 1002)) << "settling a conflict in a folder that is being synced";

    gate.open("push");
    for (int id : {1000, 1001, 1002}) {
        auto r = answer_of(h, id);
        // Any answer will do, even a refusal: edit.md is not in conflict, and this loop only
        // checks that nothing stays stuck once the gate is open.
        ASSERT_TRUE(r) << id;
    }
    EXPECT_EQ(h.finish(), 0);
    EXPECT_TRUE(gate.one_at_a_time_in(setup.a)) << testing::PrintToString(gate.log_in(setup.a));
    // Both commands listed the unmerged files once the sync's push had ended.
    auto log = gate.log_in(setup.a);
    // The search runs backwards to the last "end push", and base() gives the position just after
    // it, so the count below sees only what followed. If there were no such entry, base() would be
    // log.begin(), which the next line rules out.
    auto push_end = std::find(log.rbegin(), log.rend(), "end push").base();
    ASSERT_NE(push_end, log.begin());
    EXPECT_EQ(std::count(push_end, log.end(), "read begin ls-files"), 2)
        << testing::PrintToString(log);
}

TEST(CommandsConcurrency, configurationChanges_sentTogether_areAllKept)
{
    fs::path dir = make_temp_dir("together");
    Headless h(dir);
    // Must stay below 1000, or the ids from 1000 up would run into those from 2000 up.
    constexpr int n = 40;
    for (int i = 0; i < n; ++i) {
        h.send({{"id", 1000 + i},
                {"command", "install_project"},
                {"args",
                 {{"id", "p" + std::to_string(i)},
                  {"name", "P"},
                  {"githubRepo", "o/p"},
                  {"team", false},
                  {"syncMode", i % 2 ? "auto" : "manual"}}}});
        // The values run from 30000 to 30039, inside the allowed range, so none is changed by
        // clamping. They alternate with the installs, which makes two kinds of change compete for
        // the same configuration.
        h.send({{"id", 2000 + i},
                {"command", "set_preferences"},
                {"args", {{"preferences", prefs(30000 + static_cast<unsigned>(i), 60, false)}}}});
    }
    // All 80 answers are collected before anything is listed, so no change can still be under way
    // when memory and file are compared.
    for (int i = 0; i < n; ++i) {
        for (int id : {1000 + i, 2000 + i}) {
            auto r = answer_of(h, id);
            ASSERT_TRUE(r) << id;
            EXPECT_TRUE((*r)["ok"]) << r->dump();
        }
    }
    TJson listed = h.call("list_projects")["result"];
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(n));
    // Which of the 40 values wins depends on the order in which the commands ran, so no fixed
    // number is expected; memory and file only have to agree.
    const auto debounce = h.call("get_preferences")["result"]["debounce_ms"];
    EXPECT_EQ(h.finish(), 0);
    TJson file = TJson::parse(read_file(dir / "config.json"));
    EXPECT_EQ(file["projects"], listed) << "the file holds what memory holds";
    EXPECT_EQ(file["preferences"]["debounce_ms"], debounce);
    // A list of 40 could hide one lost project and another added twice. Counting distinct ids
    // rules that out.
    std::map<std::string, int> seen;
    for (const auto& p : listed) {
        ++seen[p["id"].get<std::string>()];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(n)) << "no change lost, none made twice";
}

TEST(CommandPool, aBlockedJob_holdsUpNoOther_andWaitIdleWaitsForBoth)
{
    CommandPool pool;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done{0};
    // This job blocks its worker until release is set, so the second job can finish only if the
    // pool gives it another worker.
    pool.post([&] {
        released.wait();
        ++done;
    });
    std::promise<void> second;
    pool.post([&] {
        // The count goes up before the promise is set, so it is already 1 when the future becomes
        // ready. In the other order the check below could read 0.
        ++done;
        second.set_value();
    });
    EXPECT_EQ(second.get_future().wait_for(10s), std::future_status::ready)
        << "the second job waited for the first";
    EXPECT_EQ(done, 1);
    release.set_value();
    // The jobs refer to local variables declared after the pool, which are destroyed before it, so
    // both jobs must have ended by the time this returns.
    pool.wait_idle();
    EXPECT_EQ(done, 2);
}

TEST(CommandPool, pastItsWorkerLimit_jobsQueue_andAllRunBeforeItEnds)
{
    // Declared outside the inner scope because jobs still queued when the pool is destroyed go on
    // using both.
    std::vector<int> order;
    std::mutex lock;
    {
        // There is no wait_idle here: leaving the scope destroys the pool, and its destructor has
        // to run the jobs still queued before it returns.
        CommandPool pool(1);
        for (int i = 0; i < 50; ++i) {
            // i is captured by value; a reference would see later numbers or a variable that no
            // longer exists.
            pool.post([&, i] {
                std::lock_guard guard(lock);
                order.push_back(i);
            });
        }
    }
    // Checked before the order, since a list with missing jobs, or an empty one, would also count
    // as sorted.
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "one worker takes them in turn";
}
