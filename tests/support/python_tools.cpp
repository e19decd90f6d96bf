#include "support/python_tools.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

namespace testsupport {

QString python_with(const QStringList& modules)
{
    QStringList candidates = {QStringLiteral("/usr/bin/python3")};
    const QString on_path = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (!on_path.isEmpty())
        candidates.append(on_path);
    const QString probe = QStringLiteral("import ") + modules.join(QStringLiteral(", "));
    for (const QString& py : candidates) {
        QProcess p;
        p.start(py, {QStringLiteral("-c"), probe});
        if (p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return py;
    }
    return {};
}

QByteArray run_python(const QString& interpreter, const QString& script, const QByteArray& input)
{
    QProcess p;
    p.start(interpreter, {QStringLiteral("-c"), script});
    if (!p.waitForStarted(30000)) {
        QTest::qFail("python did not start", __FILE__, __LINE__);
        return {};
    }
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(120000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QByteArray err = "python failed: " + p.readAllStandardError();
        QTest::qFail(err.constData(), __FILE__, __LINE__);
        return {};
    }
    return p.readAllStandardOutput();
}

}  // namespace testsupport
