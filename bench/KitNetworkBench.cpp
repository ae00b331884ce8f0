// The kits' network client against plain libcurl on the same loopback
// stand-in, in the same run:
//  - 2,000 GETs of 1 KiB, 16 in flight: TRSNetworkClient (session, tasks,
//    response sorting, the loader thread) beside a bare curl multi loop;
//  - fresh TLS handshakes: a new pinned client per request beside a fresh
//    curl handle whose CAINFO holds only the test root.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "kits/platform/network/TRSNetworkClient.h"
#include "os/base/Files.h"
#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::standin::HttpServer;

constexpr int kRequests = 2000;
constexpr int kInFlight = 16;

HttpServer& plainServer()
{
    static HttpServer server([](const HttpRequest&) { return HttpResponse::text(std::string(1024, 'k')); });
    return server;
}

HttpServer& tlsServer()
{
    static HttpServer server(
        [](const HttpRequest&) { return HttpResponse::text("ok"); },
        kestrin::standin::httpsOptions(kestrin::standin::TestCertificates::shared().server));
    return server;
}

size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// One run's counters, shared with the completions that may still be
// returning when the last request has been counted.
struct Run {
    std::mutex mutex;
    std::condition_variable condition;
    int started = 0;
    int finished = 0;
    int failed = 0;
};

void startNext(const std::shared_ptr<TRSNetworkClient>& client, const std::string& url, const std::shared_ptr<Run>& run)
{
    client->startDataTaskWithRequest(os::URLRequest(url), 0,
                                     [client, url, run](const std::optional<os::Value::Data>& data,
                                                        const std::optional<os::HTTPURLResponse>&,
                                                        const std::optional<os::Error>& error) {
        bool more = false;
        {
            std::lock_guard lock(run->mutex);
            ++run->finished;
            run->failed += error || !data || data->size() != 1024 ? 1 : 0;
            if (run->started < kRequests) {
                ++run->started;
                more = true;
            }
            run->condition.notify_all();
        }
        if (more)
            startNext(client, url, run);
    });
}

void BM_TRSNetworkClientGets(benchmark::State& state)
{
    const std::string url = plainServer().url() + "/item";
    for (auto _ : state) {
        auto client = TRSNetworkClient::make();
        auto run = std::make_shared<Run>();
        run->started = kInFlight;
        for (int i = 0; i < kInFlight; ++i)
            startNext(client, url, run);
        std::unique_lock lock(run->mutex);
        run->condition.wait(lock, [&] { return run->finished == kRequests; });
        if (run->failed)
            state.SkipWithError("requests failed");
        lock.unlock();
        client->invalidateAndCancel();
    }
    state.counters["requests/s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TRSNetworkClientGets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlMultiGets(benchmark::State& state)
{
    const std::string url = plainServer().url() + "/item";
    for (auto _ : state) {
        CURLM* multi = curl_multi_init();
        int started = 0;
        int finished = 0;
        auto add = [&] {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_multi_add_handle(multi, easy);
            ++started;
        };
        for (int i = 0; i < kInFlight; ++i)
            add();
        while (finished < kRequests) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = message->easy_handle;
                curl_multi_remove_handle(multi, easy);
                curl_easy_cleanup(easy);
                ++finished;
                if (started < kRequests)
                    add();
            }
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        curl_multi_cleanup(multi);
    }
    state.counters["requests/s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CurlMultiGets)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_PinnedClientFreshHandshake(benchmark::State& state)
{
    const std::string url = tlsServer().url() + "/";
    const std::vector<os::Certificate> root = os::Certificate::fromPEM(kestrin::standin::TestCertificates::shared().rootPEM);
    for (auto _ : state) {
        auto client = TRSNetworkClient::make(nullptr, root); // a session of its own: a new connection
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        bool ok = false;
        client->startDataTaskWithRequest(os::URLRequest(url), 0,
                                         [&](const std::optional<os::Value::Data>&, const std::optional<os::HTTPURLResponse>&,
                                             const std::optional<os::Error>& error) {
            std::lock_guard lock(mutex);
            done = true;
            ok = !error;
            condition.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            condition.wait(lock, [&] { return done; });
        }
        if (!ok)
            state.SkipWithError("pinned request failed");
        client->invalidateAndCancel();
    }
}
BENCHMARK(BM_PinnedClientFreshHandshake)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

void BM_CurlCAInfoFreshHandshake(benchmark::State& state)
{
    const std::string url = tlsServer().url() + "/";
    const os::files::Path root = os::files::temporaryDirectory() / "bench-kit-root.pem";
    std::ofstream(root) << kestrin::standin::TestCertificates::shared().rootPEM;
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, root.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        if (curl_easy_perform(easy) != CURLE_OK)
            state.SkipWithError("curl request failed");
        curl_easy_cleanup(easy);
    }
}
BENCHMARK(BM_CurlCAInfoFreshHandshake)->Unit(benchmark::kMicrosecond)->Iterations(300)->UseRealTime();

} // namespace
