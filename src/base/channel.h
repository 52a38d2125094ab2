// An unbounded multi-producer, single-consumer channel. Senders never wait; a send fails (returns
// false) once the receiver is gone, and every sender in the core ignores that.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace channel_detail {
template <typename T> struct Shared
{
    std::mutex lock;
    std::deque<T> queue;
    bool receiver_alive = true;
};
} // namespace channel_detail

template <typename T> class Sender
{
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared))
    {
    }
    bool send(const T& value) const { return send(T(value)); }
    bool send(T&& value) const
    {
        if (!shared_) {
            return false;
        }
        std::lock_guard guard(shared_->lock);
        if (!shared_->receiver_alive) {
            return false;
        }
        shared_->queue.push_back(std::move(value));
        return true;
    }

private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T> class Receiver
{
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared)
        : shared_(std::move(shared))
    {
    }
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver()
    {
        if (shared_) {
            std::lock_guard guard(shared_->lock);
            shared_->receiver_alive = false;
            shared_->queue.clear();
        }
    }
    // Takes one message without waiting; nothing when the channel is empty.
    std::optional<T> try_recv()
    {
        if (!shared_) {
            return std::nullopt;
        }
        std::lock_guard guard(shared_->lock);
        if (shared_->queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(shared_->queue.front());
        shared_->queue.pop_front();
        return value;
    }
    // Takes every waiting message at once, in order, without waiting; empty when there is none.
    std::deque<T> try_recv_all()
    {
        std::deque<T> all;
        if (shared_) {
            std::lock_guard guard(shared_->lock);
            all.swap(shared_->queue);
        }
        return all;
    }

private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}
