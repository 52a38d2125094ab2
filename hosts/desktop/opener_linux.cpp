/*
 * Starts xdg-open detached for a target. open() checks nothing itself, so callers call allows()
 * first for addresses from the page.
 */
#include "git/process.h"
#include "services.h"

#include <algorithm>
#include <cctype>

bool Opener::allows(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string scheme(url.substr(0, colon));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

void Opener::open(const std::string& target) const
{
    (void)spawn_detached(ProcessSpec{"xdg-open", {target}, {}, {}, std::nullopt});
}
