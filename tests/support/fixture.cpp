/*
 * Runs git and a host process for tests inside a throwaway directory tree, cut off from the user's
 * own git settings. main builds the tree and environment before the tests start, because the
 * helpers place their work under the shared root and child processes inherit the environment. The
 * repository helpers run real git through sh, which turns a failing command into a test failure.
 * Headless drives the host over two pipes: send writes a JSON line to its standard input,
 * read_line moves output into lines_, and wait_for and call search there for an answer.
 */
#include "fixture.h"

#include "git/process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

// Empty until isolate() fills it; a path built from it earlier would be relative to the working
// directory.
fs::path root_dir;
int temp_counter = 0;

void isolate()
{
    char pattern[] = "/tmp/lintel-test-XXXXXX";
    char* made = ::mkdtemp(pattern);
    if (!made) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    // Symlinks are resolved here so that paths built from the root compare equal to resolved paths
    // that other programs report.
    root_dir = fs::canonical(made);
    fs::create_directories(root_dir / "home");
    fs::create_directories(root_dir / "fakebin");
    fs::create_directories(root_dir / "xdg-config");
    {
        // The inner block closes the stream, so the settings are on disk before git is run.
        std::ofstream cfg(root_dir / "gitconfig");
        cfg << "[init]\n\tdefaultBranch = main\n"
            << "[user]\n\tname = Test Setup\n\temail = setup@example.com\n"
            << "[protocol \"file\"]\n\tallow = always\n"
            << "[advice]\n\tdetachedHead = false\n"
            << "[core]\n\tautocrlf = false\n";
    }
    ::setenv("HOME", (root_dir / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_dir / "xdg-config").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", (root_dir / "gitconfig").c_str(), 1);
    ::setenv("GIT_AUTHOR_DATE", "2026-01-02T03:04:05Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2026-01-02T03:04:05Z", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
    ::setenv("LC_ALL", "C", 1);
    ::setenv("TZ", "UTC", 1);
    ::unsetenv("LINTEL_NODE");
    ::unsetenv("LINTEL_REWRITE_CLI");
    ::unsetenv("LINTEL_CONFIG_DIR");
    // The fake directory goes in front of the old PATH, so a program placed there wins over an
    // installed one of the same name.
    std::string path = (root_dir / "fakebin").string();
    if (const char* old = std::getenv("PATH")) {
        path += ":" + std::string(old);
    }
    ::setenv("PATH", path.c_str(), 1);
}

// Makes one shell word of the text. A single quote cannot be escaped inside single quotes, so the
// word is closed, an escaped quote added and the word reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

} // namespace

const fs::path& test_root()
{
    return root_dir;
}

fs::path make_temp_dir(const std::string& hint)
{
    // The counter makes names unique within the run: the hint "seed" gives seed-1, and a second
    // call with it gives a higher number.
    fs::path p = root_dir / (hint + "-" + std::to_string(++temp_counter));
    fs::create_directories(p);
    return p;
}

std::string sh(const std::string& command, const fs::path& cwd, bool allow_failure)
{
    std::string full = cwd.empty() ? command : "cd " + quote(cwd.string()) + " && " + command;
    std::string out;
    // The parentheses make the redirection cover the whole command list, so error text from each
    // part lands in the returned output.
    FILE* p = ::popen(("(" + full + ") 2>&1").c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen failed for: " << command;
        return {};
    }
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    // This is the raw wait status, not the exit code: a command that exits with 1 shows up as 256
    // in the failure message.
    int status = ::pclose(p);
    if (!allow_failure && status != 0) {
        ADD_FAILURE() << "command failed (" << status << "): " << command << "\n" << out;
    }
    return out;
}

void write_file(const fs::path& path, const std::string& bytes)
{
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates a bare repository and gives it a first commit through a separate seed clone, since a
// bare repository has no working tree to commit from. Pushing to main by name does not depend on
// what the seed's branch is called.
fs::path make_remote(const std::string& name)
{
    fs::path bare = make_temp_dir(name) / (name + ".git");
    sh("git init --bare -q " + quote(bare.string()));
    fs::path seed = make_temp_dir(name + "-seed");
    sh("git clone -q " + quote(bare.string()) + " " + quote(seed.string()));
    write_file(seed / "README.md", "# Notes\n");
    sh("git add -A && git commit -q -m 'first commit' && git push -q origin HEAD:main", seed);
    return bare;
}

fs::path clone_of(const fs::path& remote, const std::string& name)
{
    fs::path dir = make_temp_dir(name);
    // make_temp_dir serves to reserve a unique name; git then creates the directory itself.
    fs::remove(dir);
    sh("git clone -q " + quote(remote.string()) + " " + quote(dir.string()));
    return dir;
}

void commit_all(const fs::path& dir, const std::string& message, bool push)
{
    // With nothing to commit, git exits with an error and the test is marked as failed.
    sh("git add -A && git commit -q -m " + quote(message), dir);
    if (push) {
        sh("git push -q", dir);
    }
}

std::string head_of(const fs::path& dir, const std::string& ref)
{
    std::string out = sh("git rev-parse " + quote(ref), dir);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

fs::path fake_bin()
{
    return root_dir / "fakebin";
}

void add_fake_program(const std::string& name, const std::string& script)
{
    fs::path p = fake_bin() / name;
    write_file(p, script);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

void remove_fake_program(const std::string& name)
{
    std::error_code ec;
    fs::remove(fake_bin() / name, ec);
}

// Installs a git wrapper that runs the real git and then, on the nth call whose arguments contain
// the moment as whole words, runs the given shell text once. The flag file holds the countdown:
// with nth 2, the first match rewrites it to 1 and the second removes it and acts. Since rm
// succeeds for one process alone, two final matches at once cannot both act. Later calls find no
// flag and pass straight through. The caller can watch the returned path: once it is gone, the
// action has been claimed, though it may still be running.
fs::path act_after_git(const std::string& moment, const std::string& then, int nth)
{
    const fs::path flag = make_temp_dir("act-after-git") / "armed";
    write_file(flag, std::to_string(nth) + "\n");
    // Must be looked up before the wrapper is installed; afterwards this would find the wrapper,
    // which would then call itself.
    std::string real = sh("command -v git");
    while (!real.empty() && real.back() == '\n') {
        real.pop_back();
    }
    const std::string f = "'" + flag.string() + "'";
    add_fake_program("git", "#!/bin/sh\n'" + real + "' \"$@\"; rc=$?\ncase \" $* \" in *' " +
                                moment + " '*)\n  n=$(cat " + f + " 2>/dev/null) || exit $rc\n" +
                                "  if [ \"$n\" -gt 1 ]; then echo $((n - 1)) > " + f +
                                "; elif rm " + f + " 2>/dev/null; then " + then +
                                "; fi;;\nesac\nexit $rc\n");
    return flag;
}

std::vector<int> processes_matching(const std::string& needle)
{
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Process directories in /proc have purely numeric names; the rest are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A zombie has an empty command line; it no longer runs anything.
        std::string cmdline = read_file(entry.path() / "cmdline");
        // The kernel separates arguments with NUL bytes. Turning them into spaces lets a needle
        // such as "git push" span two arguments.
        for (char& c : cmdline) {
            if (c == '\0') {
                c = ' ';
            }
        }
        if (cmdline.find(needle) != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

fs::path headless_path()
{
    return LINTEL_HEADLESS_PATH;
}

Headless::Headless(const fs::path& config_dir,
                   const std::vector<std::pair<std::string, std::string>>& env)
{
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps these descriptors out of other child processes. A stray copy of the
    // input pipe's write end would stop the host from seeing end of input. The dup2 copies on 0
    // and 1 do not carry the flag, so they survive execl.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The host must set its own signals up: give it what a login session would.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::setenv("LINTEL_CONFIG_DIR", config_dir.c_str(), 1);
        // Applied after the config directory is set, so a pair given here can override it.
        for (const auto& [k, v] : env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        // If execl returns it has failed, and _exit ends the child without running the test
        // program's exit handlers.
        std::string path = headless_path().string();
        ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    // The parent has closed its copies of the child's ends, so reading out_ reports end of file
    // once the host has gone.
    in_ = in_pipe[1];
    out_ = out_pipe[0];
}

// Closing the input asks the host to stop. It gets about two seconds, 100 polls of 20 ms, before
// it is killed; both ways reap it, so no zombie remains.
Headless::~Headless()
{
    if (pid_ > 0) {
        if (in_ >= 0) {
            ::close(in_);
        }
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

void Headless::send(const TJson& line)
{
    send_raw(line.dump() + "\n");
}

void Headless::send_raw(const std::string& text)
{
    std::size_t done = 0;
    // A pipe may accept just part of the text, so the rest is sent in further rounds.
    while (done < text.size()) {
        ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) {
            ADD_FAILURE() << "write to headless host failed";
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// True means one more entry in lines_. False covers timeout, end of output and read errors alike;
// text without a final newline stays in buffer_. A line already buffered is delivered even when
// the time is up, because the buffer is checked first.
bool Headless::read_line(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            try {
                lines_.push_back(TJson::parse(line));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "headless host printed a line that is not JSON: " << line;
                // Kept as a JSON string, so the line still has its place in lines_ and can be
                // inspected.
                lines_.push_back(TJson(line));
            }
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{out_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (r <= 0) {
            continue;
        }
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<TJson> Headless::wait_for(const std::function<bool(const TJson&)>& pred,
                                        std::chrono::milliseconds timeout, std::size_t from)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The index lives outside the loop, so each line is tested once. Lines are not consumed, and a
    // later wait can match an older one unless it starts further on.
    std::size_t i = from;
    for (;;) {
        for (; i < lines_.size(); ++i) {
            if (pred(lines_[i])) {
                return lines_[i];
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_line(left)) {
            return std::nullopt;
        }
    }
}

TJson Headless::call(const std::string& command, const TJson& args,
                     std::chrono::milliseconds timeout)
{
    // A fresh id per request ties the answer to it, even when other messages arrive in between;
    // those stay in lines_.
    int id = next_id_++;
    TJson req = TJson::object();
    req["id"] = id;
    req["command"] = command;
    req["args"] = args;
    send(req);
    auto got = wait_for(
        [id](const TJson& l) { return l.is_object() && l.contains("id") && l["id"] == id; },
        timeout);
    if (!got) {
        ADD_FAILURE() << "no answer to " << command;
        return TJson();
    }
    return *got;
}

// Ends the host by closing its input and returns its exit code, -1 if a signal ended it, or -2 if
// it has not been reaped in time. In the last case pid_ stays set and the destructor deals with
// the process. The timeout applies to each line read and then afresh to the exit, so the call can
// last longer than one timeout.
int Headless::finish(std::chrono::milliseconds timeout)
{
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    // Draining the output first keeps the host from blocking on a full pipe while it shuts down.
    while (read_line(timeout)) {
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -2;
}

// Ends the host without a chance to clean up, as a crash would. The output pipe stays open, so
// lines written before the kill can still be read.
void Headless::kill_now()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

} // namespace testing_support

int main(int argc, char** argv)
{
    // As both hosts do at start-up; the process runner relies on it.
    ignore_sigpipe();
    testing_support::isolate();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    // Removal errors go into ec and are ignored, so cleanup cannot change the test result. Setting
    // LINTEL_KEEP_TEST_ROOT, even to an empty value, keeps the tree for inspection.
    std::error_code ec;
    if (!std::getenv("LINTEL_KEEP_TEST_ROOT")) {
        fs::remove_all(testing_support::test_root(), ec);
    }
    return rc;
}
