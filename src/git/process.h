// Running outside programs as child processes.
//
// Children are started by argument list (never through a shell) with posix_spawnp; the working
// directory is set for the child only; standard input is the null device unless the caller gives
// bytes for it; both output streams are drained together so a child that prints megabytes never
// deadlocks. Every child starts in a process group of its own, with the default signal
// dispositions and an empty signal mask. Failure texts are the operating system's description of
// why the child could not start. Safe to call from any thread.
//
// Writing a child's input can meet a child that has already exited: the process must ignore
// SIGPIPE (ignore_sigpipe, once at start-up, before any thread starts), or that write kills it.
#pragma once

#include "base/result.h"
#include "base/text.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ProcessSpec
{
    std::string program; // a bare name is looked up through PATH
    std::vector<std::string> args;
    std::filesystem::path cwd; // empty: inherit the process's directory
    std::vector<std::pair<std::string, std::string>>
        env;                          // added to (or replacing in) the inherited
    std::optional<std::string> input; // written to standard input, then closed; none: null device
};

struct ProcessOutput
{
    int status = -1; // exit status; -1 when ended by a signal
    std::string out; // raw bytes
    std::string err;
    bool timed_out = false; // stopped by run_process's time limit
};

// Sets SIGPIPE to ignored for the whole process.
void ignore_sigpipe();

// Starts the child, waits for it and collects both streams.
Result<ProcessOutput> run_process(const ProcessSpec& spec);
// The same with a time limit: a child still running once it has passed is asked to stop
// (SIGTERM, so that git removes its lock files), killed a second later if it has not, together
// with its process group when it leads one; the output so far comes back with timed_out set.
// on_error, when given, gets each piece of standard error as it arrives (on the calling thread).
Result<ProcessOutput> run_process(const ProcessSpec& spec, std::chrono::milliseconds limit,
                                  const std::function<void(std::string_view)>& on_error = {});

// Starts the child with standard output and standard error on the null device and returns at
// once; the child is reaped in the background. False when it could not be started.
bool spawn_detached(const ProcessSpec& spec);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// A run with a time limit in whole seconds, polled every 40 ms. Nothing on any problem: a start
// failure, a failed status query, or the limit passed (the child's whole process group is then
// killed and the child reaped).
std::optional<ProcessOutput> bounded_output(const ProcessSpec& spec, unsigned limit_secs,
                                            const MonotonicClock& now = {});

// Standard output then standard error, decoded, nothing between them.
std::string combined_text(const ProcessOutput& output);
