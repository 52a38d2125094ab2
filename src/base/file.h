// Reading a whole file, for the modules that read small files of git's and of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The file's bytes, or nothing when it cannot be opened or read (a folder, a missing file).
std::optional<std::string> read_file(const std::filesystem::path& path);
