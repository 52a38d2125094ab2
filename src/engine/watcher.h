// A recursive file-system watcher delivering absolute paths.
//
// The callback runs on the watcher's own thread, once per batch of paths, in the order reported;
// it must not call back into the watcher. Paths are reported for every kind of change (create,
// modify, delete, rename, metadata). When the platform loses events (an inotify queue overflow),
// the watched folders themselves are reported, so that a later cycle still finds every change.
// Folders named .git, node_modules, target or .angular are not descended into: the engine ignores
// every path inside them anyway.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using WatchCallback = std::function<void(const std::vector<std::string>& paths)>;

class Watcher
{
public:
    virtual ~Watcher() = default;
    // Watches the folder and everything below it, also folders created later. A folder that
    // is deleted and created again is watched again once it is back.
    virtual Result<Unit> watch(const std::filesystem::path& folder) = 0;
    virtual Result<Unit> unwatch(const std::filesystem::path& folder) = 0;
};

// The platform's watcher (inotify on Linux, FSEvents on macOS).
Result<std::unique_ptr<Watcher>> make_watcher(WatchCallback callback);
