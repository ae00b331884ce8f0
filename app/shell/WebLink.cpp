/*
 * Accepts only valid http or https URLs, with the scheme compared case-insensitively, that have a
 * non-empty host.
 */
#include "app/shell/WebLink.h"

bool isWebLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("https") || scheme == QLatin1String("http"));
}
