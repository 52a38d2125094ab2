// The engine's pending changes: each changed path with the instant of its latest accepted change.
//
// Laid out for bursts (a checkout, an unpacked archive or a build can report a million paths in a
// second): each path's bytes sit in 64 KiB chunks behind a 16-byte header, and an open-addressing
// index of 8-byte slots (a hash tag and the record's place) finds them, so a path costs its own
// bytes plus about 30. A burst reaches the index at random, so it lives in table memory
// (base/table_memory.h), and it grows once for a burst of known length (reserve). Growing never
// copies the path bytes; removed records are squeezed out once
// they outweigh the live ones, and the memory is given back when the map empties. Entries are
// visited in the order of their first insertion. Not thread-safe: the engine thread alone uses it.
#pragma once

#include "base/table_memory.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class PendingMap
{
public:
    using Instant = std::chrono::steady_clock::time_point;

    // A path's hash, worked out once for a prefetch and the insert that follows it.
    struct Hint
    {
        std::uint32_t tag = 0;
    };

    // Sets the path's instant, inserting the path when it is new.
    void insert_or_assign(std::string_view path, Instant when);
    // The same with the hint prefetch(path) gave for this very path.
    void insert_or_assign(std::string_view path, Instant when, Hint hint);
    // Inserts the path with this instant only when it is not pending yet.
    void try_emplace(std::string_view path, Instant when);

    // Starts loading the index slot where the path would be, so that an insert that follows a
    // few others finds it in the cache; its hint spares that insert hashing the path again.
    Hint prefetch(std::string_view path) const;

    // Makes the index large enough for this many entries in all, so that a burst of known
    // length grows it once instead of doubling it step by step. fit_index gives back the room a
    // reserve for more entries than came (repeated or dropped paths) left unused.
    void reserve(std::size_t entries);
    void fit_index();

    std::optional<Instant> find(std::string_view path) const;
    std::size_t count(std::string_view path) const { return find(path) ? 1 : 0; }
    // The path's instant; throws std::out_of_range when it is not pending, as map::at does.
    Instant at(std::string_view path) const;
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    void clear();

    // Calls f(path, when) for every entry in order and removes those for which it returns true.
    // f must not change the map.
    template <typename F> void erase_if(F&& f)
    {
        for_each_record([&](Record* r) {
            if (f(r->path(), r->instant())) {
                remove(r);
            }
            return false;
        });
        after_removals();
    }

    // True when f(path, when) is true for some entry; stops at the first.
    template <typename F> bool any_of(F&& f) const
    {
        return const_cast<PendingMap*>(this)->for_each_record(
            [&](Record* r) { return f(r->path(), r->instant()); });
    }

    // Visits (path, instant) pairs in order; the path views stay valid until the map changes.
    class const_iterator
    {
    public:
        using value_type = std::pair<std::string_view, Instant>;
        using difference_type = std::ptrdiff_t;
        value_type operator*() const
        {
            const Record* r = map_->record_in(chunk_, at_);
            return {r->path(), r->instant()};
        }
        const_iterator& operator++()
        {
            map_->step(chunk_, at_);
            map_->skip_dead(chunk_, at_);
            return *this;
        }
        bool operator==(const const_iterator& other) const
        {
            return chunk_ == other.chunk_ && at_ == other.at_;
        }

    private:
        friend class PendingMap;
        const_iterator(const PendingMap* map, std::size_t chunk, std::uint32_t at)
            : map_(map), chunk_(chunk), at_(at)
        {
        }
        const PendingMap* map_;
        std::size_t chunk_;
        std::uint32_t at_;
    };
    const_iterator begin() const
    {
        std::size_t chunk = 0;
        std::uint32_t at = 0;
        skip_dead(chunk, at);
        return const_iterator(this, chunk, at);
    }
    const_iterator end() const { return const_iterator(this, chunks_.size(), 0); }

    // The bytes this map holds for its entries (chunks and index), for measuring.
    std::size_t memory_bytes() const;

private:
    struct Record
    {
        std::int64_t when;
        std::uint32_t length;
        std::uint32_t dead;
        std::string_view path() const { return {reinterpret_cast<const char*>(this + 1), length}; }
        Instant instant() const { return Instant(Instant::duration(when)); }
    };
    struct Chunk
    {
        std::unique_ptr<std::byte[]> bytes;
        std::uint32_t capacity = 0;
        std::uint32_t used = 0;
    };

    // Visits live records in order until visit returns true; true when it did.
    template <typename V> bool for_each_record(V&& visit)
    {
        for (auto& chunk : chunks_) {
            for (std::uint32_t at = 0; at < chunk.used;) {
                auto* r = reinterpret_cast<Record*>(chunk.bytes.get() + at);
                at += record_size(r->length);
                if (!r->dead && visit(r)) {
                    return true;
                }
            }
        }
        return false;
    }

    static std::uint32_t record_size(std::size_t length);
    const Record* record_in(std::size_t chunk, std::uint32_t at) const
    {
        return reinterpret_cast<const Record*>(chunks_[chunk].bytes.get() + at);
    }
    // Moves past the record at (chunk, at); skip_dead then moves to the next live one, or end.
    void step(std::size_t& chunk, std::uint32_t& at) const
    {
        at += record_size(record_in(chunk, at)->length);
    }
    void skip_dead(std::size_t& chunk, std::uint32_t& at) const
    {
        while (chunk < chunks_.size()) {
            if (at >= chunks_[chunk].used) {
                ++chunk;
                at = 0;
            } else if (record_in(chunk, at)->dead) {
                step(chunk, at);
            } else {
                return;
            }
        }
        at = 0;
    }
    Record* record_at(std::uint32_t ref) const;
    Record* append(std::string_view path, Instant when, std::uint32_t& ref);
    void upsert(std::string_view path, std::uint32_t tag, Instant when, bool replace);
    static std::size_t index_capacity_for(std::size_t entries);
    void grow_index(std::size_t min_live);
    void rebuild_index(std::size_t capacity);
    void remove(Record* r);
    void after_removals();
    void compact();

    std::vector<Chunk> chunks_;
    using Slots = std::vector<std::uint64_t, TableAllocator<std::uint64_t>>;
    Slots slots_;
    std::size_t live_ = 0;
    std::size_t tombstones_ = 0;
    std::size_t live_bytes_ = 0;
    std::size_t dead_bytes_ = 0;
};
