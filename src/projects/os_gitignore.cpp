#include "projects/os_gitignore.h"

// Placeholder until the ignore rules land.
GitignoreOutcome publish_os_gitignore(const std::filesystem::path&)
{
    return {};
}
