/*
 * Starts git and turns the outcome into text or a failure. git and git_network put the author
 * arguments in front, git_process adds the cached program and the folder, and run_for_text or
 * run_network runs the result and judges its exit status. The author and the program path are
 * shared by the whole process, each behind its own mutex, which is released before a process
 * starts. Network runs also get a time limit.
 */
#include "git/git.h"

#include "base/build_settings.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

namespace {

std::mutex author_lock;
std::string author_name;
std::string author_email;

std::mutex git_bin_lock;
std::optional<std::string> git_bin;

bool is_regular_file(const char* path)
{
    struct stat st
    {
    };
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool runs_version(const std::string& program)
{
    auto r = run_process(ProcessSpec{program, {"--version"}, {}, {}, {}});
    return r.ok() && r.value().status == 0;
}

} // namespace

void apply_commit_author(std::string_view name, std::string_view email)
{
    std::lock_guard guard(author_lock);
    author_name = trim(name);
    author_email = trim(email);
}

std::string git_program()
{
    {
        // The lock is not held while probing, so two first callers may both probe; each stores
        // what it found.
        std::lock_guard guard(git_bin_lock);
        if (git_bin) {
            return *git_bin;
        }
    }
    // Stays "git" when no candidate runs either; that answer is cached too, until
    // clear_git_program.
    std::string found = "git";
    if (!runs_version("git")) {
        for (const char* candidate :
             {"/opt/homebrew/bin/git", "/usr/local/bin/git", "/usr/bin/git"}) {
            if (is_regular_file(candidate) && runs_version(candidate)) {
                found = candidate;
                break;
            }
        }
    }
    std::lock_guard guard(git_bin_lock);
    git_bin = found;
    return found;
}

void clear_git_program()
{
    std::lock_guard guard(git_bin_lock);
    git_bin.reset();
}

ProcessSpec git_process(const std::filesystem::path& dir, std::vector<std::string> args)
{
    ProcessSpec spec;
    spec.program = git_program();
    spec.args = std::move(args);
    spec.cwd = dir;
    return spec;
}

Result<std::string> git_read_only(const std::filesystem::path& dir, std::vector<std::string> args)
{
    ProcessSpec spec = git_process(dir, std::move(args));
    spec.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    return run_for_text(spec);
}

Result<std::string> run_for_text(const ProcessSpec& spec)
{
    auto r = run_process(spec);
    if (!r.ok()) {
        return Failure{r.error()};
    }
    std::string text = combined_text(r.value());
    if (r.value().status == 0) {
        return text;
    }
    return Failure{std::move(text)};
}

std::vector<std::string> author_arguments()
{
    std::string name, email;
    {
        // Both are copied under one lock, so a new name never goes with an old email.
        std::lock_guard guard(author_lock);
        name = author_name;
        email = author_email;
    }
    if (name.empty()) {
        name = "Lintel Docs";
    }
    if (email.empty()) {
        email = build_settings::placeholder_email;
    }
    return {"-c", "user.name=" + name, "-c", "user.email=" + email};
}

Result<std::string> git(const std::filesystem::path& dir, const std::vector<std::string>& args)
{
    std::vector<std::string> full = author_arguments();
    // Git accepts -c only before the verb: {"status"} becomes -c user.name=… -c user.email=…
    // status.
    full.insert(full.end(), args.begin(), args.end());
    return run_for_text(git_process(dir, std::move(full)));
}

std::optional<std::string> git_line(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args)
{
    auto r = git(dir, args);
    if (!r.ok()) {
        return std::nullopt;
    }
    // Only the ends are trimmed: output of several lines keeps its inner breaks.
    std::string line = trim(r.value());
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

namespace {

constexpr std::chrono::seconds default_network_limit{300};

std::chrono::seconds limit_from_environment()
{
    const char* text = std::getenv("LINTEL_GIT_TIMEOUT_SECS");
    if (!text) {
        return default_network_limit;
    }
    std::string_view s(text);
    unsigned long secs = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), secs);
    // The whole text must be a number from 1 to 86400: "90" gives 90 seconds, while "90s", "0",
    // "-5" and "86401" fall back to 300.
    if (ec != std::errc() || end != s.data() + s.size() || secs == 0 || secs > 86400) {
        return default_network_limit;
    }
    return std::chrono::seconds(secs);
}

std::atomic<long long> network_limit_override{0}; // seconds; 0: none

} // namespace

std::chrono::seconds network_time_limit()
{
    // Zero or less means no override, so setting 0 brings the environment's limit back.
    if (long long secs = network_limit_override.load(); secs > 0) {
        return std::chrono::seconds(secs);
    }
    // Read once, on the first call without an override; later changes to the variable have no
    // effect.
    static const std::chrono::seconds from_environment = limit_from_environment();
    return from_environment;
}

void set_network_time_limit(std::chrono::seconds limit)
{
    network_limit_override.store(limit.count());
}

std::string timed_out_text(const std::string& what, std::chrono::seconds limit)
{
    const long long n = limit.count();
    return what + " did not finish within " + std::to_string(n) +
           (n == 1 ? " second" : " seconds") +
           " and was stopped. Check the network connection to GitHub, then sync again.";
}

Result<std::string> run_network(ProcessSpec spec, const std::string& what)
{
    spec.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    // Taken once, so the failure text names the limit the run really had.
    const std::chrono::seconds limit = network_time_limit();
    auto r = run_process(spec, limit);
    if (!r.ok()) {
        return Failure{r.error()};
    }
    // Comes before the status test: a stopped run has status -1 and would otherwise fail with just
    // its partial output.
    if (r.value().timed_out) {
        return Failure{timed_out_text(what, limit)};
    }
    std::string text = combined_text(r.value());
    if (r.value().status == 0) {
        return text;
    }
    return Failure{std::move(text)};
}

Result<std::string> git_network(const std::filesystem::path& dir,
                                const std::vector<std::string>& args)
{
    std::vector<std::string> full = author_arguments();
    full.insert(full.end(), args.begin(), args.end());
    // The label comes from args because full starts with -c: {"pull", "--rebase"} gives "git
    // pull".
    return run_network(git_process(dir, std::move(full)),
                       "git " + (args.empty() ? std::string() : args.front()));
}

// Not cached: gh is started on each call, so one installed meanwhile is found the next time.
bool program_exists()
{
    return runs_version("gh");
}
