// Makes a linked repository ignore and untrack the files operating systems create by themselves.
#pragma once

#include <filesystem>
#include <string>

struct GitignoreOutcome
{
    enum class Kind { Nothing, Note, Error };
    Kind kind = Kind::Nothing;
    std::string text;
};

GitignoreOutcome publish_os_gitignore(const std::filesystem::path& folder);
