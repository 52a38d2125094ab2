// The engine thread: watching, debouncing, automatic cycles, scheduled pulls, background fetches.
//
// All engine state (the pending map, the known-content map, the pull and fetch times) belongs to
// the engine thread. The git work of cycles and pulls runs on folder workers (FolderTasks); what
// it finds out comes back to the engine thread at the start of the next pass. The pass is a plain
// function of the current instant so that quiet periods can be tested in simulated time; the thread
// body only repeats pass(clock()) and a one-second sleep.
#pragma once

#include "app/app_state.h"
#include "base/channel.h"
#include "base/result.h"
#include "engine/folder_tasks.h"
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
#include <set>
#include <string>
#include <vector>

// True while a round of background fetches runs; at most one round runs at a time.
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
    // Applies one message; the hint, when given, is the pending map's for its path.
    void apply(const Msg& msg, Instant now, const PendingMap::Hint* hint = nullptr);
    // The change filter for one reported path.
    void on_changed(const std::string& path, Instant now, const PendingMap::Hint* hint = nullptr);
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
    // Folders whose edits a "Sync Now" made due while earlier work there still ran.
    std::set<std::string> forced_folders;

    // Replaceable for tests: how the watcher is made and how a background fetch is started
    // (false when no thread could be started).
    std::function<Result<std::unique_ptr<Watcher>>(WatchCallback)> create_watcher;
    std::function<bool(std::vector<std::string>)> start_fetch;

    // The cycles and scheduled pulls, one worker per busy folder. Last, so that it is destroyed
    // (waiting for its jobs) before the state those jobs reach.
    FolderTasks tasks;
};

// True when the change filter drops the path by name: a .DS_Store file, or a .git, target,
// .angular or node_modules component anywhere in it.
bool ignored_by_name(std::string_view path);

// How often the engine starts a round of background fetches.
inline constexpr std::chrono::seconds fetch_every{60};

// A round of background fetches, one thread per folder and a folder that is busy with other git
// work skipped, then FETCHING = false and the event "status" "fetched". The round ends when
// every fetch has, or after wait_at_most, whichever comes first; a fetch still running then goes
// on to its end (or the network time limit) on its own.
void background_fetch(Shell& shell, const std::vector<std::string>& folders,
                      std::chrono::milliseconds wait_at_most = fetch_every);

// The thread body: pass(clock()) then sleep(1 s), forever.
[[noreturn]] void run_engine(Engine& engine, const std::function<Instant()>& clock,
                             const std::function<void(std::chrono::seconds)>& sleep);

// Starts the engine thread (never joined). Fails with "failed to spawn thread".
Result<Unit> start_engine(AppState& state, Shell& shell, Receiver<Msg> rx);
