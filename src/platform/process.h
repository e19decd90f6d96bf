#pragma once

#include <QString>
#include <QStringList>

namespace platform {

/// Starts `program` detached from this process (no console, no inherited handles).
/// Returns false when it could not be started. Windows only.
bool start_detached(const QString& program, const QStringList& arguments);

} // namespace platform
