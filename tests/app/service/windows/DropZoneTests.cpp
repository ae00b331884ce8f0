// The drop zone and the hover button: what a drag of files, data or links
// hands on, and what the mouse changes.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEnterEvent>
#include <QImage>
#include <QMimeData>

#include "app/service/windows/VLDragView.h"
#include "app/service/windows/VLHoverButton.h"
#include "app/widgets/ViewColors.h"
#include "tests/support/DragData.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QtEventually.h"
#include "tests/support/standin/HttpServer.h"

namespace {

using kestrin::standin::HttpRequest;
using kestrin::standin::HttpResponse;
using kestrin::testing::spinUntil;
using kestrin::testing::dragOfUrls;

// Offers Copy, Move and Link together; the zone is expected to settle on Copy, and a source that
// offers only Move is refused.
constexpr Qt::DropActions kFileManager = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;


// A 4×3 solid picture, so its decoded size can be checked exactly after the zone re-encodes it.
QImage picture()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::blue);
    return image;
}

// Encodes the picture into memory in the named format, which Qt's image writers pick by that name;
// the result of save is not checked here.
QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Counts begin and end callbacks and keeps every dropped array in arrival order, so a test can
// tell how many drops actually reached the delegate and what each one carried.
struct RecordingDelegate final : VLDragViewDelegate {
    void viewDidBeginDrag(VLDragView&) override { ++begun; }
    void viewDidEndDrag(VLDragView&) override { ++ended; }
    void viewDidDropFiles(VLDragView&, const os::Value::Array& items) override { dropped.push_back(items); }
    int begun = 0;
    int ended = 0;
    std::vector<os::Value::Array> dropped;
};

class DropZoneTest : public ::testing::Test {
protected:
    // The delegate is attached before any test sends events, so every begin, end and drop is
    // recorded.
    DropZoneTest() { zone.setDelegate(&delegate); }

    // Enters, then drops; answers whether the drag was taken.
    bool dragAndDrop(QMimeData& data, Qt::DropActions source = kFileManager)
    {
        // The enter event decides acceptance; a refused enter returns false before any drop is
        // sent, so a refused drag can never reach the delegate.
        QDragEnterEvent enter(QPoint(1, 1), source, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&zone, &enter);
        if (!enter.isAccepted())
            return false;
        // While an accepted drag hovers, the zone shows the drag colour.
        EXPECT_EQ(zone.backgroundColor(), VLDragView::dragColor());
        QDropEvent drop(QPointF(1, 1), source, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&zone, &drop);
        // Whatever actions the source offers, an accepted drop is expected to be carried out as a
        // copy.
        EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
        return drop.isAccepted();
    }

    VLDragView zone;
    RecordingDelegate delegate;
};

TEST_F(DropZoneTest, TakesAnyNumberOfPictureFilesButNoOtherFile)
{
    // The upper-case ".PNG" is taken like the others, so the extension check ignores case.
    auto pictures = dragOfUrls({"/tmp/A.PNG", "/tmp/b.gif", "/tmp/c.jpeg"});
    EXPECT_TRUE(dragAndDrop(*pictures));
    ASSERT_EQ(delegate.dropped.size(), 1u);
    EXPECT_EQ(delegate.dropped[0], (os::Value::Array{os::Value("/tmp/A.PNG"), os::Value("/tmp/b.gif"),
                                                     os::Value("/tmp/c.jpeg")}));
    // Exactly one begin and one end for the single accepted drag.
    EXPECT_EQ(delegate.begun, 1);
    EXPECT_EQ(delegate.ended, 1);
    // Every end of a drag brings the resting colour back.
    EXPECT_EQ(zone.backgroundColor(), VLDragView::restingColor());

    // One non-picture file refuses the whole drag; the pictures in it are not handed on either.
    auto withPdf = dragOfUrls({"/tmp/A.PNG", "/tmp/b.gif", "/tmp/c.pdf"});
    EXPECT_FALSE(dragAndDrop(*withPdf));
    auto moveOnly = dragOfUrls({"/tmp/A.PNG"});
    // A picture offered only as a move is refused, because the zone takes only copies.
    EXPECT_FALSE(dragAndDrop(*moveOnly, Qt::MoveAction));
    EXPECT_EQ(delegate.begun, 1) << "a refused drag does not begin";
    EXPECT_EQ(zone.backgroundColor(), VLDragView::restingColor());
    // Neither refused drag added anything, so the count stays at the one earlier drop.
    EXPECT_EQ(delegate.dropped.size(), 1u);

    // A drag that leaves without a drop ends too.
    QDragEnterEvent enter(QPoint(1, 1), kFileManager, pictures.get(), Qt::LeftButton, Qt::NoModifier);
    // The same picture drag enters again, but this time it leaves instead of dropping.
    QCoreApplication::sendEvent(&zone, &enter);
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(&zone, &leave);
    // Two ends: one from the earlier drop and one from this leave, with no drop in between.
    EXPECT_EQ(delegate.ended, 2);
    EXPECT_EQ(zone.backgroundColor(), VLDragView::restingColor());
}

TEST_F(DropZoneTest, PictureDataWinsOverFilesAndLeavesAsPNG)
{
    const QByteArray png = encoded(picture(), "PNG");
    auto both = dragOfUrls({"/tmp/shot.png"});
    // The drag carries both a picture file and PNG data; the delegate is expected to get the
    // bytes, not the path.
    both->setData("image/png", png);
    EXPECT_TRUE(dragAndDrop(*both));

    auto jpeg = dragOfUrls({"/tmp/shot.png"});
    // JPEG data is also taken, and is handed on as PNG, which the decode below checks.
    jpeg->setData("image/jpeg", encoded(picture(), "JPEG"));
    EXPECT_TRUE(dragAndDrop(*jpeg));

    auto broken = dragOfUrls({"/tmp/shot.png"});
    // Bytes that do not decode are still accepted at the drag level, but hand on nothing and do
    // not fall back to the file path. That is why three accepted drags give only two drops.
    broken->setData("image/png", "not a picture");
    EXPECT_TRUE(dragAndDrop(*broken));

    ASSERT_EQ(delegate.dropped.size(), 2u) << "data of the wrong type hands nothing";
    // PNG data passes through byte for byte, as a single data item.
    EXPECT_EQ(delegate.dropped[0], (os::Value::Array{os::Value(os::Value::Data(png.begin(), png.end()))}));
    ASSERT_EQ(delegate.dropped[1].size(), 1u);
    const os::Value::Data* data = delegate.dropped[1][0].asData();
    ASSERT_NE(data, nullptr);
    QImage decoded;
    // The JPEG drop decodes as PNG and keeps its 4×3 size.
    ASSERT_TRUE(decoded.loadFromData(QByteArray(reinterpret_cast<const char*>(data->data()),
                                                static_cast<qsizetype>(data->size())), "PNG"));
    EXPECT_EQ(decoded.size(), QSize(4, 3));
}

TEST_F(DropZoneTest, ALinkIsDownloadedAndHandedOnOnlyWhenItIsAPicture)
{
    const QByteArray gif = encoded(picture(), "BMP"); // a picture, though not a PNG
    // The test server answers with a BMP picture on one path, an HTML page on another, and 404 for
    // everything else.
    kestrin::standin::HttpServer server([&](const HttpRequest& request) {
        if (request.path == "/picture.bmp")
            return HttpResponse{200, {{"Content-Type", "image/bmp"}}, gif.toStdString()};
        if (request.path == "/page.html")
            return HttpResponse::text("<html>no picture</html>");
        return HttpResponse::text("missing", 404);
    });
    // All three links are accepted at drag time; the download and check happen afterwards, so the
    // results arrive asynchronously.
    for (const char* path : {"/page.html", "/missing", "/picture.bmp"}) {
        auto link = dragOfUrls({QString::fromStdString(server.url() + path)});
        EXPECT_TRUE(dragAndDrop(*link)) << path;
    }
    // Waits for the first handed item, then spins a further 200 ms so that late results from the
    // page or the missing path would show up as extra drops.
    ASSERT_TRUE(spinUntil([&] { return !delegate.dropped.empty(); }));
    spinUntil([] { return false; }, 200); // any late answer of the other two
    ASSERT_EQ(delegate.dropped.size(), 1u);
    ASSERT_EQ(delegate.dropped[0].size(), 1u);
    const os::Value::Data* data = delegate.dropped[0][0].asData();
    ASSERT_NE(data, nullptr);
    // The downloaded BMP is handed on re-encoded, starting with the PNG signature.
    EXPECT_TRUE(QByteArray(reinterpret_cast<const char*>(data->data()), 8).startsWith("\x89PNG"));
    EXPECT_EQ(delegate.begun, 0) << "links do not begin a drag of files";
}

// An 8×8 solid image; QImage equality compares pixels, so two calls with the same colour compare
// equal.
QImage solid(Qt::GlobalColor color)
{
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(color);
    return image;
}

TEST(HoverButtonTest, HoverShowsItsPictureAndColourAndLeavingRestoresTheLatestImage)
{
    VLHoverButton button;
    button.setImage(solid(Qt::red));
    button.setHoverImage(solid(Qt::green));
    button.setHoverColor(Qt::yellow);

    // Entering swaps in the hover picture.
    button.mouseEntered();
    EXPECT_EQ(button.shownImage(), solid(Qt::green));
    // A picture set during the hover is remembered but not shown until the mouse leaves.
    button.setImage(solid(Qt::blue)); // set while hovered
    EXPECT_EQ(button.shownImage(), solid(Qt::green));
    // Leaving shows the most recently set picture, blue, not the red one shown before the hover.
    button.mouseExited();
    EXPECT_EQ(button.shownImage(), solid(Qt::blue)) << "the new picture, not the one before the hover";
    EXPECT_EQ(button.image(), solid(Qt::blue));

    VLHoverButton disabled;
    disabled.setImage(solid(Qt::red));
    disabled.setHoverImage(solid(Qt::green));
    disabled.setDisableHover(true);
    disabled.show();
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    // A real enter event reaches the button but, with hover disabled, neither marks it hovered nor
    // swaps its picture.
    QCoreApplication::sendEvent(&disabled, &enter);
    EXPECT_FALSE(disabled.isHovered());
    EXPECT_EQ(disabled.shownImage(), solid(Qt::red));
    // Refreshing the tracking areas with hover disabled still leaves the button unhovered.
    disabled.updateTrackingAreas();
    EXPECT_FALSE(disabled.isHovered()) << "no tracking with hover disabled";
    // The hover colour is never applied, so the background stays transparent.
    EXPECT_EQ(backgroundColor(disabled), QColor(Qt::transparent));
}

} // namespace
