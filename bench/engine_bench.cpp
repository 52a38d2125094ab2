// The engine under load, each figure against a baseline measured in the same run:
// - a burst of 1,000,000 Changed paths through the channel, the change filter and the pending
//   map, against a plain std::unordered_map<std::string, Instant> filled with the same distinct
//   paths that end up pending (paths per second, the median over the iterations; heap bytes
//   held once the burst is pending, and those bytes over the paths' own bytes);
// - sync_now on one project with one edit (a .txt file, or a Markdown document, which runs the
//   trigger tool), in repositories of 100 and 10,000 files, against a shell script doing git
//   add -A, commit, pull --rebase --autostash and push on an identical repository. The two run in
//   pairs, in alternating order, and the figure is the median of the per-pair ratios. For the
//   Markdown edit, tool_ms is the trigger tool's evaluation alone, run the way sync_now runs it,
//   and node_ms a bare "node -e 0", the floor of any evaluation. Then a third script, in pairs
//   with the baseline on a third identical repository, does what the sync must do for that edit
//   one step after the other: the tool's evaluation, then the same git steps, which now also
//   stage and push the rewritten variable snapshot (script_with_tool_ms, its ratio to the
//   baseline script_with_tool_ratio, and the sync's median over its median,
//   ratio_to_script_with_tool). snapshot_git_ms is what the snapshot adds to git's own work:
//   script_with_tool_ms less the baseline's time in those pairs and tool_ms;
// - the pull that brings the other computer's document edit while this one has committed its
//   own (both with their evaluations), at 100 and 10,000 documents: pull_project against git's
//   own pull --rebase --autostash, both merging the snapshots with the app's merge driver.
#include "engine/engine.h"
#include "engine/snapshot_merge.h"
#include "engine/sync.h"
#include "engine/trigger.h"
#include "git/process.h"
#include "git_scratch.h"
#include "quiet_shell.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

// Bytes the allocator has handed out and not had back, small blocks and mapped ones together.
double heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
}

double median(std::vector<double> xs)
{
    if (xs.empty()) {
        return 0;
    }
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

// Milliseconds each of a pair took, ours and the baseline's, run in the order that alternates
// with the round, so that neither always runs on a warmer cache.
std::pair<double, double> run_pair(int round, const std::function<void()>& ours,
                                   const std::function<void()>& baseline)
{
    using Clock = std::chrono::steady_clock;
    auto ms = [](const std::function<void()>& run) {
        auto t = Clock::now();
        run();
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    double a = 0, b = 0;
    if (round % 2) {
        a = ms(ours);
        b = ms(baseline);
    } else {
        b = ms(baseline);
        a = ms(ours);
    }
    return {a, b};
}

// The pairs' times and their ratios, for the medians the figures are.
struct PairTimes
{
    std::vector<double> ours, baseline, ratios;
    void add(double a, double b)
    {
        ours.push_back(a);
        baseline.push_back(b);
        ratios.push_back(a / b);
    }
};

const fs::path& bench_root()
{
    return git_scratch_root("/tmp/lintel-bench-XXXXXX");
}

// ---- Change burst ------------------------------------------------------------------------

constexpr int burst = 1000000;

// One in ten lands in an ignored folder, as a build or a checkout would produce.
bool ignored(int i)
{
    return i % 10 == 0;
}

const std::vector<std::string>& burst_paths()
{
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        out.reserve(burst);
        for (int i = 0; i < burst; ++i) {
            std::string dir =
                ignored(i) ? "/node_modules/pkg" : "/docs/section" + std::to_string(i % 500);
            out.push_back("/home/someone/Documents/project" + dir + "/file" + std::to_string(i) +
                          ".md");
        }
        return out;
    }();
    return paths;
}

// The kept paths' own bytes, the least any pending map could hold them in.
double kept_path_bytes()
{
    double bytes = 0;
    for (int i = 0; i < burst; ++i) {
        if (!ignored(i)) {
            bytes += static_cast<double>(burst_paths()[i].size());
        }
    }
    return bytes;
}

struct BurstFigures
{
    double seconds = 0;
    double heap_bytes = 0;
};
BurstFigures baseline_burst;

// Each figure is the median over the iterations: on a shared machine single runs of either
// side can be slowed by other work, and a mean would carry them.
void burst_counters(benchmark::State& state, const std::vector<double>& seconds, double heap,
                    std::size_t kept)
{
    state.counters["M_paths_per_s"] = burst / median(seconds) / 1e6;
    state.counters["pending"] = static_cast<double>(kept);
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["heap_per_path_byte"] = heap / kept_path_bytes();
}

void BM_ChangeBurst_PlainMapBaseline(benchmark::State& state)
{
    const auto& paths = burst_paths();
    const Instant now(std::chrono::hours(1000));
    std::size_t kept = 0;
    std::vector<double> seconds;
    double heap = 0;
    for (auto _ : state) {
        double before = heap_in_use();
        auto t = std::chrono::steady_clock::now();
        std::unordered_map<std::string, Instant> map;
        for (int i = 0; i < burst; ++i) {
            if (!ignored(i)) {
                map[paths[i]] = now;
            }
        }
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        state.SetIterationTime(seconds.back());
        heap = heap_in_use() - before;
        kept = map.size();
        benchmark::DoNotOptimize(kept);
    }
    baseline_burst = {median(seconds), heap};
    burst_counters(state, seconds, heap, kept);
}
BENCHMARK(BM_ChangeBurst_PlainMapBaseline)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

void BM_ChangeBurst(benchmark::State& state)
{
    const auto& paths = burst_paths();
    const Instant now(std::chrono::hours(1000));
    std::size_t kept = 0;
    std::vector<double> seconds;
    double heap = 0;
    for (auto _ : state) {
        AppState app;
        QuietShell shell;
        auto [tx, rx] = make_channel<Msg>();
        app.tx = tx;
        Engine engine(app, shell, std::move(rx), now);
        // Measured from here: the channel's messages are gone again once drained, so what is
        // left is what the filter and the pending map hold.
        double before = heap_in_use();
        auto t = std::chrono::steady_clock::now();
        for (const auto& p : paths) {
            app.send(MsgChanged{p});
        }
        engine.drain(now);
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
        state.SetIterationTime(seconds.back());
        heap = heap_in_use() - before;
        kept = engine.pending.size();
        benchmark::DoNotOptimize(kept);
    }
    burst_counters(state, seconds, heap, kept);
    if (baseline_burst.seconds > 0) {
        state.counters["time_vs_plain_map"] = median(seconds) / baseline_burst.seconds;
        state.counters["heap_vs_plain_map"] = heap / baseline_burst.heap_bytes;
    }
}
BENCHMARK(BM_ChangeBurst)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

// ---- sync_now against a shell script -------------------------------------------------------

// A bare remote and a clone of it holding `files` files: Markdown documents in 50 folders,
// data.txt, and the variable snapshot the tool seeds when a folder is linked.
fs::path make_checkout(const std::string& name, int files)
{
    fs::path dir = bench_root() / name;
    fs::create_directories(dir);
    if (!sh("git init -q --bare remote.git && git clone -q remote.git work 2>/dev/null", dir)) {
        return {};
    }
    fs::path work = dir / "work";
    for (int i = 1; i < files; ++i) {
        fs::path folder = work / "docs" / ("s" + std::to_string(i % 50));
        fs::create_directories(folder);
        std::ofstream(folder / ("doc" + std::to_string(i) + ".md"))
            << "---\ntitle: Document " << i << "\nstatus: draft\n---\n# Document " << i
            << "\n\nSome text.\n";
    }
    std::ofstream(work / "data.txt") << "data\n";
    if (!node_cli({"seed-snapshot", work.string()}).ok() ||
        !sh("git add -A && git commit -q -m seed && git push -q origin HEAD:main", work)) {
        return {};
    }
    return work;
}

void BM_SyncNowOneEdit_vsShellScript(benchmark::State& state)
{
    const bool markdown = state.range(0) == 1;
    const int files = static_cast<int>(state.range(1));
    const fs::path file = markdown ? fs::path("docs") / "s1" / "doc1.md" : fs::path("data.txt");
    const std::string tag = std::to_string(state.range(0)) + "-" + std::to_string(files);
    fs::path ours = make_checkout("ours" + tag, files);
    fs::path script = make_checkout("script" + tag, files);
    fs::path tooled = markdown ? make_checkout("tooled" + tag, files) : fs::path();
    if (ours.empty() || script.empty() || (markdown && tooled.empty())) {
        state.SkipWithError("could not make the checkouts");
        return;
    }
    AppState app;
    QuietShell shell;
    Project p;
    p.id = "bench";
    p.name = "Bench";
    p.folder = ours.string();
    app.config.projects = {p};

    const std::string baseline = "git add -A && git commit -q -m 'lintel: sync local edits' && "
                                 "git pull -q --rebase --autostash && git push -q";
    // The tool as the core runs it, then the baseline's steps; the history journal is never
    // committed.
    const std::string with_tool =
        "NODE_EXTRA_CA_CERTS= '" + find_node() + "' '" + find_cli_js() +
        "' evaluate-project --root . --paths " + file.generic_string() +
        " --commit '' >/dev/null && git add -A -- . ':(exclude).lintel/_history.json' && "
        "git commit -q -m 'lintel: sync local edits' && git pull -q --rebase --autostash && "
        "git push -q";
    using Clock = std::chrono::steady_clock;
    PairTimes times;
    int n = 0;
    auto edit = [&](const fs::path& work) {
        // A new last line: the document's hash changes, so its snapshot entry is rewritten.
        std::ofstream(work / file, std::ios::app) << "edit " << n << "\n";
    };
    for (auto _ : state) {
        ++n;
        edit(ours);
        edit(script);
        bool failed = false;
        const auto [a, b] = run_pair(
            n,
            [&] {
                auto items = sync_now(app, shell);
                failed = failed || items.size() != 1 || !items[0].ok;
            },
            [&] { failed = failed || !sh(baseline, script); });
        if (failed) {
            state.SkipWithError("sync_now or the baseline script failed");
            break;
        }
        times.add(a, b);
        state.SetIterationTime(a / 1000);
    }
    state.counters["sync_now_ms"] = median(times.ours);
    state.counters["script_ms"] = median(times.baseline);
    state.counters["ratio"] = median(times.ratios);
    if (markdown) {
        // The trigger tool's share: the same evaluation alone, as sync_now runs it.
        std::vector<double> tool_ms;
        for (int i = 0; i < 5; ++i) {
            ++n;
            edit(ours);
            auto t = Clock::now();
            if (!evaluate_and_maybe_invoke(ours.string(), {file.generic_string()}).ok()) {
                state.SkipWithError("the trigger tool failed");
                return;
            }
            tool_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        state.counters["tool_ms"] = median(tool_ms);
        std::vector<double> node_ms;
        for (int i = 0; i < 5; ++i) {
            auto t = Clock::now();
            auto bare = run_process(
                ProcessSpec{find_node(), {"-e", "0"}, {}, {{"NODE_EXTRA_CA_CERTS", ""}}, {}});
            if (!bare.ok() || bare.value().status != 0) {
                state.SkipWithError("node -e 0 failed");
                return;
            }
            node_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        state.counters["node_ms"] = median(node_ms);
        // The same work one step after the other, in pairs with the baseline on a loop of its
        // own, so that the pairs above run as they always did.
        std::vector<double> tooled_ms, again_ms, tooled_ratios;
        for (int i = 0; i < 10; ++i) {
            ++n;
            edit(tooled);
            edit(script);
            double c = 0, b = 0;
            bool failed = false;
            auto timed = [&](const std::string& script_text, const fs::path& work, double& ms) {
                auto t = Clock::now();
                failed = failed || !sh(script_text, work);
                ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
            };
            if (i % 2) {
                timed(with_tool, tooled, c);
                timed(baseline, script, b);
            } else {
                timed(baseline, script, b);
                timed(with_tool, tooled, c);
            }
            if (failed) {
                state.SkipWithError("a baseline script failed");
                return;
            }
            tooled_ms.push_back(c);
            again_ms.push_back(b);
            tooled_ratios.push_back(c / b);
        }
        state.counters["script_with_tool_ms"] = median(tooled_ms);
        state.counters["script_with_tool_ratio"] = median(tooled_ratios);
        state.counters["ratio_to_script_with_tool"] = median(times.ours) / median(tooled_ms);
        state.counters["snapshot_git_ms"] = median(tooled_ms) - median(again_ms) - median(tool_ms);
    }
}
BENCHMARK(BM_SyncNowOneEdit_vsShellScript)
    ->ArgNames({"markdown", "files"})
    ->ArgsProduct({{0, 1}, {100, 10000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// ---- A pull that brings the other computer's edit -----------------------------------------

// Both computers edited a document since their last pull and committed it with its evaluation,
// as a sync does; the other one pushed first. This one's pull then rebases its commit onto the
// other's, git merging the two snapshots with the app's merge driver, and pull_project checks the
// merged snapshot against the documents. Against git's own pull with the same driver, on an
// identical pair of computers.
void BM_PullOfTheOtherComputersEdit_vsGitPull(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    const std::string tag = std::to_string(files);
    const auto driver = snapshot_merge_program();
    if (!driver) {
        state.SkipWithError("lintel-merge-snapshot is not beside the benchmark");
        return;
    }
    struct Pair
    {
        fs::path here, other;
    };
    auto make_pair = [&](const std::string& name) -> std::optional<Pair> {
        fs::path here = make_checkout(name + tag, files);
        if (here.empty()) {
            return std::nullopt;
        }
        fs::path other = here.parent_path() / "other";
        if (!sh("git clone -q remote.git other 2>/dev/null", here.parent_path()) ||
            !register_snapshot_merge(here, *driver).ok() ||
            !register_snapshot_merge(other, *driver).ok()) {
            return std::nullopt;
        }
        return Pair{here, other};
    };
    auto ours = make_pair("pull-ours");
    auto script = make_pair("pull-script");
    if (!ours || !script) {
        state.SkipWithError("could not make the checkouts");
        return;
    }
    const std::string tool = "NODE_EXTRA_CA_CERTS= '" + find_node() + "' '" + find_cli_js() +
                             "' evaluate-project --root . --paths ";
    auto commit_edit = [&](const fs::path& work, const std::string& doc, int n) {
        return sh("echo 'edit " + std::to_string(n) + "' >> " + doc + " && " + tool + doc +
                      " --commit '' >/dev/null && git add -A -- . "
                      "':(exclude).lintel/_history.json' && git commit -q -m 'lintel: sync local "
                      "edits'",
                  work);
    };
    PairTimes times;
    int n = 0;
    for (auto _ : state) {
        ++n;
        bool ready = true;
        for (const Pair* pair : {&*ours, &*script}) {
            ready = ready && commit_edit(pair->other, "docs/s2/doc2.md", n) &&
                    sh("git push -q", pair->other) && commit_edit(pair->here, "docs/s1/doc1.md", n);
        }
        if (!ready) {
            state.SkipWithError("could not prepare the edits");
            break;
        }
        bool failed = false;
        const auto [a, b] = run_pair(
            n, [&] { failed = failed || !pull_project(ours->here).ok(); },
            [&] { failed = failed || !sh("git pull -q --rebase --autostash", script->here); });
        // Both computers meet again before the next round.
        for (const Pair* pair : {&*ours, &*script}) {
            failed = failed || !sh("git push -q", pair->here) ||
                     !sh("git pull -q --rebase --autostash", pair->other);
        }
        if (failed) {
            state.SkipWithError("a pull or a push failed");
            break;
        }
        times.add(a, b);
        state.SetIterationTime(a / 1000);
    }
    state.counters["pull_project_ms"] = median(times.ours);
    state.counters["git_pull_ms"] = median(times.baseline);
    state.counters["ratio"] = median(times.ratios);
}
BENCHMARK(BM_PullOfTheOtherComputersEdit_vsGitPull)
    ->ArgName("files")
    ->Arg(100)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

} // namespace

int main(int argc, char** argv)
{
    return run_benchmarks_in_scratch(argc, argv, bench_root());
}
