#include "engine/pending.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Instant = PendingMap::Instant;

Instant at(int seconds)
{
    return Instant(std::chrono::seconds(seconds));
}

// The same entries, kept the plain way: path → (instant, order of first insertion).
struct Model
{
    std::map<std::string, std::pair<Instant, long>> entries;
    long next = 0;

    void set(const std::string& path, Instant when, bool replace)
    {
        auto it = entries.find(path);
        if (it == entries.end()) {
            entries.emplace(path, std::make_pair(when, next++));
        } else if (replace) {
            it->second.first = when;
        }
    }
    std::vector<std::pair<std::string, Instant>> in_order() const
    {
        std::map<long, std::pair<std::string, Instant>> by_order;
        for (const auto& [path, v] : entries) {
            by_order.emplace(v.second, std::make_pair(path, v.first));
        }
        std::vector<std::pair<std::string, Instant>> out;
        for (auto& [order, e] : by_order) {
            out.push_back(e);
        }
        return out;
    }
};

std::vector<std::pair<std::string, Instant>> contents(const PendingMap& map)
{
    std::vector<std::pair<std::string, Instant>> out;
    for (const auto& [path, when] : map) {
        out.emplace_back(std::string(path), when);
    }
    std::size_t visited = 0;
    (void)map.any_of([&](std::string_view path, Instant when) {
        EXPECT_EQ(path, out[visited].first);
        EXPECT_EQ(when, out[visited].second);
        return ++visited == out.size();
    });
    EXPECT_EQ(visited, out.size()) << "any_of visits what iteration visits";
    return out;
}

void expect_same(const PendingMap& map, const Model& model, const std::string& when)
{
    ASSERT_EQ(map.size(), model.entries.size()) << when;
    ASSERT_EQ(map.empty(), model.entries.empty()) << when;
    ASSERT_EQ(contents(map), model.in_order()) << when;
    for (const auto& [path, v] : model.entries) {
        auto found = map.find(path);
        ASSERT_TRUE(found.has_value()) << when << ": " << path.substr(0, 80);
        ASSERT_EQ(*found, v.first) << when;
    }
}

} // namespace

TEST(PendingMap, matchesAPlainMap_throughGrowthRemovalAndCompaction)
{
    // Paths that stress the layout: empty, with a NUL byte, one longer than a chunk, and many
    // short ones sharing long prefixes.
    std::vector<std::string> special = {"", std::string("/a\0b", 4), std::string(70000, 'x'),
                                        "/folder/", "/folder"};
    std::mt19937 random(20240611);
    PendingMap map;
    Model model;
    auto path_number = [](int n) {
        return "/home/u/project/docs/part" + std::to_string(n % 97) + "/file" + std::to_string(n) +
               ".md";
    };
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 40000; ++i) {
            int n = static_cast<int>(random() % 30000);
            std::string path = n < 5 ? special[n] : path_number(n);
            bool replace = random() % 4 != 0;
            Instant when = at(static_cast<int>(random() % 1000));
            if (replace) {
                map.insert_or_assign(path, when);
            } else {
                map.try_emplace(path, when);
            }
            model.set(path, when, replace);
        }
        expect_same(map, model, "after inserting, round " + std::to_string(round));
        ASSERT_EQ(map.count("/never/inserted"), 0u);

        // Remove most entries in some rounds (compaction), a few in others.
        const unsigned keep_one_in = round % 2 == 0 ? 10 : 1;
        map.erase_if([&](std::string_view, Instant when) {
            return keep_one_in > 1 ? when.time_since_epoch().count() % keep_one_in != 0
                                   : when < at(100);
        });
        for (auto it = model.entries.begin(); it != model.entries.end();) {
            Instant when = it->second.first;
            bool gone = keep_one_in > 1 ? when.time_since_epoch().count() % keep_one_in != 0
                                        : when < at(100);
            it = gone ? model.entries.erase(it) : std::next(it);
        }
        expect_same(map, model, "after removing, round " + std::to_string(round));
    }

    map.erase_if([](std::string_view, Instant) { return true; });
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.memory_bytes(), 0u) << "an emptied map gives its memory back";
    map.insert_or_assign("/again", at(5));
    EXPECT_EQ(map.find("/again"), at(5));
}

// The engine hashes a path once, for a prefetch several messages ahead, and inserts it with that
// hint later, after other inserts may have grown the index meanwhile.
TEST(PendingMap, hintedInserts_landWherePlainOnesFindThem)
{
    PendingMap map;
    Model model;
    constexpr int ahead = 8;
    std::vector<std::string> paths;
    for (int i = 0; i < 50000; ++i) {
        paths.push_back("/home/u/project/notes/n" + std::to_string(i % 7000) + ".md");
    }
    std::vector<PendingMap::Hint> hints(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i + ahead < paths.size()) {
            hints[i + ahead] = map.prefetch(paths[i + ahead]);
        }
        const Instant when = at(static_cast<int>(i % 1000));
        if (i >= ahead && i % 3 != 0) {
            map.insert_or_assign(paths[i], when, hints[i]);
        } else {
            map.insert_or_assign(paths[i], when);
        }
        model.set(paths[i], when, true);
    }
    expect_same(map, model, "after hinted and plain inserts");
    map.erase_if([](std::string_view path, Instant) { return path.ends_with("1.md"); });
    for (auto it = model.entries.begin(); it != model.entries.end();) {
        it = it->first.ends_with("1.md") ? model.entries.erase(it) : std::next(it);
    }
    expect_same(map, model, "after removing some");
}

// A burst reserves index room for every message being a new path; what repeated paths left
// unused is given back, and the entries stay where lookups find them.
TEST(PendingMap, reserveForABurst_thenFit_keepsEveryEntryAndGivesBackTheRoom)
{
    PendingMap map;
    Model model;
    for (int i = 0; i < 100; ++i) {
        const std::string path = "/before/" + std::to_string(i);
        map.insert_or_assign(path, at(i));
        model.set(path, at(i), true);
    }
    const std::size_t before = map.memory_bytes();
    map.reserve(map.size() + 200000);
    EXPECT_GT(map.memory_bytes(), before + 200000 * 8) << "the index holds a burst";
    expect_same(map, model, "after the reserve");
    // The burst turns out to be one file saved over and over.
    for (int i = 0; i < 200000; ++i) {
        map.insert_or_assign("/log/app.log", at(i));
    }
    model.set("/log/app.log", at(199999), true);
    map.fit_index();
    expect_same(map, model, "after fitting the index");
    EXPECT_LT(map.memory_bytes(), before + 64 * 1024) << "the unused room is given back";

    map.erase_if([](std::string_view, Instant) { return true; });
    map.reserve(5000);
    map.fit_index();
    EXPECT_EQ(map.memory_bytes(), 0u) << "a reserve for nothing leaves nothing behind";
}

// Paths that differ in one byte, wherever it is, land apart: a hash that skipped some bytes of a
// path would put a burst of sibling files into one long probe chain.
TEST(PendingMap, pathsDifferingInAnyOneByte_getDifferentHashes)
{
    PendingMap map;
    for (std::size_t length = 1; length <= 48; ++length) {
        const std::string base(length, 'a');
        std::vector<std::uint32_t> tags = {map.prefetch(base).tag};
        for (std::size_t at = 0; at < length; ++at) {
            std::string other = base;
            other[at] = 'b';
            tags.push_back(map.prefetch(other).tag);
        }
        std::sort(tags.begin(), tags.end());
        EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()) << "length " << length;
    }
}
