#pragma once

#include <QString>
#include <QStringList>

namespace testsupport {

/// A Python interpreter that can import every module named, or empty when none can.
/// The Debian interpreter is tried first: the first python3 on PATH may lack Debian's modules.
QString python_with(const QStringList& modules);

/// Runs a Python script with arguments; returns its standard output (trimmed) and sets ok.
QString run_python(const QString& interpreter, const QString& script, const QStringList& args, bool* ok);

}  // namespace testsupport
