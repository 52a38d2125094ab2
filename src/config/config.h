// The configuration records, their JSON forms, and config.json itself.
//
// load_config never fails (any problem gives the defaults); save_config ignores every failure.
// Both are called with AppState's config lock held, except the first load at start-up.
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

enum class SyncMode { Auto, Manual };

struct Preferences
{
    std::uint64_t debounce_ms = 300000;
    std::uint64_t pull_interval_secs = 300;
    bool run_on_startup = true;
    SyncMode sync_mode = SyncMode::Auto;
    std::string invoke_url;
    std::string owner_name;
    std::string owner_email;
};

struct Project
{
    std::string id;
    std::string name;
    std::string folder;
    std::string github_repo;
    bool team = false;
    std::string cloud_project_id;
    SyncMode sync_mode = SyncMode::Auto;
    std::uint64_t debounce_ms = 300000;
};

struct Config
{
    Preferences preferences;
    std::vector<Project> projects;
};

inline constexpr std::uint64_t min_quiet_ms = 30000;
inline constexpr std::uint64_t max_quiet_ms = 600000;

// Commands name a project by a key: its id or its cloud project id. An empty key names no
// project, even one whose cloud project id is empty.
inline bool matches_key(const Project& p, std::string_view key)
{
    return !key.empty() && (p.id == key || p.cloud_project_id == key);
}

// Clamps a quiet period into 30000..600000 milliseconds.
std::uint64_t clamp_quiet_ms(std::uint64_t ms);

const char* sync_mode_text(SyncMode mode);

// JSON in the file's field names and order. Used for the file and for command results.
Json to_json(const Preferences& p);
Json to_json(const Project& p);
Json to_json(const Config& c);

// Readers that apply the file's reading rules: unknown keys ignored, records also accepted in
// array form, integers non-negative and 64-bit. The failure text is the reader's message.
Result<SyncMode> read_sync_mode(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<Preferences> read_preferences(const Json& value);
Result<Project> read_project(const Json& value);
Result<Config> read_config(const Json& value);

// How a reader message names a value it did not expect: string "x", integer `5`, map… A long
// string is quoted by its first characters only.
std::string describe_json(const Json& value);

// The file form: pretty, two spaces, UTF-8 unescaped, no final newline.
std::string config_file_text(const Config& config);

Config load_config(const std::filesystem::path& path);
void save_config(const std::filesystem::path& path, const Config& config);
