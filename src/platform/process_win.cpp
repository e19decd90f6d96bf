/*
 * Joins a program and its arguments into one command line, quoted so that the child splits it back
 * into the same list, and launches it without waiting.
 */
#include "platform/process.h"

#include <windows.h>

namespace platform {
namespace {
// Quotes one argument the way CommandLineToArgvW reads it back.
QString quoted(const QString& arg)
{
    if (!arg.isEmpty() && !arg.contains(QLatin1Char(' ')) && !arg.contains(QLatin1Char('\t')) &&
        !arg.contains(QLatin1Char('"')))
        return arg;
    QString out = QStringLiteral("\"");
    // Backslashes are special only before a quote, so a run is held until the next character is
    // known: one before a quote becomes three.
    int backslashes = 0;
    for (const QChar c : arg) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"'))
            out += QString(backslashes * 2 + 1, QLatin1Char('\\'));
        else
            out += QString(backslashes, QLatin1Char('\\'));
        backslashes = 0;
        out += c;
    }
    // Doubled so that a trailing backslash does not escape the closing quote.
    out += QString(backslashes * 2, QLatin1Char('\\'));
    out += QLatin1Char('"');
    return out;
}
} // namespace

bool start_detached(const QString& program, const QStringList& arguments)
{
    QString cmd = quoted(program);
    for (const QString& a : arguments)
        cmd += QLatin1Char(' ') + quoted(a);
    // CreateProcessW may modify its command line, hence a writable copy.
    std::wstring line = cmd.toStdWString();
    const std::wstring app = program.toStdWString();
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

} // namespace platform
