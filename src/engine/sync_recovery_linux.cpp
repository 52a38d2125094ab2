#include "engine/sync_recovery.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string_view>
#include <unistd.h>

namespace {

bool inside(const std::string& path, const std::string& folder)
{
    return !folder.empty() &&
           (path == folder || (path.size() > folder.size() && path.starts_with(folder) &&
                               (folder.back() == '/' || path[folder.size()] == '/')));
}

std::string link_target(const std::string& link)
{
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string canonical_text(const std::filesystem::path& p)
{
    std::error_code ec;
    auto c = std::filesystem::weakly_canonical(p, ec);
    return ec ? p.lexically_normal().string() : c.string();
}

bool holds_file(const std::string& proc, const std::string& file)
{
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (!fds) {
        return false;
    }
    bool found = false;
    while (dirent* e = ::readdir(fds)) {
        if (e->d_name[0] != '.' && link_target(proc + "/fd/" + e->d_name) == file) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

} // namespace

bool repository_in_use(const std::filesystem::path& work_tree, const std::filesystem::path& git_dir,
                       const std::filesystem::path& lock)
{
    const std::string tree = canonical_text(work_tree);
    const std::string dir = canonical_text(git_dir);
    const std::string lock_file = canonical_text(lock);
    const std::string self = std::to_string(::getpid());
    DIR* procs = ::opendir("/proc");
    if (!procs) {
        return true; // Without a way to tell, the lock is treated as held.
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
        const std::string cwd = link_target(proc + "/cwd");
        if (comm.starts_with("git") && (inside(cwd, tree) || inside(cwd, dir))) {
            used = true;
        } else if (holds_file(proc, lock_file)) {
            used = true;
        }
        if (used) {
            break;
        }
    }
    ::closedir(procs);
    return used;
}
