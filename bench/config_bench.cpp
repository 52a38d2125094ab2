// load_config + save_config with 1,000 projects.
#include "config/config.h"
#include "git_scratch.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

std::filesystem::path bench_dir()
{
    // The static is initialised on the first call, so both benchmarks and main share one
    // directory. mkdtemp fills in the X's in place, which is why the pattern is a writable array.
    static const std::filesystem::path dir = [] {
        char pattern[] = "/tmp/lintel-bench-XXXXXX";
        return std::filesystem::path(::mkdtemp(pattern));
    }();
    return dir;
}

Config thousand_projects()
{
    Config c;
    for (int i = 0; i < 1000; ++i) {
        // The values are positional and must follow the field order of Project. The boolean
        // alternates: i = 0 gives true, i = 1 gives false.
        c.projects.push_back(Project{"cloud-" + std::to_string(i), "Notes " + std::to_string(i),
                                     "/Users/someone/Docs/notes-" + std::to_string(i),
                                     "owner/notes-" + std::to_string(i), i % 2 == 0,
                                     "cloud-" + std::to_string(i), SyncMode::Auto, 300000});
    }
    return c;
}

void BM_SaveConfig(benchmark::State& state)
{
    const auto path = bench_dir() / "save.json";
    // Built before the loop, so the timing covers only save_config.
    const Config c = thousand_projects();
    for (auto _ : state) {
        save_config(path, c);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SaveConfig)->Unit(benchmark::kMillisecond);

void BM_LoadConfig(benchmark::State& state)
{
    const auto path = bench_dir() / "load.json";
    // Writes its own input, so this benchmark also works when a filter leaves BM_SaveConfig out.
    save_config(path, thousand_projects());
    for (auto _ : state) {
        Config c = load_config(path);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return run_benchmarks_in_scratch(argc, argv, bench_dir());
}
