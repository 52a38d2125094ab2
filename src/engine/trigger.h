// Running the Lintel command-line tool (node + cli.js).
#pragma once

#include "app/result.h"

#include <string>
#include <vector>

// Runs "node <cli.js> args…": success with standard output, failure with standard output then
// standard error (or the system's text when node cannot start).
Result<std::string> node_cli(const std::vector<std::string>& args);
