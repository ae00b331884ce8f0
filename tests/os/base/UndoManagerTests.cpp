/*
 * Tests UndoManager's stacks, grouping, removal and notifications, using a List model whose
 * changes register their own inverses. Undoing runs the top group's actions, and whatever they
 * register while undoing becomes one redo group; redoing works the other way round. This makes
 * List::add and removeLast flip into each other. The tests also let actions remove actions,
 * destroy what they capture, or destroy the manager itself, and record the notifications posted
 * around each step. The fixture's member order builds the NotificationCenter before the manager
 * that posts to it, and the manager before the list that refers to it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os/base/NotificationCenter.h"
#include "os/base/UndoManager.h"

namespace {

using os::Notification;
using os::NotificationCenter;
using os::UndoManager;

// A list whose additions and removals register their inverses, the way a
// document model uses the manager.
struct List {
    UndoManager& undo;
    std::vector<int> items;

    void add(int value)
    {
        items.push_back(value);
        // The inverse removeLast registers an add in turn, so a change can go back and forth
        // through undo and redo.
        undo.registerUndo(this, [this] { removeLast(); });
        // Skipped while undoing, so the redo group keeps the name of the undo group it reverses.
        if (!undo.isUndoing())
            undo.setActionName("Add item");
    }
    void removeLast()
    {
        // removeLast only runs as the inverse of an add, so the item that add pushed is present.
        int value = items.back();
        items.pop_back();
        undo.registerUndo(this, [this, value] { add(value); });
    }
};

struct UndoManagerTest : ::testing::Test {
    NotificationCenter center;
    UndoManager undo{center};
    List list{undo, {}};
};

TEST_F(UndoManagerTest, UndoAndRedoRoundTripWithActionNames)
{
    EXPECT_FALSE(undo.canUndo());
    EXPECT_EQ(undo.undoActionName(), "");
    list.add(1);
    list.add(2);
    EXPECT_TRUE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
    EXPECT_EQ(undo.undoActionName(), "Add item");

    undo.undo();
    EXPECT_EQ(list.items, (std::vector<int>{1}));
    EXPECT_TRUE(undo.canRedo());
    EXPECT_EQ(undo.redoActionName(), "Add item") << "the redo group keeps the name of what it reverses";

    undo.undo();
    EXPECT_TRUE(list.items.empty());
    EXPECT_FALSE(undo.canUndo());
    undo.undo(); // nothing left: no effect
    EXPECT_TRUE(list.items.empty());

    undo.redo();
    undo.redo();
    EXPECT_EQ(list.items, (std::vector<int>{1, 2}));
    EXPECT_FALSE(undo.canRedo());
    undo.redo();
    EXPECT_EQ(list.items, (std::vector<int>{1, 2}));

    undo.undo();
    EXPECT_EQ(list.items, (std::vector<int>{1}));
    list.add(3);
    EXPECT_FALSE(undo.canRedo()) << "a new registration clears the redo stack";
    undo.undo();
    undo.undo();
    EXPECT_TRUE(list.items.empty());
}

TEST_F(UndoManagerTest, AnUndoThatRegistersNothingLeavesNothingToRedo)
{
    std::vector<int> items{7};
    // A registration made outside any undo forms a group of its own at once.
    undo.registerUndo(&items, [&] { items.pop_back(); });
    undo.setActionName("Add item");
    // The action registers nothing, so no redo group forms and redoActionName stays empty.
    undo.undo();
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(undo.canUndo());
    EXPECT_FALSE(undo.canRedo());
    EXPECT_EQ(undo.redoActionName(), "");
}

TEST_F(UndoManagerTest, FlagsNamesAndNestedCallsDuringActions)
{
    std::vector<std::string> seen;
    undo.registerUndo(this, [&] {
        seen.push_back(std::string("undoing=") + (undo.isUndoing() ? "1" : "0") + " redoing=" +
                       (undo.isRedoing() ? "1" : "0"));
        // Ignored: an undo cannot start while one is running. The same holds for the redo called
        // at 583.
        undo.undo(); // from inside an action: ignored
        undo.registerUndo(this, [&] {
            seen.push_back(std::string("redoing=") + (undo.isRedoing() ? "1" : "0"));
            undo.redo();
        });
        // Naming during an undo names the redo group being formed, here "Put back".
        undo.setActionName("Put back");
    });
    undo.registerUndo(this, [&] { seen.push_back("second"); });
    // Each top-level registration is its own group, so this undo runs only the later one.
    undo.undo();
    EXPECT_EQ(seen, (std::vector<std::string>{"second"}));
    undo.undo();
    EXPECT_FALSE(undo.isUndoing());
    EXPECT_EQ(undo.redoActionName(), "Put back");
    undo.redo();
    EXPECT_EQ(seen, (std::vector<std::string>{"second", "undoing=1 redoing=0", "redoing=1"}));
    EXPECT_FALSE(undo.isRedoing());
    EXPECT_FALSE(undo.canRedo());
}

TEST_F(UndoManagerTest, RegistrationsOfOneUndoFormOneRedoGroupRunInReverse)
{
    std::vector<int> order;
    // Both registrations made by this one undo form a single redo group, which runs in reverse
    // order of registration: 2, then 1.
    undo.registerUndo(this, [&] {
        undo.registerUndo(this, [&] { order.push_back(1); });
        undo.registerUndo(this, [&] { order.push_back(2); });
    });
    undo.undo();
    ASSERT_TRUE(undo.canRedo());
    undo.redo();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_FALSE(undo.canRedo());
}

TEST_F(UndoManagerTest, RemovalByTargetKeepsTheOthersInOrder)
{
    int a = 0;
    int b = 0;
    std::vector<std::string> ran;
    undo.registerUndo(&a, [&] { ran.push_back("a1"); });
    undo.registerUndo(&b, [&] { ran.push_back("b1"); });
    undo.registerUndo(&a, [&] { ran.push_back("a2"); });
    undo.setActionName("last");
    // Both actions of a go; the top group held only a2, so it and its name "last" go with it,
    // leaving b1 alone.
    undo.removeAllActions(&a);
    EXPECT_EQ(undo.undoActionName(), "");
    undo.undo();
    EXPECT_FALSE(undo.canUndo());
    EXPECT_EQ(ran, (std::vector<std::string>{"b1"}));

    undo.registerUndo(&a, [&] { ran.push_back("a3"); });
    // Without a target, every action is removed.
    undo.removeAllActions();
    EXPECT_FALSE(undo.canUndo());
}

TEST_F(UndoManagerTest, ActionsMayRemoveActionsAndDestroyWhatTheyCapture)
{
    // A removal from inside an action also reaches the rest of the running group.
    int target = 0;
    std::vector<std::string> ran;
    // The redo group holds "late" and then "first". Running in reverse, "first" runs first and
    // removes "late" from the group still running, so "late" never runs.
    undo.registerUndo(this, [&] {
        undo.registerUndo(&target, [&] { ran.push_back("late"); });
        undo.registerUndo(this, [&] {
            ran.push_back("first");
            undo.removeAllActions(&target);
        });
    });
    undo.undo();
    undo.redo();
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
    EXPECT_FALSE(undo.canUndo());

    // What an undo registered before removing everything is gone too.
    undo.registerUndo(this, [&] {
        undo.registerUndo(this, [&] { ran.push_back("never"); });
        undo.removeAllActions();
    });
    undo.undo();
    EXPECT_FALSE(undo.canRedo());

    // An action that drops the last owner of its own captured state.
    auto state = std::make_shared<std::vector<int>>(3, 1);
    std::weak_ptr<std::vector<int>> watch = state;
    // The action owns the only reference to state. Its removeAllActions destroys the action, and
    // with it state, while the action is still running.
    undo.registerUndo(this, [&undoRef = undo, state = std::move(state)] {
        state->clear();
        undoRef.removeAllActions();
    });
    state.reset();
    undo.undo();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ran, (std::vector<std::string>{"first"}));
}

TEST(UndoManager, AnActionMayDestroyTheManager)
{
    NotificationCenter center;
    auto undo = std::make_unique<UndoManager>(center);
    bool after = false;
    undo->registerUndo(nullptr, [&] { after = true; });
    // The top group destroys the manager. The manager must not touch itself afterwards, and the
    // lower group never runs.
    undo->registerUndo(nullptr, [&] { undo.reset(); });
    undo->undo();
    EXPECT_EQ(undo, nullptr);
    EXPECT_FALSE(after);
}

TEST_F(UndoManagerTest, PostsWillDidAndCloseAroundTheActionsWithItselfAsObject)
{
    std::vector<std::string> journal;
    // Registered with no name or object filter. Any notification not posted by undo is marked in
    // the journal.
    auto token = center.addObserver("", nullptr, nullptr, [&](const Notification& n) {
        journal.push_back(n.name + (n.object == &undo ? "" : " (other object)"));
    });
    list.add(1);
    undo.undo();
    undo.redo();
    undo.registerUndo(this, [&] { journal.push_back("action"); });
    undo.undo();
    const std::string close = UndoManager::kDidCloseUndoGroupNotification;
    // The expected order is: a top-level registration closes its group; an undo posts will, then
    // the close of the redo group its actions formed, then did, and a redo does the same. The last
    // undo's action registers nothing, so no close appears between will and did.
    EXPECT_EQ(journal, (std::vector<std::string>{
                           close,
                           UndoManager::kWillUndoChangeNotification, close, UndoManager::kDidUndoChangeNotification,
                           UndoManager::kWillRedoChangeNotification, close, UndoManager::kDidRedoChangeNotification,
                           close,
                           UndoManager::kWillUndoChangeNotification, "action",
                           UndoManager::kDidUndoChangeNotification,
                       }));
}

TEST(UndoManager, PostsOnTheDefaultCentreByDefault)
{
    // Built without a centre, the manager posts on defaultCenter. The observer there filters by
    // name and by this manager as object.
    UndoManager undo;
    int closed = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(
        UndoManager::kDidCloseUndoGroupNotification, &undo, nullptr, [&](const Notification&) { ++closed; });
    undo.registerUndo(nullptr, [] {});
    EXPECT_EQ(closed, 1);
}

} // namespace
