/*
 * Keeps undo and redo stacks of action groups, runs a group's actions newest first, and collects
 * what they register into the reverse group, posting notifications around each step. run drives
 * undo and redo. A shared alive flag lets it notice that an action or observer destroyed the
 * manager. Removals move entries out of the members before destroying them.
 */
#include "os/base/UndoManager.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "os/base/NotificationCenter.h"

namespace os {

UndoManager::UndoManager() : UndoManager(NotificationCenter::defaultCenter()) {}

UndoManager::UndoManager(NotificationCenter& center) : center_(center) {}

// run holds its own reference to this flag, so it can read it after the manager is gone.
UndoManager::~UndoManager() { *alive_ = false; }

void UndoManager::registerUndo(const void* target, Action action)
{
    if (!action)
        return;
    // Registrations made by a running action go to the group being built, not to the stacks.
    if (running_ != Running::None) {
        building_.entries.push_back({target, std::move(action)});
        return;
    }
    undoStack_.push_back(Group{{Entry{target, std::move(action)}}, {}});
    // The old redo actions are destroyed once the stacks are consistent again,
    // in case their captured state calls back into us.
    auto dropped = std::exchange(redoStack_, {});
    post(kDidCloseUndoGroupNotification);
}

void UndoManager::setActionName(std::string name)
{
    if (running_ != Running::None)
        building_.name = std::move(name);
    else if (!undoStack_.empty())
        undoStack_.back().name = std::move(name);
}

std::string UndoManager::undoActionName() const { return undoStack_.empty() ? std::string() : undoStack_.back().name; }

std::string UndoManager::redoActionName() const { return redoStack_.empty() ? std::string() : redoStack_.back().name; }

void UndoManager::undo() { run(Running::Undo); }

void UndoManager::redo() { run(Running::Redo); }

void UndoManager::run(Running what)
{
    if (running_ != Running::None)
        return;
    const bool undoing = what == Running::Undo;
    if ((undoing ? undoStack_ : redoStack_).empty())
        return;
    // Copied before posting, because an observer may destroy the manager.
    const std::shared_ptr<bool> alive = alive_;
    post(undoing ? kWillUndoChangeNotification : kWillRedoChangeNotification);
    if (!*alive)
        return;
    auto& from = undoing ? undoStack_ : redoStack_;
    if (from.empty()) // an observer removed everything
        return;
    running_ = what;
    runningGroup_ = std::move(from.back());
    from.pop_back();
    // The built group inherits the reversed group's name; an action may rename it through
    // setActionName.
    building_ = Group{{}, runningGroup_.name};

    // Each action is moved out before it runs, so that it may remove actions
    // (its own group's included) or destroy this manager while it runs.
    struct Reset {
        UndoManager* manager;
        const std::shared_ptr<bool>& alive;
        // Runs on every exit from run, but touches members only while the manager still exists.
        ~Reset()
        {
            if (*alive) {
                manager->running_ = Running::None;
                manager->runningGroup_ = {};
            }
        }
    } reset{this, alive};
    // Popping from the back runs the newest first: registering A then B runs B, then A.
    while (!runningGroup_.entries.empty()) {
        Entry entry = std::move(runningGroup_.entries.back());
        runningGroup_.entries.pop_back();
        entry.action();
        if (!*alive)
            return;
    }
    // Cleared before posting, so observers may undo or redo again.
    running_ = Running::None;

    Group built = std::exchange(building_, {});
    if (!built.entries.empty()) {
        (undoing ? redoStack_ : undoStack_).push_back(std::move(built));
        post(kDidCloseUndoGroupNotification);
        if (!*alive)
            return;
    }
    post(undoing ? kDidUndoChangeNotification : kDidRedoChangeNotification);
}

void UndoManager::removeAllActions()
{
    // Everything is moved into locals, destroyed at return once the members are already empty;
    // clearing runningGroup_ also stops the running loop.
    auto droppedUndo = std::exchange(undoStack_, {});
    auto droppedRedo = std::exchange(redoStack_, {});
    auto droppedRunning = std::exchange(runningGroup_.entries, {});
    auto droppedBuilding = std::exchange(building_.entries, {});
}

void UndoManager::removeAllActions(const void* target)
{
    std::vector<Entry> dropped;
    auto removeFrom = [&](std::vector<Entry>& entries) {
        // stable_partition keeps the surviving entries in order; the others are destroyed with
        // dropped at return.
        auto kept = std::stable_partition(entries.begin(), entries.end(),
                                          [&](const Entry& e) { return e.target != target; });
        std::move(kept, entries.end(), std::back_inserter(dropped));
        entries.erase(kept, entries.end());
    };
    auto removeFromStack = [&](std::vector<Group>& stack) {
        for (auto& group : stack)
            removeFrom(group.entries);
        // Groups left empty are removed, so canUndo and canRedo stay accurate.
        std::erase_if(stack, [](const Group& g) { return g.entries.empty(); });
    };
    removeFromStack(undoStack_);
    removeFromStack(redoStack_);
    removeFrom(runningGroup_.entries);
    removeFrom(building_.entries);
}

void UndoManager::post(const char* name) { center_.post(name, this); }

} // namespace os
