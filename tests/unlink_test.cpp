/*
 * Checks the commands that change or drop a linked project, mainly by sending them to a Headless
 * host started on a prepared config.json. The usual path is to build the expected Project records,
 * send a command, then compare the whole list_projects answer, and in places the file on disk,
 * with those records. Two key rules are told apart: some commands match a project's id or its
 * cloud id, others the id alone. One test calls the unlink functions directly on an AppState to
 * read the messages they send, and another lets the engine run on real clones to see what gets
 * pushed.
 */
#include "base/build_settings.h"
#include "fixture.h"
#include "projects/unlink.h"

#include <gtest/gtest.h>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

Project project(std::string id, std::string folder, std::string cloud,
                SyncMode mode = SyncMode::Auto, std::uint64_t debounce = 300000)
{
    return Project{id, "Name " + id, folder, "owner/" + id, false, cloud, mode, debounce};
}

// A config directory holding config.json with these projects, in the file's own form.
fs::path config_dir_with(const std::vector<Project>& projects)
{
    fs::path dir = make_temp_dir("config");
    Config config;
    config.preferences.run_on_startup = false;
    config.projects = projects;
    write_file(dir / "config.json", config_file_text(config));
    return dir;
}

// Returns a result even after a failed check, since gtest's ASSERT macros need a void function. An
// answer without a result gives null.
TJson expect_ok(Headless& host, const std::string& command, const TJson& args)
{
    TJson answer = host.call(command, args);
    EXPECT_EQ(answer.value("ok", false), true)
        << command << " " << args.dump() << " -> " << answer.dump();
    return answer.value("result", TJson());
}

TJson listed(Headless& host)
{
    return expect_ok(host, "list_projects", TJson::object());
}

// Uses the program's own to_json, so a comparison with list_projects covers the fields it writes
// as well as the order of the projects.
TJson as_json(const std::vector<Project>& projects)
{
    TJson out = TJson::array();
    for (const auto& p : projects) {
        out.push_back(to_json(p));
    }
    return out;
}

std::vector<std::string> status_ids(Headless& host)
{
    std::vector<std::string> ids;
    for (const auto& s : expect_ok(host, "project_statuses", TJson::object())) {
        ids.push_back(s["id"].get<std::string>());
    }
    return ids;
}

// A bare remote reachable as https://<GitHub host>/<slug>.git through insteadOf.
std::string github_slug_for(const fs::path& bare)
{
    // A new owner for each call gives each rewrite rule its own URL prefix, so two remotes never
    // compete for one. If the first call gets gnotes.git, the slug is owner1/gnotes, and git swaps
    // the prefix up to owner1/ for the folder that holds the bare repository.
    static int owners = 0;
    std::string owner = "owner" + std::to_string(++owners);
    std::string name = bare.stem().string();
    sh("git config --global url." + bare.parent_path().string() + "/.insteadOf https://" +
       std::string(build_settings::github_host) + "/" + owner + "/");
    return owner + "/" + name;
}

} // namespace

TEST(ProjectSettings, setProjectSync_clampsTheWait_matchesIdOrCloudId_andRefusesBadArguments)
{
    const std::vector<Project> start = {project("a", "/nowhere/a", "cloud-a"),
                                        project("b", "/nowhere/b", "", SyncMode::Manual, 60000)};
    fs::path dir = config_dir_with(start);
    Headless host(dir);
    struct Case
    {
        std::string key;
        const char* mode;
        std::uint64_t debounce;
        bool found;
        SyncMode stored_mode;
        std::uint64_t stored;
    };
    // Waits are held between 30000 and 600000: 0 is raised to 30000, 30001 and 600000 stay, 900000
    // drops to 600000. The rows run in order on one host, so the last row, whose key matches
    // nothing, repeats what the fourth left stored.
    const Case cases[] = {
        {"a", "manual", 0, true, SyncMode::Manual, 30000},
        {"a", "auto", 30001, true, SyncMode::Auto, 30001},
        {"cloud-a", "manual", 600000, true, SyncMode::Manual, 600000},
        {"a", "auto", 900000, true, SyncMode::Auto, 600000},
        {"nobody", "manual", 45000, false, SyncMode::Auto, 600000},
    };
    std::vector<Project> expected = start;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + std::to_string(c.debounce));
        TJson r = expect_ok(host, "set_project_sync",
                            {{"id", c.key}, {"syncMode", c.mode}, {"debounceMs", c.debounce}});
        EXPECT_EQ(r, TJson(c.found));
        expected[0].sync_mode = c.stored_mode;
        expected[0].debounce_ms = c.stored;
        EXPECT_EQ(listed(host), as_json(expected));
        EXPECT_EQ(as_json(load_config(dir / "config.json").projects), as_json(expected));
    }

    // Each has a single bad argument: a number sent as text, an unknown mode, a negative wait.
    // They aim at b, still Manual at 60000, so a call let through would show in the list.
    for (const TJson& bad : {TJson{{"id", "b"}, {"syncMode", "auto"}, {"debounceMs", "45000"}},
                             TJson{{"id", "b"}, {"syncMode", "sometimes"}, {"debounceMs", 45000}},
                             TJson{{"id", "b"}, {"syncMode", "auto"}, {"debounceMs", -1}}}) {
        TJson answer = host.call("set_project_sync", bad);
        EXPECT_EQ(answer["ok"], false) << bad.dump();
        EXPECT_TRUE(answer["error"].is_string());
    }
    EXPECT_EQ(listed(host), as_json(expected)) << "refused calls change nothing";
    EXPECT_EQ(host.finish(), 0);
}

TEST(ProjectSettings, cloudIdAndOpenFolder_matchTheIdOnly)
{
    fs::path fa = make_temp_dir("a");
    fs::path fb = make_temp_dir("b");
    std::vector<Project> expected = {project("a", fa.string(), "cloud-a"),
                                     project("b", fb.string(), "old-cloud"),
                                     project("c", "", "cloud-c")};
    Headless host(config_dir_with(expected));

    EXPECT_EQ(expect_ok(host, "set_cloud_project_id", {{"id", "cloud-a"}, {"cloudProjectId", "x"}}),
              TJson(false));
    // The answer is null whether or not a folder opens, so these calls are told apart only by the
    // open_target lines gathered at the end.
    for (const char* key : {"cloud-a", "a", "c", "nobody"}) {
        EXPECT_EQ(expect_ok(host, "open_folder", {{"id", key}}), TJson(nullptr)) << key;
    }
    EXPECT_EQ(expect_ok(host, "set_cloud_project_id", {{"id", "b"}, {"cloudProjectId", ""}}),
              TJson(true));
    expected[1].cloud_project_id = "";
    EXPECT_EQ(listed(host), as_json(expected)) << "an empty cloud id keeps the id";

    EXPECT_EQ(expect_ok(host, "set_cloud_project_id", {{"id", "b"}, {"cloudProjectId", "abc"}}),
              TJson(true));
    // A non-empty cloud id becomes the project's id too, so later calls must use "abc".
    expected[1].id = "abc";
    expected[1].cloud_project_id = "abc";
    EXPECT_EQ(listed(host), as_json(expected));
    EXPECT_EQ(expect_ok(host, "open_folder", {{"id", "abc"}}), TJson(nullptr));
    EXPECT_EQ(expect_ok(host, "set_cloud_project_id", {{"id", "b"}, {"cloudProjectId", "y"}}),
              TJson(false))
        << "the old id is gone";

    // Of the five open_folder calls two leave a line: "a" and, after the id change, "abc".
    // "cloud-a" and "nobody" are no project's id, and c has no folder.
    std::vector<std::string> opened;
    for (const auto& line : host.lines()) {
        if (line.value("shell", "") == "open_target") {
            opened.push_back(line["target"].get<std::string>());
        }
    }
    EXPECT_EQ(opened, (std::vector<std::string>{fa.string(), fb.string()}));
    EXPECT_EQ(host.finish(), 0);
}

TEST(Unlinking, unlinkFolderAndProject_followTheKeyRules_andTidyStatuses)
{
    // Fails at once whatever it is asked, so the links below have to succeed without help from gh.
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    const std::string g_slug = github_slug_for(make_remote("gnotes"));
    const std::string f_slug = github_slug_for(make_remote("fnotes"));
    fs::path g = make_temp_dir("g");
    fs::path f = make_temp_dir("f");
    // A project linked without a cloud id gets "p-" plus its folder as its id; one linked with a
    // cloud id, as G is below, takes that as its id.
    const std::string f_id = "p-" + f.string();
    // An unlinked record that shares the cloud id of the project linked below, and comes first.
    fs::path dir = config_dir_with({project("p-/gone", "", "zzz")});
    Headless host(dir);

    TJson linked = host.call("link_folder", {{"folder", g.string()},
                                             {"name", "G"},
                                             {"githubRepo", g_slug},
                                             {"team", false},
                                             {"cloudProjectId", "zzz"}});
    ASSERT_EQ(linked["ok"], true) << linked.dump();
    linked =
        host.call("link_folder",
                  {{"folder", f.string()}, {"name", "F"}, {"githubRepo", f_slug}, {"team", true}});
    ASSERT_EQ(linked["ok"], true) << linked.dump();
    EXPECT_EQ(status_ids(host), (std::vector<std::string>{f_id, "zzz"}));

    // The key names the folderless record first: its folder stays empty, yet the status under
    // the key goes.
    EXPECT_EQ(expect_ok(host, "unlink_folder", {{"id", "zzz"}}), TJson(true));
    TJson list = listed(host);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], "p-/gone");
    EXPECT_EQ(list[0]["folder"], "");
    EXPECT_EQ(list[1]["id"], "zzz");
    // Still set: only the first match in list order loses its folder, although this record's id is
    // the key itself.
    EXPECT_EQ(list[1]["folder"], g.string());
    EXPECT_EQ(status_ids(host), (std::vector<std::string>{f_id}));

    EXPECT_EQ(expect_ok(host, "unlink_folder", {{"id", f_id}}), TJson(true));
    list = listed(host);
    EXPECT_EQ(list[2]["id"], f_id);
    EXPECT_EQ(list[2]["folder"], "");
    EXPECT_EQ(list[2]["name"], "F") << "the project stays on this computer";
    EXPECT_TRUE(status_ids(host).empty());
    EXPECT_TRUE(fs::exists(f / ".git")) << "nothing is deleted on disk";
    EXPECT_EQ(expect_ok(host, "unlink_folder", {{"id", "nobody"}}), TJson(false));

    // Both records the key names go, the one matched by cloud id and the one matched by id.
    EXPECT_EQ(expect_ok(host, "unlink_project", {{"id", "zzz"}}), TJson(true));
    list = listed(host);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], f_id);

    std::string saved = read_file(dir / "config.json");
    fs::remove(dir / "config.json");
    // Unlike unlink_folder, unlink_project answers true for a key that matches nothing, and it
    // still saves. Deleting the file first proves the save, since the text can only be back if the
    // call wrote it.
    EXPECT_EQ(expect_ok(host, "unlink_project", {{"id", "nobody"}}), TJson(true));
    EXPECT_EQ(read_file(dir / "config.json"), saved) << "saved, unchanged";
    EXPECT_EQ(host.finish(), 0);
}

TEST(Unlinking, sendsUnwatchForTheFirstMatchesFolderOnly)
{
    AppState state;
    state.config_path = make_temp_dir("config") / "config.json";
    auto [tx, rx] = make_channel<Msg>();
    state.tx = tx;
    // "k" is the id of the first project and the cloud id of the second, so it names both.
    state.config.projects = {project("k", "/f/first", ""), project("other", "/f/second", "k"),
                             project("bare", "", "")};
    state.statuses["bare"] = ProjectStatus{"bare", "synced", "x"};
    // By an init-capture: clang before 16 cannot capture a structured binding.
    const auto drained = [&rx = rx] {
        // try_recv does not wait, so a message has to be queued before the unlink call returns.
        // Reading empties the channel, so each check sees only what was sent since the one before.
        // A message of another kind would show up as extra text and fail the comparison.
        std::vector<std::string> out;
        while (auto m = rx.try_recv()) {
            out.push_back(std::holds_alternative<MsgUnwatch>(*m) ? std::get<MsgUnwatch>(*m).folder
                                                                 : "other message");
        }
        return out;
    };

    EXPECT_TRUE(unlink_folder(state, "bare"));
    EXPECT_TRUE(drained().empty()) << "no folder, no Unwatch";
    EXPECT_EQ(state.statuses.count("bare"), 0u);

    // Both projects named by the key are removed, leaving only "bare", yet the second one's folder
    // gets no message.
    EXPECT_TRUE(unlink_project(state, "k"));
    EXPECT_EQ(drained(), (std::vector<std::string>{"/f/first"}));
    ASSERT_EQ(state.config.projects.size(), 1u);

    state.config.projects.push_back(project("l", "/f/linked", ""));
    EXPECT_TRUE(unlink_folder(state, "l"));
    EXPECT_EQ(drained(), (std::vector<std::string>{"/f/linked"}));
}

TEST(Unlinking, engineStopsCommittingUnlinkedFolders_whileALinkedOneStillSyncs)
{
    struct Linked
    {
        fs::path remote;
        fs::path work;
    };
    std::vector<Linked> folders;
    // Index 0 stays linked, index 1 loses its folder and index 2 its whole record; the steps below
    // rely on this order.
    for (const char* name : {"kept", "unlinked", "removed"}) {
        fs::path remote = make_remote(name);
        folders.push_back({remote, clone_of(remote, name)});
    }
    std::vector<Project> projects;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        projects.push_back(
            project("p" + std::to_string(i), folders[i].work.string(), "", SyncMode::Auto, 30000));
    }
    Headless host(config_dir_with(projects));
    // Both calls are answered before the first edit is written, so a commit of those edits would
    // come from a folder already unlinked.
    EXPECT_EQ(expect_ok(host, "unlink_folder", {{"id", "p1"}}), TJson(true));
    EXPECT_EQ(expect_ok(host, "unlink_project", {{"id", "p2"}}), TJson(true));
    std::vector<std::string> before;
    for (const auto& l : folders) {
        before.push_back(head_of(l.remote, "main"));
    }
    // Counts down 2, 1, 0; the comparison comes before the decrement, so the body never runs with
    // a wrapped unsigned index. The pause follows index 1, so the kept folder is edited about 3
    // seconds after the others.
    for (std::size_t i = folders.size(); i-- > 0;) {
        write_file(folders[i].work / "edit.md", "# edited\n");
        if (i == 1) {
            // The kept folder's edit comes due last: the engine runs its cycles one after the
            // other, so once that one is pushed any cycle for the others would have ended.
            std::this_thread::sleep_for(3s);
        }
    }

    // The kept folder is the proof that the engine was running and watching all along.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    // The limit of 120 seconds is four times the projects' wait of 30, which leaves room for the
    // commit and the push.
    while (head_of(folders[0].remote, "main") == before[0] &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(500ms);
    }
    // Has to end the test here: with an engine that never ran, the checks below would pass and
    // prove nothing.
    ASSERT_NE(head_of(folders[0].remote, "main"), before[0])
        << "the engine never committed the folder that is still linked";
    for (std::size_t i = 1; i < folders.size(); ++i) {
        SCOPED_TRACE(folders[i].work.string());
        EXPECT_EQ(head_of(folders[i].remote, "main"), before[i]);
        EXPECT_EQ(sh("git status --porcelain", folders[i].work), "?? edit.md\n");
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(ProjectKey, anEmptyKeyNamesNoProject_inEveryCommandThatTakesOne)
{
    // Projects linked without a cloud id have an empty cloud_project_id; "" must not name them.
    fs::path fa = clone_of(make_remote("ka"), "ka");
    // The first project has a real clone behind it, so an empty key that matched it could yield
    // history or an opened folder.
    const std::vector<Project> projects = {project("p-" + fa.string(), fa.string(), ""),
                                           project("p-/other", "", "")};
    fs::path dir = config_dir_with(projects);
    const std::string saved = read_file(dir / "config.json");
    Headless host(dir);

    struct Case
    {
        std::string command;
        TJson args;
        TJson result;      // expected answer when ok
        std::string error; // expected error text, else empty
    };
    // What no match looks like depends on the command: true from unlink_project, false from
    // unlink_folder and the two setters, null from open_folder, an empty list from
    // project_history, and an error text from the two conflict commands.
    const Case cases[] = {
        {"unlink_project", {{"id", ""}}, TJson(true), ""},
        {"unlink_folder", {{"id", ""}}, TJson(false), ""},
        {"set_project_sync",
         {{"id", ""}, {"syncMode", "manual"}, {"debounceMs", 60000}},
         TJson(false),
         ""},
        {"set_cloud_project_id", {{"id", ""}, {"cloudProjectId", "x"}}, TJson(false), ""},
        {"open_folder", {{"id", ""}}, TJson(nullptr), ""},
        {"project_history", {{"id", ""}}, TJson::array(), ""},
        {"project_conflicts",
         {{"id", ""}},
         TJson(),
         "Link a local folder before resolving conflicts."},
        {"resolve_conflict",
         {{"id", ""}, {"path", "README.md"}, {"side", "mine"}},
         TJson(),
         "Link a local folder first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        TJson answer = host.call(c.command, c.args);
        if (c.error.empty()) {
            // In both branches the fallback is the opposite of the wanted value, so an answer
            // without "ok" fails either way.
            ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
            EXPECT_EQ(answer["result"], c.result);
        } else {
            ASSERT_EQ(answer.value("ok", true), false) << answer.dump();
            EXPECT_EQ(answer["error"], c.error);
        }
        EXPECT_EQ(listed(host), as_json(projects)) << "nothing changed";
    }
    for (const auto& line : host.lines()) {
        EXPECT_NE(line.value("shell", ""), "open_target") << line.dump();
    }
    // unlink_project saves even without a match, so what counts is that the content survived, not
    // that the file was left alone.
    EXPECT_EQ(config_file_text(load_config(dir / "config.json")), saved);
    EXPECT_EQ(host.finish(), 0);
}
