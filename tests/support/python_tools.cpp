/*
 * Runs an inline Python script as a child process with bytes piped to its standard input, and
 * reports a failed start or a bad exit as a failure of the running Qt test.
 */
#include "support/python_tools.h"

#include <QProcess>
#include <QTest>

namespace testsupport {

QByteArray run_python_piped(const QString& interpreter, const QString& script, const QByteArray& input)
{
    QProcess p;
    p.start(interpreter, {QStringLiteral("-c"), script});
    if (!p.waitForStarted(30000)) {
        // qFail records the failure but does not leave the calling test, which goes on with the
        // empty result.
        QTest::qFail("python did not start", __FILE__, __LINE__);
        return {};
    }
    p.write(input);
    // Closing the channel gives the script an end of file; one that reads its input to the end
    // would otherwise wait.
    p.closeWriteChannel();
    p.waitForFinished(120000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QByteArray err = "python failed: " + p.readAllStandardError();
        QTest::qFail(err.constData(), __FILE__, __LINE__);
        return {};
    }
    return p.readAllStandardOutput();
}

} // namespace testsupport
