// The spooler layer on Windows: raw jobs through the print spooler API.
#include "platform/spooler.h"

#include <windows.h>
#include <winspool.h>

#include <vector>

namespace platform::spooler {
namespace {

QString last_error_text()
{
    // Read before anything else, since later system calls may overwrite the thread's error code.
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buffer, int(n)).trimmed() : QString();
    if (buffer)
        LocalFree(buffer);
    // When Windows has no message for the code, the number is shown instead: 5 would give "code
    // 5".
    if (text.isEmpty())
        text = QStringLiteral("code ") + QString::number(code);
    return text;
}

// m_handle, m_doc and m_page record how far the job has been opened, and finish() undoes just
// those steps in reverse order. Once the handle is null the job is over and finish() does nothing.
class WinJob final : public RawPort {
public:
    WinJob(const QString& printer, const QString& document) : m_name(printer)
    {
        std::wstring name = printer.toStdWString();
        // A failure here can throw directly because no handle is open yet; the later steps must go
        // through fail().
        if (!OpenPrinterW(name.data(), &m_handle, nullptr))
            throw PrinterError(QStringLiteral("OpenPrinter « ") + printer + QStringLiteral(" » : ") +
                               last_error_text());
        std::wstring doc = document.toStdWString();
        std::wstring type = L"RAW";
        DOC_INFO_1W info{};
        info.pDocName = doc.data();
        info.pOutputFile = nullptr;
        info.pDatatype = type.data();
        // StartDocPrinterW returns the job number, so 0 means failure. Each flag below is set only
        // after its call succeeds, which keeps finish() from ending a document or page that never
        // started.
        if (StartDocPrinterW(m_handle, 1, reinterpret_cast<LPBYTE>(&info)) == 0)
            fail(QStringLiteral("StartDocPrinter"));
        m_doc = true;
        if (!StartPagePrinter(m_handle))
            fail(QStringLiteral("StartPagePrinter"));
        m_page = true;
    }
    // Passes false because a destructor must not throw; after close() this has no effect.
    ~WinJob() override { finish(false); }

    void write(const QByteArray& bytes) override
    {
        DWORD written = 0;
        // A call that succeeds but takes fewer bytes than given also counts as a failure.
        if (!WritePrinter(m_handle, const_cast<char*>(bytes.constData()), DWORD(bytes.size()), &written) ||
            written != DWORD(bytes.size()))
            throw PrinterError(QStringLiteral("WritePrinter : ") + last_error_text());
    }

    void close() override { finish(true); }

private:
    // For the constructor only, where a throw skips the destructor and would leak the handle. The
    // error text is taken before finish(), whose own calls can replace it.
    [[noreturn]] void fail(const QString& call)
    {
        const QString why = last_error_text();
        finish(false);
        throw PrinterError(call + QStringLiteral(" : ") + why);
    }

    void finish(bool report)
    {
        if (!m_handle)
            return;
        bool ok = true;
        QString failed;
        if (m_page && !EndPagePrinter(m_handle)) {
            ok = false;
            failed = QStringLiteral("EndPagePrinter : ") + last_error_text();
        }
        m_page = false;
        // ok is tested last so that EndDocPrinter still runs after a failed page end; only its
        // message is dropped, and the first failure is the one reported.
        if (m_doc && !EndDocPrinter(m_handle) && ok) {
            ok = false;
            failed = QStringLiteral("EndDocPrinter : ") + last_error_text();
        }
        m_doc = false;
        ClosePrinter(m_handle);
        m_handle = nullptr;
        // Thrown only once the handle is closed and the flags are cleared, so the destructor that
        // follows finds nothing left to do.
        if (report && !ok)
            throw PrinterError(failed);
    }

    HANDLE m_handle = nullptr;
    bool m_doc = false;
    bool m_page = false;
    QString m_name;
};

} // namespace

bool available()
{
    return true;
}

QString default_printer()
{
    DWORD size = 0;
    // The first call, without a buffer, only obtains the needed length in characters, terminating
    // null included. A length still at 0 means there is no default printer.
    GetDefaultPrinterW(nullptr, &size);
    if (size == 0)
        throw PrinterError(QStringLiteral("aucune imprimante par défaut"));
    std::vector<wchar_t> buffer(size);
    if (!GetDefaultPrinterW(buffer.data(), &size))
        throw PrinterError(QStringLiteral("aucune imprimante par défaut (") + last_error_text() + QStringLiteral(")"));
    return QString::fromWCharArray(buffer.data());
}

std::unique_ptr<RawPort> open_raw_job(const QString& printer, const QString& document)
{
    return std::make_unique<WinJob>(printer, document);
}

} // namespace platform::spooler
