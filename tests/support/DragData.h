#pragma once

#include <memory>

#include <QMimeData>
#include <QStringList>
#include <QUrl>

namespace kestrin::testing {

// A drag's data holding these URLs: a path (beginning with "/") as a file URL,
// anything else as a link.
inline std::unique_ptr<QMimeData> dragOfUrls(const QStringList& list)
{
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString& text : list)
        urls << (text.startsWith('/') ? QUrl::fromLocalFile(text) : QUrl(text));
    data->setUrls(urls);
    return data;
}

} // namespace kestrin::testing
