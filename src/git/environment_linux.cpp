#include "git/environment_platform.h"
#include "git/process.h"

namespace environment_platform {

const char* os_name()
{
    return "linux";
}

const char* terminal_word()
{
    return "a terminal";
}

std::optional<std::string> start_git_installer()
{
    // Distributions ship git through their own package managers; there is no installer to start.
    return std::nullopt;
}

bool start_github_signin()
{
    // The terminal window lives on its own; a successful start is all we can know.
    return spawn_detached(
        ProcessSpec{"x-terminal-emulator", {"-e", "gh", "auth", "login"}, {}, {}, {}});
}

} // namespace environment_platform
