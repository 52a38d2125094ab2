// lintel-merge-snapshot BASE OURS THEIRS: git's merge driver for the variable snapshot's files
// (.lintel/_var_snapshot.json and the shards in .lintel/_var_snapshot/).
// Writes the merged snapshot over OURS and exits 0; exits 1 only when OURS cannot be written,
// which leaves the file to the app's own settling.
#include "engine/snapshot_merge.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_whole(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BASE OURS THEIRS\n", argv[0]);
        return 2;
    }
    const std::string merged =
        merge_snapshots(read_whole(argv[1]), read_whole(argv[2]), read_whole(argv[3]));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << merged;
    return out.flush() ? 0 : 1;
}
