/*
 * Makes a backup copy on its own thread and reports the result or the error by signal; stopping
 * cancels first, then waits.
 */
#include "ui/local_copy_job.h"

#include <QDebug>

LocalCopyJob::LocalCopyJob(QString source, QObject* parent) : QThread(parent), m_source(std::move(source))
{
    // Needed for copy_done to carry its result across threads.
    qRegisterMetaType<backup::CopyResult>();
}

// Destroying a QThread that is still running would abort the program.
LocalCopyJob::~LocalCopyJob() { stop(); }

void LocalCopyJob::stop()
{
    cancel();
    wait();
}

void LocalCopyJob::run()
{
    backup::CopyOptions options;
    options.source = m_source;
    options.skip_when_unchanged = true;
    options.cancel = &m_cancel;
    try {
        const backup::CopyResult r = backup::make_copy(options);
        emit copy_done(r);
    } catch (const AppError& e) {
        qWarning() << "local copy:" << e.message();
        emit copy_failed(e.message());
    } catch (const std::exception& e) {
        emit copy_failed(QString::fromLocal8Bit(e.what()));
    }
}
