// The engine thread: watching, debouncing, automatic cycles, scheduled pulls, background fetches.
//
// All engine state (the pending map, the known-content map, the pull and fetch times) belongs to
// the engine thread. The pass is a plain function of the current instant so that quiet periods
// can be tested in simulated time; the thread body only repeats pass(clock()) and a one-second
// sleep.
#pragma once

#include "app/app_state.h"
#include "base/channel.h"
#include "base/result.h"
#include "engine/journal.h"
#include "engine/msg.h"
#include "engine/pending.h"
#include "engine/watcher.h"
#include "shell/shell.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// True while a background fetch thread runs; at most one runs at a time.
extern std::atomic<bool> FETCHING;

using EngineClock = std::chrono::steady_clock;
using Instant = EngineClock::time_point;

// The quiet period set for the whole engine by LINTEL_QUIET_PERIOD_MS (whole milliseconds, 1 to
// 600000), in place of every project's own; nothing when unset or not such a number. Meant for
// tests that need automatic cycles to run within seconds.
std::optional<std::chrono::milliseconds> quiet_period_from_env();

// The engine thread's state and its once-a-second pass.
struct Engine
{
    Engine(AppState& state, Shell& shell, Receiver<Msg> rx, Instant start);

    // One pass: drain the channel, sync due changes, scheduled pulls, maybe a background fetch.
    void pass(Instant now);
    // Applies every message waiting on the channel.
    void drain(Instant now);
    // Applies one message.
    void apply(const Msg& msg, Instant now);
    // The change filter for one reported path.
    void on_changed(const std::string& path, Instant now);
    // A project's quiet period: the override when set, else its clamped debounce_ms.
    std::chrono::milliseconds quiet_period(const Project& p) const;
    // Makes the files git reports as changed in a newly watched folder pending as of now, for
    // the automatic projects among the given ones: edits made while the app was not running, or
    // before the folder was watched, are synced like any other.
    void scan_changed(const std::string& folder, const std::vector<Project>& projects, Instant now);

    AppState& state;
    Shell& shell;
    Receiver<Msg> rx;

    std::unique_ptr<Watcher> watcher;
    PendingMap pending;
    KnownContent known;
    std::map<std::string, Instant> last_pull;
    Instant last_fetch;
    bool force = false;
    // Folders watched in this pass whose changed files are still to be looked for.
    std::vector<std::string> to_scan;
    // The paths reported during one drain, for the indicators cache (listing stops at a limit).
    std::vector<std::string> indicator_paths;
    bool indicator_overflow = false;
    std::optional<std::chrono::milliseconds> quiet_override;

    // Replaceable for tests: how the watcher is made and how a background fetch is started
    // (false when no thread could be started).
    std::function<Result<std::unique_ptr<Watcher>>(WatchCallback)> create_watcher;
    std::function<bool(std::vector<std::string>)> start_fetch;
};

// True when the change filter drops the path by name: a .DS_Store file, or a .git, target,
// .angular or node_modules component anywhere in it.
bool ignored_by_name(std::string_view path);

// The background fetch over the folders, then FETCHING = false and the event "status" "fetched".
void background_fetch(Shell& shell, const std::vector<std::string>& folders);

// The thread body: pass(clock()) then sleep(1 s), forever.
[[noreturn]] void run_engine(Engine& engine, const std::function<Instant()>& clock,
                             const std::function<void(std::chrono::seconds)>& sleep);

// Starts the engine thread (never joined). Fails with "failed to spawn thread".
Result<Unit> start_engine(AppState& state, Shell& shell, Receiver<Msg> rx);
