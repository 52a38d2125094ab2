// The application manifest compiled into the executable: identity, the one window, the policy
// and the deep-link scheme.
#pragma once

#include "base/result.h"

#include <string>
#include <vector>

struct WindowSpec
{
    std::string label;
    std::string page;
    std::string title;
    int width = 0;
    int height = 0;
    bool visible = false;
    bool focus = false;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

struct Manifest
{
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    WindowSpec window;
    std::string content_security_policy; // directives in the manifest's order, "; "-separated
    std::vector<std::string> deep_link_schemes;
};

Result<Manifest> parse_manifest(std::string_view text);
// The manifest compiled into the executable.
Result<Manifest> compiled_manifest();
