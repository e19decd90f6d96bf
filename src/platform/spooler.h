#pragma once

#include "platform/printer_ports.h"

/// The system print spooler in raw mode: CUPS on Linux, the Windows spooler on Windows.
namespace platform::spooler {

/// False when the program was built without a spooler interface.
bool available();
/// The default printer's name; throws PrinterError when there is none.
QString default_printer();
/// Starts a raw job (one page) on the named printer; throws PrinterError.
std::unique_ptr<RawPort> open_raw_job(const QString& printer, const QString& document);

} // namespace platform::spooler
