#pragma once

#include <QString>

// Shortens text at a space so that it ends at or before `limit` UTF-16 units,
// followed by "...". Text without a space before the limit is cut at its first
// space; text without any space comes back unchanged however long it is.
QString truncateByWordWithLimit(const QString& text, unsigned limit);
