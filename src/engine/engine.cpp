#include "engine/engine.h"

#include "base/file.h"
#include "engine/folder_match.h"
#include "engine/git_dir.h"
#include "engine/sync.h"
#include "git/folder_lock.h"
#include "git/git.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

std::atomic<bool> FETCHING{false};

namespace {

constexpr std::uint64_t longest_quiet_ms = 600000;

struct ProjectFolder
{
    const Project* project;
    FolderMatch match;
};

std::vector<ProjectFolder> folder_matches(const std::vector<Project>& projects)
{
    std::vector<ProjectFolder> out;
    out.reserve(projects.size());
    for (const auto& p : projects) {
        out.push_back(ProjectFolder{&p, FolderMatch(p.folder)});
    }
    return out;
}

// The first project, in list order, whose folder holds the path.
const Project* owner_of(const std::vector<ProjectFolder>& folders, std::string_view path)
{
    for (const auto& m : folders) {
        if (m.match.holds(path)) {
            return m.project;
        }
    }
    return nullptr;
}

bool has_lintel_component(std::string_view path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == ".lintel") {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return false;
}

// What the folder's FETCH_HEAD holds: the tips its last fetch got. Nothing when there is none
// (or the repository cannot be found).
std::optional<std::string> fetched_tips(const std::string& folder)
{
    const auto git_dir = state_folder(folder);
    if (!git_dir) {
        return std::nullopt;
    }
    return read_file(*git_dir / "FETCH_HEAD");
}

// One background fetch. git's housekeeping after a fetch ("maintenance run --auto": packing
// loose objects once there are many, and whatever else the user has set up) weighs only what the
// repository holds, and a fetch adds to that only when it gets new tips, which it writes to
// FETCH_HEAD. So the fetch itself leaves it out, and it runs after the fetch unless the fetch
// succeeded and FETCH_HEAD is what it was: an up-to-date folder, as nearly every folder is at
// nearly every fetch, costs one git process less. (A git without "maintenance.auto" ignores it
// and keeps its own housekeeping.)
void fetch_folder(const std::string& folder)
{
    const auto before = fetched_tips(folder);
    const auto fetched = run_network(
        git_process(folder, {"-c", "maintenance.auto=false", "fetch", "--quiet", "--prune"}),
        "git fetch");
    if (fetched.ok() && before && fetched_tips(folder) == before) {
        return;
    }
    (void)run_network(git_process(folder, {"maintenance", "run", "--auto", "--quiet"}),
                      "git maintenance");
}

// How long the start-up's fetch waits at most for the window's first screen.
constexpr std::chrono::seconds first_screen_wait{2};

bool default_start_fetch(Shell& shell, std::vector<std::string> folders, bool at_start_up)
{
    try {
        std::thread([&shell, folders = std::move(folders), at_start_up] {
            // Twenty fetches start several processes each; at start-up they would share the
            // machine with the window drawing its first screen, which shows what this computer
            // knows already and does not wait for them.
            if (at_start_up) {
                shell.await_first_screen(first_screen_wait);
            }
            background_fetch(shell, folders);
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// The paths "git status --porcelain -z" lists, renames split into their two sides.
std::vector<std::string> porcelain_paths(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nul = text.find('\0');
        std::string_view entry = text.substr(0, nul);
        text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
        if (entry.size() < 4) {
            continue;
        }
        out.emplace_back(entry.substr(3));
        if (entry[0] == 'R' || entry[0] == 'C') {
            // The source path follows as its own field.
            auto next = text.find('\0');
            out.emplace_back(text.substr(0, next));
            text.remove_prefix(next == std::string_view::npos ? text.size() : next + 1);
        }
    }
    return out;
}

} // namespace

std::optional<std::chrono::milliseconds> quiet_period_from_env()
{
    const char* text = std::getenv("LINTEL_QUIET_PERIOD_MS");
    if (!text || !*text) {
        return std::nullopt;
    }
    std::string_view s(text);
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size() || ms == 0 || ms > longest_quiet_ms) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

namespace {

// True when the text starts with a whole component (up to a '/' or its end) that is one of the
// names whose folders the change filter drops.
bool starts_with_ignored_component(std::string_view rest)
{
    for (std::string_view name : {".git", "target", ".angular", "node_modules"}) {
        if (rest.starts_with(name) && (rest.size() == name.size() || rest[name.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// The bytes of the word equal to c, as the top bit of each such byte; exact, since no carry
// crosses from one byte into the next.
std::uint64_t bytes_equal(std::uint64_t word, char c)
{
    constexpr std::uint64_t ones7 = 0x7f7f7f7f7f7f7f7full;
    const std::uint64_t x = word ^ (0x0101010101010101ull * static_cast<unsigned char>(c));
    return ~(((x & ones7) + ones7) | x | ones7);
}

} // namespace

bool ignored_by_name(std::string_view path)
{
    // Called for every path of a burst. Only a component that starts as one of the names does
    // ('.', 't' or 'n') is compared, and those are found eight bytes at a time, so an ordinary
    // path costs one test per eight bytes rather than one per component.
    const char* const text = path.data();
    std::size_t size = path.size();
    if (!path.starts_with('/') && starts_with_ignored_component(path)) {
        return true;
    }
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 9 <= size; i += 8) {
            std::uint64_t here, next;
            std::memcpy(&here, text + i, sizeof here);
            std::memcpy(&next, text + i + 1, sizeof next);
            // '.' (0x2e) and 'n' (0x6e) differ only in the bit 0x40, so one test finds both.
            std::uint64_t starts =
                bytes_equal(here, '/') &
                (bytes_equal(next | 0x4040404040404040ull, 'n') | bytes_equal(next, 't'));
            for (; starts != 0; starts &= starts - 1) {
                const std::size_t slash =
                    i + static_cast<std::size_t>(std::countr_zero(starts)) / 8;
                if (starts_with_ignored_component(path.substr(slash + 1))) {
                    return true;
                }
            }
        }
    }
    for (; i + 1 < size; ++i) {
        if (text[i] == '/' && starts_with_ignored_component(path.substr(i + 1))) {
            return true;
        }
    }
    // The file name: the last component that is not empty.
    while (size > 0 && text[size - 1] == '/') {
        --size;
    }
    const std::string_view name = ".DS_Store";
    return std::string_view(text, size).ends_with(name) &&
           (size == name.size() || text[size - name.size() - 1] == '/');
}

Engine::Engine(AppState& state_, Shell& shell_, Receiver<Msg> rx_, Instant start)
    : state(state_), shell(shell_), rx(std::move(rx_))
{
    // The first pass fetches at once.
    const auto back = std::chrono::seconds(61);
    last_fetch = start.time_since_epoch() >= back ? start - back : start;
    create_watcher = [](WatchCallback cb) { return make_watcher(std::move(cb)); };
    start_fetch = [this, at_start_up = true](std::vector<std::string> folders) mutable {
        return default_start_fetch(shell, std::move(folders), std::exchange(at_start_up, false));
    };
}

std::chrono::milliseconds Engine::quiet_period(const Project& p) const
{
    if (quiet_override) {
        return *quiet_override;
    }
    return std::chrono::milliseconds(clamp_quiet_ms(p.debounce_ms));
}

void Engine::scan_changed(const std::string& folder, const std::vector<Project>& projects,
                          Instant now)
{
    // Only an automatic project's edits count as changed: a folder with none is not read at all.
    const bool automatic = std::any_of(projects.begin(), projects.end(), [&](const Project& p) {
        return p.sync_mode == SyncMode::Auto && !p.folder.empty() &&
               (path_under(p.folder, folder) || path_under(folder, p.folder));
    });
    if (!automatic) {
        return;
    }
    // Only reads: a status that refreshed the index would take the index lock from a cycle.
    ProcessSpec top_spec = git_process(folder, {"rev-parse", "--show-toplevel"});
    top_spec.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto top = run_for_text(top_spec);
    if (!top.ok()) {
        return;
    }
    ProcessSpec spec =
        git_process(folder, {"status", "--porcelain", "-z", "-uall", "--no-renames", "--", "."});
    spec.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    auto status = run_process(spec);
    if (!status.ok() || status.value().status != 0) {
        return;
    }
    const std::filesystem::path root(trim(top.value()));
    const auto folders = folder_matches(projects);
    for (const auto& rel : porcelain_paths(status.value().out)) {
        std::string path = (root / rel).lexically_normal().string();
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        const Project* p = owner_of(folders, path);
        if (!p || p->sync_mode != SyncMode::Auto || ignored_by_name(path)) {
            continue;
        }
        // An edit the watcher already reported keeps its own instant.
        pending.try_emplace(path, now);
    }
}

void Engine::on_changed(const std::string& path, Instant now, const PendingMap::Hint* hint)
{
    if (ignored_by_name(path)) {
        return;
    }
    if (known.check(path)) {
        return;
    }
    if (hint) {
        pending.insert_or_assign(path, now, *hint);
    } else {
        pending.insert_or_assign(path, now);
    }
}

void Engine::drain(Instant now)
{
    // A burst arrives as thousands of Changed messages at once; looking a few messages ahead
    // lets the pending map's index slots load while the filter works on earlier paths.
    constexpr std::size_t lookahead = 8;
    // A burst grows the pending index once, to fit every message being a new path; what the
    // repeated and dropped paths left unused is given back after the drain.
    constexpr std::size_t burst_at_least = 1024;
    bool reserved = false;
    for (;;) {
        std::deque<Msg> batch = rx.try_recv_all();
        if (batch.empty()) {
            break;
        }
        if (batch.size() >= burst_at_least) {
            pending.reserve(pending.size() + batch.size());
            reserved = true;
        }
        // The hint of message i sits at i % lookahead from its prefetch until it is applied.
        // Each message is dropped once applied: the allocator then hands its memory, still in
        // the cache, to the pending map's next chunk, instead of the whole batch being freed
        // cold at the end.
        std::array<std::optional<PendingMap::Hint>, lookahead> hints;
        for (std::size_t i = 0; !batch.empty(); ++i) {
            std::optional<PendingMap::Hint> hint = hints[i % lookahead];
            hints[i % lookahead].reset();
            if (lookahead < batch.size()) {
                if (auto* ahead = std::get_if<MsgChanged>(&batch[lookahead])) {
                    hints[i % lookahead] = pending.prefetch(ahead->path);
                }
            }
            apply(batch.front(), now, hint ? &*hint : nullptr);
            batch.pop_front();
        }
    }
    if (reserved) {
        pending.fit_index();
    }
    if (!indicator_paths.empty() || indicator_overflow) {
        state.indicators.note_changes(indicator_paths, indicator_overflow);
        indicator_paths.clear();
        indicator_overflow = false;
    }
}

void Engine::apply(const Msg& msg, Instant now, const PendingMap::Hint* hint)
{
    if (auto* changed = std::get_if<MsgChanged>(&msg)) {
        // Every reported path counts for the indicators, also those the filter drops: a tracked
        // file in an ignored folder still makes the tree dirty.
        constexpr std::size_t listed_at_most = 4096;
        if (!indicator_overflow &&
            (indicator_paths.empty() || indicator_paths.back() != changed->path)) {
            if (indicator_paths.size() < listed_at_most) {
                indicator_paths.push_back(changed->path);
            } else {
                indicator_overflow = true;
            }
        }
        on_changed(changed->path, now, hint);
    } else if (auto* w = std::get_if<MsgWatch>(&msg)) {
        if (!watcher) {
            AppState* st = &state;
            auto made = create_watcher([st](const std::vector<std::string>& paths) {
                for (const auto& p : paths) {
                    st->send(MsgChanged{p});
                }
            });
            if (made.ok()) {
                watcher = std::move(made).value();
            }
        }
        // Without a watcher (a later Watch tries again) the folder's waiting edits are
        // still found.
        if (watcher) {
            (void)watcher->watch(w->folder);
        }
        to_scan.push_back(w->folder);
        if (w->watching) {
            w->watching->set_value();
        }
    } else if (auto* u = std::get_if<MsgUnwatch>(&msg)) {
        if (watcher) {
            (void)watcher->unwatch(u->folder);
        }
    } else if (std::holds_alternative<MsgSyncAll>(msg)) {
        force = true;
    }
}

void Engine::pass(Instant now)
{
    force = false;
    tasks.collect();
    drain(now);

    std::vector<Project> projects;
    {
        std::lock_guard guard(state.config_lock);
        projects = state.config.projects;
    }
    for (const auto& folder : to_scan) {
        scan_changed(folder, projects, now);
    }
    to_scan.clear();

    const auto folders = folder_matches(projects);
    // A folder whose earlier work still runs gets nothing new: its due edits wait for it (a
    // "Sync Now" among them is kept for them), and so does its pull.
    std::set<std::string> busy;
    for (const auto& p : projects) {
        if (!p.folder.empty() && tasks.busy(p.folder)) {
            busy.insert(p.folder);
        }
    }
    std::vector<std::string> due;
    pending.erase_if([&](std::string_view path, Instant when) {
        const Project* p = owner_of(folders, path);
        if (p && busy.count(p->folder)) {
            if (force) {
                forced_folders.insert(p->folder);
            }
            return false;
        }
        bool is_due = force || (p && forced_folders.count(p->folder));
        if (!is_due) {
            is_due = p && p->sync_mode == SyncMode::Auto && now - when >= quiet_period(*p);
        }
        if (is_due) {
            due.emplace_back(path);
        }
        return is_due;
    });
    std::erase_if(forced_folders, [&](const std::string& f) { return !busy.count(f); });

    std::map<std::string, std::vector<std::string>> groups;
    for (auto& path : due) {
        const Project* p = owner_of(folders, path);
        if (!p) {
            continue;
        }
        if (has_lintel_component(path)) {
            known.record(path);
            continue;
        }
        groups[p->id].push_back(std::move(path));
    }
    for (const auto& [id, paths] : groups) {
        // Named again: clang before 16 cannot capture a structured binding.
        auto p = std::find_if(projects.begin(), projects.end(),
                              [&key = id](const Project& q) { return q.id == key; });
        if (p == projects.end()) {
            continue;
        }
        tasks.run(p->folder, [this, project = *p, paths = paths, now]() -> FolderTasks::Completion {
            auto recorded = std::make_shared<KnownContent>();
            const auto outcome = sync_changes(state, shell, project, paths, *recorded);
            state.indicators.invalidate(project.folder);
            return [this, recorded, outcome, paths, now] {
                known.absorb(std::move(*recorded));
                if (outcome == CycleOutcome::HeldForConflict) {
                    // Kept until the conflict is settled, so the edits are not lost.
                    for (const auto& path : paths) {
                        pending.try_emplace(path, now);
                    }
                }
            };
        });
    }

    for (const auto& m : folders) {
        const Project& p = *m.project;
        if (p.folder.empty() || p.sync_mode == SyncMode::Manual || busy.count(p.folder)) {
            continue;
        }
        if (auto it = last_pull.find(p.id);
            it != last_pull.end() && now - it->second < quiet_period(p)) {
            continue;
        }
        if (pending.any_of([&](std::string_view path, Instant) { return m.match.holds(path); })) {
            // Its unsynced edits come first.
            continue;
        }
        last_pull[p.id] = now;
        tasks.run(p.folder, [this, project = p]() -> FolderTasks::Completion {
            scheduled_pull(state, shell, project);
            state.indicators.invalidate(project.folder);
            return {};
        });
    }

    bool expected = false;
    if (now - last_fetch >= fetch_every && FETCHING.compare_exchange_strong(expected, true)) {
        last_fetch = now;
        std::vector<std::string> folders;
        for (const auto& p : projects) {
            if (!p.folder.empty()) {
                folders.push_back(p.folder);
            }
        }
        if (!start_fetch(std::move(folders))) {
            // Otherwise no fetch would ever run again.
            FETCHING = false;
        }
    }
}

void background_fetch(Shell& shell, const std::vector<std::string>& folders,
                      std::chrono::milliseconds wait_at_most)
{
    // Each folder is fetched on a thread of its own, so a remote that hangs (until the network
    // time limit) delays no other folder's fetch; the round waits for it at most until the next
    // round is due, and that round skips the folder while the hung fetch still holds it.
    struct Round
    {
        std::mutex lock;
        std::condition_variable ended;
        std::size_t running = 0;
    };
    auto round = std::make_shared<Round>();
    auto fetch = [round](const std::string& folder) {
        // A folder busy with other git work is fetched at the next round.
        if (auto guard = try_lock_folder(folder); guard.owns_lock()) {
            fetch_folder(folder);
        }
        std::lock_guard guard(round->lock);
        --round->running;
        round->ended.notify_all();
    };
    for (const auto& folder : folders) {
        {
            std::lock_guard guard(round->lock);
            ++round->running;
        }
        try {
            std::thread(fetch, folder).detach();
        } catch (...) {
            fetch(folder);
        }
    }
    {
        std::unique_lock guard(round->lock);
        round->ended.wait_for(guard, wait_at_most, [&] { return round->running == 0; });
    }
    FETCHING = false;
    shell.emit("status", Json("fetched"));
}

void run_engine(Engine& engine, const std::function<Instant()>& clock,
                const std::function<void(std::chrono::seconds)>& sleep)
{
    for (;;) {
        try {
            engine.pass(clock());
        } catch (...) {
            // A surprise in one pass must not end syncing for the rest of the session.
        }
        sleep(std::chrono::seconds(1));
    }
}

Result<Unit> start_engine(AppState& state, Shell& shell, Receiver<Msg> rx)
{
    try {
        std::thread([&state, &shell, rx = std::move(rx)]() mutable {
            recover_linked_folders(state);
            Engine engine(state, shell, std::move(rx), EngineClock::now());
            engine.quiet_override = quiet_period_from_env();
            state.engine_running = true;
            run_engine(
                engine, [] { return EngineClock::now(); },
                [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
        }).detach();
    } catch (...) {
        return Failure{"failed to spawn thread"};
    }
    return Unit{};
}
