// The engine channel's message.
#pragma once

#include <string>
#include <variant>

struct MsgChanged
{
    std::string path; // absolute, as the watcher reported it
};
struct MsgWatch
{
    std::string folder;
};
struct MsgUnwatch
{
    std::string folder;
};
struct MsgSyncAll
{
};

using Msg = std::variant<MsgChanged, MsgWatch, MsgUnwatch, MsgSyncAll>;
