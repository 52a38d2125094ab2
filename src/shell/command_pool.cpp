#include "shell/command_pool.h"

CommandPool::CommandPool(std::size_t max_workers) : max_workers_(max_workers ? max_workers : 1)
{
}

CommandPool::~CommandPool()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) {
        t.join();
    }
}

void CommandPool::post(std::function<void()> job)
{
    std::lock_guard guard(lock_);
    jobs_.push_back(std::move(job));
    // A job posted while every worker is busy would otherwise wait for the slowest of them.
    if (waiting_ < jobs_.size() && workers_.size() < max_workers_) {
        try {
            workers_.emplace_back([this] { work(); });
            return;
        } catch (...) {
            // No thread to be had: the job waits for a busy worker instead.
        }
    }
    wake_.notify_one();
}

void CommandPool::wait_idle()
{
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && running_ == 0; });
}

void CommandPool::work()
{
    std::unique_lock guard(lock_);
    for (;;) {
        ++waiting_;
        wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
        --waiting_;
        if (jobs_.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        guard.unlock();
        try {
            job();
        } catch (...) {
            // A command's own failure is its answer; nothing that escapes may end the worker.
        }
        guard.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) {
            idle_.notify_all();
        }
    }
}
