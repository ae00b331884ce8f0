// Posting cost of os::NotificationCenter: items per second = posts per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "os/base/NotificationCenter.h"

namespace {

constexpr const char* kPostedName = "VLBenchmarkCanvasDidChangeNotification";

void BM_PostWithoutObserver(benchmark::State& state)
{
    os::NotificationCenter center;
    auto unrelated = center.addObserver("VLBenchmarkUnrelatedNotification", nullptr, nullptr,
                                        [](const os::Notification&) {});
    for (auto _ : state)
        center.post(kPostedName);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostWithoutObserver);

void BM_PostToOneObserver(benchmark::State& state)
{
    os::NotificationCenter center;
    long received = 0;
    auto token = center.addObserver(kPostedName, nullptr, nullptr, [&](const os::Notification&) { ++received; });
    for (auto _ : state)
        center.post(kPostedName);
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToOneObserver);

// Ten observers of the posted name among a hundred observers of other names.
void BM_PostToTenAmongHundred(benchmark::State& state)
{
    os::NotificationCenter center;
    long received = 0;
    std::vector<os::ObserverToken> tokens;
    for (int i = 0; i < 100; ++i) {
        tokens.push_back(center.addObserver("VLBenchmarkOther" + std::to_string(i) + "Notification", nullptr, nullptr,
                                            [&](const os::Notification&) { ++received; }));
    }
    for (int i = 0; i < 10; ++i)
        tokens.push_back(center.addObserver(kPostedName, nullptr, nullptr, [&](const os::Notification&) { ++received; }));
    for (auto _ : state)
        center.post(kPostedName);
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostToTenAmongHundred);

// One observer, a small userInfo built per post, from several threads at once.
void BM_PostWithUserInfoFromThreads(benchmark::State& state)
{
    static os::NotificationCenter center;
    static os::ObserverToken token;
    if (state.thread_index() == 0)
        token = center.addObserver(kPostedName, nullptr, nullptr, [](const os::Notification& n) {
            benchmark::DoNotOptimize(n.userInfo.size());
        });
    for (auto _ : state)
        center.post(kPostedName, nullptr, os::Value::Dictionary{{"index", 1}});
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        token.reset();
}
BENCHMARK(BM_PostWithUserInfoFromThreads)->ThreadRange(1, 4);

} // namespace
