#include "engine/pending.h"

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
