// How long the panel's quick commands take while a manual sync is busy, against the same commands
// on an idle app measured just before in the same run.
//
// Two linked projects; a git wrapper first on PATH makes every push wait 10 seconds before it
// runs the real git, so sync_now takes about ten seconds. Each benchmark times one command
// (hold_panel, list_projects, project_statuses) from posting it on the command pool, as the hosts
// do, to its answer: first 200 times on the idle app, then 200 times while the sync is waiting in
// its push. Counters: the median and the 95th percentile in microseconds, idle and during the
// sync, and their ratios (the goal is a median ratio of at most 2), and whether every sample fell
// inside the sync.
#include "app/app_state.h"
#include "git/process.h"
#include "quiet_shell.h"
#include "shell/command_pool.h"
#include "shell/dispatch.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int samples = 200;
constexpr int push_wait_secs = 10;

bool sh(const std::string& script, const fs::path& cwd = {})
{
    auto r = run_process(ProcessSpec{"/bin/sh", {"-c", script}, cwd, {}, {}});
    return r.ok() && r.value().status == 0;
}

std::string real_git()
{
    std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir) / "git";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "/usr/bin/git";
}

// An isolated git setup, the slow-push wrapper first on PATH, and two linked checkouts.
struct Rig
{
    fs::path root;
    fs::path marker; // appears once a push is waiting
    AppState state;
    QuietShell shell;
    Dispatcher dispatcher = make_dispatcher();
    Core core{state, shell};
    CommandPool pool;

    Rig()
    {
        char pattern[] = "/tmp/lintel-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        marker = root / "pushing";
        std::ofstream(root / "gitconfig") << "[init]\n\tdefaultBranch = main\n"
                                          << "[user]\n\tname = Bench\n\temail = b@example.com\n";
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", (root / "gitconfig").c_str(), 1);
        const std::string git = real_git();
        fs::create_directories(root / "bin");
        std::ofstream(root / "bin" / "git")
            << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -c) ;; push) touch '"
            << marker.string() << "'; sleep " << push_wait_secs << ";; esac; done\nexec '" << git
            << "' \"$@\"\n";
        fs::permissions(root / "bin" / "git", fs::perms::owner_all);
        ::setenv("PATH", ((root / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

        for (const char* name : {"one", "two"}) {
            fs::path dir = root / name;
            fs::create_directories(dir);
            sh("git init -q --bare remote.git && git clone -q remote.git work 2>/dev/null && "
               "cd work && echo '# Notes' > README.md && git add -A && git commit -q -m seed && "
               "git push -q origin HEAD:main 2>/dev/null",
               dir);
            Project p;
            p.id = name;
            p.name = name;
            p.folder = (dir / "work").string();
            p.github_repo = std::string("bench/") + name;
            p.sync_mode = SyncMode::Manual;
            state.config.projects.push_back(p);
            state.statuses[name] = ProjectStatus{name, "synced", "Nothing to commit"};
        }
    }
    ~Rig()
    {
        pool.wait_idle();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // One command from posting to its answer, in microseconds.
    double time_one(const std::string& command)
    {
        std::promise<void> answered;
        auto t = Clock::now();
        pool.post([&] {
            auto r = dispatcher.call(core, command, Json::object());
            benchmark::DoNotOptimize(r);
            answered.set_value();
        });
        answered.get_future().wait();
        return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    }
};

double percentile(std::vector<double> xs, double q)
{
    std::sort(xs.begin(), xs.end());
    return xs[static_cast<std::size_t>(q * static_cast<double>(xs.size() - 1))];
}

void BM_DuringTenSecondSync(benchmark::State& state, const char* command)
{
    for (auto _ : state) {
        Rig rig;
        std::vector<double> idle, busy;
        for (int i = 0; i < samples; ++i) {
            idle.push_back(rig.time_one(command));
        }

        std::promise<void> synced;
        auto sync_started = Clock::now();
        rig.pool.post([&] {
            auto r = rig.dispatcher.call(rig.core, "sync_now", Json::object());
            benchmark::DoNotOptimize(r);
            synced.set_value();
        });
        auto sync_done = synced.get_future();
        while (!fs::exists(rig.marker)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < samples; ++i) {
            busy.push_back(rig.time_one(command));
        }
        const bool inside =
            sync_done.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        sync_done.wait();
        const double sync_s = std::chrono::duration<double>(Clock::now() - sync_started).count();

        const double idle_median = percentile(idle, 0.5), busy_median = percentile(busy, 0.5);
        const double idle_p95 = percentile(idle, 0.95), busy_p95 = percentile(busy, 0.95);
        state.SetIterationTime(busy_median / 1e6);
        state.counters["idle_median_us"] = idle_median;
        state.counters["sync_median_us"] = busy_median;
        state.counters["median_ratio"] = busy_median / idle_median;
        state.counters["idle_p95_us"] = idle_p95;
        state.counters["sync_p95_us"] = busy_p95;
        state.counters["p95_ratio"] = busy_p95 / idle_p95;
        state.counters["all_inside_sync"] = inside ? 1 : 0;
        state.counters["sync_s"] = sync_s;
    }
}

BENCHMARK_CAPTURE(BM_DuringTenSecondSync, hold_panel, "hold_panel")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DuringTenSecondSync, list_projects, "list_projects")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DuringTenSecondSync, project_statuses, "project_statuses")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
