#include "Runtime/IndexedMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace
{

// Keys that collide in a small hash, so that the index's buckets hold several entries.
struct SSmallHash
{
    size_t operator()(int key) const { return static_cast<size_t>(key % 3); }
};

typedef CIndexedMap<int, std::string, SSmallHash> TMap;

// Every key from -2 to 12 answers the same by the index as by the ordered map, and a walk
// gives the model's entries in order.
void ExpectAgrees(const TMap& map, const std::map<int, std::string>& model, const std::string& step)
{
    for (int key = -2; key <= 12; ++key)
    {
        auto wanted = model.find(key);
        EXPECT_EQ(wanted == model.end() ? std::string() : wanted->second, map.Lookup(key)) << step << ", key " << key;
        EXPECT_EQ(model.count(key), map.count(key)) << step << ", key " << key;
    }
    std::vector<std::pair<int, std::string>> walked(map.begin(), map.end());
    std::vector<std::pair<int, std::string>> expected(model.begin(), model.end());
    EXPECT_EQ(expected, walked) << step;
    EXPECT_EQ(model.size(), map.size()) << step;
}

TEST(IndexedMap, EveryEditKeepsTheIndexInStepWithTheOrder)
{
    TMap map;
    std::map<int, std::string> model;
    struct SStep
    {
        const char* name;
        std::function<void()> edit;
    };
    TMap other;
    std::map<int, std::string> otherModel;
    const std::vector<SStep> steps = {
        {"emplace 1..9", [&] { for (int k = 1; k <= 9; ++k) { map.emplace(k, "v" + std::to_string(k)); model.emplace(k, "v" + std::to_string(k)); } }},
        {"emplace of a present key keeps its value", [&] { EXPECT_FALSE(map.emplace(4, "new").second); }},
        {"set replaces", [&] { map.Set(4, "four"); model[4] = "four"; }},
        {"set enters", [&] { map.Set(11, "eleven"); model[11] = "eleven"; }},
        {"erase by iterator", [&] { auto next = map.erase(map.find(5)); EXPECT_EQ(6, next->first); model.erase(5); }},
        {"erase a run from lower_bound", [&] {
             for (auto entry = map.lower_bound(7); entry != map.end() && entry->first < 10;)
                 entry = map.erase(entry);
             model.erase(model.lower_bound(7), model.lower_bound(10));
         }},
        {"erase by key", [&] { EXPECT_EQ(1u, map.erase(2)); EXPECT_EQ(0u, map.erase(2)); model.erase(2); }},
        {"swap with another map", [&] {
             other.emplace(0, "zero");
             otherModel.emplace(0, "zero");
             map.swap(other);
             model.swap(otherModel);
         }},
        {"swapped back", [&] { map.swap(other); model.swap(otherModel); }},
        {"clear", [&] { map.clear(); model.clear(); }},
        {"entered again after clear", [&] { map.emplace(3, "again"); model.emplace(3, "again"); }},
    };
    for (const SStep& step : steps)
    {
        step.edit();
        ExpectAgrees(map, model, step.name);
        ExpectAgrees(other, otherModel, std::string(step.name) + " (the other map)");
    }
}

// Keys that are multiples of the index's bucket count, as a fleet numbered in round steps or a
// peer that aims at one bucket would choose them: the index spreads them, so that a look-up
// walks a few entries, not all of them (the identity hash of the standard library puts all
// of them in one bucket).
template <typename K>
size_t HeaviestBucketOfMultiples(size_t count)
{
    // The bucket count follows the number of entries only: a map of any count keys has the
    // buckets that one of these keys will have.
    CIndexedMap<K, int> sized;
    for (size_t key = 1; key <= count; ++key)
        sized.emplace(static_cast<K>(key), 0);
    const size_t buckets = sized.BucketCount();

    CIndexedMap<K, int> map;
    for (size_t step = 1; step <= count; ++step)
        map.emplace(static_cast<K>(step * buckets), static_cast<int>(step));
    EXPECT_EQ(buckets, map.BucketCount());
    size_t heaviest = 0;
    for (size_t step = 1; step <= count; ++step)
    {
        const K key = static_cast<K>(step * buckets);
        EXPECT_EQ(static_cast<int>(step), map.Lookup(key));
        heaviest = std::max(heaviest, map.BucketLoad(key));
    }
    return heaviest;
}

TEST(IndexedMap, KeysThatAreMultiplesOfTheBucketCountSpreadOverTheBuckets)
{
    struct SCase
    {
        const char* name;
        size_t (*heaviest)(size_t);
    };
    const SCase cases[] = {
        {"device numbers (int)", &HeaviestBucketOfMultiples<int>},
        {"monitor numbers (unsigned)", &HeaviestBucketOfMultiples<unsigned int>},
        {"64-bit numbers", &HeaviestBucketOfMultiples<unsigned long long>},
    };
    for (const SCase& c : cases)
    {
        // About as many buckets as keys: a random spread leaves a handful at most in any bucket.
        EXPECT_LE(c.heaviest(1000), 16u) << c.name;
    }
}

} // namespace
