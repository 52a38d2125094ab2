// The engine under load, each figure against a baseline measured in the same run:
// - a burst of 1,000,000 Changed paths through the channel, the change filter and the pending
//   map (events per second, peak resident memory);
// - sync_now on one project with one edit, against a shell script doing git add -A, commit,
//   pull --rebase --autostash and push on an identical repository (time ratio).
#include "engine/engine.h"
#include "engine/sync.h"
#include "git/process.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

namespace fs = std::filesystem;

namespace {

class QuietShell : public Shell
{
public:
    void emit(const std::string&, const nlohmann::ordered_json&) override {}
    void post_notification(const std::string&, const std::string&) override {}
    void toggle_panel(const std::optional<Rect>&) override {}
    void set_login_item(bool) override {}
    Result<Unit> build_tray() override { return Unit{}; }
    void hide_dock_icon() override {}
    void exit(int) override {}
    void open_target(const std::string&) override {}
};

double peak_rss_mb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const fs::path& bench_root()
{
    static const fs::path root = [] {
        char pattern[] = "/tmp/lintel-bench-XXXXXX";
        fs::path r = ::mkdtemp(pattern);
        std::ofstream(r / "gitconfig") << "[init]\n\tdefaultBranch = main\n"
                                       << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
        ::setenv("HOME", r.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", (r / "gitconfig").c_str(), 1);
        return r;
    }();
    return root;
}

bool sh(const std::string& script, const fs::path& cwd)
{
    auto r = run_process(ProcessSpec{"/bin/sh", {"-c", script}, cwd, {}, {}});
    return r.ok() && r.value().status == 0;
}

// A bare remote and a clone of it holding a few documents.
fs::path make_checkout(const std::string& name)
{
    fs::path dir = bench_root() / name;
    fs::create_directories(dir);
    sh("git init -q --bare remote.git && git clone -q remote.git work 2>/dev/null && cd work && "
       "for i in 1 2 3 4 5 6 7 8; do echo \"# Doc $i\" > doc$i.md; done && "
       "git add -A && git commit -q -m seed && git push -q origin HEAD:main",
       dir);
    return dir / "work";
}

void BM_ChangeBurst(benchmark::State& state)
{
    constexpr int burst = 1000000;
    std::vector<std::string> paths;
    paths.reserve(burst);
    for (int i = 0; i < burst; ++i) {
        // One in ten lands in an ignored folder, as a build or a checkout would produce.
        std::string dir =
            i % 10 == 0 ? "/node_modules/pkg" : "/docs/section" + std::to_string(i % 500);
        paths.push_back("/home/someone/Documents/project" + dir + "/file" + std::to_string(i) +
                        ".md");
    }
    double before = peak_rss_mb();
    std::size_t kept = 0;
    for (auto _ : state) {
        AppState app;
        QuietShell shell;
        auto [tx, rx] = make_channel<Msg>();
        app.tx = tx;
        Engine engine(app, shell, std::move(rx), Instant(std::chrono::hours(1000)));
        for (const auto& p : paths) {
            app.send(MsgChanged{p});
        }
        engine.drain(Instant(std::chrono::hours(1000)));
        kept = engine.pending.size();
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * burst);
    state.counters["pending"] = static_cast<double>(kept);
    state.counters["peak_rss_MB"] = peak_rss_mb();
    state.counters["peak_growth_MB"] = peak_rss_mb() - before;
}
BENCHMARK(BM_ChangeBurst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Baseline only: the change filter's per-path work without the channel.
void BM_ChangeFilterOnly(benchmark::State& state)
{
    AppState app;
    QuietShell shell;
    Engine engine(app, shell, Receiver<Msg>(), Instant(std::chrono::hours(1000)));
    std::string path = "/home/someone/Documents/project/docs/section1/file.md";
    for (auto _ : state) {
        engine.on_changed(path, Instant(std::chrono::hours(1000)));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChangeFilterOnly);

void BM_SyncNowOneEdit_vsShellScript(benchmark::State& state)
{
    const bool markdown = state.range(0) == 1;
    const std::string file = markdown ? "doc1.md" : "data.txt";
    static int round = 0;
    ++round;
    fs::path ours = make_checkout("ours" + std::to_string(round));
    fs::path script = make_checkout("script" + std::to_string(round));
    AppState app;
    QuietShell shell;
    Project p;
    p.id = "bench";
    p.name = "Bench";
    p.folder = ours.string();
    app.config.projects = {p};

    const std::string baseline = "git add -A && git commit -q -m 'lintel: sync local edits' && "
                                 "git pull -q --rebase --autostash && git push -q";
    using Clock = std::chrono::steady_clock;
    double ours_s = 0, script_s = 0;
    int n = 0;
    for (auto _ : state) {
        ++n;
        std::ofstream(ours / file, std::ios::app) << "edit " << n << "\n";
        std::ofstream(script / file, std::ios::app) << "edit " << n << "\n";

        auto t = Clock::now();
        auto items = sync_now(app, shell);
        double a = std::chrono::duration<double>(Clock::now() - t).count();
        if (items.size() != 1 || !items[0].ok) {
            state.SkipWithError("sync_now failed");
            break;
        }
        t = Clock::now();
        if (!sh(baseline, script)) {
            state.SkipWithError("baseline script failed");
            break;
        }
        double b = std::chrono::duration<double>(Clock::now() - t).count();
        ours_s += a;
        script_s += b;
        state.SetIterationTime(a);
    }
    if (n > 0 && script_s > 0) {
        state.counters["sync_now_ms"] = 1000 * ours_s / n;
        state.counters["script_ms"] = 1000 * script_s / n;
        state.counters["ratio"] = ours_s / script_s;
    }
}
BENCHMARK(BM_SyncNowOneEdit_vsShellScript)
    ->ArgName("markdown")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
