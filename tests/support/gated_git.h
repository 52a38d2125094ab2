// A git on PATH that can be held at one verb: while the gate of a verb (say "push") is closed,
// every run of that verb (in every folder, or in the one folder named) marks that it arrived and
// waits until the gate opens, then runs the real git. Every run is logged as "begin VERB DIR" and
// "end VERB DIR" ("read begin …" for runs with GIT_OPTIONAL_LOCKS=0), so a test can see which
// runs overlapped. Header-only; the wrapper is a shell script in the fake-program folder.
#pragma once

#include "fixture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class GatedGit
{
public:
    GatedGit() : dir_(make_temp_dir("gated-git"))
    {
        std::string real = sh("command -v git");
        while (!real.empty() && real.back() == '\n') {
            real.pop_back();
        }
        // The verb is the first argument that is not an option, after any "-c key=value".
        std::string script = R"sh(#!/bin/sh
verb=; skip=
for a in "$@"; do
  if [ -n "$skip" ]; then skip=; continue; fi
  case "$a" in -c|-C) skip=1;; -*) ;; *) verb=$a; break;; esac
done
gate='@DIR@'/gate-$verb
if [ -e "$gate" ] && { [ ! -s "$gate" ] || [ "$(cat "$gate")" = "$PWD" ]; }; then
  echo "$PWD" >> '@DIR@'/arrived-$verb
  while [ -e "$gate" ]; do sleep 0.02; done
fi
run=; [ "$GIT_OPTIONAL_LOCKS" = 0 ] && run='read '
echo "${run}begin $verb $PWD" >> '@DIR@'/log
'@GIT@' "$@"; rc=$?
echo "${run}end $verb $PWD" >> '@DIR@'/log
exit $rc
)sh";
        replace_all(script, "@DIR@", dir_.string());
        replace_all(script, "@GIT@", real);
        add_fake_program("git", script);
    }
    ~GatedGit() { remove_fake_program("git"); }
    GatedGit(const GatedGit&) = delete;
    GatedGit& operator=(const GatedGit&) = delete;

    // Holds the verb's runs in every folder, or only in the one given.
    void close(const std::string& verb, const fs::path& only_in = {})
    {
        write_file(dir_ / ("gate-" + verb), only_in.string());
    }
    void open(const std::string& verb)
    {
        std::error_code ec;
        fs::remove(dir_ / ("gate-" + verb), ec);
    }
    // How many runs of the verb have arrived at its closed gate so far.
    std::size_t arrived(const std::string& verb) const
    {
        return lines_of(dir_ / ("arrived-" + verb)).size();
    }
    // Waits until at least count runs of the verb wait at its gate; false after the timeout.
    bool wait_arrived(const std::string& verb, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (arrived(verb) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The "begin VERB" and "end VERB" lines of the runs in dir, in order.
    std::vector<std::string> log_in(const fs::path& dir) const
    {
        std::vector<std::string> out;
        const std::string suffix = " " + dir.string();
        for (const auto& line : lines_of(dir_ / "log")) {
            if (line.size() > suffix.size() &&
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(line.substr(0, line.size() - suffix.size()));
            }
        }
        return out;
    }
    // True when no two logged runs in dir overlapped in time, reads that take no optional lock
    // (GIT_OPTIONAL_LOCKS=0, logged as "read begin …") aside.
    bool one_at_a_time_in(const fs::path& dir) const
    {
        int open_runs = 0;
        for (const auto& line : log_in(dir)) {
            if (line.rfind("read ", 0) == 0) {
                continue;
            }
            open_runs += line.rfind("begin ", 0) == 0 ? 1 : -1;
            if (open_runs > 1) {
                return false;
            }
        }
        return true;
    }

private:
    static void replace_all(std::string& text, const std::string& from, const std::string& to)
    {
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    static std::vector<std::string> lines_of(const fs::path& file)
    {
        std::vector<std::string> out;
        std::istringstream in(read_file(file));
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    fs::path dir_;
};

} // namespace testing_support
