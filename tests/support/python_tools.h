#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testsupport {

/// A Python interpreter that can import every module in `modules` (the Debian one first,
/// then whatever python3 is on PATH); empty when there is none.
QString python_with(const QStringList& modules);

/// Runs `script` with `interpreter`, feeding `input` on standard input. Returns standard
/// output; fails the current test (QTest) and returns empty on a non-zero exit.
QByteArray run_python(const QString& interpreter, const QString& script, const QByteArray& input = {});

}  // namespace testsupport
