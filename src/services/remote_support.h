#pragma once

#include "core/errors.h"

#include <QJsonObject>
#include <QString>

class Database;

/// Support tickets sent to the vendor service, with an anonymous diagnostic of the installation.
namespace remote_support {

/// The support client's failure, with a French message.
class SupportError : public AppError {
public:
    using AppError::AppError;
};

inline constexpr int MIN_DESCRIPTION_LENGTH = 10;
inline constexpr int MAX_DESCRIPTION_LENGTH = 5000;
inline constexpr int TIMEOUT_SECONDS = 15;

/// The vendor's support contacts and the remote-desktop download page: installation settings
/// (`[support]` of data/installation.ini) with defaults.
struct Contacts {
    QString email;
    QString phone;
    QString remote_desktop_url;
};
Contacts contacts();

/// Figures about the installation: versions, platform, row counts, latest action names, last
/// backup time and today's sales count and total. Never a name, a patient or a sale's content.
QJsonObject collect_diagnostic(Database& db);

struct Ticket {
    QString description;
    QString severity = QStringLiteral("normal"); ///< "normal", "urgent" or "bloquant"
    QString customer_phone;
    QString customer_email;
    QString machine_name;    ///< empty: the computer's network name
    QString installation_key; ///< empty: the installation's own key, when known
    bool include_diagnostic = true;
    int timeout_seconds = TIMEOUT_SECONDS;
};

/// The JSON object sent for a ticket (diagnostic collected from `db` when requested and given).
QJsonObject build_ticket(const Ticket& ticket, Database* db);

/// Sends the ticket and returns the service's answer. Throws SupportError for a short
/// description, an unset service address, an unreachable or slow service, an HTTP error
/// status ("HTTP 503: Service Unavailable") or an answer that is not a JSON object.
QJsonObject submit_ticket(const Ticket& ticket, Database* db = nullptr);

} // namespace remote_support
