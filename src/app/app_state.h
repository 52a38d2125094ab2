// The one record of shared state. Lock order: config first; while it is held, at most one other
// lock at a time (tx for one send, statuses inside set_status, or the commit-author lock); tx and
// statuses are never nested, and neither is held while config is being taken. The indicators
// cache's lock is a leaf: nothing else is taken while it is held. A folder's git lock
// (git/folder_lock.h) is taken before any of these, never while one is held.
#pragma once

#include "base/channel.h"
#include "config/config.h"
#include "engine/indicators.h"
#include "engine/msg.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

struct ProjectStatus
{
    std::string id;
    std::string state;
    std::string detail;
};

struct AppState
{
    std::filesystem::path config_path;

    std::mutex config_lock;
    Config config;

    std::mutex statuses_lock;
    std::map<std::string, ProjectStatus> statuses;

    std::mutex tx_lock;
    Sender<Msg> tx;

    // The push/pull indicators of the linked folders between refreshes.
    IndicatorCache indicators;

    // True once the engine thread runs; before that nobody answers a Watch, so nobody waits for
    // one to be answered.
    std::atomic<bool> engine_running{false};

    // Takes the tx lock for one send; a failed send is ignored.
    void send(Msg&& msg)
    {
        std::lock_guard guard(tx_lock);
        (void)tx.send(std::move(msg));
    }
    void send(const Msg& msg) { send(Msg(msg)); }
};
