// Posting cost of os::NotificationCenter beside its floor run by the same
// code: a bare center (a hash map from name to an immutable list of
// handlers, looked up under a lock; the list is called once the lock is let
// go). Items per second = posts per second.
//
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving
// for medians of subject and floor taken in turns.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/base/NotificationCenter.h"

namespace {

// The name that every benchmark posts; the other names are kept apart from it so that their
// observers are never called by these posts.
constexpr const char* kPostedName = "VLBenchmarkCanvasDidChangeNotification";

// Keeps one copy-on-write handler list per name. addObserver and remove build a new list and swap
// it in under mutex_, while post copies only the shared_ptr under the lock and calls the handlers
// after releasing it. A handler can therefore add or remove observers without blocking on the
// non-recursive mutex, and a post already running finishes over the list it took.
class BareCenter {
public:
    using Handler = os::NotificationCenter::Handler;
    // Removes its observer when let go.
    using Token = std::shared_ptr<void>;

    Token addObserver(std::string_view name, const void*, const void*, Handler handler)
    {
        std::lock_guard lock(mutex_);
        // Ids only grow, so each token's deleter removes exactly its own entry, even when two
        // handlers are alike.
        const long id = ++lastId_;
        // On the first observer of a name, operator[] inserts a null pointer, which is why the
        // next line checks list before copying it.
        std::shared_ptr<const Handlers>& list = observers_[std::string(name)];
        auto grown = list ? std::make_shared<Handlers>(*list) : std::make_shared<Handlers>();
        grown->emplace_back(id, std::move(handler));
        list = std::move(grown);
        // The token owns a null pointer, and its deleter still runs when the last copy goes. It
        // captures this, so the center must outlive every token.
        return {nullptr, [this, name = std::string(name), id](void*) { remove(name, id); }};
    }
    void post(std::string_view name, const void* object = nullptr, os::Value::Dictionary userInfo = {})
    {
        std::shared_ptr<const Handlers> list;
        {
            std::lock_guard lock(mutex_);
            // The transparent Hash and std::equal_to<> let find take the string_view directly, so
            // a lookup builds no std::string.
            const auto found = observers_.find(name);
            if (found == observers_.end())
                return;
            // Holding this copy keeps the list alive if remove swaps in a new one before the
            // handlers run.
            list = found->second;
        }
        // A name with no entry returns before this allocation. A name whose observers were all
        // removed still keeps an empty list, so it gets here and calls nothing.
        const os::Notification notification{std::string(name), object, std::move(userInfo)};
        for (const auto& [id, handler] : *list)
            handler(notification);
    }

private:
    using Handlers = std::vector<std::pair<long, Handler>>;

    void remove(const std::string& name, long id)
    {
        std::lock_guard lock(mutex_);
        const auto found = observers_.find(name);
        if (found == observers_.end())
            return;
        auto kept = std::make_shared<Handlers>();
        for (const auto& entry : *found->second)
            if (entry.first != id)
                kept->push_back(entry);
        // The emptied list stays under its name; entries are never erased from observers_.
        found->second = std::move(kept);
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::mutex mutex_;
    long lastId_ = 0;
    std::unordered_map<std::string, std::shared_ptr<const Handlers>, Hash, std::equal_to<>> observers_;
};

// Whatever addObserver returns for Center, so one benchmark body can store the tokens of either
// center.
template <class Center>
using TokenOf = decltype(std::declval<Center&>().addObserver("", nullptr, nullptr, {}));

template <class Center>
void BM_PostWithoutObserver(benchmark::State& state)
{
    Center center;
    // Holding this token keeps the map non-empty, so each post is a lookup that misses rather than
    // a search of an empty table.
    auto unrelated = center.addObserver("VLBenchmarkUnrelatedNotification", nullptr, nullptr,
                                        [](const os::Notification&) {});
    for (auto _ : state)
        center.post(kPostedName);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PostWithoutObserver, os::NotificationCenter);
BENCHMARK_TEMPLATE(BM_PostWithoutObserver, BareCenter);

template <class Center>
void BM_PostToOneObserver(benchmark::State& state)
{
    Center center;
    long received = 0;
    auto token = center.addObserver(kPostedName, nullptr, nullptr, [&](const os::Notification&) { ++received; });
    for (auto _ : state)
        center.post(kPostedName);
    benchmark::DoNotOptimize(received);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_PostToOneObserver, os::NotificationCenter);
BENCHMARK_TEMPLATE(BM_PostToOneObserver, BareCenter);

// Ten observers of the posted name among a hundred observers of other names.
template <class Center>
void BM_PostToTenAmongHundred(benchmark::State& state)
{
    Center center;
    long received = 0;
    std::vector<TokenOf<Center>> tokens;
    for (int i = 0; i < 100; ++i) {
        // Each post calls only the ten handlers added below, so received grows by ten per post.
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
BENCHMARK_TEMPLATE(BM_PostToTenAmongHundred, os::NotificationCenter);
BENCHMARK_TEMPLATE(BM_PostToTenAmongHundred, BareCenter);

// One observer, a small userInfo built per post, from several threads at once.
template <class Center>
void BM_PostWithUserInfoFromThreads(benchmark::State& state)
{
    // The statics make every thread of one run share a single center and token. Only thread 0 adds
    // the observer and resets it.
    static Center center;
    static TokenOf<Center> token;
    if (state.thread_index() == 0)
        token = center.addObserver(kPostedName, nullptr, nullptr, [](const os::Notification& n) {
            benchmark::DoNotOptimize(n.userInfo.size());
        });
    for (auto _ : state)
        center.post(kPostedName, nullptr, os::Value::Dictionary{{"index", 1}});
    state.SetItemsProcessed(state.iterations());
    // Resetting removes the observer, so the run at the next thread count starts with one observer
    // again.
    if (state.thread_index() == 0)
        token.reset();
}
// ThreadRange(1, 4) runs with 1, 2 and 4 threads.
BENCHMARK_TEMPLATE(BM_PostWithUserInfoFromThreads, os::NotificationCenter)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_PostWithUserInfoFromThreads, BareCenter)->ThreadRange(1, 4);

} // namespace
