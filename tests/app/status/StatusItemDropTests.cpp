/*
 * Tests StatusItemDrop, which decides whether a drag over the status item is taken and hands what
 * is dropped to a callback as an array of os::Value. The fixture's callback appends each array to
 * dropped, so tests count and inspect what was handed on. Drag data is built with dragOfUrls and
 * fed through draggingEntered, the Qt drag events, performDragOperation and dragEnded. Links are
 * fetched over HTTP from a local PictureServer, and the outcome arrives later, so those tests spin
 * the event loop while they wait.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/status/StatusItemDrop.h"
#include "tests/support/DragData.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"

namespace {

using kestrin::testing::dragOfUrls;
using kestrin::testing::spinUntil;

// The actions a file manager offers for a file it drags.
constexpr Qt::DropActions kFileManager = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;

QByteArray pngBytes()
{
    // A 4×3 blue PNG. The server and the expectations share it, so bytes can be compared for
    // equality.
    return kestrin::testing::pngBytes(4, 3, Qt::blue);
}


// Answers every request on 127.0.0.1 with the body its path names.
class PictureServer {
public:
    PictureServer()
    {
        // Listens on a port the system picks; url() reads that port back to build addresses.
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                const QByteArray request = socket->readAll();
                // Only the start of the request line is matched. /picture.png gets the PNG,
                // /page.html gets HTML, and anything else gets a 404 with an empty body, so
                // Content-Length is 0.
                const bool picture = request.startsWith("GET /picture.png ");
                const bool text = request.startsWith("GET /page.html ");
                const QByteArray body = picture ? pngBytes() : text ? QByteArray("<html>no picture</html>") : "";
                const QByteArray status = picture || text ? "200 OK" : "404 Not Found";
                socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body);
                // Each connection answers once and is then closed; the socket deletes itself when
                // it disconnects.
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        });
    }
    QString url(const char* path) const { return QString("http://127.0.0.1:%1/%2").arg(server_.serverPort()).arg(path); }

private:
    QTcpServer server_;
};

class StatusItemDropTest : public ::testing::Test {
protected:
    // The callback appends each handed-on array unchanged, in call order.
    StatusItemDrop drop{[this](const os::Value::Array& items) { dropped.push_back(items); }};
    std::vector<os::Value::Array> dropped;
};

TEST_F(StatusItemDropTest, AcceptsOnePictureFileOrALink)
{
    struct Row {
        const char* what;
        QStringList urls;
        Qt::DropActions source;
        bool accepted;
    } rows[] = {
        {"one PNG file", {"/tmp/a.png"}, kFileManager, true},
        {"one GIF file, any case", {"/tmp/a.GIF"}, kFileManager, true},
        {"one JPEG file", {"/tmp/a.jpeg"}, Qt::LinkAction, true},
        {"two PNG files", {"/tmp/a.png", "/tmp/b.png"}, kFileManager, false},
        {"one PDF file", {"/tmp/a.pdf"}, kFileManager, false},
        {"a PNG and a PDF", {"/tmp/a.png", "/tmp/b.pdf"}, kFileManager, false},
        {"a file without extension", {"/tmp/png"}, kFileManager, false},
        {"a source that copies, without linking", {"/tmp/a.png"}, Qt::CopyAction | Qt::MoveAction, true},
        {"a source that only moves", {"/tmp/a.png"}, Qt::MoveAction, false},
        {"a link", {"http://127.0.0.1:9/a"}, Qt::CopyAction, true}, // nothing listens there
        {"nothing", {}, kFileManager, false},
    };
    for (const Row& row : rows) {
        const auto data = dragOfUrls(row.urls);
        // A taken drag is answered with CopyAction whatever the source offers. A refused drag is
        // answered with IgnoreAction.
        EXPECT_EQ(drop.draggingEntered(*data, row.source), row.accepted ? Qt::CopyAction : Qt::IgnoreAction) << row.what;

        // Entering and moving get the same answer, and the drop is handed
        // on only when it would have been taken; a taken drop never moves.
        kestrin::testing::LogCapture log;
        QDragEnterEvent enter(QPoint(1, 1), row.source, data.get(), Qt::LeftButton, Qt::NoModifier);
        QDragMoveEvent move(QPoint(2, 2), row.source, data.get(), Qt::LeftButton, Qt::NoModifier);
        // The move event starts out accepted, so a refused row also proves that the handler
        // actively ignores it.
        move.accept();
        QDropEvent release(QPointF(2, 2), row.source, data.get(), Qt::LeftButton, Qt::NoModifier);
        drop.dragEnterEvent(enter);
        drop.dragEnterEvent(move);
        drop.dropEvent(release);
        // The event's action is Copy when the source allows it, and Link otherwise. For example,
        // the JPEG row offers only LinkAction, so it gets LinkAction.
        const Qt::DropAction expected = row.source.testFlag(Qt::CopyAction) ? Qt::CopyAction : Qt::LinkAction;
        for (const QDropEvent* event : {static_cast<QDropEvent*>(&enter), static_cast<QDropEvent*>(&move), &release}) {
            EXPECT_EQ(event->isAccepted(), row.accepted) << row.what;
            if (row.accepted) {
                EXPECT_EQ(event->dropAction(), expected) << row.what;
            }
        }
        // Rows whose URL starts with '/' are files and are handed on at the drop. A link goes to a
        // download instead, and nothing listens on port 9, so it hands on nothing.
        const bool file = !row.urls.isEmpty() && row.urls[0].startsWith('/');
        EXPECT_EQ(dropped.size(), row.accepted && file ? 1u : 0u) << row.what;
        // A link's types are logged as it enters, not on every move.
        EXPECT_EQ(log.lines().size(), row.accepted && !file ? 1u : 0u) << row.what;
        dropped.clear();
    }

    // Picture data alone is not among the drag types the item takes.
    QMimeData picture;
    picture.setData("image/png", pngBytes());
    // Raw image/png data with no URL is refused.
    EXPECT_EQ(drop.draggingEntered(picture, kFileManager), Qt::IgnoreAction);
}

TEST_F(StatusItemDropTest, HandsOnPictureDataBeforeFilesAndFilesBeforeLinks)
{
    const QByteArray png = pngBytes();
    // This drag has a file URL, PNG data and JPEG data. The PNG bytes win over both.
    auto both = dragOfUrls({"/tmp/shot.png"});
    both->setData("image/png", png);
    both->setData("image/jpeg", "jpeg bytes");
    QDropEvent event(QPointF(1, 1), kFileManager, both.get(), Qt::LeftButton, Qt::NoModifier);
    drop.dropEvent(event);
    EXPECT_TRUE(event.isAccepted());

    // JPEG data leaves as PNG, so that an upload sees paths or PNG bytes.
    QImage picture(4, 3, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QByteArray jpegBytes;
    QBuffer buffer(&jpegBytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG");
    auto jpeg = dragOfUrls({"/tmp/shot.png"});
    jpeg->setData("image/jpeg", jpegBytes);
    // With only JPEG data and a URL, the data is converted to PNG before it is handed on.
    EXPECT_TRUE(drop.performDragOperation(*jpeg));

    // A file together with a link hands on just the file's path.
    drop.dragEnded(*dragOfUrls({"/tmp/shot.png", "https://example.test/x.png"}));

    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0], (os::Value::Array{os::Value(os::Value::Data(png.begin(), png.end()))}));
    ASSERT_EQ(dropped[1].size(), 1u);
    // asData gives null for anything other than data. The payload is checked by decoding it as PNG
    // and comparing its size, 4×3.
    const os::Value::Data* converted = dropped[1][0].asData();
    ASSERT_NE(converted, nullptr);
    QImage decoded;
    EXPECT_TRUE(decoded.loadFromData(reinterpret_cast<const uchar*>(converted->data()),
                                     static_cast<int>(converted->size()), "PNG"));
    EXPECT_EQ(decoded.size(), QSize(4, 3));
    EXPECT_EQ(dropped[2], (os::Value::Array{os::Value("/tmp/shot.png")}));
}

TEST_F(StatusItemDropTest, ALinkIsDownloadedAndKeptOnlyWhenItIsAPicture)
{
    PictureServer server;
    const QByteArray png = pngBytes();

    bool answered = false;
    // A 404 answer reaches the callback as failure with empty data.
    drop.downloadImageWithURL(QUrl(server.url("missing")), [&](bool success, const QByteArray& data) {
        EXPECT_FALSE(success);
        EXPECT_TRUE(data.isEmpty());
        answered = true;
    });
    ASSERT_TRUE(spinUntil([&] { return answered; }));

    drop.dragEnded(*dragOfUrls({server.url("page.html")}));
    drop.dragEnded(*dragOfUrls({server.url("missing")}));
    // Of the two links, only the first is fetched and handed on. The HTML page and the 404 hand on
    // nothing.
    drop.dragEnded(*dragOfUrls({server.url("picture.png"), server.url("page.html")}));
    ASSERT_TRUE(spinUntil([&] { return !dropped.empty(); }));
    // The other two have finished too by the time the picture has come: let
    // any late answer arrive before looking.
    spinUntil([] { return false; }, 200);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0], (os::Value::Array{os::Value(os::Value::Data(png.begin(), png.end()))}));
}

} // namespace
