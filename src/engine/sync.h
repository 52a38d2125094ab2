// The sync cycles, the pull step and the push/pull indicators.
#pragma once

#include "app/result.h"

#include <filesystem>
#include <string>

// Pulls with rebase and autostash; success carries the full id of HEAD afterwards.
Result<std::string> pull_project(const std::filesystem::path& folder);
