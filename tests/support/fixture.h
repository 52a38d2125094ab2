// Shared test support: an isolated environment for real git runs, temporary folders, bare remotes
// with clones, fake programs first on PATH, and a driver for the headless host.
//
// Every test executable links this; its main() isolates the process before any test runs:
// HOME, XDG folders and the global git config live in a temporary root, system config is off,
// the default branch is main, author and committer names, e-mails and dates are fixed,
// LC_ALL=C, TZ=UTC, and <root>/fakebin is first on PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TJson = nlohmann::ordered_json;

namespace testing_support {

// The isolated root of this test process.
const fs::path& test_root();
// A fresh empty folder under the root, removed at process exit with the root.
fs::path make_temp_dir(const std::string& hint = "t");

// Runs a shell command line for test setup (never used by the code under test); fails the
// current test when it exits non-zero unless allow_failure is set. Returns standard output.
std::string sh(const std::string& command, const fs::path& cwd = {}, bool allow_failure = false);

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// A bare repository with one commit holding README.md, and its path.
fs::path make_remote(const std::string& name = "remote");
// A clone of remote at a fresh folder.
fs::path clone_of(const fs::path& remote, const std::string& name = "work");
// Commits every change in dir with the message, then pushes when push is set.
void commit_all(const fs::path& dir, const std::string& message, bool push = false);
std::string head_of(const fs::path& dir, const std::string& ref = "HEAD");

// Writes an executable script named name into the fake-program folder (first on PATH).
void add_fake_program(const std::string& name, const std::string& script);
void remove_fake_program(const std::string& name);
fs::path fake_bin();

// A git first on PATH that runs the real one and then, once, right after the nth run whose
// arguments hold moment, runs the shell command then in that run's folder: a save landing at that
// very instant, or a kill. Returns a file that is gone once it has acted. Ended by
// remove_fake_program("git").
fs::path act_after_git(const std::string& moment, const std::string& then, int nth = 1);

// Live processes (zombies left out) whose command line, arguments joined by spaces, contains
// needle: the process table as ps would show it.
std::vector<int> processes_matching(const std::string& needle);

// Waits until pred holds, checking every 10 ms; false when it still fails at the timeout.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The headless host as a child process speaking JSON lines.
class Headless
{
public:
    // Starts lintel-docs-headless with LINTEL_CONFIG_DIR=config_dir and the extra environment.
    explicit Headless(const fs::path& config_dir,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    void send(const TJson& line);
    // Writes bytes as they are; a line is only complete with its '\n'.
    void send_raw(const std::string& bytes);
    // Sends a command and waits for its answer (all other lines are kept in lines()).
    TJson call(const std::string& command, const TJson& args = TJson::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits for the first line, at or after the given index of lines(), for which pred is true.
    std::optional<TJson> wait_for(const std::function<bool(const TJson&)>& pred,
                                  std::chrono::milliseconds timeout, std::size_t from = 0);
    const std::vector<TJson>& lines() const { return lines_; }
    int pid() const { return pid_; }
    // Closes standard input and waits for the exit status.
    int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // SIGKILL, as a crash or a forced quit would end it; its git children live on.
    void kill_now();

private:
    bool read_line(std::chrono::milliseconds timeout);

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::vector<TJson> lines_;
    int next_id_ = 1;
};

// The headless host's path (set by the build).
fs::path headless_path();

} // namespace testing_support
