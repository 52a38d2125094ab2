// Memory for large tables that are reached at random, such as a hash index of many megabytes.
// At that size nearly every lookup also misses the processor's cache of address translations,
// and under virtualisation each such miss costs several more memory reads; where the platform
// offers it, the memory is backed by huge pages so that a few translations cover the table.
#pragma once

#include <cstddef>
#include <new>

// Zero or more bytes for a table; nothing when no memory is left. Free with free_table.
void* allocate_table(std::size_t bytes);
void free_table(void* table);

// An allocator over allocate_table, for a std::vector holding such a table.
template <typename T> struct TableAllocator
{
    using value_type = T;
    TableAllocator() = default;
    template <typename U> TableAllocator(const TableAllocator<U>&) {}
    T* allocate(std::size_t n)
    {
        void* table = allocate_table(n * sizeof(T));
        if (!table) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(table);
    }
    void deallocate(T* table, std::size_t) { free_table(table); }
    template <typename U> bool operator==(const TableAllocator<U>&) const { return true; }
};
