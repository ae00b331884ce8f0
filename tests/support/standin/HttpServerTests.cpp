// The stand-ins' server as a client sees it: keep-alive, chunked bodies,
// "Expect: 100-continue", added latency and stopping when idle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/standin/HttpServer.h"
#include "tests/support/standin/TestCertificates.h"

namespace {

using namespace std::chrono_literals;
using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::standin::HttpServer;

// Minimal raw-socket client, so the tests control every byte of a request, including chunk framing
// and interim responses, which a full HTTP library would handle itself.
class Client {
public:
    explicit Client(std::uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // A refused connect leaves connected_ false; the idle test relies on this to show that a
        // stopped server no longer listens.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }

    bool connected() const { return connected_; }
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process. A failed ASSERT here returns only from send, not from the calling test.
    void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }
    // Reads until `count` responses' ends ("\r\n\r\n" plus their bodies) or EOF.
    std::string receiveUntil(const std::string& marker)
    {
        std::string received;
        char bytes[4096];
        // Stops as soon as the marker appears anywhere in what was read, so the result can hold
        // bytes after it. It also stops on EOF or a receive error, so a missing marker cannot
        // block forever once the server closes the connection.
        while (received.find(marker) == std::string::npos) {
            const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
            if (got <= 0)
                break;
            received.append(bytes, static_cast<std::size_t>(got));
        }
        return received;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

HttpServer echoServer(HttpServer::Options options = {})
{
    return HttpServer(
        [](const HttpRequest& request) {
            // The reply puts each parsed field in its own place, as "METHOD path [query]
            // size:body|end". "|end" marks the end of the body for receiveUntil, and the size
            // shows the de-chunked length.
            return HttpResponse::text(request.method + " " + request.path + " [" + request.query + "] " +
                                      std::to_string(request.body.size()) + ":" + request.body + "|end");
        },
        options);
}

TEST(HttpServerTests, ServesSeveralRequestsOnOneConnectionWithEveryBodyEncoding)
{
    HttpServer server = echoServer();
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));

    // Content-Length 8 covers exactly "authid=k". The query "x=1" is split from the path, so the
    // echo reads "[x=1] 8:authid=k".
    client.send("POST /api/settings?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\nauthid=k");

    std::string first = client.receiveUntil("|end");
    EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
    EXPECT_NE(first.find("POST /api/settings [x=1] 8:authid=k|end"), std::string::npos) << first;

    // Chunks of 3 ("abc") and 2 ("de"), the second with the extension ";x=y" that must be ignored,
    // end at the zero chunk; the body is 5 bytes, "abcde".
    client.send("PUT /b/k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
    EXPECT_NE(client.receiveUntil("|end").find("PUT /b/k [] 5:abcde|end"), std::string::npos);

    client.send("PUT /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const std::string last = client.receiveUntil("|end");
    // The earlier responses each ended at their "|end", so nothing is left over and the interim
    // "100 Continue" must be the first bytes read here.
    EXPECT_EQ(last.find("HTTP/1.1 100 Continue\r\n\r\n"), 0U) << last;
    EXPECT_NE(last.find("Connection: close"), std::string::npos);
    EXPECT_NE(last.find("PUT /c [] 2:ok|end"), std::string::npos);
}

TEST(HttpServerTests, RefusesABodyAboveTheLimit)
{
    HttpServer::Options options;
    options.maximumBodyBytes = 4;
    HttpServer server = echoServer(options);
    Client client(server.port());
    client.send("PUT /big HTTP/1.1\r\nContent-Length: 5\r\n\r\n12345");
    // The status line alone shows the refusal, so reading up to its first newline is enough: 5
    // bytes exceed the limit of 4.
    EXPECT_NE(client.receiveUntil("\n").find("413"), std::string::npos);
}

TEST(HttpServerTests, AddsItsLatencyAndStopsWhenIdle)
{
    HttpServer::Options options;
    options.latency = 120ms;
    options.idleTimeout = 400ms;
    HttpServer server = echoServer(options);
    Client client(server.port());
    const auto start = std::chrono::steady_clock::now();
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    EXPECT_NE(client.receiveUntil("|end").find("GET /slow"), std::string::npos);
    // The time is measured from the send, so it includes the added 120 ms of latency.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms);

    // Returns about 400 ms after the last request, once the idle time-out has ended the server and
    // closed its listening socket.
    server.waitUntilStopped();
    EXPECT_TRUE(server.stopped());
    Client late(server.port());
    EXPECT_FALSE(late.connected());
}

TEST(HttpServerTests, DecodesFormsInTheirOrder)
{
    using kestrin::standin::decodeForm;
    const kestrin::standin::HeaderList expected{
        {"authid", "a b"}, {"points[][left]", "12.5"}, {"name", "é&="}, {"empty", ""}, {"bare", ""}};
    // %5B/%5D decode to brackets, and %C3%A9 gives the two UTF-8 bytes of "é". The encoded "&" and
    // "=" do not split fields. "empty=" and "bare" both give an empty value.
    EXPECT_EQ(decodeForm("authid=a+b&points%5B%5D%5Bleft%5D=12.5&name=%C3%A9%26%3D&empty=&bare"), expected);
}

TEST(HttpServerTests, ResumesTlsSessionsUnlessToldNotTo)
{
    const kestrin::standin::TestCertificates& certificates = kestrin::standin::TestCertificates::shared();
    for (const bool resumption : {true, false}) {
        HttpServer::Options options = kestrin::standin::httpsOptions(certificates.server);
        options.tls->sessionResumption = resumption;
        HttpServer server([](const HttpRequest&) { return HttpResponse::text("ok"); }, options);
        // One handle, two connections: the second offers the first one's session.
        CURL* easy = curl_easy_init();
        // CURL_BLOB_COPY makes curl keep its own copy, so the const_cast data is only read.
        curl_blob root{const_cast<char*>(certificates.rootPEM.data()), certificates.rootPEM.size(), CURL_BLOB_COPY};
        // Closing after each transfer forces the second perform to open a new connection and
        // handshake again, offering the session cached on the handle.
        curl_slist* headers = curl_slist_append(nullptr, "Connection: close");
        curl_easy_setopt(easy, CURLOPT_URL, (server.url() + "/").c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &root);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // The unary + turns the lambda into the plain function pointer that curl's variadic setopt
        // needs. Returning the full size accepts and discards the body.
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
        EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
        EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        // With resumption only the first connection pays a full handshake: 1 instead of 2.
        EXPECT_EQ(server.fullHandshakes(), resumption ? 1u : 2u) << "resumption " << resumption;
        EXPECT_EQ(server.failedHandshakes(), 0u);
    }
}

} // namespace
