// The recent commits of a linked folder, newest first, read from git log. Never fails: every
// problem gives an empty list. Holds the config lock while git runs.
#pragma once

#include "app/app_state.h"
#include "config/config.h"

#include <optional>
#include <string>
#include <vector>

struct GitCommit
{
    std::string sha;
    std::string author;
    std::string email;
    std::string timestamp;
    std::string summary;
    std::vector<std::string> files;
};

Json to_json(const GitCommit& commit);

// Parses "git log --pretty=format:%H%x1f%an%x1f%ae%x1f%aI%x1f%s --name-only" output.
std::vector<GitCommit> parse_history(const std::string& text);

// Without a key, the first project; at most 40 entries.
std::vector<GitCommit> project_history(AppState& state, const std::optional<std::string>& key);
