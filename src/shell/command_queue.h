// One serial thread for commands, so that git work never freezes the user interface and commands
// still run one after another in arrival order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CommandQueue
{
public:
    CommandQueue();
    // Runs the jobs already queued, then stops the thread.
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    void post(std::function<void()> job);
    // Waits until every job posted so far has run.
    void wait_idle();

private:
    void loop();

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    bool running_job_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
