// The engine channel's message.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <variant>

struct MsgChanged
{
    std::string path; // absolute, as the watcher reported it
};
struct MsgWatch
{
    std::string folder;
    // Set once the folder is watched (or the watch failed). Dropping the message unanswered
    // breaks the promise, so a waiter never waits for a message nobody will read.
    std::shared_ptr<std::promise<void>> watching = nullptr;
};
struct MsgUnwatch
{
    std::string folder;
};
struct MsgSyncAll
{
};

using Msg = std::variant<MsgChanged, MsgWatch, MsgUnwatch, MsgSyncAll>;
