#pragma once

#include <QUrl>

// Whether a link may be handed to the desktop to open: a valid http or https
// URL with a host. Links come from the service and from the history; the
// desktop would open a local file or run a launcher for any other kind.
bool isWebLink(const QUrl& url);
