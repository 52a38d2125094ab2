/*
 * Decides from /proc whether another live process works in a repository. The given folders and
 * files are first turned into canonical text, because the links under /proc name resolved absolute
 * paths. The numeric entries other than this process are then walked until the first match. A
 * process matches when its command name begins with git and its working directory lies inside one
 * of the folders, or when it has one of the files open, whatever its name.
 */
#include "engine/sync_recovery.h"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

bool inside(const std::string& path, const std::string& folder)
{
    // The character after the folder must be a slash, so /a/repo2 is not inside /a/repo; a folder
    // that ends in a slash, such as the root, needs no second one.
    return !folder.empty() &&
           (path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                               (folder.back() == '/' || path[folder.size()] == '/')));
}

std::string link_target(const std::string& link)
{
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink writes no terminating null, so the length comes from its result; a failure gives an
    // empty string, which lies inside no folder.
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string canonical_text(const std::filesystem::path& p)
{
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : c.string();
}

bool holds_any(const std::string& proc, const std::vector<std::string>& files)
{
    DIR* fds = ::opendir((proc + "/fd").c_str());
    // A process that ended since it was listed counts as holding nothing.
    if (!fds) {
        return false;
    }
    bool found = false;
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string target = link_target(proc + "/fd/" + e->d_name);
        if (std::find(files.begin(), files.end(), target) != files.end()) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

bool repository_in_use(const std::vector<std::filesystem::path>& folders,
                       const std::vector<std::filesystem::path>& files)
{
    std::vector<std::string> places;
    for (const auto& f : folders) {
        places.push_back(canonical_text(f));
    }
    std::vector<std::string> held;
    for (const auto& f : files) {
        held.push_back(canonical_text(f));
    }
    const std::string self = std::to_string(::getpid());
    DIR* procs = ::opendir("/proc");
    if (!procs) {
        return true; // Without a way to tell, the repository is treated as in use.
    }
    bool used = false;
    while (dirent* e = ::readdir(procs)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos ||
            name == self) {
            continue;
        }
        const std::string proc = "/proc/" + std::string(name);
        std::string comm;
        std::ifstream(proc + "/comm") >> comm;
        if (comm.starts_with("git")) {
            const std::string cwd = link_target(proc + "/cwd");
            used = std::any_of(places.begin(), places.end(),
                               [&](const std::string& place) { return inside(cwd, place); });
        }
        if (used || holds_any(proc, held)) {
            used = true;
            break;
        }
    }
    ::closedir(procs);
    return used;
}
