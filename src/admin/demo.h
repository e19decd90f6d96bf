#pragma once

#include <QStringList>

namespace demo {

/// `apothix-admin demo [--size tiny|small|typical|large] [--seed N] [--date YYYY-MM-DD]`:
/// fills the empty database of $APOTHIX_HOME with a believable pharmacy's history ending on the
/// given date (today by default). The same seed and date give the same rows. Returns the exit status.
int run_demo(const QStringList& args);

}  // namespace demo
