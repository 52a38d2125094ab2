// Running git. Ordinary runs carry the commit author as "-c user.name=… -c user.email=…" and are
// synchronous; a non-zero exit is a failure carrying git's combined output text, a start failure
// carries the operating system's description. Safe to call from any thread.
#pragma once

#include "base/result.h"
#include "git/process.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Stores the author used by every git run that starts afterwards (both trimmed).
void apply_commit_author(std::string_view name, std::string_view email);

// The program to start for git, probed once and cached: "git" on PATH, then the fixed locations.
std::string git_program();
// Empties the cache so the next git_program probes again (the environment check does this).
void clear_git_program();

Result<std::string> git(const std::filesystem::path& dir, const std::vector<std::string>& args);

// "-c user.name=… -c user.email=…" with the current author (or the fallbacks), for the few
// processes built by hand that still create commits.
std::vector<std::string> author_arguments();

// The trimmed output of a successful run; nothing on failure or when the output is blank.
std::optional<std::string> git_line(const std::filesystem::path& dir,
                                    const std::vector<std::string>& args);

// A git process without the author prefix, for callers that add environment variables or set
// their own working directory.
ProcessSpec git_process(const std::filesystem::path& dir, std::vector<std::string> args);

// Runs a prepared process the way git() does: success(text) on exit 0, failure(text) otherwise.
Result<std::string> run_for_text(const ProcessSpec& spec);

// A git run that only reads, with GIT_OPTIONAL_LOCKS=0: it never takes the index lock (status
// would, to refresh the index) from a cycle or pull running in the folder.
Result<std::string> git_read_only(const std::filesystem::path& dir, std::vector<std::string> args);

// Network runs (fetch, pull, push, clone) never prompt for credentials and are stopped after this
// long: LINTEL_GIT_TIMEOUT_SECS when it holds a whole number of seconds above 0, else five
// minutes.
std::chrono::seconds network_time_limit();
// Replaces the limit for the rest of the process (tests).
void set_network_time_limit(std::chrono::seconds limit);

// A prepared network run: GIT_TERMINAL_PROMPT=0 and the network time limit. Past the limit it
// fails with "{what} did not finish within N seconds and was stopped. …".
Result<std::string> run_network(ProcessSpec spec, const std::string& what);
// git() for a network verb (the first argument): "git pull", "git push".
Result<std::string> git_network(const std::filesystem::path& dir,
                                const std::vector<std::string>& args);
// The failure text of a network run stopped at the limit.
std::string timed_out_text(const std::string& what, std::chrono::seconds limit);

// True when "gh --version" starts and exits 0.
bool program_exists();
