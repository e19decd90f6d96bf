// The spooler layer outside Windows: raw jobs through CUPS when the program is built with it.
#ifndef _WIN32

#include "platform/spooler.h"

#ifdef APOTHIX_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace platform::spooler {

#ifdef APOTHIX_HAVE_CUPS
namespace {

// CUPS keeps only the latest error, so this must be read before the next CUPS call replaces it.
QString cups_error()
{
    return QString::fromUtf8(cupsLastErrorString());
}

// One job holding one raw document: the constructor opens both, write() appends data and close()
// ends the document. A positive m_job means the job is still unfinished and has to be cancelled if
// the object goes away.
class CupsJob final : public RawPort {
public:
    CupsJob(const QString& printer, const QString& document) : m_printer(printer.toUtf8())
    {
        const QByteArray title = document.toUtf8();
        m_job = cupsCreateJob(CUPS_HTTP_DEFAULT, m_printer.constData(), title.constData(), 0, nullptr);
        // No job exists at this point, so there is nothing to cancel before throwing.
        if (m_job <= 0)
            throw PrinterError(QStringLiteral("imprimante « ") + printer + QStringLiteral(" » refusée (") +
                               cups_error() + QStringLiteral(")"));
        if (cupsStartDocument(CUPS_HTTP_DEFAULT, m_printer.constData(), m_job, title.constData(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE) {
            // The reason is saved first because cancelling is itself a CUPS call that can replace
            // the last error. The cancel is explicit because a constructor that throws never
            // reaches the destructor.
            const QString why = cups_error();
            cancel();
            throw PrinterError(QStringLiteral("travail d'impression refusé par « ") + printer + QStringLiteral(" » (") +
                               why + QStringLiteral(")"));
        }
    }
    ~CupsJob() override
    {
        if (m_job > 0)
            cancel();
    }

    // A failed write leaves m_job set, so destroying the object afterwards cancels the job.
    void write(const QByteArray& bytes) override
    {
        if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, bytes.constData(), size_t(bytes.size())) != HTTP_STATUS_CONTINUE)
            throw PrinterError(QStringLiteral("envoi au spouleur impossible (") + cups_error() + QStringLiteral(")"));
    }

    void close() override
    {
        const ipp_status_t st = cupsFinishDocument(CUPS_HTTP_DEFAULT, m_printer.constData());
        // Cleared before the status is checked, so the destructor doesn't cancel the job even when
        // this method throws.
        m_job = 0;
        // IPP success codes run up to this value; anything above it is an error.
        if (st > IPP_STATUS_OK_CONFLICTING)
            throw PrinterError(QStringLiteral("fin du travail d'impression refusée (") + cups_error() +
                               QStringLiteral(")"));
    }

private:
    void cancel()
    {
        cupsCancelJob2(CUPS_HTTP_DEFAULT, m_printer.constData(), m_job, 0);
        m_job = 0;
    }

    QByteArray m_printer;
    int m_job = 0;
};

} // namespace

bool available()
{
    return true;
}

QString default_printer()
{
    // A null name asks for the default destination. The result belongs to the caller, so its name
    // is copied before it is freed.
    cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
    if (!dest)
        throw PrinterError(QStringLiteral("aucune imprimante par défaut"));
    const QString name = QString::fromUtf8(dest->name);
    cupsFreeDests(1, dest);
    return name;
}

std::unique_ptr<RawPort> open_raw_job(const QString& printer, const QString& document)
{
    return std::make_unique<CupsJob>(printer, document);
}

#else

// Without CUPS the two functions below can only throw, so callers can test this first.
bool available()
{
    return false;
}

QString default_printer()
{
    throw PrinterError(QStringLiteral("interface d'impression du système non installée"));
}

std::unique_ptr<RawPort> open_raw_job(const QString&, const QString&)
{
    throw PrinterError(QStringLiteral("interface d'impression du système non installée"));
}

#endif

} // namespace platform::spooler

#endif // _WIN32
