#pragma once

#include "core/errors.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

class Database;

/// Client of the UPROMEDIC distributor's REST API (version 2): its branches, the pharmacy's
/// sign-in with a cached token, the documents issued since a date and one document with its lines.
namespace upromedic {

/// Base of every failure of the distributor's API.
class UpromedicError : public AppError {
public:
    using AppError::AppError;
};
/// Credentials refused or token rejected (401).
class UpromedicAuthError : public UpromedicError {
public:
    using UpromedicError::UpromedicError;
};
/// No such resource (404).
class UpromedicNotFoundError : public UpromedicError {
public:
    using UpromedicError::UpromedicError;
};
/// The server cannot be reached (name, connection, TLS, connect time-out).
class UpromedicNetworkError : public UpromedicError {
public:
    using UpromedicError::UpromedicError;
};
/// The server failed (5xx).
class UpromedicServerError : public UpromedicError {
public:
    using UpromedicError::UpromedicError;
};

/// The short name of an error's kind: its class name ("UpromedicAuthError", ...).
QString kind_name(const UpromedicError& e);

struct Filiale {
    QString name;
    QString api_key;
};

struct InvoiceHeader {
    QString document_type; ///< "1" delivery note, "2" invoice
    QString reference;
    QDateTime date;
    std::optional<QDateTime> echeance;
    qint64 client_code = 0;
    double ht = 0;
    double remise = 0;
    double net_ht = 0;
    double tva = 0;
    double timbre = 0;
    double ttc = 0;
    qint64 nombre_lignes = 0;

    bool is_facture() const { return document_type == u"2"; }
    bool is_bl() const { return document_type == u"1"; }
};

struct InvoiceLine {
    qint64 id_medicament = 0;
    QString designation;
    QString code_cnas;
    QString numero_enregistrement;
    QString lot;
    std::optional<QDateTime> date_peremption;
    double prix_unitaire = 0;
    double ppa = 0;
    double shp = 0;
    double montant_tva = 0;
    double taux_tva = 0;
    qint64 quantite = 0;
    double taux_ug = 0;
    double ristourne = 0;

    double sous_total() const { return prix_unitaire * double(quantite); }
};

struct Invoice {
    InvoiceHeader header;
    QList<InvoiceLine> lines;
};

/// Reads an API date: empty gives the epoch as local time; a trailing "Z" is "+00:00"; ISO 8601
/// date or date-time, else the part before the first "."; an offset is converted to UTC.
/// Throws UpromedicError for a text that is no date.
QDateTime parse_datetime(const QString& text);

/// Settings keys.
inline constexpr char API_BASE[] = "upromedic_api_base";
inline constexpr char MASTER_USERNAME[] = "upromedic_master_username";
inline constexpr char MASTER_PASSWORD[] = "upromedic_master_password";
inline constexpr char JWT[] = "upromedic_jwt";
inline constexpr char JWT_EXPIRES[] = "upromedic_jwt_expires";
/// Whose token the cache holds (a digest of the branch key and the user name).
inline constexpr char JWT_OWNER[] = "upromedic_jwt_owner";

inline constexpr int TIMEOUT_SECONDS = 15;

/// The branches with their keys, with the master credentials of the installation settings.
/// Throws one of the five error kinds.
QList<Filiale> list_filiales(Database& db, int timeout_seconds = TIMEOUT_SECONDS);

/// The four GET endpoints; the token cache lives in `app_settings` of `db`.
class UpromedicClient {
public:
    explicit UpromedicClient(Database& db, int timeout_seconds = TIMEOUT_SECONDS);

    /// Signs in anew and caches the token with its expiry. Throws the five kinds.
    QString login(const QString& username, const QString& password, const QString& api_key);
    /// Documents issued since `date_iso` (YYYY-MM-DD); signs in when needed.
    QList<InvoiceHeader> list_invoices_since(const QString& date_iso,
                                             const QString& api_key,
                                             const QString& username,
                                             const QString& password);
    /// One document with its lines; signs in when needed.
    Invoice fetch_invoice(const QString& reference,
                          const QString& api_key,
                          const QString& username,
                          const QString& password);

    /// The cached token for this branch key and user, when it expires 300 s from now or later.
    std::optional<QString> cached_token(const QString& api_key, const QString& username);
    void store_token(const QString& token, const QString& expires, const QString& api_key, const QString& username);
    /// Empties the cache (both keys become empty text).
    void reset_token();

private:
    Database& m_db;
    int m_timeout;
};

/// Empties the token cache of `db`.
void reset_token_cache(Database& db);

} // namespace upromedic
