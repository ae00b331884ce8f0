#include "tests/support/standin/HttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "os/base/Strings.h"

namespace kestrin::standin {

namespace {

using Clock = std::chrono::steady_clock;
// The longest a blocked poll or wait goes before rechecking the stop flag and the idle time.
constexpr std::chrono::milliseconds kPollInterval{50};
// Caps any one request or header line, the summed header line bytes of a request, and each trailer
// line of a chunked body.
constexpr std::size_t kMaximumHeaderBytes = 64 * 1024;

// Strips spaces and tabs from both ends, plus a trailing carriage return; for example " gzip\t"
// becomes "gzip".
std::string trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// Only used for the status line; a status not listed goes out with the generic phrase "Status".
const char* reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The first certificate in chainPEM becomes the leaf and each later one joins the extra chain, and
// the private key must match the leaf. Returns null and frees the context when any step fails.
SSL_CTX* makeServerContext(const HttpServer::Options::Tls& identity)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context)
        return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // With resumption off, both the session cache and tickets are disabled, so every connection
    // makes a full handshake for fullHandshakes() to count.
    if (!identity.sessionResumption) {
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(context, 0);
    }
    BIO* chain = BIO_new_mem_buf(identity.chainPEM.data(), static_cast<int>(identity.chainPEM.size()));
    bool ok = false;
    // A chain with no readable certificate leaves ok false, so the context is rejected.
    if (X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
        ok = SSL_CTX_use_certificate(context, leaf) == 1;
        X509_free(leaf);
        while (X509* next = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr))
            ok = ok && SSL_CTX_add_extra_chain_cert(context, next) == 1; // the context owns `next`
        ERR_clear_error(); // the end of the PEM text
    }
    BIO_free(chain);
    BIO* keyText = BIO_new_mem_buf(identity.privateKeyPEM.data(), static_cast<int>(identity.privateKeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
    BIO_free(keyText);
    // Short-circuits, so a null key never reaches SSL_CTX_use_PrivateKey; EVP_PKEY_free accepts
    // the null.
    ok = ok && key && SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

} // namespace

// Linear search by exact match, so the caller must pass the name in lower case, the way serve()
// stores names; returns the first match, or null.
const std::string* HttpRequest::header(std::string_view lowerCaseName) const
{
    for (const auto& [name, value] : headers)
        if (name == lowerCaseName)
            return &value;
    return nullptr;
}

HttpResponse HttpResponse::json(std::string body, int status)
{
    return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HttpResponse HttpResponse::text(std::string body, int status)
{
    return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// serve() never sends such a response: it holds the connection, waking each poll interval, until
// the server stops, then closes it without writing.
HttpResponse HttpResponse::none()
{
    HttpResponse response;
    response.unanswered = true;
    return response;
}

// Parses form-encoded text into ordered name/value pairs and keeps duplicates. Empty fields
// between '&'s are skipped, and a field without '=' gets an empty value. For example
// "a=1&&b+c=x%2By&d" gives (a,1), (b c,x+y), (d,).
HeaderList decodeForm(std::string_view body)
{
    HeaderList pairs;
    while (!body.empty()) {
        const std::size_t end = body.find('&');
        std::string_view field = body.substr(0, end);
        // A substr at npos takes the whole rest, so after the last field body becomes empty and
        // the loop ends.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (field.empty())
            continue;
        std::string text(field);
        // Replaced before percent decoding, so an encoded %2B still yields a literal plus.
        std::replace(text.begin(), text.end(), '+', ' ');
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos)
            pairs.emplace_back(os::percentDecoded(text), std::string());
        else
            pairs.emplace_back(os::percentDecoded(std::string_view(text).substr(0, equals)),
                               os::percentDecoded(std::string_view(text).substr(equals + 1)));
    }
    return pairs;
}

// Everything the acceptor and connection threads share. It lives in a shared_ptr held by
// HttpServer, but the threads reach it through a raw pointer, so every thread must be joined
// before it goes.
struct HttpServer::State {
    Handler handler;
    Options options;
    // Read after each handler call, so setLatency() affects responses to requests answered from
    // then on.
    std::atomic<long long> latencyMs{0};
    // Zero means unpaced. It is read at the start of each fill(), and at accept time to choose the
    // socket's receive buffer size.
    std::atomic<std::size_t> readBytesPerSecond{0};

    int listenFd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    // Raw steady-clock ticks of the latest accept, request or response; the acceptor ends the
    // server once this is older than options.idleTimeout.
    std::atomic<Clock::rep> lastActivity{0};

    std::mutex mutex;
    std::condition_variable stoppedCondition;
    // Set only by finish(), under the mutex; waitUntilStopped() waits on stoppedCondition for it.
    bool stopped = false;
    // Open connection sockets, kept so finish() can shut them down; each serve() removes its own
    // when it closes it.
    std::vector<int> connectionFds;
    std::vector<std::thread> connections;
    std::thread acceptor;
    // Null for plain HTTP; the destructor frees it after all threads are joined.
    SSL_CTX* tls = nullptr;
    std::atomic<std::size_t> failedHandshakes{0};
    std::atomic<std::size_t> fullHandshakes{0};

    void touch() { lastActivity = Clock::now().time_since_epoch().count(); }
    void acceptLoop();
    void serve(int fd);
    void finish();
};

namespace {

// One connection's reads, honouring the stop flag and the read rate.
class Connection {
public:
    // Borrows the socket and the TLS session, which serve() closes. It references the server's
    // atomics, so it must not outlive State.
    Connection(int fd, SSL* tls, const std::atomic<bool>& stopping, const std::atomic<std::size_t>& readBytesPerSecond)
        : fd_(fd), tls_(tls), stopping_(stopping), readBytesPerSecond_(readBytesPerSecond)
    {
    }

    // Up to `wanted` more bytes into buffer_; false when the peer closed or
    // the server stops.
    bool fill(std::size_t wanted)
    {
        // At 100000 bytes per second a read takes at most 5000 bytes, and the sleep after it lasts
        // 50 ms, which holds the rate. Unpaced, a read asks for at least 64 KB. The 1 MB cap and
        // the 64 KB stack buffer bound it further.
        const std::size_t rate = readBytesPerSecond_.load();
        std::size_t chunk = rate == 0 ? std::max<std::size_t>(wanted, 64 * 1024) : std::max<std::size_t>(rate / 20, 1);
        chunk = std::min<std::size_t>(chunk, 1 << 20);
        while (!stopping_) {
            // Bytes that OpenSSL has already decrypted do not show as readable on the socket, so
            // poll is skipped while any are pending.
            if (!tls_ || SSL_pending(tls_) == 0) {
                pollfd poller{fd_, POLLIN, 0};
                const int ready = ::poll(&poller, 1, static_cast<int>(kPollInterval.count()));
                if (ready < 0 && errno != EINTR)
                    return false;
                // A timeout or EINTR loops back to recheck the stop flag.
                if (ready <= 0)
                    continue;
            }
            char bytes[64 * 1024];
            const int room = static_cast<int>(std::min(chunk, sizeof bytes));
            const ssize_t got = tls_ ? SSL_read(tls_, bytes, room) : ::recv(fd_, bytes, static_cast<std::size_t>(room), 0);
            // Zero is an orderly close and negative an error or a failed TLS read; both end the
            // connection.
            if (got <= 0)
                return false;
            buffer_.append(bytes, static_cast<std::size_t>(got));
            if (rate != 0) // paces the reads: `got` bytes take got/rate seconds
                std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(got) * 1000000 /
                                                                      static_cast<long long>(rate)));
            // Returns after a single read, which may bring fewer bytes than wanted; the callers
            // loop.
            return true;
        }
        return false;
    }

    // Returns the next CRLF-terminated line without its CRLF. It fails once more than limit bytes
    // are buffered with no CRLF, or when fill() fails. A bare LF does not end a line.
    std::optional<std::string> line(std::size_t limit)
    {
        for (;;) {
            if (const std::size_t end = buffer_.find("\r\n"); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return text;
            }
            if (buffer_.size() > limit || !fill(1))
                return std::nullopt;
        }
    }

    // Returns exactly count bytes, taking what is already buffered first; null when the peer
    // closes or the server stops first.
    std::optional<std::string> bytes(std::size_t count)
    {
        while (buffer_.size() < count)
            if (!fill(count - buffer_.size()))
                return std::nullopt;
        std::string taken = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return taken;
    }

    // Loops until everything is sent; plain sends pass MSG_NOSIGNAL, so a vanished peer gives an
    // error instead of SIGPIPE.
    bool write(std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t sent = tls_ ? SSL_write(tls_, data.data(), static_cast<int>(data.size()))
                                      : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

private:
    int fd_;
    SSL* tls_;
    const std::atomic<bool>& stopping_;
    const std::atomic<std::size_t>& readBytesPerSecond_;
    std::string buffer_;
};

// Each chunk is a hex size line (extensions after ';' ignored), then its data and a CRLF. A zero
// size ends the body, and trailer lines up to an empty one are read and dropped. Returns null when
// the total would exceed maximum, the stream ends early or the trailers never end.
std::optional<std::string> readChunkedBody(Connection& connection, std::size_t maximum)
{
    std::string body;
    for (;;) {
        std::optional<std::string> sizeLine = connection.line(1024);
        if (!sizeLine)
            return std::nullopt;
        // For example, the size line "1a;name=x" gives 26.
        const std::size_t size = std::stoul(sizeLine->substr(0, sizeLine->find(';')), nullptr, 16);
        if (body.size() + size > maximum)
            return std::nullopt;
        if (size == 0) {
            while (std::optional<std::string> trailer = connection.line(kMaximumHeaderBytes))
                if (trailer->empty())
                    return body;
            return std::nullopt;
        }
        // Reads the chunk's trailing CRLF together with its data, and only the first size bytes
        // are kept below.
        std::optional<std::string> chunk = connection.bytes(size + 2);
        if (!chunk)
            return std::nullopt;
        body.append(*chunk, 0, size);
    }
}

// Content-Length comes from the body itself, after the handler's headers. Connection: close is
// added when the connection ends after this response.
std::string serialized(const HttpResponse& response, bool close)
{
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close)
        text += "Connection: close\r\n";
    text += "\r\n";
    text += response.body;
    return text;
}

// Writes the response, its body paced by bodyBytesPerSecond; false when the
// peer went away or the server stops.
bool writeResponse(Connection& connection, const HttpResponse& response, bool close, const std::atomic<bool>& stopping)
{
    // With a bodyBytesPerSecond of 1000, the head goes out at once and then 100 body bytes every
    // 100 ms; a rate under 10 still sends one byte per tick.
    const std::string text = serialized(response, close);
    if (response.bodyBytesPerSecond == 0)
        return connection.write(text);
    std::string_view rest = text;
    // The length of the status line and headers, since the serialized text ends with the body.
    const std::size_t head = text.size() - response.body.size();
    if (!connection.write(rest.substr(0, head)))
        return false;
    rest.remove_prefix(head);
    const std::size_t piece = std::max<std::size_t>(response.bodyBytesPerSecond / 10, 1);
    while (!rest.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Checking the stop flag between pieces means stop() does not wait out a slow body.
        if (stopping || !connection.write(rest.substr(0, std::min(piece, rest.size()))))
            return false;
        rest.remove_prefix(std::min(piece, rest.size()));
    }
    return true;
}

} // namespace

// Runs on the acceptor thread until stopping is set, the server has been idle past
// options.idleTimeout, or poll fails. Every exit goes through finish(), which marks the server
// stopped.
void HttpServer::State::acceptLoop()
{
    while (!stopping) {
        pollfd poller{listenFd, POLLIN, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(kPollInterval.count()));
        if (ready == 0) {
            // lastActivity holds raw ticks, rebuilt into a time point here to measure the idle
            // time.
            const auto idle = Clock::now() - Clock::time_point(Clock::duration(lastActivity.load()));
            if (idle > options.idleTimeout)
                break; // nobody has asked for a while: the stand-in ends by itself
            continue;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped and polling resumes.
        if (fd < 0)
            continue;
        touch();
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The rate is read once at accept, so a rate set later paces reads but does not change
        // this socket's buffer size.
        if (readBytesPerSecond.load() != 0) {
            // A small window, so a slow reader holds the sender back at once.
            const int window = 64 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        }
        // finish() takes the same lock, so each new socket either lands in connectionFds before
        // finish() shuts them down or is closed here.
        std::lock_guard lock(mutex);
        if (stopping) {
            ::close(fd);
            break;
        }
        connectionFds.push_back(fd);
        // The thread runs on the State pointer; stop() joins it.
        connections.emplace_back([this, fd] { serve(fd); });
    }
    finish();
}

// Serves one connection on its own thread: an optional TLS handshake, then requests in a loop
// while keep-alive holds. Finally it closes the socket and removes it from connectionFds under the
// mutex.
void HttpServer::State::serve(int fd)
{
    // A client that hangs up while TLS writes must not end the process
    // (plain writes say MSG_NOSIGNAL; OpenSSL's cannot).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Changes only this thread's signal mask.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* session = nullptr;
    if (tls) {
        session = SSL_new(tls);
        SSL_set_fd(session, fd);
        // A failed handshake is counted, the thread's OpenSSL error queue is cleared, and the
        // socket is closed and unregistered at once.
        if (SSL_accept(session) != 1) {
            ++failedHandshakes;
            ERR_clear_error();
            SSL_free(session);
            std::lock_guard lock(mutex);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            std::erase(connectionFds, fd);
            return;
        }
        // Resumed sessions are not counted, so fullHandshakes() counts only full handshakes.
        if (!SSL_session_reused(session))
            ++fullHandshakes;
    }
    Connection connection(fd, session, stopping, readBytesPerSecond);
    for (bool keepAlive = true; keepAlive && !stopping;) {
        std::optional<std::string> requestLine = connection.line(kMaximumHeaderBytes);
        if (!requestLine)
            break;
        if (requestLine->empty())
            continue; // a stray CRLF between requests
        touch();
        HttpRequest request;
        // The line needs method, target and version separated by single spaces; for example "GET
        // /a?b=1 HTTP/1.1" gives path /a and query b=1.
        const std::size_t firstSpace = requestLine->find(' ');
        const std::size_t secondSpace = requestLine->find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
            connection.write(serialized(HttpResponse::text("bad request line\n", 400), true));
            break;
        }
        request.method = requestLine->substr(0, firstSpace);
        request.target = requestLine->substr(firstSpace + 1, secondSpace - firstSpace - 1);
        // Everything after the second space.
        const std::string version = requestLine->substr(secondSpace + 1);
        const std::size_t question = request.target.find('?');
        request.path = request.target.substr(0, question);
        request.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);

        std::size_t headerBytes = 0;
        bool headersComplete = false;
        // Header names are lowercased and values trimmed, and a line without a colon is dropped. A
        // missing line or more than kMaximumHeaderBytes of headers leaves headersComplete false
        // and ends the connection without a response.
        while (std::optional<std::string> headerLine = connection.line(kMaximumHeaderBytes)) {
            if (headerLine->empty()) {
                headersComplete = true;
                break;
            }
            headerBytes += headerLine->size();
            if (headerBytes > kMaximumHeaderBytes)
                break;
            const std::size_t colon = headerLine->find(':');
            if (colon != std::string::npos)
                request.headers.emplace_back(os::lowercased(headerLine->substr(0, colon)),
                                             trimmed(std::string_view(*headerLine).substr(colon + 1)));
        }
        if (!headersComplete)
            break;

        const std::string* connectionHeader = request.header("connection");
        // HTTP/1.1 stays open unless Connection says close; any other version closes unless
        // Connection says keep-alive.
        keepAlive = version == "HTTP/1.1" ? !(connectionHeader && os::lowercased(*connectionHeader) == "close")
                                          : (connectionHeader && os::lowercased(*connectionHeader) == "keep-alive");
        // The interim 100 goes out before the body is read, so a client waiting for it begins
        // sending.
        if (const std::string* expect = request.header("expect"); expect && os::lowercased(*expect) == "100-continue")
            connection.write("HTTP/1.1 100 Continue\r\n\r\n");

        const std::string* encoding = request.header("transfer-encoding");
        const std::string* length = request.header("content-length");
        // Chunked encoding wins over Content-Length when both are present.
        if (encoding && os::lowercased(*encoding).find("chunked") != std::string::npos) {
            std::optional<std::string> body = readChunkedBody(connection, options.maximumBodyBytes);
            if (!body) {
                connection.write(serialized(HttpResponse::text("body too large or cut short\n", 413), true));
                break;
            }
            request.body = std::move(*body);
        } else if (length) {
            // strtoull stops at the first non-digit, and a value with no leading digits reads as
            // 0, an empty body.
            const std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
            if (size > options.maximumBodyBytes) {
                connection.write(serialized(HttpResponse::text("body too large\n", 413), true));
                break;
            }
            // A body cut short ends the connection without any response.
            std::optional<std::string> body = connection.bytes(size);
            if (!body)
                break;
            request.body = std::move(*body);
        }
        touch();

        HttpResponse response;
        try {
            // An exception from the handler becomes a 500 carrying its message instead of leaving
            // the connection thread.
            response = handler(request);
        } catch (const std::exception& exception) {
            response = HttpResponse::text(std::string("stand-in failed: ") + exception.what() + "\n", 500);
        }
        // Latency counts from the moment the handler returns. Sleeping in steps of at most
        // kPollInterval lets stop() interrupt the wait, and an unanswered response waits here
        // until stopping.
        const auto deadline = Clock::now() + std::chrono::milliseconds(latencyMs.load());
        while (!stopping && (response.unanswered || Clock::now() < deadline))
            std::this_thread::sleep_for(response.unanswered ? kPollInterval
                                                            : std::min<Clock::duration>(deadline - Clock::now(), kPollInterval));
        // Stopping, an unanswered response or a failed write closes the connection; when keepAlive
        // is false the write carried Connection: close and the loop ends.
        if (stopping || response.unanswered || !writeResponse(connection, response, !keepAlive, stopping))
            break;
        touch();
    }
    if (session) {
        SSL_shutdown(session);
        SSL_free(session);
    }
    // Closing and unregistering under the mutex keeps finish() from shutting down a descriptor
    // number that was already closed and reused.
    std::lock_guard lock(mutex);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::erase(connectionFds, fd);
}

// Runs at the end of acceptLoop on the acceptor thread. Shutting the sockets down makes each
// serve() thread's read see end of file, so those threads close their own descriptors and return
// for stop() to join.
void HttpServer::State::finish()
{
    std::lock_guard lock(mutex);
    stopping = true;
    for (int fd : connectionFds)
        ::shutdown(fd, SHUT_RDWR); // wakes their reads; each thread closes its own
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    stopped = true;
    stoppedCondition.notify_all();
}

HttpServer::HttpServer(Handler handler) : HttpServer(std::move(handler), Options()) {}

HttpServer::HttpServer(Handler handler, Options options) : state_(std::make_shared<State>())
{
    state_->handler = std::move(handler);
    state_->options = options;
    // Copied into atomics because setLatency() and setReadBytesPerSecond() change them while
    // connection threads read them.
    state_->latencyMs = options.latency.count();
    state_->readBytesPerSecond = options.readBytesPerSecond;
    // Starts the idle clock now, so a server nobody connects to still ends after idleTimeout.
    state_->touch();
    if (options.tls) {
        state_->tls = makeServerContext(*options.tls);
        if (!state_->tls)
            throw std::runtime_error("stand-in TLS: unusable certificate chain or key");
    }

    state_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state_->listenFd < 0)
        throw std::runtime_error(std::string("stand-in socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // never reachable from outside this machine
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = htons(options.port);
    // Its connections inherit it, so a later server may take this port while
    // they linger (closed by us, still open at a client that keeps them).
    const int on = 1;
    ::setsockopt(state_->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t size = sizeof address;
    if (::bind(state_->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state_->listenFd, 64) != 0 ||
        ::getsockname(state_->listenFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(state_->listenFd);
        throw std::runtime_error("stand-in listen: " + reason);
    }
    state_->port = ntohs(address.sin_port);
    // Started last, once listenFd and port are set, since the acceptor reads them without the
    // mutex.
    state_->acceptor = std::thread([state = state_.get()] { state->acceptLoop(); });
}

HttpServer::~HttpServer()
{
    // stop() joins every thread first, so no session still uses the TLS context when it is freed.
    stop();
    if (state_->tls)
        SSL_CTX_free(state_->tls);
}

// A second call finds the acceptor already joined and the connection list empty, so it returns at
// once.
void HttpServer::stop()
{
    state_->stopping = true;
    if (state_->acceptor.joinable())
        state_->acceptor.join(); // its loop ends within a poll interval and runs finish()
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(state_->mutex);
        // Swapped out under the mutex and joined outside it, because each serve() takes the mutex
        // when it closes its socket.
        connections.swap(state_->connections);
    }
    for (std::thread& connection : connections)
        connection.join();
}

std::uint16_t HttpServer::port() const
{
    return state_->port;
}

std::string HttpServer::url() const
{
    return (state_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(state_->port);
}

std::size_t HttpServer::failedHandshakes() const
{
    return state_->failedHandshakes.load();
}

std::size_t HttpServer::fullHandshakes() const
{
    return state_->fullHandshakes.load();
}

void HttpServer::setLatency(std::chrono::milliseconds latency)
{
    state_->latencyMs = latency.count();
}

void HttpServer::setReadBytesPerSecond(std::size_t bytesPerSecond)
{
    state_->readBytesPerSecond = bytesPerSecond;
}

// True once the acceptor has ended, whether through stop() or the idle timeout.
bool HttpServer::stopped() const
{
    std::lock_guard lock(state_->mutex);
    return state_->stopped;
}

void HttpServer::waitUntilStopped()
{
    std::unique_lock lock(state_->mutex);
    // Blocks until finish() runs; without a stop() call that happens only when the server goes
    // idle or poll fails.
    state_->stoppedCondition.wait(lock, [this] { return state_->stopped; });
}

} // namespace kestrin::standin
