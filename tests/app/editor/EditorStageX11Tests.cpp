// The editor's full-screen window on a real X display, where its backing
// store is memory shared with the server.
#include <gtest/gtest.h>

#include <cstdint>

#include <QBackingStore>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include "app/editor/EditorStage.h"
#include "tests/support/HeapPages.h"
#include "tests/support/QtEventually.h"

namespace {

using heap_testing::residentPages;
using kestrin::testing::spinUntil;

// After an idle while the screen's window stays, ready for the next capture,
// but the pages of its backing store go back to the system; the next capture
// gives them back to it before it shows.
TEST(EditorStageX11, AnIdleWhileGivesBackTheBackingStoresPagesAndKeepsTheWindow)
{
    QScreen& screen = *QGuiApplication::primaryScreen();
    EditorStage::openAhead(screen);
    const QPointer<EditorStage> stage = EditorStage::vacantStage(screen);
    auto* editor = new QWidget(stage);
    stage->hold(*editor);
    stage->present();
    ASSERT_TRUE(spinUntil([&] { return stage->windowHandle()->isExposed(); }));
    const WId window = stage->winId();
    const auto* store = dynamic_cast<const QImage*>(stage->backingStore()->paintDevice());
    ASSERT_TRUE(store != nullptr && !store->isNull());
    const auto memory = reinterpret_cast<std::uintptr_t>(store->constBits());
    const auto size = static_cast<std::size_t>(store->sizeInBytes());
    ASSERT_GT(residentPages(memory, size), size / 8192);

    delete editor;
    EditorStage::giveBackIdleMemory();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_FALSE(stage.isNull()) << "the screen's window is kept";
    EXPECT_FALSE(stage->isVisible());
    EXPECT_EQ(stage->winId(), window);
    EXPECT_EQ(residentPages(memory, size), 0U);

    EditorStage::openAhead(screen);
    EXPECT_EQ(EditorStage::vacantStage(screen), stage.data());
    EXPECT_EQ(stage->winId(), window);
    EXPECT_GT(residentPages(memory, size), size / 8192);
}

} // namespace
