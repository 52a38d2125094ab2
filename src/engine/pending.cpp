/*
 * Stores path records in chunks and finds them through a table that is probed slot by slot,
 * starting at the low bits of a 32-bit tag. Inserts go through upsert, which makes room in the
 * index, searches it, appends the record and then writes its slot. Removal only marks the slot and
 * the record; after_removals or a later rebuild gets the space back. The live, removed and byte
 * counts decide when to grow, compact or clear, so they must change together with the records and
 * slots.
 */
#include "engine/pending.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::uint32_t chunk_bytes = 64 * 1024;
// A record's place: its chunk's number above 13 bits of its offset in 8-byte units.
constexpr unsigned offset_bits = 13;
// Chunk numbers have 19 bits, and the last number is left out: its highest refs, plus one, would
// turn into 0 or 0xffffffff, the two special slot values below.
constexpr std::size_t max_chunks = (std::size_t{1} << (32 - offset_bits)) - 1;

// These are values of a slot's low half, which otherwise holds the ref plus one; the high half
// holds the tag.
constexpr std::uint32_t empty_slot = 0;
constexpr std::uint32_t removed_slot = 0xffffffffu;

std::uint32_t low(std::uint64_t slot)
{
    return static_cast<std::uint32_t>(slot);
}

std::uint32_t high(std::uint64_t slot)
{
    return static_cast<std::uint32_t>(slot >> 32);
}

std::uint64_t make_slot(std::uint32_t tag, std::uint32_t ref)
{
    return (std::uint64_t{tag} << 32) | (ref + 1);
}

std::uint64_t load8(const char* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::uint64_t load4(const char* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The high and low halves of the full product, folded: one multiplication mixes every bit of
// both factors into the result.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b)
{
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// A hash of the path's bytes, 16 at a time with one multiplication each. A burst hashes a
// million paths, and the general-purpose string hash of the standard library, with three
// dependent multiplications per 8 bytes, took about as long as the rest of an insert. The value
// never leaves the process, so only its spread matters, not its stability.
std::uint32_t tag_of(std::string_view path)
{
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full;
    constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbull;
    constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = path.data();
    std::size_t n = path.size();
    std::uint64_t h = k0 ^ fold_multiply(n ^ k1, k2);
    for (; n > 16; p += 16, n -= 16) {
        h = fold_multiply(load8(p) ^ k1, load8(p + 8) ^ h);
    }
    // The last 1 to 16 bytes, read as two words that may overlap (the length is in h already).
    std::uint64_t a = 0, b = 0;
    // For 11 bytes the two words cover bytes 0 to 7 and 3 to 10; for 5 bytes, 0 to 3 and 1 to 4.
    if (n >= 8) {
        a = load8(p);
        b = load8(p + n - 8);
    } else if (n >= 4) {
        a = load4(p);
        b = load4(p + n - 4);
    } else if (n > 0) {
        a = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
            (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
            static_cast<unsigned char>(p[n - 1]);
    }
    h = fold_multiply(a ^ k1, b ^ h);
    h = fold_multiply(h ^ k2, k0);
    // The index starts its probe at the low bits of the tag, so the upper half is folded into
    // them.
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

} // namespace

// Header and path, rounded up to a multiple of 8: a 5-byte path needs 16 + 5 = 21 bytes and takes
// 24. The rounding keeps the next header aligned and lets its offset be counted in 8-byte units.
std::uint32_t PendingMap::record_size(std::size_t length)
{
    return static_cast<std::uint32_t>((sizeof(Record) + length + 7) & ~std::size_t{7});
}

PendingMap::Record* PendingMap::record_at(std::uint32_t ref) const
{
    // Ref 16387 is 2 * 8192 + 3, which is chunk 2, byte 24.
    const Chunk& chunk = chunks_[ref >> offset_bits];
    std::size_t at = std::size_t{ref & ((1u << offset_bits) - 1)} * 8;
    return reinterpret_cast<Record*>(chunk.bytes.get() + at);
}

std::optional<PendingMap::Instant> PendingMap::find(std::string_view path) const
{
    if (slots_.empty()) {
        return std::nullopt;
    }
    const std::uint32_t tag = tag_of(path);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        std::uint64_t slot = slots_[i];
        if (low(slot) == empty_slot) {
            return std::nullopt;
        }
        // A removed slot is stepped over, since the path may lie beyond it. Equal tags still need
        // the path comparison, because two paths can share a tag.
        if (low(slot) != removed_slot && high(slot) == tag) {
            const Record* r = record_at(low(slot) - 1);
            if (r->path() == path) {
                return r->instant();
            }
        }
    }
}

PendingMap::Hint PendingMap::prefetch(std::string_view path) const
{
    // The hint holds the tag and not a slot position, so it stays right when the index grows
    // between the prefetch and the insert.
    const Hint hint{tag_of(path)};
    if (!slots_.empty()) {
        __builtin_prefetch(&slots_[hint.tag & (slots_.size() - 1)]);
    }
    return hint;
}

PendingMap::Instant PendingMap::at(std::string_view path) const
{
    auto found = find(path);
    if (!found) {
        throw std::out_of_range("PendingMap::at: the path is not pending");
    }
    return *found;
}

void PendingMap::insert_or_assign(std::string_view path, Instant when)
{
    upsert(path, tag_of(path), when, true);
}

void PendingMap::insert_or_assign(std::string_view path, Instant when, Hint hint)
{
    upsert(path, hint.tag, when, true);
}

void PendingMap::try_emplace(std::string_view path, Instant when)
{
    upsert(path, tag_of(path), when, false);
}

void PendingMap::upsert(std::string_view path, std::uint32_t tag, Instant when, bool replace)
{
    // Kept at most three quarters full, counting removed slots, so every probe ends.
    if ((live_ + tombstones_ + 1) * 4 > slots_.size() * 3) {
        // With 16 slots, 12 entries fit and the 13th grows the index. The test comes before the
        // search, so setting a path that is already present can grow it too.
        grow_index(live_ + 1);
    }
    const std::size_t mask = slots_.size() - 1;
    std::uint64_t* reuse = nullptr;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
        std::uint64_t& slot = slots_[i];
        if (low(slot) == empty_slot) {
            std::uint64_t* target = reuse ? reuse : &slot;
            std::uint32_t ref = 0;
            if (!append(path, when, ref)) {
                return;
            }
            if (reuse) {
                --tombstones_;
            }
            *target = make_slot(tag, ref);
            return;
        }
        if (low(slot) == removed_slot) {
            // The first removed slot is only remembered: the path may still stand further on, and
            // taking the slot now would enter it twice.
            if (!reuse) {
                reuse = &slot;
            }
            continue;
        }
        if (high(slot) == tag) {
            Record* r = record_at(low(slot) - 1);
            if (r->path() == path) {
                // The record is changed where it lies, so the entry keeps its place in the
                // visiting order.
                if (replace) {
                    r->when = when.time_since_epoch().count();
                }
                return;
            }
        }
    }
}

PendingMap::Record* PendingMap::append(std::string_view path, Instant when, std::uint32_t& ref)
{
    const std::uint32_t size = record_size(path.size());
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < size) {
        if (chunks_.size() >= max_chunks) {
            return nullptr;
        }
        // A path longer than a chunk gets a chunk of its own, starting at offset 0.
        Chunk chunk;
        chunk.capacity = std::max(chunk_bytes, size);
        chunk.bytes.reset(new std::byte[chunk.capacity]);
        chunks_.push_back(std::move(chunk));
    }
    Chunk& chunk = chunks_.back();
    const std::uint32_t at = chunk.used;
    auto* r = reinterpret_cast<Record*>(chunk.bytes.get() + at);
    r->when = when.time_since_epoch().count();
    r->length = static_cast<std::uint32_t>(path.size());
    r->dead = 0;
    std::memcpy(r + 1, path.data(), path.size());
    chunk.used += size;
    ref = static_cast<std::uint32_t>(((chunks_.size() - 1) << offset_bits) | (at / 8));
    ++live_;
    live_bytes_ += size;
    return r;
}

std::size_t PendingMap::index_capacity_for(std::size_t entries)
{
    // Capacities start at 16 and double, because the probes wrap with a mask, which needs a power
    // of two.
    std::size_t capacity = 16;
    while (entries * 4 > capacity * 3) {
        capacity *= 2;
    }
    return capacity;
}

void PendingMap::grow_index(std::size_t min_live)
{
    std::size_t capacity = index_capacity_for(min_live);
    // Doubles when full; a rebuild that is mostly to drop removed slots fits the live entries.
    if (capacity <= slots_.size() && tombstones_ < live_) {
        // With 16 slots, 8 live and 4 removed entries, the next insert doubles the index to 32;
        // with 3 live and 9 removed it is rebuilt at 16.
        capacity = slots_.size() * 2;
    }
    rebuild_index(capacity);
}

void PendingMap::rebuild_index(std::size_t capacity)
{
    Slots slots(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::uint64_t slot : slots_) {
        if (low(slot) == empty_slot || low(slot) == removed_slot) {
            continue;
        }
        // The tag kept in the slot gives the new position, so no path is read or hashed again.
        std::size_t i = high(slot) & mask;
        while (slots[i] != 0) {
            i = (i + 1) & mask;
        }
        slots[i] = slot;
    }
    slots_ = std::move(slots);
    tombstones_ = 0;
}

void PendingMap::reserve(std::size_t entries)
{
    if (entries * 4 > slots_.size() * 3) {
        rebuild_index(index_capacity_for(entries));
    }
}

void PendingMap::fit_index()
{
    if (live_ == 0) {
        clear();
        return;
    }
    // Left with some room, so that the next few inserts do not grow it straight back.
    const std::size_t fitting = index_capacity_for(live_) * 2;
    // For example, 100 live entries need 256 slots, so fitting is 512: an index of 1024 stays, and
    // one of 2048 shrinks to 512.
    if (slots_.size() > fitting * 2) {
        rebuild_index(fitting);
    }
}

// Marks the record dead but frees nothing, so erase_if can go on walking the chunks;
// after_removals must wait until that walk is over.
void PendingMap::remove(Record* r)
{
    const std::string_view path = r->path();
    const std::uint32_t tag = tag_of(path);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask; low(slots_[i]) != empty_slot; i = (i + 1) & mask) {
        std::uint64_t& slot = slots_[i];
        if (low(slot) != removed_slot && high(slot) == tag && record_at(low(slot) - 1) == r) {
            // Marking the slot empty instead would end later probes here and hide entries placed
            // beyond it.
            slot = (std::uint64_t{tag} << 32) | removed_slot;
            ++tombstones_;
            break;
        }
    }
    r->dead = 1;
    const std::uint32_t size = record_size(r->length);
    --live_;
    live_bytes_ -= size;
    dead_bytes_ += size;
}

void PendingMap::after_removals()
{
    if (live_ == 0) {
        clear();
    } else if (dead_bytes_ > live_bytes_ && dead_bytes_ > chunk_bytes) {
        compact();
    }
}

// Copies the live records into new chunks in their old order, which keeps the visiting order. A
// first pass counts them, so that the index is built once at its final size. Each old chunk is
// freed as soon as its records are copied, and not before, since upsert reads the path from it.
void PendingMap::compact()
{
    std::vector<Chunk> old = std::move(chunks_);
    chunks_.clear();
    slots_.clear();
    live_ = tombstones_ = live_bytes_ = dead_bytes_ = 0;
    std::size_t keep = 0;
    for (auto& chunk : old) {
        for (std::uint32_t at = 0; at < chunk.used;) {
            auto* r = reinterpret_cast<Record*>(chunk.bytes.get() + at);
            at += record_size(r->length);
            keep += r->dead ? 0 : 1;
        }
    }
    grow_index(keep);
    for (auto& chunk : old) {
        for (std::uint32_t at = 0; at < chunk.used;) {
            auto* r = reinterpret_cast<Record*>(chunk.bytes.get() + at);
            at += record_size(r->length);
            if (!r->dead) {
                upsert(r->path(), tag_of(r->path()), r->instant(), false);
            }
        }
        chunk.bytes.reset();
    }
}

void PendingMap::clear()
{
    // Swapping with an empty vector gives the memory back, where the vector's own clear would keep
    // its capacity.
    std::vector<Chunk>().swap(chunks_);
    Slots().swap(slots_);
    live_ = tombstones_ = live_bytes_ = dead_bytes_ = 0;
}

std::size_t PendingMap::memory_bytes() const
{
    std::size_t bytes =
        slots_.capacity() * sizeof(std::uint64_t) + chunks_.capacity() * sizeof(Chunk);
    for (const auto& chunk : chunks_) {
        bytes += chunk.capacity;
    }
    return bytes;
}
