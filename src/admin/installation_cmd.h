#pragma once

#include <QStringList>

namespace admin {

/// `set-installation --url <https address> [--key <installation key>]`: writes the
/// installation's identity with the vendor service; without --key the key is read from
/// the first line of standard input. Returns the exit status.
int run_set_installation(const QStringList& args);

} // namespace admin
