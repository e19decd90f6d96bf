#pragma once

#include <QStringList>

namespace admin {

/// `set-upromedic --url <https address ending in /v2> --user <master user name>`: the distributor
/// API's address and the master credentials that list its branches; the master password is read
/// from the first line of standard input and stored protected. Returns the exit status.
int run_set_upromedic(const QStringList& args);

} // namespace admin
