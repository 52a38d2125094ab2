// The change filter and the pending map under a burst of 1,000,000 reported paths (one in ten in
// an ignored folder, as a build or a checkout produces), each figure against a baseline measured
// in the same run:
// - paths per second from a full channel through Engine::drain (the filter and the pending map),
//   against the same filter feeding the plain layout of path strings in a node-based hash map,
//   taken from the channel one by one (speed ratio, higher is better);
// - the bytes the pending entries hold, against the pending paths' own bytes (memory ratio) and
//   against the plain layout;
// - the whole road from the channel: send, drain, filter, pending (paths per second).
#include "engine/engine.h"
#include "quiet_shell.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <malloc.h>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int burst = 1000000;

const std::vector<std::string>& burst_paths()
{
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        out.reserve(burst);
        for (int i = 0; i < burst; ++i) {
            std::string dir =
                i % 10 == 0 ? "/node_modules/pkg" : "/docs/section" + std::to_string(i % 500);
            out.push_back("/home/someone/Documents/project" + dir + "/file" + std::to_string(i) +
                          ".md");
        }
        return out;
    }();
    return paths;
}

std::size_t heap_in_use()
{
    return mallinfo2().uordblks + mallinfo2().hblkhd;
}

// Figures are medians over the iterations: on a shared machine single runs can be slowed by
// other work, and a mean would carry them.
double median(std::vector<double> xs)
{
    std::sort(xs.begin(), xs.end());
    return xs.empty() ? 0 : xs[xs.size() / 2];
}

using Clock = std::chrono::steady_clock;
const Instant now = Instant(std::chrono::hours(1000));

// The plain layout the engine used to keep: the same filter, then a node per path.
struct PlainPending
{
    KnownContent known;
    std::unordered_map<std::string, Instant> pending;
    void on_changed(const std::string& path)
    {
        if (ignored_by_name(path) || known.check(path)) {
            return;
        }
        pending.insert_or_assign(path, now);
    }
};

void BM_PendingBurst_vsPlainMap(benchmark::State& state)
{
    const auto& paths = burst_paths();
    std::vector<double> ours_s, plain_s;
    double ours_bytes = 0, plain_bytes = 0, own_bytes = 0;
    std::size_t kept = 0;
    for (auto _ : state) {
        {
            AppState app;
            QuietShell shell;
            std::size_t before = heap_in_use();
            auto [tx, rx] = make_channel<Msg>();
            for (const auto& p : paths) {
                (void)tx.send(MsgChanged{p});
            }
            Engine engine(app, shell, std::move(rx), now);
            auto t = Clock::now();
            engine.drain(now);
            ours_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            ours_bytes = static_cast<double>(heap_in_use() - before);
            kept = engine.pending.size();
            own_bytes = 0;
            (void)engine.pending.any_of([&](std::string_view path, Instant) {
                own_bytes += static_cast<double>(path.size());
                return false;
            });
            state.SetIterationTime(ours_s.back());
        }
        {
            PlainPending plain;
            std::size_t before = heap_in_use();
            auto [tx, rx] = make_channel<Msg>();
            for (const auto& p : paths) {
                (void)tx.send(MsgChanged{p});
            }
            auto t = Clock::now();
            while (auto msg = rx.try_recv()) {
                plain.on_changed(std::get<MsgChanged>(*msg).path);
            }
            plain_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            plain_bytes = static_cast<double>(heap_in_use() - before);
            benchmark::DoNotOptimize(plain.pending.size());
        }
    }
    state.counters["pending"] = static_cast<double>(kept);
    state.counters["M_paths_per_s"] = burst / median(ours_s) / 1e6;
    state.counters["plain_M_paths_per_s"] = burst / median(plain_s) / 1e6;
    state.counters["speed_vs_plain"] = median(plain_s) / median(ours_s);
    state.counters["bytes_per_path"] = ours_bytes / static_cast<double>(kept);
    state.counters["plain_bytes_per_path"] = plain_bytes / static_cast<double>(kept);
    state.counters["memory_vs_path_bytes"] = ours_bytes / own_bytes;
    state.counters["memory_vs_plain"] = ours_bytes / plain_bytes;
}
BENCHMARK(BM_PendingBurst_vsPlainMap)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

// The burst as the watcher delivers it: one Changed message per path on the channel, then one
// drain. The baseline is the channel alone (send and receive, no filter).
void BM_ChannelBurst_vsChannelAlone(benchmark::State& state)
{
    const auto& paths = burst_paths();
    std::vector<double> ours_s, channel_s;
    for (auto _ : state) {
        {
            AppState app;
            QuietShell shell;
            auto [tx, rx] = make_channel<Msg>();
            app.tx = tx;
            Engine engine(app, shell, std::move(rx), now);
            auto t = Clock::now();
            for (const auto& p : paths) {
                app.send(MsgChanged{p});
            }
            engine.drain(now);
            ours_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            state.SetIterationTime(ours_s.back());
            benchmark::DoNotOptimize(engine.pending.size());
        }
        {
            AppState app;
            auto [tx, rx] = make_channel<Msg>();
            app.tx = tx;
            auto t = Clock::now();
            for (const auto& p : paths) {
                app.send(MsgChanged{p});
            }
            std::size_t got = 0;
            while (auto msg = rx.try_recv()) {
                ++got;
            }
            channel_s.push_back(std::chrono::duration<double>(Clock::now() - t).count());
            benchmark::DoNotOptimize(got);
        }
    }
    state.counters["M_paths_per_s"] = burst / median(ours_s) / 1e6;
    state.counters["channel_alone_M_per_s"] = burst / median(channel_s) / 1e6;
    state.counters["time_vs_channel_alone"] = median(ours_s) / median(channel_s);
}
BENCHMARK(BM_ChannelBurst_vsChannelAlone)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

} // namespace

BENCHMARK_MAIN();
