#include "base/table_memory.h"

#include <cstdlib>
#include <sys/mman.h>

namespace {

// The huge page size of x86-64 and of arm64 with 4 KiB pages.
constexpr std::size_t huge_page = std::size_t{2} << 20;

} // namespace

void* allocate_table(std::size_t bytes)
{
    if (bytes < huge_page) {
        return std::malloc(bytes == 0 ? 1 : bytes);
    }
    // Transparent huge pages are commonly enabled only for memory that asks for them; a table
    // that starts on a huge page boundary can be backed by them throughout. A refusal (huge pages
    // switched off) leaves ordinary pages, which work the same.
    bytes = (bytes + huge_page - 1) / huge_page * huge_page;
    void* table = std::aligned_alloc(huge_page, bytes);
    if (table) {
        (void)madvise(table, bytes, MADV_HUGEPAGE);
    }
    return table;
}

void free_table(void* table)
{
    std::free(table);
}
