#include "Runtime/IndexedMap.h"

#include <gtest/gtest.h>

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

} // namespace
