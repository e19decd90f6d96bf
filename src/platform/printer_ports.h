#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

/// Raw byte channels to receipt printers: network (TCP), serial, USB and the system spooler.
namespace platform {

/// A printer channel failed; the message is French and says what went wrong.
class PrinterError : public AppError {
public:
    using AppError::AppError;
};

/// An open channel to a printer. write() sends bytes as they are; close() finishes the job and
/// reports a failure there too. A port destroyed without close() abandons the job quietly.
class RawPort {
public:
    virtual ~RawPort() = default;
    virtual void write(const QByteArray& bytes) = 0;
    virtual void close() = 0;
};

inline constexpr int NETWORK_CONNECT_TIMEOUT_MS = 3000;
inline constexpr int WRITE_TIMEOUT_MS = 5000;

/// The ways a printer can be opened; each opener throws PrinterError.
struct PrinterBackends {
    std::function<std::unique_ptr<RawPort>(const QString& host, quint16 port, int timeout_ms)> network;
    std::function<std::unique_ptr<RawPort>(const QString& device)> serial;
    std::function<std::unique_ptr<RawPort>(quint16 vendor, quint16 product)> usb;
    /// A raw job on a system printer (the spooler), with the job's document name.
    std::function<std::unique_ptr<RawPort>(const QString& printer, const QString& document)> spooler;
    /// The system's default printer name; throws PrinterError when there is none.
    std::function<QString()> default_printer;
    /// False when the program was built without that channel (libusb, the spooler library).
    bool usb_available = false;
    bool spooler_available = false;
};

/// The channels of this machine.
PrinterBackends system_backends();
/// The channels in use: the system's, unless a test replaced them.
const PrinterBackends& backends();
/// Tests: replace the channels (nullptr restores the system's).
void set_backends_for_tests(const PrinterBackends* replacement);

// System implementations (also used by system_backends()).
std::unique_ptr<RawPort> open_network_printer(const QString& host, quint16 port, int timeout_ms);
std::unique_ptr<RawPort> open_serial_printer(const QString& device);
std::unique_ptr<RawPort> open_usb_printer(quint16 vendor, quint16 product);
bool usb_printing_available();

} // namespace platform
