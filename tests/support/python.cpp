/*
 * Finds a Python interpreter by running one import statement in each candidate, and runs inline
 * scripts with a chosen interpreter, so a test can do both without a script file on disk.
 */
#include "support/python.h"

#include <QProcess>
#include <QStandardPaths>

namespace testsupport {

QString python_with(const QStringList& modules)
{
    QStringList candidates = {QStringLiteral("/usr/bin/python3")};
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (!onPath.isEmpty())
        candidates.append(onPath);
    // An empty module list gives the bare statement "import ", a syntax error, so no candidate
    // would pass the probe.
    const QString probe = QStringLiteral("import ") + modules.join(QStringLiteral(", "));
    for (const QString& exe : candidates) {
        QProcess p;
        p.start(exe, {QStringLiteral("-c"), probe});
        // A failed start, a run past 20 s, a crash and a failed import all count alike, and the
        // loop goes on to the next candidate.
        if (p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return exe;
    }
    return {};
}

QString run_python(const QString& interpreter, const QString& script, const QStringList& args, bool* ok)
{
    QProcess p;
    p.start(interpreter, QStringList{QStringLiteral("-c"), script} + args);
    const bool finished = p.waitForFinished(60000);
    if (ok)
        *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

}  // namespace testsupport
