// Runs commands concurrently, so that a command never waits behind another one's git work: each
// posted job starts at once on an idle worker, or on a new one while fewer than max_workers
// exist; only past that does a job queue. The commands keep their shared state consistent by
// the locks they take (AppState's configuration and status locks, and the folder locks around
// git work), never by running one after another. Answers may therefore be given in another
// order than the requests came; each carries its request's id.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class CommandPool
{
public:
    explicit CommandPool(std::size_t max_workers = 64);
    // Runs the jobs already posted, then stops the workers.
    ~CommandPool();
    CommandPool(const CommandPool&) = delete;
    CommandPool& operator=(const CommandPool&) = delete;

    void post(std::function<void()> job);
    // Waits until every job posted so far has run.
    void wait_idle();

private:
    void work();

    const std::size_t max_workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t waiting_ = 0; // workers waiting for a job
    std::size_t running_ = 0; // jobs being run
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
