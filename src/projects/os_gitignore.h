// Makes a linked repository ignore and untrack the files operating systems create by themselves.
#pragma once

#include <filesystem>
#include <string>

struct GitignoreOutcome
{
    enum class Kind { Nothing, Note, Error };
    Kind kind = Kind::Nothing;
    std::string text;
    // Whether it wrote the ignore file or changed the index, even when that left nothing to
    // commit.
    bool touched = false;
};

GitignoreOutcome publish_os_gitignore(const std::filesystem::path& folder);
