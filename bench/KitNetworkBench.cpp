// The kits' network client against plain libcurl on the same loopback
// stand-in, in the same run:
//  - 2,000 GETs of 1 KiB, 16 in flight: TRSNetworkClient (session, tasks,
//    response sorting, the loader thread) beside a bare curl multi loop;
//  - fresh TLS handshakes, taken in turns: a request of one long-lived pinned
//    client beside a fresh curl handle whose CAINFO holds only the test root.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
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

// Resumes no TLS session: every connection is a full handshake.
HttpServer& tlsServer()
{
    static HttpServer server([](const HttpRequest&) { return HttpResponse::text("ok"); }, [] {
        HttpServer::Options options = kestrin::standin::httpsOptions(kestrin::standin::TestCertificates::shared().server);
        options.tls->sessionResumption = false;
        return options;
    }());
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

// One request of the pinned client, waited for.
bool pinnedRequest(TRSNetworkClient& client, const os::URLRequest& request)
{
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    bool ok = false;
    client.startDataTaskWithRequest(request, 0,
                                    [&](const std::optional<os::Value::Data>&, const std::optional<os::HTTPURLResponse>&,
                                        const std::optional<os::Error>& error) {
        std::lock_guard lock(mutex);
        done = true;
        ok = !error;
        condition.notify_all();
    });
    std::unique_lock lock(mutex);
    condition.wait(lock, [&] { return done; });
    return ok;
}

// One request of a fresh curl handle: its own connection, its own CA file read.
bool curlRequest(const std::string& url, const os::files::Path& root)
{
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, root.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    const bool ok = curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return ok;
}

// A real caller keeps one client and opens fresh connections with it, so the
// pinned side is one client for the whole run. Its requests say
// "Connection: close" and the server resumes no TLS session, so every request
// is a new connection with a full handshake checked by the pinner; the
// server's count of full handshakes confirms it. The two sides take turns
// (each going first every other pass), so a change in the machine's load
// falls on both; the counters are the mean time of a request of each and
// their ratio.
void BM_FreshHandshakePinnedBesideCurl(benchmark::State& state)
{
    const std::string url = tlsServer().url() + "/";
    const kestrin::standin::TestCertificates& certificates = kestrin::standin::TestCertificates::shared();
    // curl reads its CA from a file: one of this run's own, removed after it.
    const os::files::Path root =
        os::files::temporaryDirectory() / ("bench-kit-root-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(root) << certificates.rootPEM;
    auto client = TRSNetworkClient::make(nullptr, os::Certificate::fromPEM(certificates.rootPEM));
    os::URLRequest request(url);
    request.setValue("close", "Connection");

    using Clock = std::chrono::steady_clock;
    Clock::duration pinned{};
    Clock::duration curl{};
    const std::size_t handshakesBefore = tlsServer().fullHandshakes();
    std::int64_t pass = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool pinnedSide = (side == 0) == (pass % 2 == 0);
            const Clock::time_point start = Clock::now();
            ok = (pinnedSide ? pinnedRequest(*client, request) : curlRequest(url, root)) && ok;
            (pinnedSide ? pinned : curl) += Clock::now() - start;
        }
        ++pass;
    }
    client->invalidateAndCancel();
    std::error_code ignored;
    std::filesystem::remove(root, ignored);
    if (!ok)
        state.SkipWithError("a request failed");
    else if (tlsServer().fullHandshakes() - handshakesBefore != static_cast<std::size_t>(2 * pass))
        state.SkipWithError("a request did not make a full handshake");
    const auto microseconds = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(pass);
    };
    state.counters["pinned_us"] = microseconds(pinned);
    state.counters["curl_us"] = microseconds(curl);
    state.counters["pinned/curl"] = microseconds(pinned) / microseconds(curl);
}
BENCHMARK(BM_FreshHandshakePinnedBesideCurl)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseRealTime();

} // namespace
