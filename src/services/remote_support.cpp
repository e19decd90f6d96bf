/*
 * Builds a support ticket as JSON, optionally with a diagnostic of the installation and its
 * database, posts it to the configured service and returns the JSON object it answers. Submitting
 * checks the description and the service address first, then builds the body, which in turn
 * collects the diagnostic. Parts of the diagnostic that cannot be read are left out or marked, so
 * that a damaged database does not stop a request for help. Transport failures and unreadable
 * answers are turned into SupportError messages for the user.
 */
#include "services/remote_support.h"

#include "config.h"
#include "core/dates.h"
#include "core/installation.h"
#include "core/settings.h"
#include "database/database.h"
#include "net/http_client.h"
#include "platform/machine_identity.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QSettings>
#include <QSysInfo>

#include <nlohmann/json.hpp>

namespace remote_support {
namespace {

// These names are joined into SQL as they stand, since a table name cannot be a bound parameter.
// They must remain constants of the program.
const char* const COUNTED_TABLES[] = {"medicaments", "ventes",  "details_vente", "fournisseurs",
                                      "factures_fournisseur", "clients", "dettes",   "lots"};

// The fallback serves in three cases: no settings file, no such key, or a value that is blank once
// trimmed.
QString ini_value(const QString& name, const QString& fallback)
{
    const QString path = installation::settings_file();
    if (!QFile::exists(path))
        return fallback;
    const QString v = QSettings(path, QSettings::IniFormat).value(name).toString().trimmed();
    return v.isEmpty() ? fallback : v;
}

// Exact, case-sensitive match: "Urgent" or an unknown word is sent as "normal" rather than
// refused.
QString severity_value(const QString& s)
{
    return s == QLatin1String("urgent") || s == QLatin1String("bloquant") ? s : QStringLiteral("normal");
}

// "C" is the name Qt gives when the system sets no real locale, so it is reported as unknown.
QString locale_code()
{
    const QString name = QLocale::system().name();
    return name.isEmpty() || name == QLatin1String("C") ? QStringLiteral("?") : name;
}

} // namespace

// Each contact can be overridden on its own in the settings file; the others keep their built-in
// value.
Contacts contacts()
{
    return {ini_value(QStringLiteral("support/email"), QStringLiteral("support@apothix.dz")),
            ini_value(QStringLiteral("support/phone"), QStringLiteral("+213 560 00 00 00")),
            ini_value(QStringLiteral("support/remote_desktop_url"), QStringLiteral("https://rustdesk.com/download"))};
}

// Each database reading has its own try block, so one missing table or failed query costs that
// entry alone and the rest is still collected.
QJsonObject collect_diagnostic(Database& db)
{
    QJsonObject d;
    d.insert(QStringLiteral("app_version"), config::APP_VERSION);
    d.insert(QStringLiteral("platform"), QString(QSysInfo::productType() + QLatin1Char(' ') + QSysInfo::productVersion()));
    d.insert(QStringLiteral("qt_version"), QString::fromLatin1(qVersion()));
    d.insert(QStringLiteral("captured_at"), QDateTime::currentDateTime().toString(Qt::ISODate));
    d.insert(QStringLiteral("locale"), locale_code());
    if (const QString hwid = platform::machine_id(); !hwid.isEmpty())
        d.insert(QStringLiteral("hwid"), hwid);

    QJsonObject counts;
    for (const char* table : COUNTED_TABLES) {
        const QString name = QString::fromLatin1(table);
        try {
            // Table names come from the fixed list above.
            counts.insert(name, db.scalar(QStringLiteral("SELECT COUNT(*) FROM ") + name).toLongLong());
        } catch (const std::exception&) {
            // A table that cannot be counted shows "?" in place of a number, which keeps it apart
            // from an empty table, shown as 0.
            counts.insert(name, QStringLiteral("?"));
        }
    }
    d.insert(QStringLiteral("row_counts"), counts);

    try {
        QJsonArray last;
        for (const Row& r : db.fetchall(QStringLiteral("SELECT action, timestamp FROM activity_log ORDER BY id DESC "
                                                       "LIMIT 5")))
            last.append(QJsonObject{{QStringLiteral("action"), r[0].toString()}, {QStringLiteral("at"), r[1].toString()}});
        d.insert(QStringLiteral("last_actions"), last);
    } catch (const std::exception&) {
    }
    try {
        const auto row = db.fetchone(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"),
                                     {QStringLiteral("pharmacy_backup_last_done")});
        // JSON null means that no backup date is stored. When the query itself fails, the key is
        // absent instead.
        d.insert(QStringLiteral("last_backup"), row && !(*row)[0].isNull() && !(*row)[0].toString().isEmpty()
                                                    ? QJsonValue((*row)[0].toString())
                                                    : QJsonValue(QJsonValue::Null));
    } catch (const std::exception&) {
    }
    try {
        const QDate today = dates::local_today();
        // The range includes the start of today and excludes that of tomorrow, so a sale at the
        // boundary belongs to one day only. COALESCE gives a total of 0 when there are no sales,
        // where SUM alone would give NULL.
        const auto row = db.fetchone(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(total), 0) FROM ventes "
                                                    "WHERE statut = 'Validée' AND date_vente >= ? AND date_vente < ?"),
                                     {dates::utc_day_start(today), dates::utc_day_start(today.addDays(1))});
        if (row)
            d.insert(QStringLiteral("today"), QJsonObject{{QStringLiteral("count"), (*row)[0].toLongLong()},
                                                          {QStringLiteral("total"), (*row)[1].toDouble()}});
    } catch (const std::exception&) {
    }
    return d;
}

// Checks no lengths; submit_ticket does that before calling. Blank optional fields are left out of
// the object rather than sent empty.
QJsonObject build_ticket(const Ticket& t, Database* db)
{
    QJsonObject o;
    o.insert(QStringLiteral("description"), t.description.trimmed());
    o.insert(QStringLiteral("severity"), severity_value(t.severity));
    o.insert(QStringLiteral("machine_name"), t.machine_name.trimmed().isEmpty() ? platform::machine_name()
                                                                                : t.machine_name.trimmed());
    if (!t.customer_phone.trimmed().isEmpty())
        o.insert(QStringLiteral("customer_phone"), t.customer_phone.trimmed());
    if (!t.customer_email.trimmed().isEmpty())
        o.insert(QStringLiteral("customer_email"), t.customer_email.trimmed());
    QString key = t.installation_key.trimmed();
    // A key given in the ticket wins over the installation's own. If that one cannot be read, the
    // ticket goes without a key.
    if (key.isEmpty()) {
        try {
            key = installation::installation_key();
        } catch (const std::exception&) {
        }
    }
    if (!key.isEmpty())
        o.insert(QStringLiteral("license_key"), key);
    try {
        if (const QString hwid = platform::machine_id(); !hwid.isEmpty())
            o.insert(QStringLiteral("hwid"), hwid);
    } catch (const std::exception&) {
    }
    // Without a database the diagnostic is skipped even when asked for. If collecting it throws,
    // the error text takes its place and the ticket can still be sent.
    if (t.include_diagnostic && db) {
        try {
            o.insert(QStringLiteral("diagnostic"), collect_diagnostic(*db));
        } catch (const std::exception& e) {
            o.insert(QStringLiteral("diagnostic"),
                     QJsonObject{{QStringLiteral("collection_error"), QString::fromUtf8(e.what())}});
        }
    }
    return o;
}

QJsonObject submit_ticket(const Ticket& ticket, Database* db)
{
    const QString description = ticket.description.trimmed();
    // Measured after trimming, so spaces cannot make up the minimum, and in UTF-16 units, as
    // QString counts them.
    if (description.size() < MIN_DESCRIPTION_LENGTH)
        throw SupportError(QStringLiteral("La description doit faire au moins 10 caractères."));
    if (description.size() > MAX_DESCRIPTION_LENGTH)
        throw SupportError(QStringLiteral("La description ne peut pas dépasser %1 caractères.").arg(MAX_DESCRIPTION_LENGTH));
    const QString base = installation::vendor_base_url();
    if (base.isEmpty())
        throw SupportError(QStringLiteral("L'adresse du service d'assistance n'est pas configurée sur ce poste "
                                          "(apothix-admin set-installation)."));
    // Built once the description and address have passed, so a refused ticket runs no diagnostic
    // queries.
    const QJsonObject body = build_ticket(ticket, db);
    // Non-ASCII characters go as \u escapes, as the service expects.
    const std::string text =
        nlohmann::json::parse(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString()).dump(-1, ' ', true);

    net::HttpResponse answer;
    try {
        answer = net::HttpClient(QStringLiteral("support_request"), ticket.timeout_seconds)
                     .post(base + QStringLiteral("/v1/support/request"), QByteArray::fromStdString(text),
                           QByteArrayLiteral("application/json"));
    } catch (const net::HttpError& e) {
        // Each kind listed becomes a SupportError with its own wording; a kind not listed leaves
        // the switch and is rethrown unchanged by the `throw` after it.
        switch (e.kind()) {
        case net::HttpErrorKind::Status:
            throw SupportError(QStringLiteral("HTTP ") + QString::number(e.status()) + QStringLiteral(": ") + e.reason());
        case net::HttpErrorKind::Connect:
            throw SupportError(QStringLiteral("Réseau injoignable: ") + e.reason());
        case net::HttpErrorKind::Refused:
            throw SupportError(QStringLiteral("Adresse du service d'assistance refusée: ") + e.reason());
        case net::HttpErrorKind::Network:
        case net::HttpErrorKind::Aborted:
            throw SupportError(QStringLiteral("Le service d'assistance ne répond pas (plus de %1 s) ou la connexion a "
                                              "été coupée.")
                                   .arg(ticket.timeout_seconds));
        }
        throw;
    }
    QJsonParseError perr{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &perr);
    // Valid JSON that is not an object, such as an array, is refused as well, because the caller
    // is handed an object.
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        throw SupportError(QStringLiteral("Réponse illisible du service d'assistance (JSON attendu)."));
    return doc.object();
}

} // namespace remote_support
