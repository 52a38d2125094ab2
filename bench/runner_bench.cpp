// The git runner's overhead against a bare spawn-and-wait of "git --version" in the same run.
#include "git/git.h"
#include "git/process.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

void BM_BareSpawnWait(benchmark::State& state)
{
    const std::string program = git_program();
    // The pointers borrow program's buffer, so program has to outlive the loop.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stdout to /dev/null, or its version line would land among the benchmark's
    // results.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("spawn failed");
            break;
        }
        int status;
        // Waiting inside the timed loop makes the figure cover the child's whole life, and reaps
        // it before the next spawn.
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}
// Wall time, since the parent's CPU time leaves out what the child spends while waitpid blocks.
BENCHMARK(BM_BareSpawnWait)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunProcess(benchmark::State& state)
{
    // Built once outside the loop, so that only run_process is timed.
    const ProcessSpec spec{git_program(), {"--version"}, {}, {}, {}};
    for (auto _ : state) {
        auto r = run_process(spec);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RunProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Git(benchmark::State& state)
{
    for (auto _ : state) {
        auto r = git("/", {"--version"});
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Git)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
