// What one sync costs against what git alone costs, each figure against a baseline measured in
// the same run (interleaved, one of ours then one of the baseline's, on identical repositories):
// - sync_now with one edited .txt file, in a repository of 100 and of 10,000 files, against a
//   shell script running git add -A, commit, pull --rebase --autostash and push (time ratio);
// - the automatic cycle (sync_changes) of N = 1 and N = 10,000 changed .txt files, against a
//   shell script running git add -A, commit and push (time ratio);
// - the git processes each of these starts, counted by a wrapper first on PATH (and the
//   script's own count beside it).
#include "engine/sync.h"
#include "git/git.h"
#include "git/process.h"
#include "git_scratch.h"
#include "quiet_shell.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

const fs::path& bench_root()
{
    return git_scratch_root("/tmp/lintel-cycle-bench-XXXXXX");
}

// A bare remote and a clone of it holding `files` documents in folders of 100.
fs::path make_checkout(const std::string& name, int files)
{
    // Each caller passes a name of its own, since the script creates remote.git and work inside
    // this folder and needs them absent.
    fs::path dir = bench_root() / name;
    fs::create_directories(dir);
    // File i goes to folder part(i / 100) in integer division, so file 250 is part2/file250.txt.
    // The benchmarks rebuild these paths by the same rule, so the layout has to change in all
    // places together.
    sh("git init -q --bare remote.git && git clone -q remote.git work 2>/dev/null && cd work && "
       "i=0; while [ $i -lt " +
           std::to_string(files) +
           " ]; do d=part$((i / 100)); mkdir -p $d; echo \"line $i\" > $d/file$i.txt; "
           "i=$((i + 1)); done && git add -A && git commit -q -m seed && "
           "git push -q origin HEAD:main",
       dir);
    return dir / "work";
}

// Counts git processes: a wrapper named git first on PATH appends a line per run.
class GitCounter
{
public:
    GitCounter()
    {
        dir_ = bench_root() / "counter";
        fs::create_directories(dir_);
        log_ = dir_ / "runs.log";
        // The real git is looked up while PATH is still untouched. Looked up after the change
        // below, it would be the wrapper, which would then exec itself without end.
        auto real = run_process(ProcessSpec{"/bin/sh", {"-c", "command -v git"}, {}, {}, {}});
        std::string git = real.ok() ? trim(real.value().out) : "/usr/bin/git";
        std::ofstream(dir_ / "git")
            << "#!/bin/sh\necho run >> '" << log_.string() << "'\nexec " << git << " \"$@\"\n";
        fs::permissions(dir_ / "git", fs::perms::owner_all);
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
        // Comes after the PATH change, as in the destructor, so that a later lookup of git sees
        // the new PATH.
        clear_git_program();
    }
    ~GitCounter()
    {
        ::setenv("PATH", old_path_.c_str(), 1);
        clear_git_program();
    }
    // Empties the log, so that runs() counts only what starts after this call.
    void reset() { std::ofstream(log_, std::ios::trunc).flush(); }
    // One line is one start of the wrapper. A log that does not exist yet reads as zero.
    int runs() const
    {
        std::ifstream in(log_);
        int n = 0;
        for (std::string line; std::getline(in, line);) {
            ++n;
        }
        return n;
    }

private:
    fs::path dir_, log_;
    std::string old_path_;
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

Project project_for(const fs::path& folder)
{
    // The id is also the key under which the automatic-cycle benchmark looks up the project's
    // status.
    Project p;
    p.id = "bench";
    p.name = "Bench";
    p.folder = folder.string();
    return p;
}

void BM_SyncNowOneTxtEdit_vsShellScript(benchmark::State& state)
{
    const int files = static_cast<int>(state.range(0));
    // Lives across calls, so every run of this function, for either argument, gets checkouts with
    // fresh names.
    static int round = 0;
    ++round;
    fs::path ours = make_checkout("now-ours" + std::to_string(round), files);
    fs::path script = make_checkout("now-script" + std::to_string(round), files);
    AppState app;
    QuietShell shell;
    app.config.projects = {project_for(ours)};
    const std::string baseline = "git add -A && git commit -q -m 'lintel: sync local edits' && "
                                 "git pull -q --rebase --autostash && git push -q";
    double ours_s = 0, script_s = 0;
    int n = 0;
    for (auto _ : state) {
        ++n;
        // The appended round number changes the file every time, so git commit has something to
        // commit; with no change it would fail and end the script.
        std::ofstream(ours / "part0" / "file0.txt", std::ios::app) << "edit " << n << "\n";
        std::ofstream(script / "part0" / "file0.txt", std::ios::app) << "edit " << n << "\n";
        auto t = Clock::now();
        auto items = sync_now(app, shell);
        double a = seconds_since(t);
        // One project is configured, so exactly one result is expected.
        if (items.size() != 1 || !items[0].ok) {
            state.SkipWithError("sync_now failed");
            break;
        }
        t = Clock::now();
        if (!sh(baseline, script)) {
            state.SkipWithError("baseline script failed");
            break;
        }
        script_s += seconds_since(t);
        ours_s += a;
        // With manual time, only our side is the benchmark's own figure; the script's time shows
        // up in the counters alone.
        state.SetIterationTime(a);
    }
    // Created after the timed loop, so the wrapper's extra shell process does not slow the
    // measured runs.
    GitCounter counter;
    std::ofstream(ours / "part0" / "file0.txt", std::ios::app) << "counted\n";
    counter.reset();
    (void)sync_now(app, shell);
    state.counters["git_runs"] = counter.runs();
    // Not measured: add, commit, pull and push in the baseline string. A change to that string has
    // to be matched here.
    state.counters["script_git_runs"] = 4;
    // Means, not medians. If ten rounds total 2 s for ours and 1 s for the script, this gives 200
    // ms, 100 ms and a ratio of 2.
    state.counters["sync_now_ms"] = 1000 * ours_s / n;
    state.counters["script_ms"] = 1000 * script_s / n;
    state.counters["ratio"] = ours_s / script_s;
}
BENCHMARK(BM_SyncNowOneTxtEdit_vsShellScript)
    ->ArgName("files")
    ->Arg(100)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_AutoCycleOfNPaths_vsShellScript(benchmark::State& state)
{
    // This is also the size of the repository: the checkouts hold exactly this many files and
    // every one of them is edited.
    const int changed = static_cast<int>(state.range(0));
    static int round = 0;
    ++round;
    fs::path ours = make_checkout("auto-ours" + std::to_string(round), changed);
    fs::path script = make_checkout("auto-script" + std::to_string(round), changed);
    AppState app;
    QuietShell shell;
    const Project p = project_for(ours);
    // One object serves all cycles, the counted one included, so whatever sync_changes keeps in it
    // carries over from round to round.
    KnownContent known;
    const std::string baseline =
        "git add -A && git commit -q -m 'lintel: sync local edits' && git push -q";
    // Full paths inside our checkout, matching the files edit_all touches there.
    std::vector<std::string> paths;
    for (int i = 0; i < changed; ++i) {
        paths.push_back(
            (ours / ("part" + std::to_string(i / 100)) / ("file" + std::to_string(i) + ".txt"))
                .string());
    }
    // Appends the same line to every file of either checkout, so both sides commit equal changes.
    auto edit_all = [&](const fs::path& folder, int n) {
        for (int i = 0; i < changed; ++i) {
            std::ofstream(folder / ("part" + std::to_string(i / 100)) /
                              ("file" + std::to_string(i) + ".txt"),
                          std::ios::app)
                << "edit " << n << "\n";
        }
    };
    double ours_s = 0, script_s = 0;
    int n = 0;
    for (auto _ : state) {
        ++n;
        state.PauseTiming();
        edit_all(ours, n);
        edit_all(script, n);
        state.ResumeTiming();
        auto t = Clock::now();
        (void)sync_changes(app, shell, p, paths, known);
        double a = seconds_since(t);
        t = Clock::now();
        if (!sh(baseline, script)) {
            state.SkipWithError("baseline script failed");
            break;
        }
        script_s += seconds_since(t);
        ours_s += a;
        state.SetIterationTime(a);
    }
    {
        // The loop drops the result of sync_changes, so the status left by the last cycle tells
        // whether it synced. The enclosing braces release the lock before the counted cycle runs.
        std::lock_guard guard(app.statuses_lock);
        if (app.statuses["bench"].state != "synced") {
            state.SkipWithError(
                ("the cycle did not sync: " + app.statuses["bench"].detail).c_str());
        }
    }
    GitCounter counter;
    // This extra edit raises n past the timed rounds, hence the n - 1 below: five rounds leave n
    // at 6, and the totals are divided by 5.
    edit_all(ours, ++n);
    counter.reset();
    (void)sync_changes(app, shell, p, paths, known);
    state.counters["git_runs"] = counter.runs();
    // Add, commit and push; this baseline has no pull. Set by hand, like the four above.
    state.counters["script_git_runs"] = 3;
    state.counters["cycle_ms"] = 1000 * ours_s / (n - 1);
    state.counters["script_ms"] = 1000 * script_s / (n - 1);
    state.counters["ratio"] = ours_s / script_s;
}
BENCHMARK(BM_AutoCycleOfNPaths_vsShellScript)
    ->ArgName("changed")
    ->Arg(1)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    return run_benchmarks_in_scratch(argc, argv, bench_root());
}
