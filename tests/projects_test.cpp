/*
 * Links folders to repositories through link_folder and install_project and checks the returned
 * text, the saved config, the messages sent to the engine and the events the shell received. Git
 * runs for real, but the GitHub addresses end in bare repositories on disk, and gh is a script
 * chosen by gh_fails or gh_clones; call one of them before a link that may clone. The call logs
 * are shared by the whole run, so a test that expects no call compares them with a copy taken
 * before its own link. Two further tables feed repo_slug and parse_clone_progress directly,
 * without git.
 */
#include "base/build_settings.h"
#include "base/text.h"
#include "engine/sync.h"
#include "fixture.h"
#include "projects/link.h"
#include "recording_shell.h"
#include "shell/dispatch.h"

#include <gtest/gtest.h>
#include <map>

using namespace testing_support;

namespace {

const std::string host = build_settings::github_host;
const std::string no_repository =
    "This project has no GitHub repository yet. Add one on the website, then link a folder.";
const std::string not_a_checkout =
    "This folder is not a checkout of the GitHub repo. Pick the folder where it is already cloned, "
    "or an empty folder so Lintel can clone it.";
const std::string relative_folder =
    "Pick the folder again: Lintel Docs needs its full path, starting with /.";

// The folder of "GitHub": https:// addresses of the GitHub host are rewritten by git itself
// (url.<base>.insteadOf in the test's global config) to bare repositories under it, SSH ones reach
// it through a fake ssh; every git and gh start is recorded.
struct FakeGitHub
{
    // Holds one bare repository per slug, so the https address of owner/notes.git leads to
    // owner/notes.git in here. The fake ssh keeps just its last argument, which is the command git
    // wants run on the far side, and runs it inside this folder; there a relative path such as
    // owner/adopt.git finds the same repository.
    fs::path base;
    fs::path git_log;
    fs::path gh_log;
};

// Sets everything up on the first call and returns the same object afterwards. gh_fails, gh_clones
// and github_repo all pass through here, so calling one of them first is enough to keep a test's
// GitHub addresses on this computer.
const FakeGitHub& github()
{
    static const FakeGitHub hub = [] {
        FakeGitHub h;
        h.base = make_temp_dir("github");
        h.git_log = test_root() / "git-calls.log";
        h.gh_log = test_root() / "gh-calls.log";
        // The path of the real git has to be read before the fake one is installed: looked up
        // later it could name the fake, which would then start itself without end. The character
        // dropped next is the line feed of the command's output.
        std::string real_git = sh("command -v git");
        real_git.pop_back();
        sh("git config --global --add url." + h.base.string() + "/.insteadOf https://" + host +
           "/");
        // SSH addresses must stay as written (get-url expands insteadOf), so ssh itself is faked:
        // it runs git's remote command in the base folder.
        add_fake_program("ssh", "#!/bin/sh\nfor last; do :; done\ncd '" + h.base.string() +
                                    "' && exec sh -c \"$last\"\n");
        // Writes its arguments as one line and then becomes the real git through exec, so output
        // and exit code reach the caller unchanged.
        add_fake_program("git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + h.git_log.string() +
                                    "'\nexec '" + real_git + "' \"$@\"\n");
        return h;
    }();
    return hub;
}

// gh records its arguments and fails, so the clone falls to git.
void gh_fails()
{
    // The log line is written before the failure, so a test can still tell that gh was tried.
    add_fake_program("gh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + github().gh_log.string() +
                               "'\necho 'gh: not logged in' >&2\nexit 1\n");
}

// gh records its arguments and clones with git itself: gh repo clone -- SLUG FOLDER.
void gh_clones()
{
    // For "repo clone -- owner/notes /folder" the script sees the slug as $4 and the folder as $5.
    // The address it builds is on the GitHub host again and is redirected by the same git setting.
    add_fake_program("gh", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + github().gh_log.string() +
                               "'\nexec git clone -q \"https://" + host + "/$4.git\" \"$5\"\n");
}

// The log appears with the first recorded start, so a missing file counts as empty and comparisons
// of before and after work from the first test on.
std::string log_text(const fs::path& log)
{
    return fs::exists(log) ? read_file(log) : std::string();
}

const std::string complete_gitignore = [] {
    // Holding every pattern keeps the link from adding its own commit.
    std::string text;
    // Icon and the HFS+ entry stand here without the carriage return they have in the published
    // list. They still count as present; otherwise a link to a seeded repository would add a
    // commit and lengthen its message.
    for (const char* p : {".DS_Store",
                          ".localized",
                          "__MACOSX/",
                          ".AppleDouble",
                          ".LSOverride",
                          "Icon",
                          "._*",
                          ".DocumentRevisions-V100",
                          ".fseventsd",
                          ".Spotlight-V100",
                          ".TemporaryItems",
                          ".Trashes",
                          ".VolumeIcon.icns",
                          ".com.apple.timemachine.donotpresent",
                          ".com.apple.timemachine.supported",
                          ".PKInstallSandboxManager",
                          ".PKInstallSandboxManager-SystemSoftware",
                          ".hotfiles.btree",
                          ".vol",
                          ".file",
                          ".disk_label*",
                          "lost+found",
                          ".HFS+ Private Directory Data",
                          ".AppleDB",
                          ".AppleDesktop",
                          "Network Trash Folder",
                          "Temporary Items",
                          ".apdisk",
                          "Desktop DB",
                          "Desktop DF",
                          "TheFindByContentFolder",
                          "TheVolumeSettingsFolder",
                          ".FBCIndex",
                          ".FBCSemaphoreFile",
                          ".FBCLockFolder",
                          ".quota.group",
                          ".quota.user",
                          ".quota.ops.group",
                          ".quota.ops.user",
                          "Backups.backupdb",
                          ".MobileBackups",
                          ".MobileBackups.trash",
                          "MobileBackups.trash",
                          "tmbootpicker.efi",
                          "Thumbs.db",
                          "Thumbs.db:encryptable",
                          "ehthumbs.db",
                          "ehthumbs_vista.db",
                          "*.stackdump",
                          "[Dd]esktop.ini",
                          "$RECYCLE.BIN/",
                          "*.cab",
                          "*.msi",
                          "*.msix",
                          "*.msm",
                          "*.msp",
                          "*.lnk",
                          "*~",
                          ".fuse_hidden*",
                          ".directory",
                          ".Trash/",
                          ".Trash-*",
                          ".nfs*",
                          "nohup.out"}) {
        text += std::string(p) + "\n";
    }
    return text;
}();

// A bare repository at GitHub's slug, seeded with README.md (and the ignore file when asked).
fs::path github_repo(const std::string& slug, bool with_gitignore = true)
{
    fs::path bare = github().base / (slug + ".git");
    // A repository serves the whole run: a second call with the same slug returns it with whatever
    // commits it has gathered, and with_gitignore then has no effect. Use a new slug where a test
    // depends on the history.
    if (fs::exists(bare)) {
        return bare;
    }
    fs::create_directories(bare.parent_path());
    sh("git init --bare -q '" + bare.string() + "'");
    fs::path seed = make_temp_dir("seed");
    sh("git clone -q '" + bare.string() + "' .", seed);
    write_file(seed / "README.md", "# " + slug + "\n");
    if (with_gitignore) {
        write_file(seed / ".gitignore", complete_gitignore);
    }
    // Pushing HEAD:main names the branch on the remote, whatever git calls the first branch in the
    // seed clone.
    sh("git add -A && git commit -q -m 'first commit' && git push -q origin HEAD:main", seed);
    return bare;
}

// A fresh empty folder.
fs::path empty_folder(const std::string& hint = "folder")
{
    return make_temp_dir(hint);
}

// Takes the place of the running app for a link: its own state, a shell that records events and
// the receiving end of the engine's channel. No engine runs here, so a message stays in the
// channel until messages() fetches it.
struct Harness
{
    AppState state;
    RecordingShell shell;
    Receiver<Msg> rx;

    explicit Harness(const Config& config = {})
    {
        // The folder exists but the file does not, so finding config.json later proves that
        // something was saved.
        state.config_path = make_temp_dir("config") / "config.json";
        state.config = config;
        auto [tx, r] = make_channel<Msg>();
        state.tx = tx;
        rx = std::move(r);
    }

    // Empties the channel without waiting for more, so a second call returns just what was sent
    // since the first.
    std::vector<Msg> messages()
    {
        std::vector<Msg> out;
        while (auto m = rx.try_recv()) {
            out.push_back(std::move(*m));
        }
        return out;
    }

    // Name and team flag are fixed, so the records expected after a link carry "Notes" and true.
    Result<std::string> link(const std::string& folder, const std::string& repo,
                             std::optional<std::string> cloud = std::nullopt)
    {
        return link_folder(state, shell, LinkRequest{folder, "Notes", repo, true, cloud});
    }
};

// Builds a record as it was before a link. Name, repository and team flag differ from what
// Harness::link passes, so a value wrongly carried over would show in the comparison.
Project project(std::string id, std::string folder, std::string cloud, SyncMode mode,
                std::uint64_t debounce)
{
    return Project{id, "Old " + id, folder, "owner/old", false, cloud, mode, debounce};
}

std::string short_head(const fs::path& dir)
{
    std::string out = sh("git rev-parse --short HEAD", dir);
    out.pop_back();
    return out;
}

} // namespace

TEST(RepoSlug, reducesUrlsAndNames_toLowerCaseOwnerAndName)
{
    struct Case
    {
        std::string text;
        std::string slug;
    };
    // Repeated slashes and .git endings go, and so do blanks around the text. A deeper path is
    // kept whole, but a second host name ends the slug, which gives a/b. Text without an owner
    // comes through as it is, so a caller has to check for the slash itself. Lower-casing covers
    // ASCII letters alone: ÄB becomes Äb.
    const Case cases[] = {
        {"https://" + host + "/Owner/Notes.git", "owner/notes"},
        {"git@" + host + ":Owner/Notes.git", "owner/notes"},
        {"ssh://git@" + host + "/Owner/Notes", "owner/notes"},
        {"Owner/Notes/", "owner/notes"},
        {"  owner/notes.git.git/// \n", "owner/notes"},
        {"https://" + host + "/Owner/Notes.git/", "owner/notes"},
        {"http://www." + host + "/o/n", "o/n"},
        {"https://" + host + "/owner/notes/blob/main/README.md", "owner/notes/blob/main/readme.md"},
        {"https://" + host + "/a/b/" + host + "/c/d", "a/b"},
        {"notes", "notes"},
        {"", ""},
        {" / ", ""},
        {"Ünïcode/ÄB", "Ünïcode/Äb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repo_slug(c.text), c.slug) << c.text;
    }
}

TEST(LinkFolder, refusesBeforeRunningAnything_whenNoUsableSlugOrNoFullPath)
{
    gh_fails();
    const std::string folder = empty_folder().string();
    struct Case
    {
        std::string repo;
        std::string folder;
        std::string error;
    };
    // A slug needs an owner and a name, and neither may begin with a dash: --upload-pack=touch has
    // the form of a git clone option that names a program to run. The folder must begin with a
    // slash, which also rules out an empty one and -folder.
    const Case cases[] = {
        {"", folder, no_repository},
        {"notes", folder, no_repository},
        {"-owner/notes", folder, no_repository},
        {"owner/-notes", folder, no_repository},
        {"https://" + host + "/owner/--upload-pack=touch", folder, no_repository},
        {"owner/notes", "relative/folder", relative_folder},
        {"owner/notes", "", relative_folder},
        {"owner/notes", "-folder", relative_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.repo + " in " + c.folder);
        Harness core;
        std::string git_before = log_text(github().git_log);
        std::string gh_before = log_text(github().gh_log);

        auto r = core.link(c.folder, c.repo);

        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(log_text(github().git_log), git_before) << "no git run";
        EXPECT_EQ(log_text(github().gh_log), gh_before) << "no gh run";
        // The refusal comes before the config is saved, a message is sent or an event goes out, so
        // the app is left as it was.
        EXPECT_FALSE(fs::exists(core.state.config_path));
        EXPECT_TRUE(core.messages().empty());
        EXPECT_TRUE(core.shell.events().empty());
    }
}

TEST(LinkFolder, refusesAFolderThatIsNeitherACheckoutNorEmpty)
{
    gh_fails();
    github_repo("owner/refused");
    struct Case
    {
        const char* name;
        std::vector<std::string> entries;
    };
    // A lone .DS_Store lets a folder count as empty, as the failed-clone test shows, but
    // .localized does not, nor does a note beside .DS_Store. An empty entries list stands for a
    // folder that does not exist; it is refused and not created.
    for (const Case& c : {Case{".localized", {".localized"}},
                          Case{"a note beside .DS_Store", {".DS_Store", "notes.txt"}},
                          Case{"missing folder", {}}}) {
        SCOPED_TRACE(c.name);
        fs::path folder = empty_folder();
        if (c.entries.empty()) {
            fs::remove(folder);
        }
        for (const auto& e : c.entries) {
            write_file(folder / e, "x");
        }
        std::string gh_before = log_text(github().gh_log);
        Harness core;

        auto r = core.link(folder.string(), "owner/refused");

        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), not_a_checkout);
        // The folder is judged before a clone starts, so gh is not even tried. Git's log is left
        // out of the check, since telling a checkout from a plain folder may itself need git.
        EXPECT_EQ(log_text(github().gh_log), gh_before);
        EXPECT_FALSE(fs::exists(core.state.config_path));
    }
}

TEST(LinkFolder, clonesAnEmptyFolderWithGit_whenGhFails_andRecordsWatchesAndReports)
{
    gh_fails();
    fs::path remote = github_repo("owner/notes");
    fs::path folder = empty_folder();
    Harness core;

    auto r = core.link(folder.string(), "https://" + host + "/Owner/Notes.git");

    ASSERT_TRUE(r.ok()) << r.error();
    const std::string message = "Cloned owner/notes (" + short_head(folder) + ").";
    EXPECT_EQ(r.value(), message);
    EXPECT_EQ(head_of(folder), head_of(remote, "main"));
    // gh gets the first try and is given the slug; git follows with the full address. The -- in
    // both calls ends the options, so what comes after it is read as a plain argument.
    EXPECT_NE(log_text(github().gh_log).find("repo clone -- owner/notes " + folder.string() + "\n"),
              std::string::npos);
    EXPECT_NE(log_text(github().git_log)
                  .find("clone --progress -- https://" + host + "/owner/notes.git " +
                        folder.string() + "\n"),
              std::string::npos)
        << "the clone runs without the author prefix";

    const std::string id = "p-" + folder.string();
    Config saved = load_config(core.state.config_path);
    ASSERT_EQ(saved.projects.size(), 1u);
    // The record keeps the repository text as it was given, although the clone used the slug made
    // from it. Without a cloud id the project id is p- plus the folder, and a new project starts
    // with automatic sync and a wait of 300000.
    EXPECT_EQ(to_json(saved.projects[0]),
              to_json(Project{id, "Notes", folder.string(), "https://" + host + "/Owner/Notes.git",
                              true, "", SyncMode::Auto, 300000}));
    auto msgs = core.messages();
    ASSERT_EQ(msgs.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<MsgWatch>(msgs[0]));
    EXPECT_EQ(std::get<MsgWatch>(msgs[0]).folder, folder.string());
    EXPECT_EQ(core.state.statuses[id].state, "synced");
    EXPECT_EQ(core.state.statuses[id].detail, message);
    auto events = core.shell.events();
    // How many progress events arrive depends on what git prints during the clone. They are
    // dropped so that the other two can be checked by position: the status first, then the
    // history.
    std::erase_if(events, [](const auto& e) { return e.first == "clone_progress"; });
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(std::string("status"), TJson("synced")));
    EXPECT_EQ(events[1], std::make_pair(std::string("history"), TJson(id)));
}

TEST(CloneProgress, readsGitsProgressLines_andNothingElse)
{
    struct Case
    {
        const char* line;
        std::optional<CloneProgress> want;
    };
    // A line counts when it has a phase, a percentage up to 100 and a count in the form
    // (done/total). The "remote:" prefix is not part of the phase and text after the bracket is
    // ignored, so the second line gives Counting objects, 3, 1 and 32. A line without a
    // percentage, with 142%, with an unclosed bracket or with an empty phase yields nothing.
    const Case cases[] = {
        {"Receiving objects:  42% (120/286), 1.20 MiB | 2.40 MiB/s",
         CloneProgress{"Receiving objects", 42, 120, 286}},
        {"remote: Counting objects:   3% (1/32)        ",
         CloneProgress{"Counting objects", 3, 1, 32}},
        {"Resolving deltas: 100% (7/7), done.", CloneProgress{"Resolving deltas", 100, 7, 7}},
        {"remote: Enumerating objects: 32, done.", std::nullopt},
        {"Cloning into 'notes'...", std::nullopt},
        {"Receiving objects: 142% (1/2)", std::nullopt},
        {"Receiving objects: 42% (1 of 2)", std::nullopt},
        {"Receiving objects: 42% (1/", std::nullopt},
        {": 42% (1/2)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_clone_progress(c.line), c.want) << c.line;
    }
}

TEST(LinkFolder, cloneOverTheNetworkProtocol_reportsGitsProgress_asItGoes)
{
    gh_fails();
    fs::path remote = github_repo("owner/progress");
    fs::path seed = make_temp_dir("progress-seed");
    sh("git clone -q '" + remote.string() +
           "' . && for i in $(seq 1 60); do echo $i > f$i.md; "
           "done && git add -A && git commit -q -m more && git push -q origin HEAD:main",
       seed);
    // A file:// address goes through upload-pack, as a remote does; a plain path would be copied.
    sh("git config --global url.file://" + remote.string() + ".insteadOf https://" + host +
       "/owner/progress.git");
    fs::path folder = empty_folder();
    Harness core;

    auto r = core.link(folder.string(), "owner/progress");

    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<TJson> reports;
    for (const auto& [name, payload] : core.shell.events()) {
        if (name == "clone_progress") {
            reports.push_back(payload);
        }
    }
    ASSERT_FALSE(reports.empty());
    // Another phase can follow the receiving one, so its 100 percent is looked for in the whole
    // list and not just in the last report.
    bool received_all = false;
    for (const auto& p : reports) {
        EXPECT_EQ(p["folder"], folder.string());
        EXPECT_LE(p["done"].get<std::uint64_t>(), p["total"].get<std::uint64_t>()) << p.dump();
        received_all = received_all || (p["phase"] == "Receiving objects" && p["percent"] == 100);
    }
    EXPECT_TRUE(received_all) << reports.back().dump();
    // Each report moved the phase or the percentage.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_FALSE(reports[i]["phase"] == reports[i - 1]["phase"] &&
                     reports[i]["percent"] == reports[i - 1]["percent"])
            << reports[i].dump();
    }
    // The history event closes the link, so no progress report may come after it.
    EXPECT_EQ(core.shell.events().back().first, "history");
}

TEST(LinkFolder, clonesWithGh_thenPublishesTheIgnoreRules_intoTheMessage)
{
    gh_clones();
    fs::path remote = github_repo("owner/bare-notes", false);
    fs::path folder = empty_folder();
    // Taken before the link, because the ignore rules add a commit of their own to main. The
    // message must name the commit that was cloned, not the one made afterwards.
    std::string first = head_of(remote, "main");
    std::string git_before = log_text(github().git_log);
    Harness core;

    auto r = core.link(folder.string(), "owner/bare-notes");

    ASSERT_TRUE(r.ok()) << r.error();
    std::string cloned = sh("git rev-parse --short " + first, folder);
    cloned.pop_back();
    EXPECT_EQ(r.value(), "Cloned owner/bare-notes (" + cloned +
                             "). OS metadata such as .DS_Store is now ignored.");
    // Read from the bare repository, so it shows that the new commit was pushed and not merely
    // made.
    EXPECT_EQ(sh("git log -1 --format=%s main", remote), "lintel: ignore OS metadata files\n");
    std::string git_calls = log_text(github().git_log).substr(git_before.size());
    EXPECT_EQ(git_calls.find("clone -- https://"), std::string::npos) << git_calls;
}

TEST(LinkFolder, failedClone_reportsGitsText_andRecordsNothing)
{
    gh_fails();
    github_repo("owner/ds-store");
    struct Case
    {
        const char* name;
        std::string slug;
        bool ds_store;
        std::string text_start;
    };
    // The folder check lets a lone .DS_Store pass, but git itself refuses a target that is not
    // empty, so this case fails one step later than a folder with .localized. For the missing
    // repository the error begins with git's ordinary "Cloning into" line, so it holds git's text
    // from the start and not just the fatal part.
    for (const Case& c : {Case{".DS_Store counts as empty, git then refuses", "owner/ds-store",
                               true, "Could not clone owner/ds-store. fatal: destination path "},
                          Case{"no such repository", "owner/missing", false,
                               "Could not clone owner/missing. Cloning into "}}) {
        SCOPED_TRACE(c.name);
        fs::path folder = empty_folder();
        if (c.ds_store) {
            write_file(folder / ".DS_Store", "finder");
        }
        std::string gh_before = log_text(github().gh_log);
        Harness core;

        auto r = core.link(folder.string(), c.slug);

        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, c.text_start.size()), c.text_start) << r.error();
        // Git ends its text with a line feed; equality with the trimmed copy shows that the error
        // does not pass it on.
        EXPECT_EQ(r.error(), trim(r.error()));
        EXPECT_NE(log_text(github().gh_log).substr(gh_before.size()), "") << "gh was tried first";
        EXPECT_FALSE(fs::exists(core.state.config_path));
        EXPECT_TRUE(core.messages().empty());
    }
}

TEST(LinkFolder, workTreeOfAnotherOrNoRepository_isRefusedWithBothTexts)
{
    fs::path other = github_repo("other/repo");
    fs::path elsewhere = clone_of(other, "elsewhere");
    // The blanks in front of the address do not reach the message, which otherwise shows it as
    // written, capitals and .git included. The wanted repository appears there as its slug.
    sh("git remote set-url origin '  https://" + host + "/Other/Repo.git'", elsewhere);
    fs::path no_origin = empty_folder();
    sh("git init -q", no_origin);

    // A refused link records nothing, so one harness can serve both calls.
    Harness core;
    auto r = core.link(no_origin.string(), "owner/notes");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This folder is a git repo without a GitHub remote. Choose an empty "
                         "folder to clone owner/notes.");

    r = core.link(elsewhere.string(), "Owner/Notes");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This folder is already a git repo for https://" + host +
                             "/Other/Repo.git. Choose that project's checkout, or an empty "
                             "folder to clone owner/notes.");
    EXPECT_FALSE(fs::exists(core.state.config_path));
}

TEST(LinkFolder, adoptsTheRightCheckout_despiteCaseAndGitSuffix_andPullsIt)
{
    fs::path remote = github_repo("owner/adopt");
    fs::path checkout = empty_folder();
    sh("git clone -q 'git@" + host + ":owner/adopt.git' .", checkout);
    fs::path other = clone_of(remote, "other");
    write_file(other / "new.md", "from elsewhere\n");
    // Pushed from another clone after the checkout was made, so the checkout is one commit behind
    // and new.md can reach it only through a pull.
    commit_all(other, "remote edit", true);
    fs::path nested = checkout / "docs";
    fs::create_directories(nested);

    // Fixed before the loop: the nested case commits and pushes its ignore file after the pull, so
    // main moves on while the message still names the commit that was pulled.
    const std::string pulled = "Pulled owner/adopt at " + head_of(remote, "main") + ".";
    struct Case
    {
        fs::path folder;
        std::string message;
    };
    // Inside another work tree the outer repository decides; the folder gets its own ignore file.
    for (const Case& c :
         {Case{checkout, pulled},
          Case{nested, pulled + " OS metadata such as .DS_Store is now ignored."}}) {
        SCOPED_TRACE(c.folder.string());
        Harness core;
        // The checkout has an SSH address and this one is https with capitals and a final slash;
        // both reduce to the slug owner/adopt, which is what has to agree.
        auto r = core.link(c.folder.string(), "https://" + host + "/Owner/Adopt.git/");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.message);
        EXPECT_TRUE(fs::exists(checkout / "new.md"));
        EXPECT_EQ(head_of(checkout), head_of(remote, "main"));
        // The chosen folder is recorded, not the top of the repository around it.
        EXPECT_EQ(core.state.config.projects.at(0).folder, c.folder.string());
    }
}

// Green means pushed: a link that leaves commits only on this computer (an adopted branch ahead of
// its remote, or the ignore rules' commit of a clone) pushes them, or shows the project pending
// until a later pull pushes them.
TEST(LinkFolder, commitsNotOnTheRemote_arePushedBeforeSynced_elseThePendingTextsShow)
{
    gh_fails();
    struct Case
    {
        std::string slug;
        bool clone;  // into an empty folder; otherwise a checkout with a commit of its own
        bool refuse; // the remote declines every push
        std::string state;
    };
    // In the first two cases the checkout is one commit ahead of its remote; in the third the
    // ignore rules create the commit after the clone. The link itself succeeds in all three, and
    // the status is what tells whether the commit reached the remote.
    const std::vector<Case> cases = {
        {"owner/ahead", false, false, "synced"},
        {"owner/ahead-refused", false, true, "pending"},
        {"owner/clone-refused", true, true, "pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug);
        // Without the ignore file, so the clone commits one.
        fs::path remote = github_repo(c.slug, !c.clone);
        fs::path folder = empty_folder();
        if (!c.clone) {
            sh("git clone -q 'git@" + host + ":" + c.slug + ".git' .", folder);
            write_file(folder / "local.md", "written before the link\n");
            commit_all(folder, "a commit only here");
        }
        // Git runs this hook on the receiving side before it updates a branch. A non-zero exit
        // declines the whole push, and what the hook writes to stderr is passed on to the pusher,
        // where the status detail is expected to show it.
        const fs::path hook = remote / "hooks" / "pre-receive";
        if (c.refuse) {
            write_file(hook, "#!/bin/sh\necho 'declined for the test' >&2\nexit 1\n");
            // Git skips a hook that is not executable, and the push would then go through.
            fs::permissions(hook, fs::perms::owner_all);
        }
        Harness core;

        auto r = core.link(folder.string(), c.slug);

        ASSERT_TRUE(r.ok()) << r.error();
        const std::string id = "p-" + folder.string();
        const ProjectStatus st = core.state.statuses[id];
        EXPECT_EQ(st.state, c.state) << st.detail;
        if (c.state == "synced") {
            EXPECT_EQ(st.detail, r.value());
            EXPECT_EQ(head_of(remote, "main"), head_of(folder));
            continue;
        }
        EXPECT_TRUE(st.detail.starts_with("Push failed: ")) << st.detail;
        EXPECT_NE(st.detail.find("declined for the test"), std::string::npos) << st.detail;
        EXPECT_NE(head_of(remote, "main"), head_of(folder));

        // Once the remote takes pushes again, the next scheduled pull delivers them.
        fs::remove(hook);
        // The remote has nothing new at this point, so a mere fetch would leave the two heads
        // different; the pull also has to push the waiting commit.
        scheduled_pull(core.state, core.shell, core.state.config.projects.at(0));
        EXPECT_EQ(core.state.statuses[id].state, "synced") << core.state.statuses[id].detail;
        EXPECT_EQ(head_of(remote, "main"), head_of(folder));
    }
}

TEST(LinkFolder, replacesEarlierRecords_andCarriesOnlySyncModeAndWait)
{
    gh_fails();
    github_repo("owner/relink");
    struct Case
    {
        const char* name;
        // Takes the folder as an argument because its path, which is part of the record and often
        // of the id, is first known inside the loop.
        std::function<std::vector<Project>(const std::string& folder)> before;
        std::optional<std::string> cloud;
        std::function<std::vector<Project>(const std::string& folder)> after;
    };
    // The record a link is expected to write: name, repository and team flag are those of the
    // request, while mode and wait come from an earlier record or from the defaults.
    const auto linked = [](std::string id, const std::string& folder, std::string cloud,
                           SyncMode mode, std::uint64_t wait) {
        return Project{id, "Notes", folder, "owner/relink", true, cloud, mode, wait};
    };
    // Earlier records without a cloud id must not count as matches of an absent one.
    const auto other = project("other", "/elsewhere/other", "", SyncMode::Manual, 40000);
    const auto third = project("third", "/elsewhere/third", "", SyncMode::Auto, 90000);
    // The new id is the cloud id, or p- plus the folder when there is none, and the new record
    // goes to the end. A record with the same id or folder is replaced; one with the same id or
    // cloud id lends its mode and wait, so "old" lends Manual and 60000 and stays. In the last
    // case the id changes to xyz, so the earlier record on that folder goes and the new one starts
    // with Auto and 300000.
    const Case cases[] = {
        {"relink of the same folder keeps mode and wait, goes to the end",
         [&](const std::string& f) {
             return std::vector{other, project("p-" + f, f, "", SyncMode::Manual, 45000), third};
         },
         std::nullopt,
         [&](const std::string& f) {
             return std::vector{other, third, linked("p-" + f, f, "", SyncMode::Manual, 45000)};
         }},
        {"an empty cloud id counts as none",
         [&](const std::string& f) {
             return std::vector{project("p-" + f, f, "", SyncMode::Manual, 50000)};
         },
         std::string(""),
         [&](const std::string& f) {
             return std::vector{linked("p-" + f, f, "", SyncMode::Manual, 50000)};
         }},
        {"a record sharing only the cloud id lends its settings and stays",
         [&](const std::string&) {
             return std::vector{project("old", "/elsewhere/old", "abc", SyncMode::Manual, 60000)};
         },
         std::string("abc"),
         [&](const std::string& f) {
             return std::vector{project("old", "/elsewhere/old", "abc", SyncMode::Manual, 60000),
                                linked("abc", f, "abc", SyncMode::Manual, 60000)};
         }},
        {"the installed record of the cloud project is replaced",
         [&](const std::string&) {
             return std::vector{other, project("abc", "", "abc", SyncMode::Manual, 300000)};
         },
         std::string("abc"),
         [&](const std::string& f) {
             return std::vector{other, linked("abc", f, "abc", SyncMode::Manual, 300000)};
         }},
        {"another identity on the same folder goes, without lending its settings",
         [&](const std::string& f) {
             return std::vector{project("p-" + f, f, "", SyncMode::Manual, 70000)};
         },
         std::string("xyz"),
         [&](const std::string& f) {
             return std::vector{linked("xyz", f, "xyz", SyncMode::Auto, 300000)};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = empty_folder().string();
        Config config;
        config.projects = c.before(folder);
        Harness core(config);

        auto r = core.link(folder, "owner/relink", c.cloud);

        ASSERT_TRUE(r.ok()) << r.error();
        Json got = Json::array(), want = Json::array();
        // Read back from the file, so the comparison covers what was saved and not just the state
        // in memory. Both sides are arrays, which makes the order of the records count.
        for (const auto& p : load_config(core.state.config_path).projects) {
            got.push_back(to_json(p));
        }
        for (const auto& p : c.after(folder)) {
            want.push_back(to_json(p));
        }
        EXPECT_EQ(got.dump(1), want.dump(1));
    }
}

TEST(LinkFolder, command_readsItsArguments_andTreatsNullCloudIdAsAbsent)
{
    gh_fails();
    github_repo("owner/command");
    const Dispatcher dispatcher = make_dispatcher();
    for (bool null_cloud_id : {false, true}) {
        SCOPED_TRACE(null_cloud_id ? "null" : "absent");
        const std::string folder = empty_folder().string();
        Harness core;
        Core c{core.state, core.shell};
        TJson args = {
            {"folder", folder}, {"name", "N"}, {"githubRepo", "owner/command"}, {"team", false}};
        if (null_cloud_id) {
            args["cloudProjectId"] = nullptr;
        }
        auto r = dispatcher.call(c, "link_folder", args);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r.value().is_string());
        // With the key left out or null, the id falls back to the folder, as it does for an empty
        // cloud id.
        EXPECT_EQ(core.state.config.projects.at(0).id, "p-" + folder);
        EXPECT_EQ(core.state.config.projects.at(0).cloud_project_id, "");
    }
    Harness core;
    Core c{core.state, core.shell};
    // An empty githubRepo passes as an argument and is refused by the link itself, with the same
    // text as a direct call gives.
    auto refused = dispatcher.call(
        c, "link_folder", {{"folder", "/x"}, {"name", "N"}, {"githubRepo", ""}, {"team", false}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), no_repository);
    // Two arguments are wrong here, since githubRepo is missing and team is a number; the error
    // has to name the missing one.
    auto bad = dispatcher.call(c, "link_folder", {{"folder", "/x"}, {"name", "N"}, {"team", 1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("githubRepo"), std::string::npos) << bad.error();
}

TEST(InstallProject, recordsOnce_andLeavesTheFileAloneWhenKnown)
{
    Config config;
    config.projects = {project("local", "/a", "cloud-1", SyncMode::Auto, 30000)};
    Harness core(config);

    // Without a cloud id there is nothing to identify the record by, so the answer is false and no
    // file is written.
    EXPECT_FALSE(install_project(core.state, "", "N", "o/n", false, SyncMode::Auto));
    EXPECT_FALSE(fs::exists(core.state.config_path));

    // An installed project has no folder yet. Its cloud id doubles as its own id, which is how a
    // later link finds the record and replaces it.
    EXPECT_TRUE(install_project(core.state, "cat-9", "Cat", "o/cat", true, SyncMode::Manual));
    Config saved = load_config(core.state.config_path);
    ASSERT_EQ(saved.projects.size(), 2u);
    EXPECT_EQ(to_json(saved.projects[1]), to_json(Project{"cat-9", "Cat", "", "o/cat", true,
                                                          "cat-9", SyncMode::Manual, 300000}));

    // With the file gone, a save during the calls below would bring it back and be noticed.
    fs::remove(core.state.config_path);
    // A project is known when its id or its cloud id matches: "local" is found by the first,
    // "cloud-1" by the second. The answer is still true, because the project is there, but no
    // second record is added.
    for (const char* known : {"cat-9", "local", "cloud-1"}) {
        EXPECT_TRUE(install_project(core.state, known, "Again", "o/x", false, SyncMode::Auto))
            << known;
    }
    EXPECT_FALSE(fs::exists(core.state.config_path)) << "not saved again";
    EXPECT_EQ(core.state.config.projects.size(), 2u);
    // Installing alone starts nothing: no folder is handed to the engine for watching, and no
    // status or history event goes out.
    EXPECT_TRUE(core.messages().empty());
    EXPECT_TRUE(core.shell.events().empty());
}
