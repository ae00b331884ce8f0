#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The HTTP/1.1 server under the stand-ins of the service, Cognito and S3: it
// listens on 127.0.0.1 only, on a port of the system's choosing, serves every
// connection on a thread of its own (keep-alive, Content-Length and chunked
// request bodies, "Expect: 100-continue"), and stops by itself when it has
// been idle for its idle time-out or when it is destroyed. With a TLS
// identity in its options it serves HTTPS instead.
namespace kestrin::standin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method; // "POST", "PUT", ...
    std::string target; // as sent: the path and the query, e.g. "/api/settings?x=1"
    std::string path;   // the target up to "?", not decoded
    std::string query;  // after "?", not decoded; empty without one
    HeaderList headers; // names in lower case, in the order sent
    std::string body;   // the whole body, de-chunked

    // The first header of that name (lower case), or null.
    const std::string* header(std::string_view lowerCaseName) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers; // Content-Length is added by the server
    std::string body;
    // Never written: the connection stays open without an answer until the
    // server stops (a server that accepted the request and hangs).
    bool unanswered = false;
    // The body goes out at most this fast (bytes per second), in pieces a
    // tenth of a second apart; 0 writes it at once (a slow, far server).
    std::size_t bodyBytesPerSecond = 0;

    static HttpResponse json(std::string body, int status = 200);
    static HttpResponse text(std::string body, int status = 200);
    static HttpResponse none();
};

class HttpServer {
public:
    // Called on the connection's thread, possibly for several connections at
    // once: a handler guards its own state.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    struct Options {
        // Waited before every response is written (the round trip of a far server).
        std::chrono::milliseconds latency{0};
        // Request bodies are read at most this fast (bytes per second); 0 reads as
        // they come. A slow reader makes an upload's progress visible.
        std::size_t readBytesPerSecond = 0;
        // The server stops by itself after this long without a request.
        std::chrono::milliseconds idleTimeout{std::chrono::minutes(10)};
        // A request body above this is answered 413 and the connection closed.
        std::size_t maximumBodyBytes = std::size_t{512} << 20;
        // With an identity the server speaks HTTPS only (TLS 1.2 and later):
        // its certificate chain (leaf first) and the leaf's key, as PEM.
        struct Tls {
            std::string chainPEM;
            std::string privateKeyPEM;
            // False: no session tickets and no session cache, so every
            // connection of a client costs a full handshake.
            bool sessionResumption = true;
        };
        std::optional<Tls> tls;
        // The loopback port to listen on; 0 takes a free one. A fixed port lets
        // a fresh server stand where an earlier one of the process stood (a
        // client that keeps its base URL for the process finds it again).
        std::uint16_t port = 0;
    };

    explicit HttpServer(Handler handler);
    HttpServer(Handler handler, Options options);
    ~HttpServer(); // stops, closing every connection, and joins the threads
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", or "https://..." with TLS
    std::string url() const;
    // TLS handshakes that failed (the client refused the server, say).
    std::size_t failedHandshakes() const;
    // TLS handshakes that succeeded without resuming a session.
    std::size_t fullHandshakes() const;

    // May change while requests run; they apply from the next read or response.
    void setLatency(std::chrono::milliseconds latency);
    void setReadBytesPerSecond(std::size_t bytesPerSecond);

    // Whether the idle time-out or stop() has ended it.
    bool stopped() const;
    void stop();
    // Blocks until the server has stopped (for a stand-in program).
    void waitUntilStopped();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// application/x-www-form-urlencoded pairs in the order sent: "+" is a space
// and %XX a byte; a field without "=" has an empty value.
HeaderList decodeForm(std::string_view body);

} // namespace kestrin::standin
