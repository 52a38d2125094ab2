// Reading JSON that comes from outside the process: protocol lines, config.json, the trigger
// tool's report, the page's arguments.
//
// The JSON library copies, compares, prints and frees values recursively, so a line of 90,000
// nested brackets would run the stack out long after parsing succeeded. Every such text is
// therefore read through these functions, which refuse nesting deeper than json_depth_limit
// levels before any value that deep exists. Failure texts are short: a parse error quotes at
// most the first characters of the text it stopped at. Nothing here throws.
#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>
#include <string_view>

using Json = nlohmann::ordered_json;

// Far deeper than anything this application reads (config.json nests four levels).
inline constexpr int json_depth_limit = 64;

// One JSON value (white space around it allowed).
Result<Json> parse_json(std::string_view text);

// The same, also refusing a key given twice in one object ("duplicate field `KEY`").
Result<Json> parse_json_strict(std::string_view text);

// parse_json for a value whose objects keep their keys sorted.
Result<nlohmann::json> parse_sorted_json(std::string_view text);
