/*
 * Keeps one mutex per folder in a process-wide table. The table's own mutex covers only the
 * lookup, so waiting for a busy folder does not hold up work in others.
 */
#include "git/folder_lock.h"

#include <filesystem>
#include <map>
#include <memory>

namespace {

// Works on the text alone: "/a/./b/" and "/a/x/../b" both give "/a/b", while a symbolic link keeps
// its own key.
std::string normalized_key(const std::string& folder)
{
    std::string key = std::filesystem::path(folder).lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') {
        key.pop_back();
    }
    return key;
}

// The mutexes live for the process: a folder unlinked and linked again gets the same one back.
std::mutex& folder_mutex(const std::string& folder)
{
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard guard(table_lock);
    auto& slot = table[normalized_key(folder)];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

} // namespace

std::unique_lock<std::mutex> lock_folder(const std::string& folder)
{
    return std::unique_lock<std::mutex>(folder_mutex(folder));
}

std::unique_lock<std::mutex> try_lock_folder(const std::string& folder)
{
    return std::unique_lock<std::mutex>(folder_mutex(folder), std::try_to_lock);
}
