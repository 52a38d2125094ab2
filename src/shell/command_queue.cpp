/*
 * Runs posted jobs one at a time on a single thread. post appends under the lock and wakes loop,
 * which takes the oldest job and runs it unlocked, so a job may itself post more.
 */
#include "shell/command_queue.h"

CommandQueue::CommandQueue() : thread_([this] { loop(); })
{
}

CommandQueue::~CommandQueue()
{
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void CommandQueue::post(std::function<void()> job)
{
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void CommandQueue::wait_idle()
{
    std::unique_lock guard(lock_);
    idle_.wait(guard, [this] { return jobs_.empty() && !running_job_; });
}

void CommandQueue::loop()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
            // Woken with nothing queued means stopping; while jobs remain, they still run.
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the pop, or wait_idle could see an empty queue while this
            // job runs.
            running_job_ = true;
        }
        job();
        {
            std::lock_guard guard(lock_);
            running_job_ = false;
        }
        idle_.notify_all();
    }
}
