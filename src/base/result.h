// A value or a failure text. Every core function that can fail returns one of these; no exception
// crosses a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

struct Failure
{
    std::string text;
};

// Stands in for "no value" in Result<Unit>.
struct Unit
{
};

template <typename T> class [[nodiscard]] Result
{
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Failure failure) : state_(std::move(failure)) {}
    bool ok() const { return std::holds_alternative<T>(state_); }
    const T& value() const& { return std::get<T>(state_); }
    T&& value() && { return std::get<T>(std::move(state_)); }
    const std::string& error() const { return std::get<Failure>(state_).text; }

private:
    std::variant<T, Failure> state_;
};
