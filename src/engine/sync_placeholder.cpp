// Placeholders until the sync cycles and the trigger runner land; replaced by their real files.
#include "engine/sync.h"
#include "engine/trigger.h"

Result<std::string> pull_project(const std::filesystem::path&)
{
    return Failure{"pull is not available yet"};
}

Result<std::string> node_cli(const std::vector<std::string>&)
{
    return Failure{"the command-line tool is not available yet"};
}
