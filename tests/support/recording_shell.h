// A Shell that records every call the core makes of it, for tests that drive core functions
// directly. Thread-safe: listener and engine threads may call it while a test waits.
#pragma once

#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class RecordingShell : public Shell
{
public:
    struct Call
    {
        std::string name;  // "emit", "notification", "toggle_panel", "open_target", ...
        std::string event; // emit: the event; notification: the title
        nlohmann::ordered_json payload; // emit: the payload; notification: the body
        std::optional<Rect> anchor;     // toggle_panel
        std::string target;             // open_target
    };

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override
    {
        record(Call{"emit", event, payload, std::nullopt, {}});
    }
    void post_notification(const std::string& title, const std::string& body) override
    {
        record(Call{"notification", title, body, std::nullopt, {}});
    }
    void toggle_panel(const std::optional<Rect>& anchor) override
    {
        record(Call{"toggle_panel", {}, nullptr, anchor, {}});
    }
    void set_login_item(bool enabled) override
    {
        record(Call{"login_item", {}, enabled, std::nullopt, {}});
    }
    Result<Unit> build_tray() override
    {
        record(Call{"build_tray", {}, nullptr, std::nullopt, {}});
        return Unit{};
    }
    void hide_dock_icon() override
    {
        record(Call{"hide_dock_icon", {}, nullptr, std::nullopt, {}});
    }
    void exit(int status) override { record(Call{"exit", {}, status, std::nullopt, {}}); }
    void open_target(const std::string& target) override
    {
        record(Call{"open_target", {}, nullptr, std::nullopt, target});
    }

    std::vector<Call> calls() const
    {
        std::lock_guard guard(lock_);
        return calls_;
    }
    void clear()
    {
        std::lock_guard guard(lock_);
        calls_.clear();
    }
    // The events emitted so far, in order.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const
    {
        std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
        for (const Call& c : calls()) {
            if (c.name == "emit") {
                out.emplace_back(c.event, c.payload);
            }
        }
        return out;
    }
    // "name payload" per event, e.g. `status "synced"` or `history "p1"`.
    std::vector<std::string> event_lines() const
    {
        std::vector<std::string> out;
        for (const auto& [name, payload] : events()) {
            out.push_back(name + " " + payload.dump());
        }
        return out;
    }
    // "title | body" per notification.
    std::vector<std::string> notifications() const
    {
        std::vector<std::string> out;
        for (const Call& c : calls()) {
            if (c.name == "notification") {
                out.push_back(c.event + " | " + c.payload.get<std::string>());
            }
        }
        return out;
    }
    // Waits until at least count calls are recorded; false on timeout.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, timeout, [&] { return calls_.size() >= count; });
    }

private:
    // Notifies under the lock: once a waiting test sees the call it may destroy the shell, and
    // the recording thread must be done with it by then.
    void record(Call call)
    {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
};

} // namespace testing_support
