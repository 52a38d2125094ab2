/*
 * Picks the configuration folder from environment variables alone, taking an empty one as unset;
 * nothing is created or checked on disk.
 */
#include "app/setup.h"
#include "base/build_settings.h"

#include <cstdlib>

Result<std::filesystem::path> config_dir()
{
    if (const char* dir = std::getenv("LINTEL_CONFIG_DIR"); dir && *dir) {
        return std::filesystem::path(dir);
    }
    std::filesystem::path base;
    // A relative value is passed over for HOME, as the XDG base directory rules ask.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return Failure{"config dir"};
    }
    return base / build_settings::app_identifier;
}
