#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace os {

class NotificationCenter;

// Records the inverse of each change so that it can be undone, and the inverse
// of each undo so that it can be redone.
//
// Every registration outside an undo or a redo is a group of its own. While an
// undo runs, what its actions register forms one group on the redo stack; while
// a redo runs, one group on the undo stack. An undo whose actions register
// nothing leaves nothing to redo. The group built by an undo or redo takes the
// name of the group it reverses unless an action names it anew.
//
// Actions may register, remove actions (all, or a target's), and destroy what
// they capture, the manager itself included; an undo or redo requested from
// inside an action does nothing.
//
// Posts, with the manager as the object, on the centre it was given:
//   "NSUndoManagerWillUndoChangeNotification" / "...WillRedo..." before the
//   actions run, "NSUndoManagerDidCloseUndoGroupNotification" for every group
//   that is closed (each registration outside undo/redo, and the group an undo
//   or redo has built), then "NSUndoManagerDidUndoChangeNotification" /
//   "...DidRedo...". Observers may use the manager.
//
// A main-thread object: not safe to use from two threads at once.
class UndoManager {
public:
    using Action = std::function<void()>;

    static constexpr const char* kWillUndoChangeNotification = "NSUndoManagerWillUndoChangeNotification";
    static constexpr const char* kWillRedoChangeNotification = "NSUndoManagerWillRedoChangeNotification";
    static constexpr const char* kDidUndoChangeNotification = "NSUndoManagerDidUndoChangeNotification";
    static constexpr const char* kDidRedoChangeNotification = "NSUndoManagerDidRedoChangeNotification";
    static constexpr const char* kDidCloseUndoGroupNotification = "NSUndoManagerDidCloseUndoGroupNotification";

    // Posts on the default centre.
    UndoManager();
    explicit UndoManager(NotificationCenter& center);
    ~UndoManager();
    UndoManager(const UndoManager&) = delete;
    UndoManager& operator=(const UndoManager&) = delete;

    // Outside undo/redo: pushes a new group on the undo stack and clears the
    // redo stack. While undoing: adds to the group for the redo stack; while
    // redoing: to the group for the undo stack. A null action is ignored.
    void registerUndo(const void* target, Action action);

    // Names the group being recorded: the top of the undo stack, or during an
    // undo or redo the group that it is building.
    void setActionName(std::string name);
    std::string undoActionName() const; // "" when there is nothing to undo
    std::string redoActionName() const;

    bool canUndo() const { return !undoStack_.empty(); }
    bool canRedo() const { return !redoStack_.empty(); }
    bool isUndoing() const { return running_ == Running::Undo; }
    bool isRedoing() const { return running_ == Running::Redo; }

    // Runs the top group's actions, last registered first. Nothing to do, or a
    // call from inside an action: no effect.
    void undo();
    void redo();

    void removeAllActions();
    void removeAllActions(const void* target);

private:
    struct Entry {
        const void* target;
        Action action;
    };
    struct Group {
        std::vector<Entry> entries;
        std::string name;
    };
    enum class Running { None, Undo, Redo };

    void run(Running what);
    void post(const char* name);

    NotificationCenter& center_;
    std::vector<Group> undoStack_;
    std::vector<Group> redoStack_;
    Group runningGroup_; // the group being undone or redone: what is left of it
    Group building_;     // what the running undo or redo registers
    Running running_ = Running::None;
    // Cleared by the destructor, so a run notices that an action destroyed us.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace os
