/*
 * Exercises load_config and save_config on real files in temp folders, comparing both the values
 * in memory and the bytes on disk. The load tests tell three outcomes apart: values clamped in
 * memory only, missing project fields filled in and written back, and invalid text that gives
 * defaults and stays on disk as it was. The save tests pin the exact text, the handling of links
 * and permissions, and what is left when a writer is killed part-way. Temp files are recognised by
 * a ".tmp-" suffix followed by the writer's process number, so the tests here depend on that
 * naming.
 */
#include "config/config.h"
#include "fixture.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Both projects carry "sync_mode" and "debounce_ms", so migration has nothing to fill in. Their
// quiet periods of 5 and 900000 lie below and above the accepted range of 30000 to 600000, which
// exercises both bounds.
const char* two_projects_with_keys = R"({
  "preferences": {"debounce_ms": 1000, "pull_interval_secs": 300, "run_on_startup": false},
  "projects": [
    {"id": "a", "name": "A", "folder": "/x/a", "github_repo": "o/a", "team": false,
     "sync_mode": "manual", "debounce_ms": 5},
    {"id": "b", "name": "B", "folder": "/x/b", "github_repo": "o/b", "team": true,
     "sync_mode": "auto", "debounce_ms": 900000}
  ]
})";

fs::path config_in(const fs::path& dir)
{
    return dir / "config.json";
}

// Names in the file's folder that look like a writer's temp file.
std::vector<std::string> temp_files_beside(const fs::path& file)
{
    std::vector<std::string> names;
    // The iterator throws if the folder is missing, so the parent must exist. Names come in no
    // fixed order, which is enough for callers that only ask whether the list is empty.
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
        if (e.path().filename().string().find(".tmp-") != std::string::npos) {
            names.push_back(e.path().filename().string());
        }
    }
    return names;
}

// The number of a process that has ended and been reaped.
pid_t gone_pid()
{
    pid_t pid = ::fork();
    // The child leaves through _exit, so it runs no exit handlers and does not flush its copy of
    // the parent's buffered output.
    if (pid == 0) {
        ::_exit(0);
    }
    // Until it is reaped the child stays a zombie, and its number would still pass for a running
    // process.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

} // namespace

TEST(ConfigLoad, missingFile_givesDefaults_andWritesNothing)
{
    // The subfolder is never created, so the last check also shows that loading does not create
    // the parent folder.
    fs::path dir = make_temp_dir("cfg") / "not-yet";
    Config c = load_config(config_in(dir));
    EXPECT_EQ(c.preferences.debounce_ms, 300000u);
    EXPECT_EQ(c.preferences.pull_interval_secs, 300u);
    EXPECT_TRUE(c.preferences.run_on_startup);
    EXPECT_EQ(c.preferences.sync_mode, SyncMode::Auto);
    EXPECT_TRUE(c.projects.empty());
    EXPECT_FALSE(fs::exists(dir));
}

TEST(ConfigLoad, clampsGlobalQuietPeriod)
{
    struct Case
    {
        std::uint64_t given, loaded;
    };
    // The range is inclusive: 30000 and 600000 come back as given, 1000 and 0 rise to 30000, and
    // 900000 drops to 600000. 30001 shows that a value just inside the lower bound is not rounded.
    for (const Case& c : {Case{1000, 30000}, Case{900000, 600000}, Case{30000, 30000},
                          Case{30001, 30001}, Case{600000, 600000}, Case{0, 30000}}) {
        fs::path path = config_in(make_temp_dir("clamp"));
        write_file(path, R"({"preferences": {"debounce_ms": )" + std::to_string(c.given) +
                             R"(, "pull_interval_secs": 5, "run_on_startup": true},
                             "projects": []})");
        Config cfg = load_config(path);
        EXPECT_EQ(cfg.preferences.debounce_ms, c.loaded) << c.given;
        EXPECT_EQ(cfg.preferences.pull_interval_secs, 5u) << "the pull interval is not clamped";
    }
}

TEST(ConfigLoad, projectsWithBothKeys_areClampedInMemory_butFileIsNotRewritten)
{
    fs::path path = config_in(make_temp_dir("keys"));
    write_file(path, two_projects_with_keys);
    Config c = load_config(path);
    ASSERT_EQ(c.projects.size(), 2u);
    EXPECT_EQ(c.projects[0].sync_mode, SyncMode::Manual);
    EXPECT_EQ(c.projects[0].debounce_ms, 30000u);
    EXPECT_EQ(c.projects[1].debounce_ms, 600000u);
    // Clamping alone is no reason to write: the file still says 5 and 900000 while memory holds
    // 30000 and 600000.
    EXPECT_EQ(read_file(path), two_projects_with_keys);
}

TEST(ConfigLoad, migration_fillsMissingFieldsFromGlobals_andRewritesOnce)
{
    fs::path path = config_in(make_temp_dir("migrate"));
    // Each project lacks something different: "a" both fields, "b" only the quiet period, "c" only
    // the sync mode. This shows that the two fields are filled independently, from the global
    // 45000 and manual.
    write_file(path, R"({"preferences": {"debounce_ms": 45000, "pull_interval_secs": 300,
        "run_on_startup": true, "sync_mode": "manual", "unknown": 1},
      "projects": [
        {"id": "a", "name": "A", "folder": "/x/a", "github_repo": "o/a", "team": false},
        {"id": "b", "name": "B", "folder": "", "github_repo": "o/b", "team": true,
         "sync_mode": "auto"},
        {"id": "c", "name": "C", "folder": "/x/c", "github_repo": "o/c", "team": false,
         "debounce_ms": 700000}
      ]})");
    Config c = load_config(path);
    ASSERT_EQ(c.projects.size(), 3u);
    EXPECT_EQ(c.projects[0].sync_mode, SyncMode::Manual);
    EXPECT_EQ(c.projects[0].debounce_ms, 45000u);
    // The project's own auto is kept although the global mode is manual; only its missing quiet
    // period comes from the globals.
    EXPECT_EQ(c.projects[1].sync_mode, SyncMode::Auto);
    EXPECT_EQ(c.projects[1].debounce_ms, 45000u);
    EXPECT_EQ(c.projects[2].sync_mode, SyncMode::Manual);
    // 700000 is the project's own value, so it is clamped to 600000 and not replaced by the global
    // 45000.
    EXPECT_EQ(c.projects[2].debounce_ms, 600000u);

    const std::string rewritten = read_file(path);
    // The text on disk is that of the returned Config, so the clamped 600000 is what gets written
    // here, in contrast to a load without migration.
    EXPECT_EQ(rewritten, config_file_text(c));
    EXPECT_EQ(rewritten.find("unknown"), std::string::npos) << "unknown keys are not kept";

    // The rewritten file has every key, so a second load leaves it alone.
    Config again = load_config(path);
    EXPECT_EQ(read_file(path), rewritten);
    EXPECT_EQ(config_file_text(again), rewritten);
}

TEST(ConfigLoad, duplicateRawIds_migrationLooksAtTheFirstEntryOnly)
{
    fs::path path = config_in(make_temp_dir("dupid"));
    write_file(path, R"({"preferences": {"debounce_ms": 300000, "pull_interval_secs": 300,
        "run_on_startup": true},
      "projects": [
        {"id": "a", "name": "A1", "folder": "/x/1", "github_repo": "o/a", "team": false,
         "sync_mode": "manual", "debounce_ms": 40000},
        {"id": "a", "name": "A2", "folder": "/x/2", "github_repo": "o/a", "team": false}
      ]})");
    const std::string before = read_file(path);
    Config c = load_config(path);
    ASSERT_EQ(c.projects.size(), 2u);
    // The second record finds the first raw entry, which has both keys: its own values stay.
    EXPECT_EQ(c.projects[1].sync_mode, SyncMode::Auto);
    EXPECT_EQ(c.projects[1].debounce_ms, 300000u);
    // The 300000 above equals the global value too, so it is the unchanged bytes that show no
    // migration ran.
    EXPECT_EQ(read_file(path), before);
}

TEST(ConfigLoad, invalidFiles_giveDefaults_untilTheNextSaveOverwrites)
{
    // 40000 and false both differ from the defaults of 300000 and true, so preferences kept from a
    // half-read file would fail the checks below.
    const std::string prefs = R"("preferences": {"debounce_ms": 40000, "pull_interval_secs": 300,
        "run_on_startup": false})";
    // Holds only the required keys. It is the valid counterpart of the broken project records in
    // the table, used after the loop.
    const std::string project = R"({"id": "a", "name": "A", "folder": "/a", "github_repo": "o/a",
        "team": false})";
    // Two entries sit exactly one past a limit: 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer can hold, and the array form of the preferences has eight elements
    // for seven fields.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not json", "{"},
        {"empty", ""},
        {"unknown sync mode",
         "{" + prefs +
             R"(, "projects": [{"id": "a", "name": "A", "folder": "/a", "github_repo": "o/a",
                "team": false, "sync_mode": "weekly"}]})"},
        {"no pull interval",
         R"({"preferences": {"debounce_ms": 1, "run_on_startup": true}, "projects": []})"},
        {"project without team",
         "{" + prefs +
             R"(, "projects": [{"id": "a", "name": "A", "folder": "/a", "github_repo": "o/a"}]})"},
        {"negative integer",
         R"({"preferences": {"debounce_ms": -1, "pull_interval_secs": 300,
             "run_on_startup": true}, "projects": []})"},
        {"fraction",
         R"({"preferences": {"debounce_ms": 40000.5, "pull_interval_secs": 300,
             "run_on_startup": true}, "projects": []})"},
        {"integer as string",
         R"({"preferences": {"debounce_ms": "40000", "pull_interval_secs": 300,
             "run_on_startup": true}, "projects": []})"},
        {"beyond 64 bits",
         R"({"preferences": {"debounce_ms": 18446744073709551616, "pull_interval_secs": 300,
             "run_on_startup": true}, "projects": []})"},
        {"duplicate top-level key", "{" + prefs + ", " + prefs + R"(, "projects": []})"},
        {"duplicate nested key",
         "{" + prefs + R"(, "projects": [{"id": "a", "id": "b", "name": "A", "folder": "/a",
             "github_repo": "o/a", "team": false}]})"},
        {"null text", "{" + prefs + R"(, "projects": [{"id": null, "name": "A", "folder": "/a",
             "github_repo": "o/a", "team": false}]})"},
        {"no projects key", "{" + prefs + "}"},
        {"invalid utf-8", "{" + prefs +
                              ", \"projects\": [{\"id\": \"\xff\", \"name\": \"A\", "
                              "\"folder\": \"/a\", \"github_repo\": \"o/a\", \"team\": false}]}"},
        {"too many array elements",
         R"({"preferences": [40000, 300, true, "auto", "", "", "", "extra"], "projects": []})"},
        {"nested 90,000 deep in an ignored key", "{" + prefs + R"(, "projects": [], "x": )" +
                                                     std::string(90000, '[') +
                                                     std::string(90000, ']') + "}"},
    };
    for (const auto& [what, text] : cases) {
        fs::path path = config_in(make_temp_dir("invalid"));
        write_file(path, text);
        // A failure anywhere discards the whole file: a bad project record also drops the
        // well-formed preferences in front of it.
        Config c = load_config(path);
        EXPECT_EQ(c.preferences.debounce_ms, 300000u) << what;
        EXPECT_TRUE(c.preferences.run_on_startup) << what;
        EXPECT_TRUE(c.projects.empty()) << what;
        EXPECT_EQ(read_file(path), text) << what << ": loading never rewrites an invalid file";
        // An invalid file must not block saving. One changed field is saved over it, and reading
        // that field back shows the file has become loadable.
        c.preferences.invoke_url = "changed";
        save_config(path, c);
        EXPECT_EQ(load_config(path).preferences.invoke_url, "changed") << what;
    }
    // A valid record of every tricky kind still loads, proving the table fails for its reason.
    fs::path ok = config_in(make_temp_dir("valid"));
    write_file(ok, "{" + prefs + ", \"projects\": [" + project + "]}");
    EXPECT_EQ(load_config(ok).projects.size(), 1u);
}

TEST(ConfigLoad, recordsInArrayForm_areAccepted)
{
    fs::path path = config_in(make_temp_dir("array"));
    // Array elements are matched to fields by position, in the order the object form is written.
    // The preferences stop after four of seven fields, so trailing ones may be left out.
    write_file(path, R"({"preferences": [45000, 120, false, "manual"],
        "projects": [["id1", "Notes", "/n", "o/n", true, "cloud", "auto", 60000]]})");
    Config c = load_config(path);
    EXPECT_EQ(c.preferences.debounce_ms, 45000u);
    EXPECT_EQ(c.preferences.pull_interval_secs, 120u);
    EXPECT_FALSE(c.preferences.run_on_startup);
    EXPECT_EQ(c.preferences.sync_mode, SyncMode::Manual);
    EXPECT_EQ(c.preferences.owner_name, "");
    ASSERT_EQ(c.projects.size(), 1u);
    EXPECT_EQ(c.projects[0].cloud_project_id, "cloud");
    EXPECT_TRUE(c.projects[0].team);
    // An array entry has no "id" key, so migration fills it from the globals.
    EXPECT_EQ(c.projects[0].debounce_ms, 45000u);
    // Here the globals win even over values the entry does give: it says auto and 60000, and
    // manual and 45000 come out.
    EXPECT_EQ(c.projects[0].sync_mode, SyncMode::Manual);
}

TEST(ConfigSave, writesTheExactFileForm)
{
    // The "nested" folder does not exist yet, so save_config has to create it.
    fs::path path = make_temp_dir("exact") / "nested" / "config.json";
    Config c;
    c.preferences.owner_name = "Zoë \"Z\" Ünal";
    save_config(path, c);
    // The whole text is compared, which fixes the key order, the two-space indent and the missing
    // newline at the end. Letters outside ASCII are written as they are, while quotes are escaped.
    EXPECT_EQ(read_file(path), "{\n"
                               "  \"preferences\": {\n"
                               "    \"debounce_ms\": 300000,\n"
                               "    \"pull_interval_secs\": 300,\n"
                               "    \"run_on_startup\": true,\n"
                               "    \"sync_mode\": \"auto\",\n"
                               "    \"invoke_url\": \"\",\n"
                               "    \"owner_name\": \"Zoë \\\"Z\\\" Ünal\",\n"
                               "    \"owner_email\": \"\"\n"
                               "  },\n"
                               "  \"projects\": []\n"
                               "}");

    // The tab in the name has to be written as \t, while the slash in the id stays unescaped.
    c.projects.push_back(Project{"p-/n", "N\tx", "/n", "o/n", false, "", SyncMode::Manual, 30000});
    save_config(path, c);
    const std::string text = read_file(path);
    EXPECT_NE(text.find("  \"projects\": [\n    {\n      \"id\": \"p-/n\",\n"), std::string::npos);
    EXPECT_NE(text.find("\"name\": \"N\\tx\""), std::string::npos);
    EXPECT_NE(text.find("      \"sync_mode\": \"manual\",\n      \"debounce_ms\": 30000\n    }\n"
                        "  ]\n}"),
              std::string::npos);
    EXPECT_EQ(text.back(), '}');
    // Compact form for command results: same keys, same order, no white space.
    EXPECT_EQ(to_json(c.projects[0]).dump(),
              R"({"id":"p-/n","name":"N\tx","folder":"/n","github_repo":"o/n","team":false,)"
              R"("cloud_project_id":"","sync_mode":"manual","debounce_ms":30000})");
}

TEST(ConfigSave, killedMidSave_alwaysLeavesACompleteFile)
{
    fs::path path = config_in(make_temp_dir("kill"));
    Config seed;
    // A complete file must exist before the first round, because the parent reads it even if the
    // writer is killed before finishing its first save.
    save_config(path, seed);
    // A kill lands mid-write only now and then (how often depends on the machine's disk and
    // load), so the rounds go on until at least one did, within a bound.
    int round = 0;
    // At least 12 rounds run, so that each delay below is used once. After that the loop goes on
    // only while no temp file has been left behind, up to 400 rounds.
    for (; round < 12 || (temp_files_beside(path).empty() && round < 400); ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Config c;
            // The child never leaves this loop; only SIGKILL ends it, so it cannot fall through
            // into the parent's checks. The list grows by one project per save, which makes the
            // writes longer the longer it runs.
            for (int i = 0;; ++i) {
                c.projects.push_back(Project{"id-" + std::to_string(i), std::string(200, 'n'),
                                             "/f/" + std::to_string(i), "o/r", false, "",
                                             SyncMode::Auto, 300000});
                save_config(path, c);
            }
        }
        // The delay runs from 20 to 97 ms in steps of 7 and then starts over: round 11 waits 97
        // ms, round 12 waits 20 ms again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round % 12) * 7));
        ::kill(pid, SIGKILL);
        // Waiting for the child makes sure that nothing is still writing when the file is read,
        // and that its number counts as gone later.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The file is parsed directly because load_config would spoil the test: it turns a broken
        // file into defaults, and it removes the leftover temp files that the loop condition looks
        // for.
        auto parsed = parse_json_strict(read_file(path));
        ASSERT_TRUE(parsed.ok()) << "round " << round << ": " << parsed.error();
        ASSERT_TRUE(read_config(parsed.value()).ok()) << "round " << round;
    }
    // The killed writers' temp files go at the next start-up.
    ASSERT_FALSE(temp_files_beside(path).empty())
        << "no writer was killed mid-write in " << round << " rounds";
    (void)load_config(path);
    EXPECT_EQ(temp_files_beside(path), std::vector<std::string>{});
}

TEST(ConfigLoad, removesOnlyTheTempFilesOfWritersThatAreGone)
{
    fs::path dir = make_temp_dir("stale");
    fs::path path = config_in(dir);
    save_config(path, Config{});
    // Three kinds of writer number are tried: a reaped child, this very process, and the parent
    // process, which is still running. Only the last one protects its file.
    const std::string dead = "config.json.tmp-" + std::to_string(gone_pid());
    const std::string ours = "config.json.tmp-" + std::to_string(::getpid());
    const std::string live = "config.json.tmp-" + std::to_string(::getppid());
    // The remaining names differ from a temp file of config.json in one respect each: a suffix
    // that is not a number, no ".tmp-" part, or another base name.
    for (const std::string& name :
         {dead, ours, live, std::string("config.json.tmp-x1"), std::string("config.json.bak"),
          std::string("other.json.tmp-") + std::to_string(gone_pid())}) {
        write_file(dir / name, "{");
    }
    (void)load_config(path);
    EXPECT_FALSE(fs::exists(dir / dead));
    EXPECT_FALSE(fs::exists(dir / ours)) << "an earlier process of the same number";
    EXPECT_TRUE(fs::exists(dir / live)) << "a running writer's";
    EXPECT_TRUE(fs::exists(dir / "config.json.tmp-x1"));
    EXPECT_TRUE(fs::exists(dir / "config.json.bak"));
    EXPECT_EQ(read_file(path), config_file_text(Config{}));
}

TEST(ConfigSave, writesThroughASymlink_andKeepsTheFilesMode)
{
    Config changed;
    changed.preferences.invoke_url = "changed";
    // Each case prepares the folder and names the file that should receive the bytes, with the
    // mode it must have after the save.
    struct Case
    {
        const char* what;
        std::function<fs::path(const fs::path& dir)> prepare; // gives the file really written
        fs::perms mode;
    };
    const std::vector<Case> cases = {
        {"a plain file of mode 600",
         [](const fs::path& dir) {
             save_config(config_in(dir), Config{});
             fs::permissions(config_in(dir), fs::perms::owner_read | fs::perms::owner_write);
             return config_in(dir);
         },
         fs::perms::owner_read | fs::perms::owner_write},
        {"an absolute link to a file of mode 640 elsewhere",
         [](const fs::path& dir) {
             // The target lies in another temp folder, so the save has to work across folders.
             fs::path real = make_temp_dir("dotfiles") / "lintel.json";
             save_config(real, Config{});
             fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read);
             fs::create_symlink(real, config_in(dir));
             return real;
         },
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"a chain of relative links",
         [](const fs::path& dir) {
             fs::create_directories(dir / "store");
             save_config(dir / "store" / "real.json", Config{});
             fs::permissions(dir / "store" / "real.json",
                             fs::perms::owner_read | fs::perms::owner_write);
             // A relative link is resolved from the folder it lies in: config.json leads to
             // store/middle.json, whose "real.json" means store/real.json and not a file beside
             // config.json.
             fs::create_symlink("real.json", dir / "store" / "middle.json");
             fs::create_symlink("store/middle.json", config_in(dir));
             return dir / "store" / "real.json";
         },
         fs::perms::owner_read | fs::perms::owner_write},
        {"a link whose file does not exist yet",
         [](const fs::path& dir) {
             // Saving through a dangling link must create its target, not replace the link. The
             // expected mode holds for a creation mask of 022: 0666 less 022 is 0644.
             fs::create_symlink("later.json", config_in(dir));
             return dir / "later.json";
         },
         // 0666 less the file-creation mask, as for any new file.
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
             fs::perms::others_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = make_temp_dir("link");
        const fs::path real = c.prepare(dir);
        // Recorded before the save, so that one check serves both kinds: a plain file stays plain
        // and a link stays a link.
        const bool linked = fs::is_symlink(config_in(dir));
        save_config(config_in(dir), changed);
        EXPECT_EQ(fs::is_symlink(config_in(dir)), linked);
        EXPECT_EQ(read_file(real), config_file_text(changed));
        // A temp file moved into place brings its own mode along, so the old mode survives only if
        // the save carries it over.
        EXPECT_EQ(fs::status(real).permissions(), c.mode);
        EXPECT_EQ(load_config(config_in(dir)).preferences.invoke_url, "changed");
        // Both folders are searched, since a temp file could be left beside the link or beside its
        // target.
        EXPECT_EQ(temp_files_beside(config_in(dir)), std::vector<std::string>{});
        EXPECT_EQ(temp_files_beside(real), std::vector<std::string>{});
    }
}
