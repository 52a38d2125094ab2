// The platform side of the environment check: one implementation per platform, in
// environment_<platform>.cpp.
#pragma once

#include <optional>
#include <string>

namespace environment_platform {

// The os member of GitSetup.
const char* os_name();

// How the sign-in sentences name the window the GitHub CLI runs in, as written mid-sentence.
const char* terminal_word();

// Starts the platform's own installer for git; the sentence for the user when it started.
std::optional<std::string> start_git_installer();

// Opens a terminal window running "gh auth login"; true when it started.
bool start_github_signin();

} // namespace environment_platform
