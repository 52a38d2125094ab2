// The environment check: is git present, and can this computer reach GitHub without prompts?
// Plus the two helping actions the page offers when it cannot (install git, sign in to GitHub).
//
// None of these fail: problems become field values and one sentence for the user. Every network
// probe has a time limit, so a check finishes even when the network hangs. They run on the
// caller's thread; the config lock is held only while the project list is copied.
#pragma once

#include "app/app_state.h"
#include "config/config.h"
#include "git/process.h"
#include "shell/shell.h"

#include <string>

struct GitSetup
{
    bool installed = false;
    std::string version;
    bool github = false;
    bool gh_installed = false;
    std::string os;
    std::string detail;
};

Json to_json(const GitSetup& setup);

// A setup record for an installed git; ghInstalled is probed here.
GitSetup report_git(const std::string& version, bool github, const std::string& detail);

// Empties the git program cache, then checks with the git found anew. The clock paces the probes'
// time limits (the steady clock when empty).
GitSetup git_setup(AppState& state, const MonotonicClock& now = {});

// The check itself, with the git program to use already chosen.
GitSetup check_environment(AppState& state, const std::string& git, const MonotonicClock& now = {});

// Start the system's way of getting git, or open the download page; a sentence for the user.
std::string install_git(Shell& shell);

// Start the GitHub CLI's sign-in in a terminal, or open a page that explains it.
std::string connect_github(Shell& shell);
