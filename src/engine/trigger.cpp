#include "engine/trigger.h"

#include "git/process.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Metadata readable, links followed; whether it can be executed is left to the start.
bool exists(const std::string& path)
{
    struct stat st
    {
    };
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> executable_path()
{
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    return p.string();
}

} // namespace

std::string find_node()
{
    if (const char* env = std::getenv("LINTEL_NODE"); env && exists(env)) {
        return env;
    }
    for (const char* candidate :
         {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"}) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    return "node";
}

std::string find_cli_js()
{
    if (const char* env = std::getenv("LINTEL_REWRITE_CLI"); env && exists(env)) {
        return env;
    }
    if (auto exe = executable_path()) {
        std::filesystem::path beside = std::filesystem::path(*exe).parent_path().parent_path() /
                                       "Resources" / "lintel" / "cli.js";
        if (exists(beside.string())) {
            return beside.string();
        }
    }
    for (const char* candidate :
         {"shared/dist/cli.js", "../shared/dist/cli.js", "../../shared/dist/cli.js"}) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    return "shared/dist/cli.js";
}

Result<std::string> node_cli(const std::vector<std::string>& args)
{
    return node_cli(args, node_cli_limit_secs);
}

Result<std::string> node_cli(const std::vector<std::string>& args, unsigned limit_secs)
{
    ProcessSpec spec;
    spec.program = find_node();
    spec.args.push_back(find_cli_js());
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // Node 20 reads and parses the whole NODE_EXTRA_CA_CERTS bundle at start-up, before the script
    // runs (about 60 ms for Debian's); the tool opens no connections, and an empty value skips it.
    if (const char* certs = std::getenv("NODE_EXTRA_CA_CERTS"); certs && *certs) {
        spec.env.emplace_back("NODE_EXTRA_CA_CERTS", "");
    }

    // Waited for by its exit, not by a polling clock: an evaluation is a few tens of
    // milliseconds, and a poll interval would add up to one interval to every one of them.
    auto out = run_process(spec, std::chrono::seconds(limit_secs));
    if (!out.ok()) {
        return Failure{out.error()};
    }
    if (out.value().timed_out) {
        return Failure{"The Lintel command-line tool did not finish within " +
                       std::to_string(limit_secs) + " seconds and was stopped."};
    }
    if (out.value().status != 0) {
        return Failure{combined_text(out.value())};
    }
    return decode_utf8(out.value().out);
}

Result<Json> evaluate_and_maybe_invoke(const std::string& folder,
                                       const std::vector<std::string>& markdown)
{
    std::string joined;
    for (const auto& p : markdown) {
        if (!joined.empty()) {
            joined += ",";
        }
        joined += p;
    }
    auto out = node_cli({"evaluate-project", "--root", folder, "--paths", joined, "--commit", ""});
    if (!out.ok()) {
        return Failure{out.error()};
    }
    return parse_json(out.value());
}
