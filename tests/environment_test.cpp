/*
 * Runs the git, gh, ssh and terminal probes as real processes against shell scripts placed on
 * PATH, then checks both the answer and what was run. Many of the scripts append a line to one
 * shared log, and the tests read it back to learn the order, folder, arguments and start time of
 * calls. The fixture puts the process-wide environment into a known state before a test and undoes
 * it afterwards. Tests of time limits use either a clock that runs ten times too fast or real
 * seconds.
 */
#include "base/build_settings.h"
#include "engine/trigger.h"
#include "fixture.h"
#include "git/environment.h"
#include "git/git.h"
#include "recording_shell.h"
#include "shell/dispatch.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// The logging fakes all append to this one file, so a test that wants the calls of a single run
// has to delete it before that run.
fs::path calls_log()
{
    return test_root() / "calls.log";
}

// Reads the file again on each call, so a vector taken earlier doesn't show later calls. Lines are
// in the order in which the scripts wrote them.
std::vector<std::string> logged_calls()
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(calls_log()));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A fake that logs "name|folder|GIT_TERMINAL_PROMPT|arguments" with a start time, then runs body.
std::string logging_script(const std::string& name, const std::string& body)
{
    // The time goes last so that started_at can cut at the final '|', whatever the arguments
    // contain. "${GIT_TERMINAL_PROMPT-unset}" writes "unset" only when the variable is absent; an
    // empty value stays empty. date has an absolute path because PATH may hold nothing but the
    // fakes. A line may read "git|/tmp/notes|0|ls-remote --exit-code origin HEAD|1700000000.25".
    return "#!/bin/sh\n"
           "echo \"" +
           name + "|$(pwd -P)|${GIT_TERMINAL_PROMPT-unset}|$*|$(/bin/date +%s.%N)\" >> '" +
           calls_log().string() + "'\n" + body + "\n";
}

// git itself, logged, with some subcommands replaced: each case is a shell case pattern on
// " $* " and its commands.
void fake_git(const std::vector<std::pair<std::string, std::string>>& replaced = {})
{
    // The spaces around $* let a pattern such as *" ls-remote "* match a whole argument even when
    // it is the first or the last one.
    std::string body = "case \" $* \" in\n";
    for (const auto& [pattern, commands] : replaced) {
        // Commands that don't exit fall out of the case and on to the real git below. A
        // replacement can therefore apply under a condition, for instance in one folder only.
        body += "  " + pattern + ") " + commands + " ;;\n";
    }
    // The absolute path keeps the fake from finding itself on PATH. With exec, git takes over the
    // script's process, so its exit status is what the caller sees.
    body += "esac\nexec /usr/bin/git \"$@\"";
    add_fake_program("git", logging_script("git", body));
}

// ssh uses 255 for its own failures, unlike the status 1 that goes with the greeting in one of the
// sign-in cases.
const std::string ssh_refused =
    "echo 'git@github.com: Permission denied (publickey).' >&2; exit 255";
// Answering --version makes gh count as installed, while any other call, such as auth status,
// fails as signed out.
const std::string gh_present_signed_out =
    "case \"$1\" in --version) echo 'gh version 2.40.0'; exit 0 ;; esac\n"
    "echo 'You are not logged into any GitHub hosts.' >&2; exit 1";

// Based on the steady clock, so a change of the system time can't distort a measured duration.
double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The start time the fake logged for the first call whose line contains needle.
double started_at(const std::string& needle)
{
    // Needles are best written with their '|' borders, so that they match a whole field and not
    // part of another one.
    for (const std::string& line : logged_calls()) {
        if (line.find(needle) != std::string::npos) {
            return std::stod(line.substr(line.rfind('|') + 1));
        }
    }
    // Records a failure without ending the test, so the caller goes on with 0 and its comparisons
    // of times are likely to fail too.
    ADD_FAILURE() << "no call with " << needle;
    return 0;
}

// Environment variables belong to the whole process, so whatever a test changes here would leak
// into the next one without the restoring in TearDown. Sign-in routes are tried when the project
// list in state is empty; linked projects switch the check to their remotes.
class Environment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Copied into a string because the pointer from getenv may go stale at the next setenv.
        saved_path_ = std::getenv("PATH");
        // The code must add it itself where a prompt could appear.
        ::unsetenv("GIT_TERMINAL_PROMPT");
        // The real ssh would try the network.
        add_fake_program("ssh", logging_script("ssh", ssh_refused));
        // Drops the git program an earlier test may have settled on, so the lookup starts afresh.
        clear_git_program();
    }
    // Also called by hand between the cases of stoppedRuns_leaveNoProcessBehind, so it must leave
    // things ready for another SetUp. GIT_TERMINAL_PROMPT ends as 0 whatever it was before, which
    // keeps git in later tests from asking at a terminal.
    void TearDown() override
    {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
        // A test that adds a fake under another name must remove it itself or extend this list.
        for (const char* name : {"git", "gh", "ssh", "x-terminal-emulator"}) {
            remove_fake_program(name);
        }
        // With an error code, a failed removal can't throw out of the teardown.
        std::error_code ec;
        fs::remove(calls_log(), ec);
        clear_git_program();
    }
    // Hides the system's own programs, so real ones can be reached only by absolute path. Scripts
    // that run under this setting must call external tools that way.
    void only_fakes_on_path() { ::setenv("PATH", fake_bin().c_str(), 1); }

    // The reference points into the vector and may dangle after the next call. An empty folder
    // makes the project an unlinked one.
    Project& link(const std::string& name, const fs::path& folder)
    {
        Project p;
        p.id = name;
        p.name = name;
        p.folder = folder.string();
        state.config.projects.push_back(p);
        return state.config.projects.back();
    }

    AppState state;
    std::string saved_path_;
};

} // namespace

TEST_F(Environment, gitMissing_reportsNotInstalled_withGhStillProbed)
{
    for (bool gh : {false, true}) {
        SCOPED_TRACE(gh ? "with gh" : "without gh");
        if (gh) {
            add_fake_program("gh", logging_script("gh", gh_present_signed_out));
        }
        // The path names a program that doesn't exist, so the git probe fails even on a machine
        // where git is installed.
        GitSetup s = check_environment(state, (test_root() / "no-such-git").string());
        // Comparing the dumped text pins the order of the keys as well as their values.
        EXPECT_EQ(to_json(s).dump(),
                  TJson({{"installed", false},
                         {"version", ""},
                         {"github", false},
                         {"ghInstalled", gh},
                         {"os", "linux"},
                         {"detail",
                          "Git is not installed, so notes cannot be cloned, pulled, or pushed."}})
                      .dump());
    }
}

TEST_F(Environment, gitOnPathFailing_fallsBackToFixedLocation_andCacheIsClearedEachCheck)
{
    only_fakes_on_path();
    add_fake_program("git", logging_script("git", "exit 1"));
    GitSetup fallback = git_setup(state);
    EXPECT_TRUE(fallback.installed);
    // The failing git on PATH is passed over, and the fixed path that worked is remembered as the
    // program to run.
    EXPECT_EQ(git_program(), "/usr/bin/git");
    const std::string real_version = trim(sh("/usr/bin/git --version"));
    EXPECT_EQ("git version " + fallback.version, real_version);
    EXPECT_EQ(logged_calls().at(0).find("git|"), 0u); // PATH's git was asked first

    // A git that appears on PATH is found at the next check; its version text is trimmed.
    add_fake_program("git", "#!/bin/sh\n"
                            "case \"$1\" in --version) printf 'git version 2.39.3 (Apple "
                            "Git-146)\\r\\nmore\\n'; exit 0 ;; esac\nexit 1\n");
    // Nothing clears the remembered program between the two checks here, so finding the new fake
    // proves that git_setup looks again by itself.
    GitSetup found = git_setup(state);
    EXPECT_TRUE(found.installed);
    // Of "git version 2.39.3 (Apple Git-146)\r\nmore\n" only the first line is kept, without its
    // prefix and the carriage return.
    EXPECT_EQ(found.version, "2.39.3 (Apple Git-146)");
    EXPECT_EQ(git_program(), "git");
    EXPECT_FALSE(found.github);
    EXPECT_EQ(found.detail, "Git is installed, but this computer is not signed in to GitHub.");
}

TEST_F(Environment, linkedProjects_areCheckedInOrder_untilTheFirstProblem)
{
    fs::path remote = make_remote();
    fs::path good = clone_of(remote, "good");
    fs::path plain = make_temp_dir("plain");
    fs::path broken = clone_of(remote, "broken");
    // The folder stays a valid work tree, so its check gets past that step and fails only when the
    // remote is asked.
    sh("git remote set-url origin /nonexistent/notes.git", broken);
    fs::path blank = clone_of(remote, "blank");
    // Only in the blank folder does ls-remote fail with nothing but whitespace on stderr, which
    // forces the general sentence. Elsewhere the test is false and the real git answers. The
    // folder must be free of symbolic links, since pwd -P prints the resolved path.
    fake_git({{"*\" ls-remote \"*", "[ \"$(pwd -P)\" = '" + blank.string() +
                                        "' ] && { printf '\\n  \\n' >&2; exit 2; }"}});

    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, fs::path>> projects;
        bool github;
        std::string detail;
    };
    // A problem is reported with the project's name in front. "Broken" stands before "Good" in its
    // case to show that a later healthy project doesn't hide an earlier failure.
    const std::vector<Case> cases = {
        {"all fine, unlinked skipped", {{"Good", good}, {"Unlinked", ""}}, true, ""},
        {"second not a work tree",
         {{"Good", good}, {"Plain", plain}},
         false,
         "Plain: This folder is not a Git repository."},
        {"origin missing",
         {{"Broken", broken}, {"Good", good}},
         false,
         "Broken: fatal: '/nonexistent/notes.git' does not appear to be a git repository"},
        {"failure without text",
         {{"Blank", blank}},
         false,
         "Blank: Git could not reach this repository."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state.config.projects.clear();
        for (const auto& [name, folder] : c.projects) {
            link(name, folder);
        }
        std::error_code ec;
        // Each case starts with an empty log, so after the loop it holds the calls of the last
        // case alone.
        fs::remove(calls_log(), ec);
        GitSetup s = git_setup(state);
        EXPECT_TRUE(s.installed);
        EXPECT_EQ(s.github, c.github);
        EXPECT_EQ(s.detail, c.detail);
        EXPECT_FALSE(s.gh_installed);
    }

    // The last case's ls-remote carried the no-prompt setting and no author prefix; in the
    // "second not a work tree" order, the first folder's remote was asked before the second.
    bool saw_ls_remote = false;
    for (const std::string& line : logged_calls()) {
        if (line.find("ls-remote") != std::string::npos) {
            saw_ls_remote = true;
            // The needle starts at the prompt field, so any option placed before ls-remote would
            // break the match.
            EXPECT_NE(line.find("|0|ls-remote --exit-code origin HEAD|"), std::string::npos)
                << line;
        }
    }
    EXPECT_TRUE(saw_ls_remote);
    // The log of this order was deleted when the following case began, so the run is repeated to
    // look at its calls.
    state.config.projects.clear();
    link("Good", good);
    link("Plain", plain);
    std::error_code ec;
    fs::remove(calls_log(), ec);
    (void)git_setup(state);
    auto lines = logged_calls();
    // Gives the position of the first line that contains both texts, or -1. Callers wrap the
    // folder in '|' so that a longer path with the same beginning doesn't match.
    auto index_of = [&](const std::string& a, const std::string& b) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    int first = index_of("|" + good.string() + "|", "ls-remote");
    int second = index_of("|" + plain.string() + "|", "rev-parse --is-inside-work-tree");
    // Must stop the test: with first at -1, a second found at 0 would pass the comparison below
    // without proving any order.
    ASSERT_GE(first, 0);
    EXPECT_GT(second, first);
}

TEST_F(Environment, withoutLinkedProjects_anyOfTheThreeSignInRoutesCounts)
{
    // cat saves what git wrote to the helper's input, so the request itself can be compared at the
    // end of the test.
    const std::string answer =
        "cat > '" + (test_root() / "request").string() +
        "'; printf 'protocol=https\\nhost=github.com\\nusername=u\\npassword=hunter2\\n'; exit 0";
    struct Case
    {
        const char* what;
        std::string gh; // empty: not installed
        std::string ssh;
        std::string credential; // empty: git's own answer (no helper: nothing)
        bool github;
    };
    // The greeting has odd capitals and status 1, so it must be recognised by its text in any
    // case, not by the exit status. A password line counts only if the command also succeeds,
    // which the failing variant shows.
    const std::vector<Case> cases = {
        {"gh signed in", "exit 0", ssh_refused, "", true},
        {"ssh greets with status 1", gh_present_signed_out,
         "echo \"Hi ada! You've SuccessFully Authenticated, but GitHub does not provide shell "
         "access.\" >&2; exit 1",
         "", true},
        {"stored password", "", ssh_refused, answer, true},
        {"password line but failing", "", ssh_refused, "cat >/dev/null; echo password=x; exit 1",
         false},
        {"nothing works", gh_present_signed_out, ssh_refused, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(calls_log(), ec);
        // The gh of the previous case would otherwise remain, and an empty entry has to mean that
        // it isn't installed.
        remove_fake_program("gh");
        if (!c.gh.empty()) {
            add_fake_program("gh", logging_script("gh", c.gh));
        }
        add_fake_program("ssh", logging_script("ssh", c.ssh));
        if (c.credential.empty()) {
            fake_git();
        } else {
            fake_git({{"*\" credential fill \"*", c.credential}});
        }
        GitSetup s = git_setup(state);
        EXPECT_EQ(s.github, c.github);
        EXPECT_EQ(s.detail,
                  c.github ? ""
                           : "Git is installed, but this computer is not signed in to GitHub.");
    }

    // What the routes were asked, from the last runs of each.
    std::string last_ssh, last_gh, last_fill;
    // The log holds only the last case, in which no route succeeds, so all three were tried. The
    // gh branch also asks for "auth" to skip the version probe.
    for (const std::string& line : logged_calls()) {
        if (line.rfind("ssh|", 0) == 0) {
            last_ssh = line;
        } else if (line.rfind("gh|", 0) == 0 && line.find("auth") != std::string::npos) {
            last_gh = line;
        } else if (line.find("credential fill") != std::string::npos) {
            last_fill = line;
        }
    }
    EXPECT_NE(last_gh.find("|auth status|"), std::string::npos) << last_gh;
    EXPECT_NE(last_ssh.find("|-o BatchMode=yes -o StrictHostKeyChecking=accept-new -o "
                            "ConnectTimeout=5 -T git@github.com|"),
              std::string::npos)
        << last_ssh;
    EXPECT_NE(last_fill.find("|0|credential fill|"), std::string::npos) << last_fill;
    // The file dates from the "stored password" case, as neither later case writes it. The blank
    // line at the end closes the request in git's credential protocol.
    EXPECT_EQ(read_file(test_root() / "request"), "protocol=https\nhost=github.com\n\n");
}

// The limits, on a clock running ten times faster than real time: gh 4 s, ssh 8 s, fill 3 s.
TEST_F(Environment, hangingSignInRoutes_areEachKilledAtTheirLimit)
{
    // The version probe must still answer at once, or the hang would hit that call and not auth
    // status.
    add_fake_program("gh", logging_script("gh", "[ \"$1\" = --version ] && exit 0; exec sleep 60"));
    add_fake_program("ssh", logging_script("ssh", "exec sleep 60"));
    fake_git({{"*\" credential fill \"*", "exec sleep 60"}});
    const auto base = Clock::now();
    // Time since base is multiplied by ten, so a limit of 4 seconds is used up after 0.4 real
    // seconds.
    MonotonicClock fast = [base] { return base + (Clock::now() - base) * 10; };
    GitSetup s = git_setup(state, fast);
    // Uses the system clock because the scripts log wall time from date; a steady clock value
    // couldn't be subtracted from theirs.
    const double end =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_FALSE(s.github);
    EXPECT_TRUE(s.gh_installed);
    const double gh_auth = started_at("|auth status|");
    const double ssh = started_at("|-o BatchMode=yes");
    const double fill = started_at("|credential fill|");
    // Each gap is the limit in fast seconds plus at most one 40 ms real poll, the stop of the
    // child's group and the next process's start; a loaded machine stretches the latter two, and a
    // limit that were not kept would miss by the child's whole 60 s. Each start is the time its
    // script logged, which a loaded machine delays too, so a gap may also come out a little short.
    struct Gap
    {
        double from;
        double to;
        double limit;
    };
    // The routes run one after the other, so the start of the next process marks the end of the
    // one before. If ssh starts 0.45 real seconds after gh, the gap is 4.5, which lies between 3.5
    // and 7.
    for (const Gap& g : {Gap{gh_auth, ssh, 4}, Gap{ssh, fill, 8}, Gap{fill, end, 3}}) {
        SCOPED_TRACE(g.limit);
        EXPECT_GE((g.to - g.from) * 10, g.limit - 0.5);
        EXPECT_LT((g.to - g.from) * 10, g.limit + 3);
    }
}

// Real time: a credential helper that never answers is killed after 3 seconds.
TEST_F(Environment, hangingCredentialFill_isKilledAfterThreeSeconds)
{
    // No gh fake is added and ssh refuses at once, so nearly all the measured time is spent in
    // this call.
    fake_git({{"*\" credential fill \"*", "exec sleep 60"}});
    auto start = Clock::now();
    GitSetup s = git_setup(state);
    double took = seconds_since(start);
    EXPECT_FALSE(s.github);
    EXPECT_EQ(s.detail, "Git is installed, but this computer is not signed in to GitHub.");
    EXPECT_GE(took, 3.0);
    // The 1.5 seconds above the limit leave room for the version probe, ssh and the stopping of
    // the child.
    EXPECT_LT(took, 4.5);
}

// Real time: a remote that never answers costs the linked check 12 seconds.
TEST_F(Environment, hangingLsRemote_isGivenUpAfterTwelveSeconds)
{
    fs::path work = clone_of(make_remote());
    link("Notes", work);
    fake_git({{"*\" ls-remote \"*", "exec sleep 60"}});
    auto start = Clock::now();
    GitSetup s = git_setup(state);
    double took = seconds_since(start);
    EXPECT_FALSE(s.github);
    // Running out of time has its own sentence, different from "Git could not reach this
    // repository." for a failure that prints no text.
    EXPECT_EQ(s.detail, "Notes: Git could not reach the GitHub repository.");
    EXPECT_GE(took, 12.0);
    EXPECT_LT(took, 13.5);
}

// A probe or the trigger tool is often a wrapper (a shim, a credential helper script) whose own
// child does the waiting: stopping the run must stop that child too.
TEST_F(Environment, stoppedRuns_leaveNoProcessBehind)
{
    const auto base = Clock::now();
    MonotonicClock fast = [base] { return base + (Clock::now() - base) * 10; };
    // The fake node never reads its arguments, so an empty file will do.
    const fs::path tool = make_temp_dir("tool") / "cli.js";
    write_file(tool, "");
    // Unique to this run, so another test process's children never count.
    auto marker = [](int n) {
        // Builds a command such as "sleep 61.4242", with the case number in the whole seconds and
        // the process id as the fraction. That makes it findable by its command line and distinct
        // for each case.
        return "sleep 6" + std::to_string(n) + "." + std::to_string(::getpid());
    };
    struct Case
    {
        const char* what;
        std::string marker; // the waiting grandchild's command line
        // Installs a wrapper that runs the given shell text, then starts the check that has to
        // give up on it.
        std::function<void(const std::string& wait)> run;
    };
    const std::vector<Case> cases = {
        {"gh auth status behind a shim", marker(1),
         [&](const std::string& wait) {
             // The version probe leaves before the wait, so that only auth status hangs.
             add_fake_program("gh", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\n" + wait);
             (void)git_setup(state, fast);
         }},
        {"ssh behind a shim", marker(2),
         [&](const std::string& wait) {
             add_fake_program("ssh", "#!/bin/sh\n" + wait);
             (void)git_setup(state, fast);
         }},
        {"a credential helper", marker(3),
         [&](const std::string& wait) {
             fake_git({{"*\" credential fill \"*", wait}});
             (void)git_setup(state, fast);
         }},
        {"ls-remote of a linked folder", marker(4),
         [&](const std::string& wait) {
             fake_git({{"*\" ls-remote \"*", wait}});
             // A state of its own keeps the fixture's project list empty; a linked project there
             // would turn later checks away from the sign-in routes.
             AppState linked;
             Project p;
             p.id = p.name = "Notes";
             p.folder = clone_of(make_remote()).string();
             linked.config.projects.push_back(p);
             (void)git_setup(linked, fast);
         }},
        {"the trigger tool behind a shim", marker(5),
         [&](const std::string& wait) {
             const fs::path node = make_temp_dir("node") / "node";
             write_file(node, "#!/bin/sh\n" + wait);
             fs::permissions(node, fs::perms::owner_all);
             ::setenv("LINTEL_NODE", node.c_str(), 1);
             ::setenv("LINTEL_REWRITE_CLI", tool.c_str(), 1);
             // No fast clock is passed here, unlike in the other cases. The two variables are set
             // just around this call so that they don't reach other tests.
             EXPECT_FALSE(node_cli({"evaluate-project"}, 1).ok());
             ::unsetenv("LINTEL_NODE");
             ::unsetenv("LINTEL_REWRITE_CLI");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path started = test_root() / "grandchild-started";
        std::error_code ec;
        // A file left by the previous case would make the check below pass although this case's
        // child never started. The echo after the sleep in the script keeps the shell from handing
        // its own process over to the sleep as the last command.
        fs::remove(started, ec);
        // Not exec: the wrapper stays, waiting for its own child.
        c.run("touch '" + started.string() + "'; " + c.marker + "; echo done");
        EXPECT_TRUE(fs::exists(started)) << "the waiting child never started";
        // Waits a little because a killed process can stay in the process list for a moment.
        EXPECT_TRUE(wait_until([&] { return processes_matching(c.marker).empty(); },
                               std::chrono::seconds(2)))
            << processes_matching(c.marker).size() << " process(es) left running";
        // Removes this case's hanging fakes and brings back the refusing ssh, so the next case
        // meets only its own wrapper. Ending on SetUp leaves the fixture ready for the framework's
        // final TearDown.
        TearDown();
        SetUp();
    }
}

// The terminal window is started detached; whatever it prints must not land between the
// protocol's lines.
TEST_F(Environment, throughTheHeadlessHost_theTerminalPrintsNothingIntoTheProtocol)
{
    // The script touches this file after both of its prints, so once it exists any stray output
    // has already been written.
    const fs::path done = test_root() / "terminal-done";
    add_fake_program("gh", logging_script("gh", gh_present_signed_out));
    add_fake_program("x-terminal-emulator",
                     "#!/bin/sh\necho 'terminal says hello'\necho 'terminal complains' >&2\n"
                     "touch '" +
                         done.string() + "'\n");
    Headless host(make_temp_dir("config"));
    TJson answer = host.call("connect_github");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_TRUE(wait_until([&] { return fs::exists(done); }));
    // A second exchange after the terminal has printed shows that requests and answers still line
    // up.
    TJson after = host.call("list_projects");
    EXPECT_EQ(after["ok"], true) << after.dump();
    EXPECT_EQ(host.finish(), 0);
    for (const TJson& line : host.lines()) {
        // The fixture fails the test on a line that is not JSON and keeps it as a string.
        EXPECT_FALSE(line.is_string()) << line.dump();
    }
}

TEST_F(Environment, installAndConnect_openTheRightPage_orATerminal)
{
    // Keeps a gh or terminal installed on the machine from being found, which would upset the
    // cases that lack them.
    only_fakes_on_path();
    const fs::path terminal_log = test_root() / "terminal.log";
    struct Case
    {
        const char* what;
        bool gh;
        bool terminal;
        std::string sentence;
        std::string opened; // empty: nothing opened
    };
    // Without gh the terminal stays unused even though one is present. A page is opened only when
    // no sign-in terminal could be started.
    const std::vector<Case> cases = {
        {"no GitHub CLI", false, true,
         "Install GitHub CLI, then press Connect GitHub again. It will open a terminal so you can "
         "sign in.",
         build_settings::gh_home_url},
        {"terminal opens", true, true,
         "A terminal is open. Choose GitHub.com and HTTPS, finish signing in, then press Check "
         "again.",
         ""},
        {"no terminal", true, false,
         "Open a terminal and run gh auth login, then press Check again.",
         build_settings::gh_manual_url},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        remove_fake_program("gh");
        remove_fake_program("x-terminal-emulator");
        if (c.gh) {
            add_fake_program("gh", logging_script("gh", gh_present_signed_out));
        }
        if (c.terminal) {
            // Writes to a temporary name and renames it, so the waiting loop below can't see the
            // file before its text is complete. mv needs its absolute path because PATH holds only
            // the fakes.
            add_fake_program("x-terminal-emulator", "#!/bin/sh\necho \"$*\" > '" +
                                                        terminal_log.string() + ".tmp'\n/bin/mv '" +
                                                        terminal_log.string() + ".tmp' '" +
                                                        terminal_log.string() + "'\n");
        }
        RecordingShell shell;
        EXPECT_EQ(connect_github(shell), c.sentence);
        auto calls = shell.calls();
        if (c.opened.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].name, "open_target");
            EXPECT_EQ(calls[0].target, c.opened);
        }
        if (c.gh && c.terminal) {
            // Started detached: it records its arguments once it gets to run.
            for (int i = 0; i < 250 && !fs::exists(terminal_log); ++i) {
                // At most 250 waits of 20 ms, about 5 seconds, after which the comparison below
                // fails if the terminal never ran.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_EQ(read_file(terminal_log), "-e gh auth login\n");
        }
    }

    RecordingShell shell;
    EXPECT_EQ(install_git(shell), "The Git download page is open.");
    ASSERT_EQ(shell.calls().size(), 1u);
    EXPECT_EQ(shell.calls()[0].target, build_settings::git_download_url);
}

TEST_F(Environment, commands_answerTheRecords)
{
    RecordingShell shell;
    Core core{state, shell};
    Dispatcher d;
    register_environment_commands(d);
    auto setup = d.call(core, "git_setup", TJson::object());
    ASSERT_TRUE(setup.ok()) << setup.error();
    // Collected in the order of the record, so the comparison covers the order of the fields too.
    std::vector<std::string> keys;
    for (const auto& item : setup.value().items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "version", "github", "ghInstalled", "os",
                                              "detail"}));
    EXPECT_EQ(setup.value()["os"], "linux");
    auto install = d.call(core, "install_git", TJson::object());
    ASSERT_TRUE(install.ok());
    EXPECT_EQ(install.value(), "The Git download page is open.");
    // Only success is checked, since the sentence depends on whether gh and a terminal are found
    // on the PATH in use.
    ASSERT_TRUE(d.call(core, "connect_github", TJson::object()).ok());
}
