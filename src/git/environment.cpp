/*
 * Works out whether git runs here and whether GitHub can be reached, and offers help when not. The
 * check probes git itself, then the origins of the linked folders, and tries the sign-in probes
 * only when no folder is linked. The first problem in that order ends the check and becomes the
 * detail sentence. The two helpers try to start something on this computer and open a web page
 * when they cannot.
 */
#include "git/environment.h"

#include "base/build_settings.h"
#include "git/environment_platform.h"
#include "git/git.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

constexpr unsigned ls_remote_limit_secs = 12;
constexpr unsigned gh_limit_secs = 4;
constexpr unsigned ssh_limit_secs = 8;
constexpr unsigned credential_limit_secs = 3;

const char* const git_missing =
    "Git is not installed, so notes cannot be cloned, pulled, or pushed.";
const char* const not_signed_in = "Git is installed, but this computer is not signed in to GitHub.";

std::string first_line(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string version_text(const std::string& out)
{
    // "git version 2.43.0" becomes "2.43.0"; a repeated prefix is stripped as well, and text
    // without it passes unchanged.
    std::string version = trim(first_line(decode_utf8(out)));
    const std::string prefix = "git version ";
    while (version.compare(0, prefix.size(), prefix) == 0) {
        version.erase(0, prefix.size());
    }
    return version;
}

std::string first_non_blank_line(const std::string& text)
{
    for (std::string_view raw : split_lines(text)) {
        if (std::string line = trim(raw); !line.empty()) {
            return line;
        }
    }
    return {};
}

// The problem with one linked folder, or empty when its origin answers.
std::string folder_problem(const std::string& git_bin, const std::string& folder,
                           const MonotonicClock& now)
{
    if (!git(folder, {"rev-parse", "--is-inside-work-tree"}).ok()) {
        return "This folder is not a Git repository.";
    }
    ProcessSpec spec{git_bin,
                     {"ls-remote", "--exit-code", "origin", "HEAD"},
                     folder,
                     {{"GIT_TERMINAL_PROMPT", "0"}},
                     {}};
    auto out = bounded_output(spec, ls_remote_limit_secs, now);
    // Nothing comes back when git did not start or ran past its 12 seconds; a non-zero exit still
    // arrives as output and is handled next.
    if (!out) {
        return "Git could not reach the GitHub repository.";
    }
    if (out->status != 0) {
        // --exit-code turns a missing HEAD into a failure that may print nothing, and an empty
        // result would mean no problem, so a silent failure gets a sentence of its own.
        std::string line = first_non_blank_line(combined_text(*out));
        return line.empty() ? "Git could not reach this repository." : line;
    }
    return {};
}

bool gh_signed_in(const MonotonicClock& now)
{
    auto out =
        bounded_output(ProcessSpec{"gh", {"auth", "status"}, {}, {}, {}}, gh_limit_secs, now);
    return out && out->status == 0;
}

bool ssh_signed_in(const MonotonicClock& now)
{
    // BatchMode keeps ssh from asking for a password or passphrase, accept-new records an unknown
    // host key but refuses a changed one, and the 5-second connect timeout falls inside the
    // 8-second limit.
    ProcessSpec spec{"ssh",
                     {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                      "ConnectTimeout=5", "-T", std::string("git@") + build_settings::github_host},
                     {},
                     {},
                     {}};
    auto out = bounded_output(spec, ssh_limit_secs, now);
    if (!out) {
        return false;
    }
    // GitHub greets an authenticated key and then exits 1, as it offers no shell.
    std::string text = combined_text(*out);
    // tolower needs an unsigned value: a negative char from a non-ASCII byte would be undefined
    // behaviour.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("successfully authenticated") != std::string::npos;
}

void wipe(std::string& secret)
{
    std::fill(secret.begin(), secret.end(), '\0');
}

bool credentials_stored(const std::string& git_bin, const MonotonicClock& now)
{
    // The blank line ends the request, and the prompt setting stops git asking on the terminal
    // when no helper has an answer.
    ProcessSpec spec{git_bin,
                     {"credential", "fill"},
                     {},
                     {{"GIT_TERMINAL_PROMPT", "0"}},
                     std::string("protocol=https\nhost=") + build_settings::github_host + "\n\n"};
    auto out = bounded_output(spec, credential_limit_secs, now);
    if (!out) {
        return false;
    }
    // The answer carries the password itself: look, then forget it.
    bool found = out->status == 0 && out->out.find("password=") != std::string::npos;
    // Both buffers are overwritten only after the search above has read them.
    wipe(out->out);
    wipe(out->err);
    return found;
}

} // namespace

Json to_json(const GitSetup& setup)
{
    Json j = Json::object();
    j["installed"] = setup.installed;
    j["version"] = setup.version;
    j["github"] = setup.github;
    j["ghInstalled"] = setup.gh_installed;
    j["os"] = setup.os;
    j["detail"] = setup.detail;
    return j;
}

// GitSetup is filled by position, and version, os and detail are all strings, so a changed member
// order would still compile and mix them up. Each call starts gh once.
GitSetup report_git(const std::string& version, bool github, const std::string& detail)
{
    return GitSetup{true,  version, github, program_exists(), environment_platform::os_name(),
                    detail};
}

GitSetup git_setup(AppState& state, const MonotonicClock& now)
{
    // Must come before git_program(), which would otherwise return the cached choice and miss a
    // git installed since.
    clear_git_program();
    return check_environment(state, git_program(), now);
}

GitSetup check_environment(AppState& state, const std::string& git_bin, const MonotonicClock& now)
{
    auto probe = run_process(ProcessSpec{git_bin, {"--version"}, {}, {}, {}});
    if (!probe.ok() || probe.value().status != 0) {
        return GitSetup{false,      "", false, program_exists(), environment_platform::os_name(),
                        git_missing};
    }
    const std::string version = version_text(probe.value().out);

    std::vector<Project> projects;
    {
        // Copying lets the slow probes below run without holding config_lock.
        std::lock_guard guard(state.config_lock);
        projects = state.config.projects;
    }
    bool any_linked = false;
    for (const Project& p : projects) {
        if (p.folder.empty()) {
            continue;
        }
        any_linked = true;
        // The first timeout ends the loop, so it costs 12 seconds once, but three folders that
        // each answer just in time can take nearly 36.
        std::string problem = folder_problem(git_bin, p.folder, now);
        if (!problem.empty()) {
            return report_git(version, false, p.name + ": " + problem);
        }
    }
    if (any_linked) {
        return report_git(version, true, "");
    }
    // Stops at the first yes; with three timeouts the wait is about 4 + 8 + 3 = 15 seconds.
    if (gh_signed_in(now) || ssh_signed_in(now) || credentials_stored(git_bin, now)) {
        return report_git(version, true, "");
    }
    return report_git(version, false, not_signed_in);
}

std::string install_git(Shell& shell)
{
    if (auto started = environment_platform::start_git_installer()) {
        return *started;
    }
    shell.open_target(build_settings::git_download_url);
    return "The Git download page is open.";
}

std::string connect_github(Shell& shell)
{
    const std::string where = environment_platform::terminal_word();
    // Checked first because start_github_signin can only tell that the terminal started, not
    // whether gh ran inside it.
    if (!program_exists()) {
        shell.open_target(build_settings::gh_home_url);
        return "Install GitHub CLI, then press Connect GitHub again. It will open " + where +
               " so you can sign in.";
    }
    if (environment_platform::start_github_signin()) {
        std::string opening = where;
        // Turns "a terminal" into "A terminal" for the start of the sentence; terminal_word must
        // not be empty, as the first character is written.
        opening[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(opening[0])));
        // The GitHub CLI offers its public host by this name; other hosts by their own.
        const std::string host = build_settings::github_host;
        const std::string choice = host == "github.com" ? "GitHub.com" : host;
        return opening + " is open. Choose " + choice +
               " and HTTPS, finish signing in, then press Check again.";
    }
    shell.open_target(build_settings::gh_manual_url);
    return "Open " + where + " and run gh auth login, then press Check again.";
}
