/*
 * Turns printer addresses into open byte channels. Each opener builds a port whose constructor
 * connects or throws, so a caller never receives a half-open one. The caller then sends bytes with
 * write() and ends with close(); destroying the port alone just drops the channel.
 * system_backends() gathers the openers, with those of the spooler, in one table of function
 * objects, and backends() hands out that table or a replacement kept in a static slot. The libusb
 * code is compiled only when APOTHIX_HAVE_LIBUSB is defined.
 */
#include "platform/printer_ports.h"

#include "platform/spooler.h"

#include <QSerialPort>
#include <QTcpSocket>
#include <optional>

#ifdef APOTHIX_HAVE_LIBUSB
#include <libusb.h>
#endif

namespace platform {
namespace {

class NetworkPort final : public RawPort {
public:
    NetworkPort(const QString& host, quint16 port, int timeout_ms) : m_timeout(timeout_ms)
    {
        m_where = host + QLatin1Char(':') + QString::number(port);
        m_socket.connectToHost(host, port);
        if (!m_socket.waitForConnected(timeout_ms)) {
            // The reason is copied before abort(), so that the message describes the failed
            // connection and not the teardown.
            const QString why = m_socket.errorString();
            m_socket.abort();
            throw PrinterError(QStringLiteral("connexion à l'imprimante réseau ") + m_where +
                               QStringLiteral(" impossible (") + why + QStringLiteral(")"));
        }
    }
    // abort() closes the socket at once and discards unsent bytes, so destroying a port does not
    // wait for the printer.
    ~NetworkPort() override { m_socket.abort(); }

    void write(const QByteArray& bytes) override
    {
        if (m_socket.write(bytes) != bytes.size())
            fail();
        // QTcpSocket::write() only queues the bytes, so this loop pushes them out without needing
        // an event loop. The timeout bounds each wait, not the whole job: a slow printer that
        // keeps taking bytes can hold the loop longer than m_timeout.
        while (m_socket.bytesToWrite() > 0)
            if (!m_socket.waitForBytesWritten(m_timeout))
                fail();
    }

    void close() override
    {
        m_socket.disconnectFromHost();
        // The state is tested first because the socket may already be unconnected, and
        // waitForDisconnected() returns false in that state, which would look like a failure.
        if (m_socket.state() != QAbstractSocket::UnconnectedState && !m_socket.waitForDisconnected(m_timeout))
            fail();
    }

private:
    [[noreturn]] void fail()
    {
        const QString why = m_socket.errorString();
        m_socket.abort();
        throw PrinterError(QStringLiteral("envoi à l'imprimante réseau ") + m_where + QStringLiteral(" impossible (") +
                           why + QStringLiteral(")"));
    }

    QTcpSocket m_socket;
    QString m_where;
    int m_timeout;
};

class SerialPort final : public RawPort {
public:
    explicit SerialPort(const QString& device) : m_device(device)
    {
        // The line settings are fixed and the printer must be set to match. With a start and a
        // stop bit, each byte takes ten bits, so 9600 baud carries about 960 bytes a second and a
        // 4800-byte ticket needs about five seconds.
        m_port.setPortName(device);
        m_port.setBaudRate(QSerialPort::Baud9600);
        m_port.setDataBits(QSerialPort::Data8);
        m_port.setParity(QSerialPort::NoParity);
        m_port.setStopBits(QSerialPort::OneStop);
        m_port.setFlowControl(QSerialPort::NoFlowControl);
        if (!m_port.open(QIODevice::WriteOnly))
            throw PrinterError(QStringLiteral("ouverture du port série ") + device + QStringLiteral(" impossible (") +
                               m_port.errorString() + QStringLiteral(")"));
    }

    void write(const QByteArray& bytes) override
    {
        if (m_port.write(bytes) != bytes.size())
            fail();
        while (m_port.bytesToWrite() > 0)
            if (!m_port.waitForBytesWritten(WRITE_TIMEOUT_MS))
                fail();
    }

    void close() override
    {
        // write() returns only once Qt's buffer is empty, so there is normally nothing left to
        // flush.
        m_port.flush();
        m_port.close();
    }

private:
    [[noreturn]] void fail()
    {
        const QString why = m_port.errorString();
        m_port.close();
        throw PrinterError(QStringLiteral("envoi sur le port série ") + m_device + QStringLiteral(" impossible (") +
                           why + QStringLiteral(")"));
    }

    QSerialPort m_port;
    QString m_device;
};

// Pads to four lower-case hexadecimal digits, the usual form of USB ids: 0x4b8 gives "04b8".
QString hex4(quint16 v)
{
    return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0'));
}

#ifdef APOTHIX_HAVE_LIBUSB
QString usb_error(int rc)
{
    return QString::fromUtf8(libusb_strerror(rc));
}

class UsbPort final : public RawPort {
public:
    UsbPort(quint16 vendor, quint16 product)
    {
        m_id = hex4(vendor) + QLatin1Char(':') + hex4(product);
        int rc = libusb_init(&m_ctx);
        if (rc != 0) {
            m_ctx = nullptr;
            throw PrinterError(QStringLiteral("accès USB impossible (") + usb_error(rc) + QStringLiteral(")"));
        }
        m_handle = libusb_open_device_with_vid_pid(m_ctx, vendor, product);
        // A destructor does not run when its constructor throws, so each failure from here on
        // calls release() first; otherwise the context and the handle would leak.
        if (!m_handle) {
            release();
            throw PrinterError(QStringLiteral("imprimante USB ") + m_id +
                               QStringLiteral(" introuvable ou inaccessible"));
        }
        // Lets libusb detach a kernel driver bound to the interface during the claim and reattach
        // it on release. The result is ignored because the claim below tells whether the interface
        // can be had.
        libusb_set_auto_detach_kernel_driver(m_handle, 1);
        // Must come before the claim, since it also sets m_interface.
        find_bulk_out();
        rc = libusb_claim_interface(m_handle, m_interface);
        if (rc != 0) {
            release();
            throw PrinterError(QStringLiteral("imprimante USB ") + m_id + QStringLiteral(" occupée (") + usb_error(rc) +
                               QStringLiteral(")"));
        }
        m_claimed = true;
    }
    ~UsbPort() override { release(); }

    void write(const QByteArray& bytes) override
    {
        // A bulk transfer may stop after part of the data, so the loop resumes after the bytes
        // that went out. If 1000 bytes are due and a transfer times out after 600, offset becomes
        // 600 and the next call sends the other 400. An error throws only when nothing at all was
        // sent.
        int offset = 0;
        while (offset < bytes.size()) {
            int sent = 0;
            // libusb takes a non-const buffer for both directions; an OUT transfer only reads it,
            // so the cast does not alter the caller's bytes.
            auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.constData())) + offset;
            const int rc =
                libusb_bulk_transfer(m_handle, m_endpoint, data, int(bytes.size()) - offset, &sent, WRITE_TIMEOUT_MS);
            if (rc != 0 && sent == 0)
                throw PrinterError(QStringLiteral("envoi à l'imprimante USB ") + m_id +
                                   QStringLiteral(" impossible (") + usb_error(rc) + QStringLiteral(")"));
            offset += sent;
        }
    }

    void close() override
    {
        int rc = 0;
        if (m_claimed)
            rc = libusb_release_interface(m_handle, m_interface);
        // Cleared so that release() does not give the interface back a second time. Everything is
        // freed before rc is examined, so a throw leaves nothing open. A printer unplugged by now
        // is not an error, as there is no interface left to release.
        m_claimed = false;
        release();
        if (rc != 0 && rc != LIBUSB_ERROR_NO_DEVICE)
            throw PrinterError(QStringLiteral("fermeture de l'imprimante USB ") + m_id +
                               QStringLiteral(" impossible (") + usb_error(rc) + QStringLiteral(")"));
    }

private:
    // Picks the first bulk OUT endpoint of the active configuration, looking only at the first
    // alternate setting of each interface. m_endpoint doubles as the "found" flag: address 0
    // belongs to the control endpoint, so it cannot be a bulk one.
    void find_bulk_out()
    {
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(m_handle), &cfg) == 0 && cfg) {
            for (int i = 0; i < cfg->bNumInterfaces && m_endpoint == 0; ++i) {
                const auto& itf = cfg->interface[i];
                if (itf.num_altsetting < 1)
                    continue;
                const auto& alt = itf.altsetting[0];
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const auto& ep = alt.endpoint[e];
                    // The top bit of the address gives the direction and the low two bits of the
                    // attributes give the type: address 0x02 with attributes 0x02 matches, while
                    // address 0x82 is an input and is skipped.
                    if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT &&
                        (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
                        m_endpoint = ep.bEndpointAddress;
                        m_interface = alt.bInterfaceNumber;
                        break;
                    }
                }
            }
            libusb_free_config_descriptor(cfg);
        }
        if (m_endpoint == 0) {
            release();
            throw PrinterError(QStringLiteral("le périphérique USB ") + m_id +
                               QStringLiteral(" n'a pas de sortie d'impression"));
        }
    }

    // Undoes the set-up in reverse: interface, handle, then context. The fields are reset, so
    // calling it again does nothing, which the destructor relies on after close().
    void release()
    {
        if (m_handle) {
            if (m_claimed)
                libusb_release_interface(m_handle, m_interface);
            libusb_close(m_handle);
        }
        m_handle = nullptr;
        m_claimed = false;
        if (m_ctx)
            libusb_exit(m_ctx);
        m_ctx = nullptr;
    }

    libusb_context* m_ctx = nullptr;
    libusb_device_handle* m_handle = nullptr;
    unsigned char m_endpoint = 0;
    int m_interface = 0;
    bool m_claimed = false;
    QString m_id;
};
#endif

// An empty slot means that the system table is in use.
std::optional<PrinterBackends>& override_slot()
{
    static std::optional<PrinterBackends> slot;
    return slot;
}

} // namespace

std::unique_ptr<RawPort> open_network_printer(const QString& host, quint16 port, int timeout_ms)
{
    return std::make_unique<NetworkPort>(host, port, timeout_ms);
}

std::unique_ptr<RawPort> open_serial_printer(const QString& device)
{
    return std::make_unique<SerialPort>(device);
}

bool usb_printing_available()
{
#ifdef APOTHIX_HAVE_LIBUSB
    return true;
#else
    return false;
#endif
}

std::unique_ptr<RawPort> open_usb_printer(quint16 vendor, quint16 product)
{
#ifdef APOTHIX_HAVE_LIBUSB
    return std::make_unique<UsbPort>(vendor, product);
#else
    throw PrinterError(QStringLiteral("imprimante USB ") + hex4(vendor) + QLatin1Char(':') + hex4(product) +
                       QStringLiteral(" : pilote USB (libusb) non installé"));
#endif
}

PrinterBackends system_backends()
{
    PrinterBackends b;
    b.network = &open_network_printer;
    b.serial = &open_serial_printer;
    b.usb = &open_usb_printer;
    b.spooler = &spooler::open_raw_job;
    b.default_printer = &spooler::default_printer;
    b.usb_available = usb_printing_available();
    b.spooler_available = spooler::available();
    return b;
}

const PrinterBackends& backends()
{
    static const PrinterBackends system = system_backends();
    // With a replacement set, the returned reference points into the slot, so it must not be kept
    // across a call to set_backends_for_tests().
    const auto& o = override_slot();
    return o ? *o : system;
}

void set_backends_for_tests(const PrinterBackends* replacement)
{
    // The table is copied, so the caller's own may go away afterwards.
    if (replacement)
        override_slot() = *replacement;
    else
        override_slot().reset();
}

} // namespace platform
