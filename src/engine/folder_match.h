// Matching many paths against a few folders. path_under compares component by component; when
// neither text has an empty component ("//") that is a plain prefix test ending at a separator,
// and only other texts take the long way. The folder text must outlive the match.
#pragma once

#include "engine/journal.h"

#include <filesystem>
#include <string_view>

struct FolderMatch
{
    explicit FolderMatch(std::string_view folder_text) : folder(folder_text), prefix(folder_text)
    {
        plain = prefix.find("//") == std::string_view::npos;
        // One trailing separator stands for no component at all.
        if (plain && prefix.size() > 1 && prefix.back() == '/') {
            prefix.remove_suffix(1);
        }
    }

    // path_under(path, folder).
    bool holds(std::string_view path) const
    {
        if (folder.empty()) {
            return false;
        }
        if (!plain || path.find("//") != std::string_view::npos) {
            return path_under(std::filesystem::path(path), std::filesystem::path(folder));
        }
        if (prefix == "/") {
            return path.starts_with('/');
        }
        return path.starts_with(prefix) &&
               (path.size() == prefix.size() || path[prefix.size()] == '/');
    }

    std::string_view folder;
    std::string_view prefix;
    bool plain = true;
};
