#pragma once

#include "support/python.h"

#include <QByteArray>
#include <QString>

namespace testsupport {

/// Runs `script` with `interpreter`, feeding `input` on standard input, and returns its
/// raw standard output; fails the current test and returns empty on a non-zero exit.
QByteArray run_python_piped(const QString& interpreter, const QString& script, const QByteArray& input = {});

} // namespace testsupport
