// One real-time run through the headless host: an edit in a linked folder reaches the remote
// after the project's quiet period, with the status and events on standard output.
#include "config/config.h"
#include "fixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

bool is_event(const TJson& line, const std::string& name, const TJson& payload)
{
    return line.is_object() && line.value("event", "") == name && line.contains("payload") &&
           line["payload"] == payload;
}

} // namespace

TEST(EngineEndToEnd, aMarkdownEditIsPushedAboutOneQuietPeriodLater)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path config_dir = make_temp_dir("config");

    Config config;
    Project p;
    p.id = "docs";
    p.name = "Docs";
    p.folder = work.string();
    p.github_repo = "acme/docs";
    p.cloud_project_id = "cloud-docs";
    p.sync_mode = SyncMode::Auto;
    p.debounce_ms = 30000;
    config.projects = {p};
    config.preferences.run_on_startup = false;
    write_file(config_dir / "config.json", config_file_text(config));

    Headless host(config_dir);
    // The engine's first pass pulls every auto project; by then the folder is watched.
    ASSERT_TRUE(host.wait_for([](const TJson& l) { return is_event(l, "history", "docs"); }, 20s));
    const std::size_t mark = host.lines().size();
    const std::string before = head_of(remote, "main");

    write_file(work / "notes" / "today.md", "# Today\n\nWritten by hand.\n");
    const auto saved = std::chrono::steady_clock::now();

    auto syncing =
        host.wait_for([](const TJson& l) { return is_event(l, "status", "syncing"); }, 50s, mark);
    ASSERT_TRUE(syncing) << "no cycle started";
    const auto waited = std::chrono::steady_clock::now() - saved;
    EXPECT_GE(waited, 29s) << "the quiet period was not kept";
    EXPECT_LE(waited, 45s);
    ASSERT_TRUE(
        host.wait_for([](const TJson& l) { return is_event(l, "history", "docs"); }, 30s, mark));

    EXPECT_NE(head_of(remote, "main"), before);
    EXPECT_EQ(sh("git --git-dir=" + remote.string() + " log -1 --format=%s main"),
              "lintel: sync local edits\n");
    EXPECT_NE(sh("git --git-dir=" + remote.string() + " show --name-only --format= main")
                  .find("notes/today.md"),
              std::string::npos);

    auto status = host.call("project_statuses");
    ASSERT_TRUE(status.value("ok", false)) << status.dump();
    ASSERT_EQ(status["result"].size(), 1u);
    EXPECT_EQ(status["result"][0]["state"], "synced");
    // The scheduled pull falls due with the cycle and runs right after it, so on a slow machine
    // its "Pulled" may already stand over the cycle's own detail.
    const std::string detail = status["result"][0].value("detail", "");
    EXPECT_TRUE(detail == "Pushed; knowledge-base only" || detail == "Pulled") << detail;
    auto indicators = host.call("sync_indicators");
    EXPECT_EQ(indicators["result"].dump(),
              R"([{"id":"docs","cloudProjectId":"cloud-docs","push":false,"pull":false}])")
        << indicators.dump();

    // The whole conversation, for whoever reads the log of this run.
    for (std::size_t i = mark; i < host.lines().size(); ++i) {
        std::cout << host.lines()[i].dump() << "\n";
    }
    EXPECT_EQ(host.finish(), 0);
}

namespace {

// Polls the bare remote until its main branch holds the file with the content.
bool remote_gets(const fs::path& remote, const std::string& file, const std::string& content,
                 std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string show =
        "git --git-dir='" + remote.string() + "' show main:'" + file + "' 2>/dev/null";
    while (std::chrono::steady_clock::now() < deadline) {
        if (sh(show, {}, true) == content) {
            return true;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

} // namespace

TEST(EngineEndToEnd, anEditPendingWhenTheHostIsKilled_isPushedSoonAfterTheRestart)
{
    fs::path remote = make_remote();
    fs::path work = clone_of(remote);
    fs::path config_dir = make_temp_dir("config");
    Config config;
    Project p;
    p.id = "docs";
    p.name = "Docs";
    p.folder = work.string();
    p.github_repo = "acme/docs";
    p.sync_mode = SyncMode::Auto;
    p.debounce_ms = 300000;
    config.projects = {p};
    write_file(config_dir / "config.json", config_file_text(config));

    {
        Headless host(config_dir, {{"LINTEL_QUIET_PERIOD_MS", "600000"}});
        ASSERT_TRUE(
            host.wait_for([](const TJson& l) { return is_event(l, "history", "docs"); }, 20s));
        EXPECT_EQ(sh("git config --local merge.lintel-snapshot.name", work),
                  "Lintel Docs variable snapshot\n")
            << "the snapshot's merge driver is registered at start-up";
        write_file(work / "draft.md", "Written just before the crash.\n");
        // Seen by the engine or not, the edit is pending for ten minutes; then the host dies.
        std::this_thread::sleep_for(1500ms);
        host.kill_now();
    }
    EXPECT_FALSE(remote_gets(remote, "draft.md", "Written just before the crash.\n", 0s));

    Headless again(config_dir, {{"LINTEL_QUIET_PERIOD_MS", "1000"}});
    EXPECT_TRUE(remote_gets(remote, "draft.md", "Written just before the crash.\n", 20s))
        << "the edit waiting in the folder was never synced";
    EXPECT_EQ(again.finish(), 0);
}

TEST(EngineEndToEnd, aFileWrittenTheMomentLinkingAnswers_isPushedOneQuietPeriodLater)
{
    fs::path remote = make_remote();
    fs::path folder = make_temp_dir("linked");
    fs::path config_dir = make_temp_dir("config");
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");

    // The clone from GitHub comes from the bare remote, for this host only.
    Headless host(config_dir, {{"LINTEL_QUIET_PERIOD_MS", "1000"},
                               {"GIT_CONFIG_COUNT", "1"},
                               {"GIT_CONFIG_KEY_0", "url." + remote.string() + ".insteadOf"},
                               {"GIT_CONFIG_VALUE_0", "https://github.com/acme/docs.git"}});
    auto linked = host.call("link_folder", {{"folder", folder.string()},
                                            {"name", "Docs"},
                                            {"githubRepo", "acme/docs"},
                                            {"team", false}});
    ASSERT_TRUE(linked.value("ok", false)) << linked.dump();
    write_file(folder / "first.md", "Right after linking.\n");
    EXPECT_TRUE(remote_gets(remote, "first.md", "Right after linking.\n", 20s));
    EXPECT_EQ(host.finish(), 0);
    remove_fake_program("gh");
}
