#include "base/build_settings.h"
#include "fixture.h"
#include "git/git.h"
#include "git/process.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sstream>

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

ProcessSpec shell_script(const std::string& script)
{
    return ProcessSpec{"/bin/sh", {"-c", script}, {}, {}, {}};
}

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

} // namespace

TEST(GitRun, commitAuthor_fallsBackToProductName_andFollowsTheConfiguredPair)
{
    fs::path work = clone_of(make_remote());
    struct Case
    {
        const char* name;
        const char* email;
        std::string expected;
    };
    const std::string fallback =
        std::string("Lintel Docs <") + std::string(build_settings::placeholder_email) + ">";
    for (const Case& c :
         {Case{"", "", fallback},
          Case{"  Ada Lovelace ", " ada@example.com\n", "Ada Lovelace <ada@example.com>"},
          Case{"Only Name", "",
               std::string("Only Name <") + std::string(build_settings::placeholder_email) +
                   ">"}}) {
        apply_commit_author(c.name, c.email);
        write_file(work / "a.md", c.expected);
        ASSERT_TRUE(git(work, {"add", "-A"}).ok());
        auto r = git(work, {"commit", "-m", "edit"});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(sh("git log -1 --format='%an <%ae>'", work), c.expected + "\n");
    }
    apply_commit_author("", "");
}

TEST(GitRun, revParse_keepsTheNewline_gitLineTrimsIt)
{
    fs::path work = clone_of(make_remote());
    auto r = git(work, {"rev-parse", "HEAD"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), head_of(work) + "\n");
    EXPECT_EQ(git_line(work, {"rev-parse", "HEAD"}), head_of(work));
    EXPECT_EQ(git_line(work, {"rev-parse", "no-such-ref"}), std::nullopt);
    EXPECT_EQ(git_line(work, {"log", "--format=", "-1"}), std::nullopt) << "blank output";
}

TEST(GitRun, failure_carriesGitsOwnText)
{
    fs::path dir = make_temp_dir("plain");
    auto r = git(dir, {"status"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not a git repository"), std::string::npos) << r.error();
}

TEST(ProcessRun, outcomes)
{
    struct Case
    {
        const char* what;
        std::string script;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"stderr-only success", "echo progress >&2", true, "progress\n"},
        {"stdout then stderr, nothing between", "echo err >&2; echo out", true, "out\nerr\n"},
        {"empty failure", "exit 3", false, ""},
        {"failure keeps output", "echo nope; exit 1", false, "nope\n"},
        {"signal is a failure", "kill -9 $$", false, ""},
        {"invalid utf-8 replaced", "printf 'a\\377b\\342\\202'", true,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"standard input is empty", "cat", true, ""},
    };
    for (const Case& c : cases) {
        auto r = run_for_text(shell_script(c.script));
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text) << c.what;
    }
}

TEST(ProcessRun, startFailures_carryTheSystemsDescription)
{
    auto missing_dir = git(test_root() / "no-such-folder", {"status"});
    ASSERT_FALSE(missing_dir.ok());
    EXPECT_EQ(missing_dir.error(), "No such file or directory");

    auto missing_program = run_process(ProcessSpec{"no-such-program-lintel", {}, {}, {}, {}});
    ASSERT_FALSE(missing_program.ok());
    EXPECT_EQ(missing_program.error(), "No such file or directory");
}

TEST(ProcessRun, environmentAndInput_reachTheChild)
{
    ProcessSpec spec = shell_script("printf '%s|' \"$LINTEL_PROBE\"; cat");
    spec.env = {{"LINTEL_PROBE", "set"}};
    spec.input = "line one\nline two\n";
    auto r = run_for_text(spec);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "set|line one\nline two\n");
}

TEST(ProcessRun, twentyMegabytesOnEachStream_complete)
{
    auto r =
        run_process(shell_script("head -c 20000000 /dev/zero; head -c 20000000 /dev/zero >&2"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().status, 0);
    EXPECT_EQ(r.value().out.size(), 20000000u);
    EXPECT_EQ(r.value().err.size(), 20000000u);
}

TEST(ProcessRun, reporting_handsStandardErrorOverWhileTheChildStillRuns)
{
    // The child waits for the marker that the first report creates; a report held back until the
    // end would leave it waiting, and it says so.
    fs::path marker = make_temp_dir("reporting") / "seen";
    std::string script = "printf 'first\\r' >&2; i=0; while [ ! -e '" + marker.string() +
                         "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                         "[ -e '" +
                         marker.string() + "' ] || printf late; printf 'second\\n' >&2";
    std::string seen;
    auto r = run_process(ProcessSpec{"sh", {"-c", script}, {}, {}, {}}, std::chrono::seconds(30),
                         [&](std::string_view chunk) {
                             if (seen.empty()) {
                                 write_file(marker, "");
                             }
                             seen += chunk;
                         });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().out, "");
    EXPECT_EQ(r.value().err, "first\rsecond\n");
    EXPECT_EQ(seen, r.value().err);
}

namespace {

// One line of /proc/<pid>/status, such as "SigIgn", without its name.
std::string status_field(const std::string& status, const std::string& name)
{
    std::size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) {
        return "missing";
    }
    at += name.size() + 3;
    return status.substr(at, status.find('\n', at) - at);
}

// Ignores and blocks a few signals in this thread, as a host or a library might, and puts them
// back afterwards.
class NoisySignals
{
public:
    NoisySignals()
    {
        old_hup_ = ::signal(SIGHUP, SIG_IGN);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        sigaddset(&block, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    }
    ~NoisySignals()
    {
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        ::signal(SIGHUP, old_hup_);
    }

private:
    sighandler_t old_hup_;
    sigset_t old_mask_;
};

} // namespace

// We ignore SIGPIPE and may run on a thread with signals blocked; none of that reaches a child,
// and each child leads a process group of its own.
TEST(ProcessStart, childrenStartWithDefaultSignals_anEmptyMask_andTheirOwnGroup)
{
    const fs::path dir = make_temp_dir("signals");
    // The started shell becomes cat, which reports on itself.
    const std::string report = "exec cat /proc/self/status /proc/self/stat";
    struct Case
    {
        const char* what;
        std::function<std::string()> run; // the report's text
    };
    const std::vector<Case> cases = {
        {"run_process",
         [&] {
             auto r = run_process(shell_script(report));
             return r.ok() ? r.value().out : r.error();
         }},
        {"bounded_output",
         [&] {
             auto r = bounded_output(shell_script(report), 5);
             return r ? r->out : "no output";
         }},
        {"spawn_detached",
         [&] {
             const fs::path out = dir / "detached";
             EXPECT_TRUE(spawn_detached(shell_script(report + " > '" + out.string() + "'")));
             // Complete once the stat line, the last, has its line feed.
             EXPECT_TRUE(wait_until([&] {
                 std::string text = read_file(out);
                 auto comm = text.find("(cat) ");
                 return comm != std::string::npos && text.back() == '\n';
             }));
             return read_file(out);
         }},
    };
    NoisySignals noisy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = c.run();
        // The standard signals only: the C library keeps its own two real-time signals ignored
        // across a spawn, which is not ours to change.
        const auto ignored = std::stoull(status_field(text, "SigIgn"), nullptr, 16);
        EXPECT_EQ(ignored & 0x7fffffffull, 0u) << text;
        EXPECT_EQ(status_field(text, "SigBlk"), "0000000000000000") << text;
        // /proc/self/stat: "pid (comm) state ppid pgrp ..."
        std::string stat = text.substr(text.rfind(')') + 2);
        std::istringstream fields(stat);
        std::string state, ppid, pgrp;
        fields >> state >> ppid >> pgrp;
        EXPECT_EQ(pgrp, status_field(text, "Pid")) << stat;
    }
}

// A detached child (a terminal window, the opener) must never write between our own lines.
TEST(ProcessStart, detachedChild_writesToTheNullDevice_notToOurOutput)
{
    const fs::path out = make_temp_dir("detached") / "fds";
    ASSERT_TRUE(spawn_detached(shell_script(
        "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$links\" > '" +
        out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'")));
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    EXPECT_EQ(read_file(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(BoundedOutput, returnsAtTheFirstPollAfterExit)
{
    auto start = Clock::now();
    auto r = bounded_output(shell_script("sleep 0.1; echo done; echo warn >&2; exit 4"), 5);
    double took = seconds_since(start);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 4);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_EQ(r->err, "warn\n");
    // One 40 ms poll after the exit plus start-up; the margin allows for a loaded machine, while a
    // run that waited for the limit would take the full 5 s.
    EXPECT_LT(took, 0.1 + 0.04 + 0.4) << "one 40 ms poll after the child's exit, plus start-up";
}

TEST(BoundedOutput, killsANeverEndingChildJustPastTheLimit)
{
    // Simulated time: each query of the clock moves it forward by one poll interval, so the
    // child is killed at the first poll strictly after the limit.
    auto fake = Clock::now();
    int polls = 0;
    MonotonicClock clock = [&] {
        auto t = fake + std::chrono::milliseconds(40) * polls;
        ++polls;
        return t;
    };
    auto r = bounded_output(shell_script("exec sleep 60"), 1, clock);
    EXPECT_FALSE(r.has_value());
    // One reading at the start, then one per poll: 1.00 s is not past the limit, 1.04 s is.
    EXPECT_EQ(polls, 1 + 26);

    // Real time, once.
    auto start = Clock::now();
    EXPECT_FALSE(bounded_output(shell_script("exec sleep 60"), 4).has_value());
    double took = seconds_since(start);
    EXPECT_GE(took, 4.0);
    EXPECT_LT(took, 4.2);
}

TEST(BoundedOutput, startFailure_isNothing)
{
    EXPECT_FALSE(bounded_output(ProcessSpec{"no-such-program-lintel", {}, {}, {}, {}}, 1));
}

TEST(TimeLimitedRun, cases)
{
    using namespace std::chrono_literals;
    struct Case
    {
        const char* script;
        std::chrono::milliseconds limit;
        bool timed_out;
        int status;
        const char* out;
        double at_least, at_most; // seconds from the start
    };
    const std::vector<Case> cases = {
        {"echo done", 5000ms, false, 0, "done\n", 0, 3},
        {"echo partial; exit 3", 5000ms, false, 3, "partial\n", 0, 3},
        // Stopped by SIGTERM just past the limit, with what it printed so far.
        {"echo before; exec sleep 30", 300ms, true, -1, "before\n", 0.3, 2},
        // A child that ignores SIGTERM is killed a second later.
        {"trap '' TERM; echo stubborn; while :; do sleep 0.05; done", 300ms, true, -1, "stubborn\n",
         1.2, 3},
        // A helper that holds the output open after its parent exited is no reason to wait.
        {"(exec sleep 3) & echo left", 5000ms, false, 0, "left\n", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto t = Clock::now();
        auto r = run_process(shell_script(c.script), c.limit);
        double took = seconds_since(t);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value().timed_out, c.timed_out);
        EXPECT_EQ(r.value().status, c.status);
        EXPECT_EQ(r.value().out, c.out);
        EXPECT_GE(took, c.at_least);
        EXPECT_LE(took, c.at_most);
    }
    EXPECT_FALSE(run_process(ProcessSpec{"/no/such/program", {}, {}, {}, {}}, 1000ms).ok());
}

TEST(NetworkRun, aHangingRemote_isStoppedAtTheLimit_withASentence_andNeverPrompts)
{
    using namespace std::chrono_literals;
    fs::path work = clone_of(make_remote());
    sh("git remote set-url origin ssh://hang.invalid/repo.git && "
       "git config core.sshCommand 'sleep 30; false'",
       work);
    set_network_time_limit(1s);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"pull", "--rebase", "--autostash"},
          std::vector<std::string>{"push"}}) {
        auto t = Clock::now();
        auto r = git_network(work, args);
        double took = seconds_since(t);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "git " + args[0] +
                                 " did not finish within 1 second and was stopped. Check the "
                                 "network connection to GitHub, then sync again.");
        EXPECT_GE(took, 1.0);
        EXPECT_LE(took, 4.0);
    }
    EXPECT_EQ(timed_out_text("git fetch", 300s),
              "git fetch did not finish within 300 seconds and was stopped. Check the network "
              "connection to GitHub, then sync again.");

    // Whatever the user's environment says, a network run never asks for credentials.
    ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
    auto env = run_network(
        git_process(work, {"-c", "alias.prompt=!printenv GIT_TERMINAL_PROMPT", "prompt"}),
        "git prompt");
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ASSERT_TRUE(env.ok()) << env.error();
    EXPECT_EQ(env.value(), "0\n");
    set_network_time_limit(0s);
    EXPECT_EQ(network_time_limit(), 300s) << "five minutes unless LINTEL_GIT_TIMEOUT_SECS says";
}

TEST(GitProgram, probesPathFirst_thenFixedLocations_andCachesUntilCleared)
{
    clear_git_program();
    EXPECT_EQ(git_program(), "git");

    add_fake_program("git", "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(git_program(), "git") << "cached";
    clear_git_program();
    EXPECT_EQ(git_program(), "/usr/bin/git") << "a failing git on PATH falls through";

    remove_fake_program("git");
    EXPECT_EQ(git_program(), "/usr/bin/git") << "kept until the next check clears it";
    clear_git_program();
    EXPECT_EQ(git_program(), "git");
}

TEST(GitProgram, ghProbe_followsItsExitStatus)
{
    remove_fake_program("gh");
    EXPECT_FALSE(program_exists());
    add_fake_program("gh", "#!/bin/sh\necho 'gh version 2'\n");
    EXPECT_TRUE(program_exists());
    add_fake_program("gh", "#!/bin/sh\nexit 1\n");
    EXPECT_FALSE(program_exists());
    remove_fake_program("gh");
}

TEST(TextHelpers, splitLines_dropsCarriageReturns_andKeepsAnUnterminatedLastLine)
{
    using Lines = std::vector<std::string_view>;
    struct Case
    {
        std::string_view text;
        Lines lines;
    };
    for (const Case& c :
         {Case{"", {}}, Case{"a", {"a"}}, Case{"a\n", {"a"}}, Case{"a\r\nb", {"a", "b"}},
          Case{"\n\nc\r", {"", "", "c"}}, Case{"a\rb\n", {"a\rb"}}}) {
        EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    }
}
