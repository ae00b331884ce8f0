/*
 * Runs HTTP and HTTPS requests over libcurl on a single detached loader thread that owns one multi
 * handle and every easy and share handle. URLConnection::start makes a Transfer and posts its
 * beginning to the loader, which sets up an easy handle in begin() and adds it to the multi
 * handle. curl's callbacks then feed the status line, headers, body bytes, request-body reads and
 * TLS chain checks to the connection's delegate. Each transfer finishes through end(), whether it
 * completed, failed, timed out or was cancelled; end() frees the curl handles and lets go of the
 * delegate and the connection. URLConnectionPool wraps a curl share handle so its connections
 * reuse open connections, TLS sessions and DNS results. sendSynchronousRequest blocks on a private
 * delegate until the transfer ends.
 */
#include "os/base/URLConnection.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <unordered_map>

#include "os/base/Curl.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/Scheduler.h"
#include "os/base/ServerTrustInternal.h"
#include "os/base/Strings.h"

namespace os {

namespace {

// The loader thread is never stopped: transfers may still end, and pools
// still be cleaned up on it, while the process exits. OpenSSL must not free
// its globals under it from an exit handler, so it is initialised without
// one, before anything else uses it.
[[maybe_unused]] const bool kOpenSSLWithoutExitHandler = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

} // namespace

namespace {

// The one thread that drives every transfer of the process, over one multi
// handle: every curl call on an easy or share handle happens here. Made at
// the first connection, which loads libcurl; without libcurl it still runs
// the commands posted to it, and every transfer fails at its beginning.
class Loader {
public:
    // Function-local static initialisation makes the first caller build the loader exactly once;
    // that call returns only after the thread has started and reported its id.
    static Loader& shared()
    {
        // Never destroyed: transfers may still end while the process exits.
        static Loader* loader = new Loader();
        return *loader;
    }

    // Commands run in posting order on the loader thread during its next round. The loader is
    // woken out of multi_poll with multi_wakeup, or, without libcurl, through the condition
    // variable.
    void post(std::function<void()> command)
    {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        // multi_ is set in the constructor before the thread exists and never changes afterwards,
        // so reading it here needs no lock.
        if (multi_)
            curl::api().multi_wakeup(multi_);
        else
            posted_.notify_one();
    }

    // threadId_ is filled in before the constructor returns, so this answer is right on any
    // thread.
    bool isLoaderThread() const { return std::this_thread::get_id() == threadId_; }
    CURLM* multi() const { return multi_; }

    // Loader thread only. The map owns the transfer while curl holds its easy handle, and it is
    // keyed by the pointer that multi_info_read hands back.
    void add(CURL* easy, std::shared_ptr<URLConnection::Transfer> transfer)
    {
        transfers_[easy] = std::move(transfer);
        curl::api().multi_add_handle(multi_, easy);
    }
    // The transfer leaves the loader (its easy handle is cleaned up by the caller).
    std::shared_ptr<URLConnection::Transfer> remove(CURL* easy)
    {
        auto found = transfers_.find(easy);
        if (found == transfers_.end())
            return nullptr;
        std::shared_ptr<URLConnection::Transfer> transfer = std::move(found->second);
        transfers_.erase(found);
        curl::api().multi_remove_handle(multi_, easy);
        return transfer;
    }

private:
    // Waits on the promise so threadId_ is known before shared() returns. The thread touches
    // `started` only up to set_value, and id.get() waits for that call.
    Loader()
    {
        // Without libcurl multi_ stays null, and run() then blocks on the condition variable
        // instead of polling.
        if (curl::library())
            multi_ = curl::api().multi_init();
        std::promise<std::thread::id> started;
        std::future<std::thread::id> id = started.get_future();
        std::thread([this, &started] {
            // A peer that closes while TLS writes must not end the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            // The mask applies only to this thread, and every TLS write happens on it.
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            pthread_setname_np(pthread_self(), "os.url-loader");
            started.set_value(std::this_thread::get_id());
            run();
        }).detach();
        threadId_ = id.get();
    }

    void run();

    CURLM* multi_ = nullptr;
    std::thread::id threadId_;
    std::mutex mutex_;
    // Used only while multi_ is null, because with libcurl post() wakes the poll instead.
    std::condition_variable posted_; // without libcurl
    std::deque<std::function<void()>> commands_;
    // Touched only on the loader thread, so it needs no lock.
    std::unordered_map<CURL*, std::shared_ptr<URLConnection::Transfer>> transfers_;
};

// Builds an error in the URLError domain that carries the description and the failing URL in its
// userInfo.
Error urlError(std::int64_t code, const std::string& description, const std::string& url)
{
    Value::Dictionary userInfo;
    userInfo.set(Error::kLocalizedDescriptionKey, description);
    userInfo.set(URLError::kFailingURLStringKey, url);
    return Error(URLError::kDomain, code, std::move(userInfo));
}

// For example, CURLE_RECV_ERROR becomes kNetworkConnectionLost. Any code not listed becomes
// kUnknown.
std::int64_t urlErrorCode(CURLcode code)
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return URLError::kTimedOut;
    case CURLE_URL_MALFORMAT: return URLError::kBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLError::kUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLError::kCannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLError::kCannotConnectToHost;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return URLError::kNetworkConnectionLost;
    case CURLE_TOO_MANY_REDIRECTS: return URLError::kHTTPTooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return URLError::kBadServerResponse;
    case CURLE_READ_ERROR: return URLError::kCannotOpenFile;
    case CURLE_PEER_FAILED_VERIFICATION: return URLError::kServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR: return URLError::kSecureConnectionFailed;
    default: return URLError::kUnknown;
    }
}

// Returns an empty string when libcurl is absent or the URL does not parse. An IPv6 literal loses
// its brackets, so "[::1]" becomes "::1", while "[]" is left as it is. The result names the host
// in the ServerTrust.
std::string hostOf(const std::string& url)
{
    std::string host;
    if (CURLU* parsed = curl::library() ? curl::api().url() : nullptr) {
        char* part = nullptr;
        if (curl::api().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl::api().url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            if (host.size() > 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
        }
        curl::api().free(part);
        curl::api().url_cleanup(parsed);
    }
    return host;
}

} // namespace

// False without libcurl. Otherwise true only when curl parses the URL and finds a non-empty host
// in it.
bool URLRequest::isValidURL(std::string_view url)
{
    CURLU* parsed = curl::library() ? curl::api().url() : nullptr;
    if (!parsed)
        return false;
    // Copied so that curl gets a NUL-terminated string, which a string_view need not be.
    const std::string text(url);
    char* host = nullptr;
    const bool valid = curl::api().url_set(parsed, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
                       curl::api().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    curl::api().free(host);
    curl::api().url_cleanup(parsed);
    return valid;
}

// share stays null when libcurl could not be loaded.
struct URLConnectionPool::Impl {
    CURLSH* share = nullptr;
};

URLConnectionPool::URLConnectionPool() : impl_(std::make_unique<Impl>())
{
    if (!curl::library())
        return; // its connections fail as they begin
    impl_->share = curl::api().share_init();
    // Open connections and TLS sessions stay within the pool. Only the loader
    // thread uses the handle, so it needs no lock functions.
    curl::api().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl::api().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // The DNS cache is shared too, so host lookups are made once per pool.
    curl::api().share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

URLConnectionPool::~URLConnectionPool()
{
    // The last connection using the pool holds it until the loader has let
    // go of its easy handle; the share is cleaned up on the loader thread,
    // after the transfers it served.
    CURLSH* share = impl_->share;
    if (!share)
        return;
    // Cleaning up on another thread could race with the loader's use of the share, so the cleanup
    // is posted there unless this already is the loader thread.
    Loader& loader = Loader::shared();
    if (loader.isLoaderThread())
        curl::api().share_cleanup(share);
    else
        loader.post([share] { curl::api().share_cleanup(share); });
}

std::shared_ptr<URLConnectionPool> URLConnectionPool::make()
{
    return std::shared_ptr<URLConnectionPool>(new URLConnectionPool());
}

namespace {

// Bodies up to this size go out in the same send as the headers (curl's
// own bound for that is 64 KiB).
constexpr curl_off_t kBodyWithHeadersLimit = 60 * 1024;

} // namespace

// Per-start state that belongs to the loader thread. curl's callbacks get a raw pointer to it,
// which holds while Loader::transfers_ owns it, and it keeps the connection alive through
// `connection` until end().
struct URLConnection::Transfer : std::enable_shared_from_this<Transfer> {
    std::shared_ptr<URLConnection> connection; // alive while it loads
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string host;
    // curl writes a failure's detail here through CURLOPT_ERRORBUFFER. It starts zeroed so that
    // finished() can tell whether anything was written.
    char errorText[CURL_ERROR_SIZE] = {};

    // The body: in memory or from a file. A small file is read whole, so
    // that its bytes go out with the headers.
    const Value::Data* body = nullptr;
    Value::Data smallFileBody;
    std::FILE* bodyFile = nullptr;
    curl_off_t bodySize = 0;
    // The next body byte to send. onSeek resets it when curl rewinds the body to send it again.
    curl_off_t bodyOffset = 0;

    // The header block being read and the final response.
    int status = 0;
    HTTPHeaderFields headers;
    // responseReady is set by the blank line that closes a final header block. responseReported
    // makes the delegate hear the response exactly once.
    bool responseReady = false;
    bool responseReported = false;
    // Set by onVerify so that finished() reports kCancelled with the refusal instead of curl's TLS
    // error.
    bool challengeRefused = false;
    std::string refusal; // why the delegate did not trust the server
    // A transfer can be asked to end twice, for example when it finishes and a cancel's end is
    // already posted; this flag makes every call after the first do nothing.
    bool ended = false;

    // timeout is an idle limit, and lastActivity moves forward on every callback. timeoutEntry is
    // 0 when no check is scheduled.
    MonotonicTime timeout{};
    MonotonicTime lastActivity{};
    Scheduler::EntryId timeoutEntry = 0;

    // Null once the connection is cancelled, so no delegate method runs after cancel(). It is also
    // null after end() has moved delegate_ out.
    std::shared_ptr<URLConnectionDelegate> delegate()
    {
        if (connection->cancelled_)
            return nullptr;
        std::lock_guard lock(connection->mutex_);
        return connection->delegate_;
    }

    void touch() { lastActivity = monotonicNow(); }

    // The Scheduler calls back on its own thread, so the check is posted to the loader where the
    // curl state lives. The weak pointer keeps a pending check from holding an ended transfer
    // alive.
    void scheduleTimeout(MonotonicTime deadline)
    {
        std::weak_ptr<Transfer> weak = weak_from_this();
        timeoutEntry = Scheduler::shared().schedule(deadline, MonotonicTime(0), [weak](MonotonicTime) {
            Loader::shared().post([weak] {
                if (std::shared_ptr<Transfer> transfer = weak.lock())
                    transfer->checkTimeout();
            });
        });
    }

    // The limit counts idle time, not total time. With a 60 s timeout and activity at t = 50 s, a
    // check at t = 60 s schedules another for t = 110 s and fails only if nothing happened in
    // between.
    void checkTimeout()
    {
        timeoutEntry = 0;
        if (ended)
            return;
        const MonotonicTime idleUntil = lastActivity + timeout;
        if (monotonicNow() < idleUntil) {
            scheduleTimeout(idleUntil);
            return;
        }
        fail(urlError(URLError::kTimedOut, "The request timed out.", connection->request_.url()));
    }

    // Called from onData and from a successful end(), so a response with no body is still
    // reported. It uses the effective URL, which is the one after any redirects.
    void reportResponse()
    {
        if (responseReported || !responseReady)
            return;
        responseReported = true;
        char* effective = nullptr;
        curl::api().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        HTTPURLResponse response(effective ? effective : connection->request_.url(), status, headers);
        if (auto target = delegate())
            target->didReceiveResponse(*connection, response);
    }

    // Removes the easy handle and lets go of everything; the delegate hears
    // `error` (or the finish) first unless the connection was cancelled.
    void end(const Error* error)
    {
        if (ended)
            return;
        ended = true;
        // Taking the owner out of the map first keeps this object alive through connection.reset()
        // below, and it takes the handle out of the multi handle before easy_cleanup.
        std::shared_ptr<Transfer> self = Loader::shared().remove(easy);
        if (timeoutEntry != 0)
            Scheduler::shared().cancel(timeoutEntry);
        if (auto target = delegate()) {
            if (error) {
                target->didFailWithError(*connection, *error);
            } else {
                reportResponse();
                target->didFinishLoading(*connection);
            }
        }
        if (easy)
            curl::api().easy_cleanup(easy);
        easy = nullptr;
        if (headerList)
            curl::api().slist_free_all(headerList);
        headerList = nullptr;
        if (bodyFile)
            std::fclose(bodyFile);
        bodyFile = nullptr;
        // The delegate is moved out under the lock but destroyed after it, so its destructor never
        // runs while mutex_ is held. Resetting transfer_ means a later cancel() finds nothing to
        // end.
        std::shared_ptr<URLConnectionDelegate> released;
        {
            std::lock_guard lock(connection->mutex_);
            released = std::move(connection->delegate_);
            connection->transfer_.reset();
        }
        released.reset();
        connection.reset(); // `self` keeps the transfer until this returns
    }

    void fail(const Error& error) { end(&error); }

    // A zero code finishes normally. A refused trust challenge is reported as kCancelled. Any
    // other code uses curl's error-buffer text if there is one, else curl's generic message,
    // together with the mapped URLError code.
    void finished(CURLcode code)
    {
        if (code == CURLE_OK) {
            end(nullptr);
            return;
        }
        const std::string& url = connection->request_.url();
        if (challengeRefused) {
            // Cancelled, as the platform reports a refused challenge, but
            // saying what was refused.
            fail(urlError(URLError::kCancelled,
                          refusal.empty() ? std::string("cancelled") : "The server was not trusted: " + refusal, url));
            return;
        }
        const std::string description = errorText[0] ? errorText : curl::api().easy_strerror(code);
        fail(urlError(urlErrorCode(code), description, url));
    }

    bool begin();

    static size_t onHeader(char* bytes, size_t size, size_t count, void* context);
    static size_t onData(char* bytes, size_t size, size_t count, void* context);
    static size_t onRead(char* bytes, size_t size, size_t count, void* context);
    static int onSeek(void* context, curl_off_t offset, int origin);
    static CURLcode onSSLContext(CURL*, void* sslContext, void* context);
    static int onVerify(X509_STORE_CTX* store, void* context);
};

// Each round takes every queued command under the lock and runs them without it, so a command may
// post more. It then performs the transfers, ends each one curl reports as done, and polls for up
// to 1000 ms or until post() wakes it.
void Loader::run()
{
    for (;;) {
        std::deque<std::function<void()>> commands;
        {
            std::unique_lock lock(mutex_);
            if (!multi_)
                posted_.wait(lock, [this] { return !commands_.empty(); });
            // Commands posted while this batch runs wait for the next round.
            commands.swap(commands_);
        }
        for (std::function<void()>& command : commands)
            command();
        commands.clear();
        if (!multi_)
            continue;

        int running = 0;
        curl::api().multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl::api().multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto found = transfers_.find(message->easy_handle);
            // Messages for handles that have already left the map are skipped.
            if (found == transfers_.end())
                continue;
            // Copied so the transfer survives its own removal from the map inside finished().
            std::shared_ptr<URLConnection::Transfer> transfer = found->second;
            transfer->finished(message->data.result);
        }
        curl::api().multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

// curl calls this once per header line, including the status lines of interim and redirect
// responses. Returning 0 after cancel makes curl abort the transfer, and returning the full length
// lets it go on.
size_t URLConnection::Transfer::onHeader(char* bytes, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (transfer->connection->cancelled_)
        return 0;
    transfer->touch();
    std::string_view line(bytes, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) { // a new header block: interim, redirect or final
        const size_t space = line.find(' ');
        // For "HTTP/1.1 200 OK" the three characters after the first space give 200, and "HTTP/2
        // 404" gives 404. A line without a space, or without digits there, gives 0.
        transfer->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        transfer->headers = HTTPHeaderFields();
        transfer->responseReady = false;
    } else if (line.empty()) {
        // curl follows a redirect by itself and continues with its next block.
        const bool interim = transfer->status >= 100 && transfer->status < 200;
        // 100 Continue is interim and is not ready. 301 with a Location header is not ready
        // because curl follows it. 304, or a 3xx without a Location, is final, as is 200.
        const bool redirected = transfer->status >= 300 && transfer->status < 400 && transfer->status != 304 &&
                                transfer->headers.value("Location").has_value();
        transfer->responseReady = !interim && !redirected;
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        transfer->headers.add(line.substr(0, colon), value);
    }
    return length;
}

// The first body bytes report the response before the data. Returning 0 after cancel makes curl
// abort.
size_t URLConnection::Transfer::onData(char* bytes, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    if (transfer->connection->cancelled_)
        return 0;
    transfer->touch();
    transfer->reportResponse();
    if (auto target = transfer->delegate())
        target->didReceiveData(*transfer->connection, std::string_view(bytes, length));
    return length;
}

// For a file, a read that returns 0 marks the end of the body, and a read error aborts the
// transfer. An in-memory body is copied from bodyOffset. With no body at all the body is empty.
size_t URLConnection::Transfer::onRead(char* bytes, size_t size, size_t count, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    if (transfer->connection->cancelled_)
        return CURL_READFUNC_ABORT;
    transfer->touch();
    const size_t room = size * count;
    if (transfer->bodyFile) {
        const size_t got = std::fread(bytes, 1, room, transfer->bodyFile);
        if (got == 0 && std::ferror(transfer->bodyFile))
            return CURL_READFUNC_ABORT;
        transfer->bodyOffset += static_cast<curl_off_t>(got);
        return got;
    }
    if (!transfer->body)
        return 0;
    const size_t left = transfer->body->size() - static_cast<size_t>(transfer->bodyOffset);
    const size_t taken = std::min(left, room);
    std::memcpy(bytes, transfer->body->data() + transfer->bodyOffset, taken);
    transfer->bodyOffset += static_cast<curl_off_t>(taken);
    return taken;
}

// curl rewinds the body when it has to send it again. Only absolute offsets from 0 to bodySize are
// accepted, and an in-memory body just moves its offset.
int URLConnection::Transfer::onSeek(void* context, curl_off_t offset, int origin)
{
    auto* transfer = static_cast<Transfer*>(context);
    if (origin != SEEK_SET || offset < 0 || offset > transfer->bodySize)
        return CURL_SEEKFUNC_CANTSEEK;
    if (transfer->bodyFile && std::fseek(transfer->bodyFile, static_cast<long>(offset), SEEK_SET) != 0)
        return CURL_SEEKFUNC_FAIL;
    transfer->bodyOffset = offset;
    return CURL_SEEKFUNC_OK;
}

CURLcode URLConnection::Transfer::onSSLContext(CURL*, void* sslContext, void* context)
{
    // Every new TLS connection gets its own context: the handshake asks the
    // delegate about the server before a byte of the request is sent.
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &Transfer::onVerify, context);
    return CURLE_OK;
}

// Replaces OpenSSL's own chain check: 1 accepts the chain and 0 rejects it. Without a delegate,
// because the connection was cancelled or has ended, the chain is refused. Otherwise the delegate
// gets the leaf first, followed by the other certificates the peer sent.
int URLConnection::Transfer::onVerify(X509_STORE_CTX* store, void* context)
{
    auto* transfer = static_cast<Transfer*>(context);
    std::shared_ptr<URLConnectionDelegate> target = transfer->delegate();
    if (!target) {
        transfer->challengeRefused = true;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    std::vector<Certificate> chain;
    if (leaf)
        chain.push_back(Certificate::retaining(leaf));
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* certificate = sk_X509_value(sent, i);
            // A leaf that the peer also sent in the untrusted stack would otherwise appear twice
            // in the chain.
            if (leaf && X509_cmp(certificate, leaf) == 0)
                continue;
            chain.push_back(Certificate::retaining(certificate));
        }
    }
    const ServerTrust trust(std::move(chain), transfer->host);
    // UseCredential accepts the chain as it is. PerformDefaultHandling leaves the verdict to
    // detail::verifyWithSystemAnchors. CancelAuthenticationChallenge records why the server was
    // refused before the chain is rejected.
    switch (target->willSendRequestForAuthenticationChallenge(*transfer->connection, trust)) {
    case AuthChallengeDisposition::UseCredential:
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    case AuthChallengeDisposition::PerformDefaultHandling:
        return detail::verifyWithSystemAnchors(store);
    case AuthChallengeDisposition::CancelAuthenticationChallenge:
        transfer->refusal = trust.refusalDescription();
        break;
    }
    transfer->challengeRefused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Runs once, on the loader thread. It returns false on any setup failure, and easy may already be
// set by then so that start() can add it and end() can clean it up.
bool URLConnection::Transfer::begin()
{
    const URLRequest& request = connection->request_;
    easy = curl::api().easy_init();
    if (!easy)
        return false;
    host = hostOf(request.url());
    curl::api().easy_setopt(easy, CURLOPT_URL, request.url().c_str());
    // Keeps curl from using signals for timeouts, which matters because it runs on a thread of a
    // multithreaded process.
    curl::api().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl::api().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    // Redirects are followed up to 16 times, and both the first request and every redirect are
    // limited to http and https.
    curl::api().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl::api().easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
    curl::api().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::api().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl::api().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    // These callbacks get `this` as a raw pointer, which the loader's map keeps valid while the
    // handle is attached.
    curl::api().easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl::api().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl::api().easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl::api().easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    curl::api().easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
    // The chain is checked by the trust challenge (its default handling
    // against the system's roots, loaded once), so curl loads no bundle of
    // its own for each connection; it still checks the host name.
    curl::api().easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl::api().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (connection->pool_)
        curl::api().easy_setopt(easy, CURLOPT_SHARE, connection->pool_->impl().share);

    const std::string& method = request.httpMethod();
    const bool hasBody = request.httpBody() || request.httpBodyFile();
    if (request.httpBodyFile()) {
        // A body file is one of the kits' packages: opened without following
        // a link, as the file or as its folder, and only as a regular file
        // (a FIFO would hold the loader thread).
        Result<int> opened = files::openWithoutLinks(*request.httpBodyFile(), O_RDONLY);
        if (!opened)
            return false;
        bodyFile = ::fdopen(*opened, "rb");
        if (!bodyFile) {
            ::close(*opened);
            return false;
        }
        struct stat file {};
        // A failure here returns with bodyFile still open, and end() closes it.
        if (::fstat(fileno(bodyFile), &file) != 0 || !S_ISREG(file.st_mode))
            return false;
        bodySize = static_cast<curl_off_t>(file.st_size);
        // A 10 KiB file is read into memory and sent with the headers, while a 1 MiB file stays
        // open and is streamed through onRead. An empty file gives an empty in-memory body.
        if (bodySize <= kBodyWithHeadersLimit) {
            smallFileBody.resize(static_cast<std::size_t>(bodySize));
            const bool whole = std::fread(smallFileBody.data(), 1, smallFileBody.size(), bodyFile) == smallFileBody.size();
            std::fclose(bodyFile);
            bodyFile = nullptr;
            if (!whole)
                return false;
            body = &smallFileBody;
        }
    } else if (request.httpBody()) {
        body = &*request.httpBody();
        bodySize = static_cast<curl_off_t>(body->size());
    }
    // HEAD sends no body. A body, or POST, PUT or PATCH, goes out as a POST with its size, and any
    // method other than POST replaces the verb, so PUT is sent as "PUT" with the body. Other
    // methods without a body, such as DELETE, only replace the verb.
    if (method == "HEAD") {
        curl::api().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
        curl::api().easy_setopt(easy, CURLOPT_POST, 1L);
        curl::api().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        // curl writes a body it holds, if small, in one send with the
        // headers; one it reads through the callback always in a second.
        if (body && bodySize <= kBodyWithHeadersLimit)
            curl::api().easy_setopt(easy, CURLOPT_POSTFIELDS, body->empty() ? "" : reinterpret_cast<const char*>(body->data()));
        curl::api().easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl::api().easy_setopt(easy, CURLOPT_READDATA, this);
        curl::api().easy_setopt(easy, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
        curl::api().easy_setopt(easy, CURLOPT_SEEKDATA, this);
        if (method != "POST")
            curl::api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        curl::api().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) {
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headerList = curl::api().slist_append(headerList, line.c_str());
    }
    // A Cache-Control header set by the caller is left as it is.
    if (request.cachePolicy() == URLRequest::CachePolicy::ReloadIgnoringLocalCacheData &&
        !request.valueForHTTPHeaderField("Cache-Control"))
        headerList = curl::api().slist_append(headerList, "Cache-Control: no-cache");
    curl::api().easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

    const double seconds = request.timeoutInterval().count();
    // A timeout of 0 or below uses URLRequest::kDefaultTimeoutInterval.
    timeout = monotonicDuration(Seconds(seconds > 0 ? seconds : URLRequest::kDefaultTimeoutInterval.count()));
    touch();
    scheduleTimeout(lastActivity + timeout);
    return true;
}

URLConnection::URLConnection(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate,
                             std::shared_ptr<URLConnectionPool> pool)
    : request_(std::move(request)), pool_(std::move(pool)), delegate_(std::move(delegate))
{
}

URLConnection::~URLConnection() = default;

std::shared_ptr<URLConnection> URLConnection::make(URLRequest request, std::shared_ptr<URLConnectionDelegate> delegate,
                                                   std::shared_ptr<URLConnectionPool> pool)
{
    return std::shared_ptr<URLConnection>(new URLConnection(std::move(request), std::move(delegate), std::move(pool)));
}

// Only the first call does anything, and a connection that is already cancelled never starts. A
// transfer cancelled before its posted beginning runs is let go without a curl handle and without
// any delegate callback.
void URLConnection::start()
{
    if (started_.exchange(true) || cancelled_)
        return;
    auto transfer = std::make_shared<Transfer>();
    transfer->connection = shared_from_this();
    // Posted under the lock, so a cancel() that finds the transfer posts its
    // end after this beginning.
    std::lock_guard guard(mutex_);
    transfer_ = transfer;
    Loader::shared().post([transfer] {
        if (transfer->ended)
            return;
        // Setting ended makes the end() posted by cancel() do nothing.
        if (transfer->connection->cancelled_) {
            transfer->ended = true;
            std::shared_ptr<URLConnectionDelegate> released;
            {
                std::lock_guard lock(transfer->connection->mutex_);
                released = std::move(transfer->connection->delegate_);
                transfer->connection->transfer_.reset();
            }
            released.reset();
            transfer->connection.reset();
            return;
        }
        // Without libcurl the delegate hears the library's load error.
        if (!curl::library()) {
            transfer->fail(urlError(URLError::kUnknown, curl::loadError().localizedDescription(),
                                    transfer->connection->request_.url()));
            return;
        }
        const bool ready = transfer->begin();
        // Adding even a failed handle lets fail() remove it from the multi handle and clean it up
        // through end().
        if (transfer->easy)
            Loader::shared().add(transfer->easy, transfer);
        if (!ready) {
            // Any failure of a request that has a body file is reported as kCannotOpenFile.
            const bool badFile = transfer->connection->request_.httpBodyFile().has_value();
            transfer->fail(urlError(badFile ? URLError::kCannotOpenFile : URLError::kUnknown,
                                    badFile ? "The body file could not be read." : "The request could not be made.",
                                    transfer->connection->request_.url()));
        }
    });
}

// Only the first call acts, and it does not block. A started transfer is ended on the loader
// thread, and because cancelled_ is already set the delegate hears nothing. A connection that has
// not started, or has already ended, just releases its delegate.
void URLConnection::cancel()
{
    if (cancelled_.exchange(true))
        return;
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<URLConnectionDelegate> released;
    {
        std::lock_guard lock(mutex_);
        transfer = transfer_;
        if (!transfer)
            released = std::move(delegate_); // not started (or over): nothing to stop
    }
    if (transfer)
        Loader::shared().post([transfer] { transfer->end(nullptr); });
}

// Blocks the calling thread until the transfer fails or finishes. It refuses to run on the loader
// thread, which would be waiting on itself. Without a trust function the challenge gets default
// handling.
Result<URLConnection::Reply> URLConnection::sendSynchronousRequest(const URLRequest& request, TrustDecision trust)
{
    struct Collector final : URLConnectionDelegate {
        TrustDecision trust;
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        Reply reply;
        std::optional<Error> error;

        AuthChallengeDisposition willSendRequestForAuthenticationChallenge(URLConnection&,
                                                                          const ServerTrust& serverTrust) override
        {
            return trust ? trust(serverTrust) : AuthChallengeDisposition::PerformDefaultHandling;
        }
        // The response and data fields are written only on the loader thread, and they are read
        // after `done` is seen under the mutex, so the writes come before the read.
        void didReceiveResponse(URLConnection&, const HTTPURLResponse& response) override { reply.response = response; }
        void didReceiveData(URLConnection&, std::string_view data) override
        {
            reply.data.insert(reply.data.end(), data.begin(), data.end());
        }
        void didFailWithError(URLConnection&, const Error& failure) override
        {
            std::lock_guard lock(mutex);
            error = failure;
            done = true;
            condition.notify_all();
        }
        void didFinishLoading(URLConnection&) override
        {
            std::lock_guard lock(mutex);
            done = true;
            condition.notify_all();
        }
    };
    if (Loader::shared().isLoaderThread()) {
        log("URLConnection: a synchronous request from the loader thread would never end");
        return urlError(URLError::kUnknown, "synchronous request on the loader thread", request.url());
    }
    auto collector = std::make_shared<Collector>();
    collector->trust = std::move(trust);
    // No pool is passed, so this request shares no connections. The transfer keeps the connection
    // alive until it ends.
    std::shared_ptr<URLConnection> connection = make(request, collector);
    connection->start();
    std::unique_lock lock(collector->mutex);
    collector->condition.wait(lock, [&] { return collector->done; });
    if (collector->error)
        return *collector->error;
    return std::move(collector->reply);
}

} // namespace os
