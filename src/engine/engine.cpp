#include "engine/engine.h"

#include <chrono>
#include <thread>

// Placeholder until the engine loop lands: drains the channel once a second.
Result<Unit> start_engine(AppState&, Shell&, Receiver<Msg> rx)
{
    try {
        std::thread([rx = std::move(rx)]() mutable {
            for (;;) {
                while (rx.try_recv()) {
                }
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }).detach();
    } catch (...) {
        return Failure{"failed to spawn thread"};
    }
    return Unit{};
}
