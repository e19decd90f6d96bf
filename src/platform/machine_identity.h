#pragma once

#include <QString>

namespace platform {

/// The operating system's identifier of this computer (machine-id, MachineGuid...),
/// as text; empty when the system does not provide one.
QString machine_id();

/// The computer's network name; "poste" when the system gives none.
QString machine_name();

/// The operating system's name as shown in user agents ("Windows", "Linux", "macOS"...).
QString os_name();

} // namespace platform
