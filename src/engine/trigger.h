// Running the Lintel command-line tool (node + cli.js) and evaluating a project's triggers with it.
// No shared state: safe on any thread. node and cli.js are looked up afresh on every call, so
// setting LINTEL_NODE / LINTEL_REWRITE_CLI or installing the tool takes effect at once.
#pragma once

#include "base/result.h"
#include "config/config.h"

#include <string>
#include <vector>

// A hung tool must not stop syncing forever; this is far above any normal evaluation.
inline constexpr unsigned node_cli_limit_secs = 60;

// The node program: LINTEL_NODE when it exists, the fixed locations, else the bare name.
std::string find_node();
// cli.js: LINTEL_REWRITE_CLI when it exists, beside the executable (../Resources/lintel/cli.js),
// shared/dist/cli.js up to two folders up from the current directory, else shared/dist/cli.js.
std::string find_cli_js();

// Runs "node <cli.js> args…": success with standard output, failure with standard output then
// standard error (or the system's text when node cannot start, or a sentence when it overran the
// time limit and was stopped).
Result<std::string> node_cli(const std::vector<std::string>& args);
Result<std::string> node_cli(const std::vector<std::string>& args, unsigned limit_secs);

// "evaluate-project --root F --paths a.md,b.md --commit ''": the tool's JSON report.
Result<Json> evaluate_and_maybe_invoke(const std::string& folder,
                                       const std::vector<std::string>& markdown);
