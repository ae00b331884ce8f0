#pragma once

#include <QObject>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QByteArray>

#include "os/desktop/UrlEventSource.h"

class QLocalServer;
class QLocalSocket;

namespace os::desktop {

// One running instance per user, and the URLs the desktop opens with us
// delivered to it. The first process listens on a per-user local socket; a
// process started later hands its URLs over that socket and exits. A URL that
// arrives before a handler is installed is kept and delivered, on the main
// queue, once one is.
//
// The socket's folder is created with mode 0700 and must be the user's own, so
// no other account can hand us a URL. Main thread only.
class UrlHandOver final : public QObject, public UrlEventSource {
public:
    enum class Role {
        Primary,   // this process listens: it is the running instance
        Secondary, // another instance listens: send() the URLs to it
        Alone,     // the socket cannot be used; run without hand-over
    };

    // "$XDG_RUNTIME_DIR/<bundle id>/url-handover" (the temporary folder with the
    // user id in the folder's name when there is no runtime folder).
    static std::filesystem::path defaultSocketPath();

    explicit UrlHandOver(std::filesystem::path socketPath = defaultSocketPath());
    ~UrlHandOver() override;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Connects to a running instance or else starts listening. A lock beside
    // the socket makes the decision atomic, so of two processes started at
    // once exactly one becomes primary; a socket left behind by a dead
    // instance is replaced.
    Role becomePrimary();

    // Why a URL is not taken, whichever road it comes by (the command line,
    // a second instance, the socket): it is empty, longer than
    // kMaximumUrlLength, or holds a line break. Nullopt for a URL that is taken.
    static std::optional<std::string> refusalOf(std::string_view url);

    // Hands `urls` to the running instance and waits until it confirms that
    // it has them; false when it did not within `timeoutMs`. A URL refused by
    // refusalOf() is left out with the reason logged, and makes the answer
    // false too.
    bool send(const std::vector<std::string>& urls, int timeoutMs = 5000);

    // Queues a URL as if it had arrived over the socket (the URLs this process
    // was started with); false, with the reason logged, for a refused one.
    bool enqueue(std::string url);

    // UrlEventSource
    void setUrlHandler(UrlHandler handler) override;

    // The longest URL taken, in bytes.
    static constexpr std::size_t kMaximumUrlLength = 64 * 1024;

private:
    // What one connection has sent so far.
    struct Connection {
        QByteArray buffer;             // the line not yet ended
        std::vector<std::string> urls; // the lines ended so far
        qint64 received = 0;           // bytes in all
        bool finished = false;         // its empty line has come
    };

    std::filesystem::path lockPath() const;
    void acceptConnections();
    void readFrom(QLocalSocket* socket);
    void drop(QLocalSocket* socket, const char* reason);
    void deliverPending();

    std::filesystem::path socketPath_;
    QLocalServer* server_ = nullptr;
    UrlHandler handler_;
    std::deque<std::string> pending_;
    std::unordered_map<QLocalSocket*, Connection> connections_;
    bool deliveryScheduled_ = false;
};

} // namespace os::desktop
