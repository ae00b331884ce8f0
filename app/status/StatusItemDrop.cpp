/*
 * Routes drags on the status item through one DropReader: entering asks the reader whether the
 * drag is accepted, the drop goes to its dragEnded(), and Qt drag events are answered by the
 * reader.
 */
#include "app/status/StatusItemDrop.h"

#include <QDropEvent>
#include <QMimeData>

#include "os/base/Format.h"
#include "os/base/Log.h"

StatusItemDrop::StatusItemDrop(DropHandler handler) : reader_(std::move(handler), 1) {}

Qt::DropAction StatusItemDrop::draggingEntered(const QMimeData& data, Qt::DropActions sourceOperations) const
{
    if (!reader_.accepts(data, sourceOperations))
        return Qt::IgnoreAction;
    if (!os::desktop::DropReader::hasFiles(data))
        os::log(os::format("Pasteboard types %@", data.formats().join(", ").toStdString()));
    return Qt::CopyAction;
}

bool StatusItemDrop::performDragOperation(const QMimeData& data)
{
    dragEnded(data);
    return true;
}

void StatusItemDrop::dragEnterEvent(QDragMoveEvent& event) const
{
    // The action draggingEntered() returns is discarded here; only its logging matters, and the
    // event's answer comes from answer() below.
    if (event.type() == QEvent::DragEnter)
        draggingEntered(*event.mimeData(), event.possibleActions());
    reader_.answer(event);
}
