#pragma once
// Reading the small files other programs leave in the support folder
// (status.json, wifi_networks.json, the ota files, the saved manifest).
// Whatever sits at such a path is read only when it is a regular file of at
// most the given size, and the read never waits: a FIFO, a folder, a device
// or a file past the size reads as nothing, and the event loop goes on.

#include <QByteArray>
#include <QString>

#include <optional>

namespace regularfile {

/// The bytes of the regular file at `path` (links followed), or nothing when
/// it is missing, unreadable, of another kind, or larger than `maxBytes`.
std::optional<QByteArray> read(const QString& path, qint64 maxBytes);

}  // namespace regularfile
