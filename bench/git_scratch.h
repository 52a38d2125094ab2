// Set-up shared by the benchmarks that drive real git: a scratch folder of the run's own, with
// HOME and git's global configuration pointed inside it so that nothing of the machine's applies,
// and a shell step that reports only whether it succeeded.
#pragma once

#include "git/process.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// Made on the first call, from a mkdtemp pattern ("/tmp/name-XXXXXX"); later calls give the same.
inline const std::filesystem::path& git_scratch_root(const char* pattern)
{
    static const std::filesystem::path root = [pattern] {
        std::string name = pattern;
        std::filesystem::path r = ::mkdtemp(name.data());
        std::ofstream(r / "gitconfig") << "[init]\n\tdefaultBranch = main\n"
                                       << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
        ::setenv("HOME", r.c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
        ::setenv("GIT_CONFIG_GLOBAL", (r / "gitconfig").c_str(), 1);
        return r;
    }();
    return root;
}

inline bool sh(const std::string& script, const std::filesystem::path& cwd)
{
    auto r = run_process(ProcessSpec{"/bin/sh", {"-c", script}, cwd, {}, {}});
    return r.ok() && r.value().status == 0;
}

// The benchmarks' main: runs them, then removes the scratch folder they made.
inline int run_benchmarks_in_scratch(int argc, char** argv, const std::filesystem::path& root)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
