#include "os/desktop/UrlHandOver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/UserDefaults.h"
#include "os/desktop/PrivateFolder.h"

// The protocol: the sender writes each URL as one line of UTF-8 ending in
// "\n", then an empty line; the running instance answers "ok\n" once it has
// queued them all. Nothing of a message is taken before its empty line, so a
// sender that is not confirmed has handed nothing over.

namespace os::desktop {
namespace {

constexpr const char* kSocketName = "url-handover";
constexpr const char* kReply = "ok\n";
constexpr int kProbeTimeoutMs = 1000;
// A connection that sends more than this without ending its message is dropped.
constexpr qint64 kMaximumMessageLength = 16 * static_cast<qint64>(UrlHandOver::kMaximumUrlLength);
// A connection that has not ended its message by then is dropped, so idle
// clients cannot pile up.
constexpr int kConnectionTimeoutMs = 10000;

std::string bundleFolderName()
{
    std::string identifier = Bundle::main().bundleIdentifier();
    return identifier.empty() ? UserDefaults::kFallbackBundleIdentifier : identifier;
}

QString qtPath(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

// Holds an exclusive flock on a file for one scope.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return fd_ >= 0; }

private:
    int fd_;
};

} // namespace

std::filesystem::path UrlHandOver::defaultSocketPath()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::filesystem::path(runtime) / bundleFolderName() / kSocketName;
    return files::temporaryDirectory() / os::format("%@-%u", bundleFolderName(), ::getuid()) / kSocketName;
}

UrlHandOver::UrlHandOver(std::filesystem::path socketPath) : socketPath_(std::move(socketPath)) {}

UrlHandOver::~UrlHandOver()
{
    if (server_ == nullptr)
        return;
    // Closing removes the socket file. Under the lock, so that it cannot
    // remove the socket of an instance that starts meanwhile and takes over.
    FileLock lock(lockPath());
    server_->close();
}

std::filesystem::path UrlHandOver::lockPath() const
{
    return std::filesystem::path(socketPath_).concat(".lock");
}

UrlHandOver::Role UrlHandOver::becomePrimary()
{
    if (server_ != nullptr)
        return Role::Primary;
    if (Result<void> folder = makePrivateFolder(socketPath_.parent_path()); !folder) {
        os::log("URL hand-over unavailable: " + folder.error().localizedDescription());
        return Role::Alone;
    }
    FileLock lock(lockPath());
    if (!lock.locked()) {
        os::log("URL hand-over unavailable: cannot lock " + socketPath_.string());
        return Role::Alone;
    }

    QLocalSocket probe;
    probe.connectToServer(qtPath(socketPath_));
    if (probe.waitForConnected(kProbeTimeoutMs)) {
        probe.disconnectFromServer();
        return Role::Secondary;
    }

    // Nobody answers: whatever socket file is there was left by an instance
    // that has gone.
    QLocalServer::removeServer(qtPath(socketPath_));
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(qtPath(socketPath_))) {
        os::log("URL hand-over unavailable: " + server->errorString().toStdString());
        delete server;
        return Role::Alone;
    }
    server_ = server;
    connect(server_, &QLocalServer::newConnection, this, &UrlHandOver::acceptConnections);
    return Role::Primary;
}

std::optional<std::string> UrlHandOver::refusalOf(std::string_view url)
{
    if (url.empty())
        return "it is empty";
    if (url.size() > kMaximumUrlLength)
        return os::format("it has %lu bytes, more than the %lu a URL may have", static_cast<unsigned long>(url.size()),
                          static_cast<unsigned long>(kMaximumUrlLength));
    if (url.find_first_of("\r\n") != std::string_view::npos)
        return "it holds a line break";
    return std::nullopt;
}

bool UrlHandOver::send(const std::vector<std::string>& urls, int timeoutMs)
{
    QByteArray message;
    bool refused = false;
    for (const std::string& url : urls) {
        if (const std::optional<std::string> reason = refusalOf(url)) {
            os::log("URL not handed over: " + *reason);
            refused = true;
            continue;
        }
        message.append(url.data(), static_cast<qsizetype>(url.size()));
        message.append('\n');
    }
    if (message.isEmpty() && refused)
        return false;
    message.append('\n');

    QLocalSocket socket;
    socket.connectToServer(qtPath(socketPath_));
    if (!socket.waitForConnected(timeoutMs)) {
        os::log("URL hand-over failed: " + socket.errorString().toStdString());
        return false;
    }
    socket.write(message);
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (!socket.waitForReadyRead(timeoutMs)) {
            os::log("URL hand-over failed: the running instance did not confirm");
            return false;
        }
        reply += socket.readAll();
    }
    socket.disconnectFromServer();
    return reply == kReply && !refused;
}

bool UrlHandOver::enqueue(std::string url)
{
    if (const std::optional<std::string> reason = refusalOf(url)) {
        os::log("URL refused: " + *reason);
        return false;
    }
    pending_.push_back(std::move(url));
    deliverPending();
    return true;
}

void UrlHandOver::setUrlHandler(UrlHandler handler)
{
    handler_ = std::move(handler);
    deliverPending();
}

void UrlHandOver::acceptConnections()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { connections_.erase(socket); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        QTimer::singleShot(kConnectionTimeoutMs, socket, [socket] { socket->abort(); });
        readFrom(socket);
    }
}

void UrlHandOver::drop(QLocalSocket* socket, const char* reason)
{
    os::log(std::string("URL hand-over: ") + reason + ", connection dropped");
    connections_.erase(socket);
    socket->abort();
}

void UrlHandOver::readFrom(QLocalSocket* socket)
{
    Connection& connection = connections_[socket];
    if (connection.finished) {
        socket->readAll(); // nothing more is expected after the end
        return;
    }
    connection.received += socket->bytesAvailable();
    if (connection.received > kMaximumMessageLength) {
        drop(socket, "message too long");
        return;
    }
    connection.buffer += socket->readAll();
    qsizetype end;
    while ((end = connection.buffer.indexOf('\n')) >= 0) {
        if (end == 0) {
            // The end of the message: take its URLs, then confirm. A line
            // holds no "\n" but may hold a "\r", which no sender of ours sends.
            for (std::string& url : connection.urls) {
                if (const std::optional<std::string> reason = refusalOf(url))
                    os::log("URL refused: " + *reason);
                else
                    pending_.push_back(std::move(url));
            }
            connection = Connection();
            connection.finished = true;
            socket->write(kReply);
            socket->flush();
            socket->disconnectFromServer();
            deliverPending();
            return;
        }
        if (static_cast<std::size_t>(end) > kMaximumUrlLength) {
            drop(socket, "URL too long");
            return;
        }
        connection.urls.push_back(connection.buffer.left(end).toStdString());
        connection.buffer.remove(0, end + 1);
    }
    if (static_cast<std::size_t>(connection.buffer.size()) > kMaximumUrlLength)
        drop(socket, "URL too long");
}

void UrlHandOver::deliverPending()
{
    if (!handler_ || pending_.empty() || deliveryScheduled_)
        return;
    // Always from the event loop, never from inside the call that queued the
    // URL: a URL the process was started with thus arrives after start-up.
    deliveryScheduled_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            deliveryScheduled_ = false;
            while (handler_ && !pending_.empty()) {
                std::string url = std::move(pending_.front());
                pending_.pop_front();
                UrlHandler handler = handler_; // the handler may replace itself
                handler(url);
            }
        },
        Qt::QueuedConnection);
}

} // namespace os::desktop
