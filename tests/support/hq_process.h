#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>

namespace testsupport {

struct HqRun {
    int code = -1;
    QString out;
    QString err;
    /// The last non-empty line of standard output.
    QString last_line() const;
};

/// Runs one `apothix-hq` command to its end, with `input` on standard input.
HqRun run_hq(const QStringList& args, const QByteArray& input = {});

/// `apothix-hq serve` as a child process on 127.0.0.1 and a free port.
class HqServer {
public:
    explicit HqServer(const QString& conninfo, const QStringList& extra = {});
    ~HqServer();
    HqServer(const HqServer&) = delete;
    HqServer& operator=(const HqServer&) = delete;

    bool running() const { return m_port > 0; }
    int port() const { return m_port; }
    QString base_url() const;
    /// What the process wrote when it failed to start.
    QString output() const { return m_output; }
    /// Everything the process wrote since it started (reads what is pending), and whether it still runs.
    QString log();
    bool alive() const { return m_p.state() == QProcess::Running; }
    /// SIGKILL, as a crash or an operator's kill -9 would.
    void kill();
    /// SIGTERM and wait; returns the exit code.
    int terminate();

private:
    QProcess m_p;
    int m_port = 0;
    QString m_output;
};

/// Sits between a branch and headquarters: forwards every request, and for the next `n`
/// pushes lets headquarters answer, then closes the branch's connection without the answer.
class AnswerDropper {
public:
    explicit AnswerDropper(int upstream_port);
    ~AnswerDropper();
    AnswerDropper(const AnswerDropper&) = delete;
    AnswerDropper& operator=(const AnswerDropper&) = delete;
    QString base_url() const;
    /// The `n` pushes after the next `skip` ones lose their answer.
    void drop_next_pushes(int n, int skip = 0);
    int dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace testsupport
