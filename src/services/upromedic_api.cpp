/*
 * Reads branches, invoice headers and whole invoices from the UPROMEDIC web service and turns its
 * JSON into typed values. Requests go through get(), which maps HTTP failures to the error
 * classes, then decode() and the field readers, which refuse values of the wrong kind with a
 * message naming the field. Invoice calls run inside with_token(), which takes the token cached in
 * app_settings or signs in, and signs in anew after a 401. Token, expiry and owner are stored
 * together, since cached_token() needs all three to accept a token.
 */
#include "services/upromedic_api.h"

#include "core/secrets.h"
#include "database/database.h"
#include "net/http_client.h"

#include <QCryptographicHash>
#include <QUrl>
#include <cmath>
#include <nlohmann/json.hpp>

namespace upromedic {
namespace {

using json = nlohmann::json;

// A null value comes back as an empty string, which the callers treat as not configured.
QString setting(Database& db, const char* key)
{
    return db.scalar(QStringLiteral("SELECT value FROM app_settings WHERE key = ?"), {QString::fromLatin1(key)})
        .toString();
}

void write_setting(Database& db, const char* key, const QString& value)
{
    db.execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)"),
               {QString::fromLatin1(key), value});
}

QString api_base(Database& db)
{
    QString base = setting(db, API_BASE).trimmed();
    while (base.endsWith(u'/'))
        base.chop(1);
    if (base.isEmpty())
        throw UpromedicError(QStringLiteral("Adresse de l'API UPROMEDIC non configurée (réglage upromedic_api_base)."));
    return base;
}

// Identifies whom a token was issued for without storing the API key in clear. The newline keeps
// pairs apart that would otherwise join to the same text, such as "ab" with "c" and "a" with "bc".
QString owner_of(const QString& api_key, const QString& username)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((api_key + u'\n' + username).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A server's answer quoted in a message: short, on one line.
QString quoted(const json& v)
{
    // The replace handler keeps invalid UTF-8 from throwing while an error message is being built;
    // the indent of -1 keeps the output on one line.
    QString s = QString::fromStdString(v.dump(-1, ' ', false, json::error_handler_t::replace));
    if (s.size() > 200)
        s = s.left(200) + QStringLiteral("…");
    return s;
}

// The JSON type's name, such as "object" or "string", for messages that should not quote the
// content.
QString kind_of(const json& v)
{
    return QString::fromLatin1(v.type_name());
}

// One query parameter. The value is held raw and percent-encoded by get(); the name goes into the
// address as it is.
struct Query {
    QString name;
    QString value;
};

// One GET. Messages name the address without its query, and never a value in `secrets`.
QByteArray get(const QString& base,
               const QString& path,
               const QList<Query>& query,
               const QList<QPair<QByteArray, QByteArray>>& headers,
               int timeout,
               const QStringList& secret_values)
{
    const QString shown = base + path;
    QString url = shown;
    for (qsizetype i = 0; i < query.size(); ++i) {
        url += QChar(i == 0 ? u'?' : u'&');
        // The slash is exempt from encoding, so a reference "12/A 5" is sent as "12/A%205".
        url += query.at(i).name + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(query.at(i).value, "/"));
    }
    // Cleans the HTTP client's own wording before it is quoted. The full address must be replaced
    // first: once a secret inside it had been masked, it would no longer match. Secrets are then
    // looked for both raw and percent-encoded, as either form may appear.
    const auto scrub = [&](QString text) {
        text.replace(url, shown);
        for (const QString& s : secret_values)
            if (s.size() >= 3) {
                text.replace(s, QStringLiteral("***"));
                text.replace(QString::fromLatin1(QUrl::toPercentEncoding(s, "/")), QStringLiteral("***"));
            }
        return text;
    };
    try {
        return net::HttpClient(QStringLiteral("upromedic"), timeout).get(url, headers).body;
    } catch (const net::HttpError& e) {
        const QString reason = scrub(e.reason());
        switch (e.kind()) {
        case net::HttpErrorKind::Status:
            // This class is what with_token() catches to sign in again, so a 401 must not be
            // folded into the general error.
            if (e.status() == 401)
                throw UpromedicAuthError(QStringLiteral("401 Unauthorized at ") + shown);
            if (e.status() == 404)
                throw UpromedicNotFoundError(QStringLiteral("404 Not Found at ") + shown);
            if (e.status() >= 500 && e.status() <= 599)
                throw UpromedicServerError(QString::number(e.status()) + QStringLiteral(" from upstream: ") + shown);
            throw UpromedicError(QStringLiteral("HTTP ") + QString::number(e.status()) + QStringLiteral(" at ") +
                                 shown + QStringLiteral(": ") + reason);
        case net::HttpErrorKind::Connect:
            throw UpromedicNetworkError(QStringLiteral("Network error reaching ") + shown + QStringLiteral(": ") +
                                        reason);
        case net::HttpErrorKind::Network:
            // The client words a wait for data past the time-out this way; the rest is transport
            // (TLS, reset) and means the server cannot be reached.
            if (e.reason().startsWith(QStringLiteral("Délai dépassé")))
                throw UpromedicError(QStringLiteral("Request to ") + shown + QStringLiteral(" failed: ") + reason);
            throw UpromedicNetworkError(QStringLiteral("Network error reaching ") + shown + QStringLiteral(": ") +
                                        reason);
        case net::HttpErrorKind::Refused:
            throw UpromedicError(QStringLiteral("Request to ") + shown +
                                 QStringLiteral(" refused: https:// is required (http only to this computer)"));
        // Leaves the switch for the general error below, so every path out of this handler throws.
        case net::HttpErrorKind::Aborted:
            break;
        }
        throw UpromedicError(QStringLiteral("Request to ") + shown + QStringLiteral(" failed: ") + reason);
    }
}

// The answer as JSON; nullopt for an empty body.
std::optional<json> decode(const QByteArray& body, const QString& shown)
{
    // An empty or blank body is not a parse error here; the caller decides. list_invoices_since()
    // takes it as no invoices, the others as a malformed answer.
    if (body.trimmed().isEmpty())
        return std::nullopt;
    try {
        // Parses the bytes as a range, without first copying them into a string.
        return json::parse(body.constData(), body.constData() + body.size());
    } catch (const json::exception& e) {
        throw UpromedicError(QStringLiteral("Request to ") + shown + QStringLiteral(" failed: ") +
                             QString::fromUtf8(e.what()));
    }
}

// Never returns, which lets the field readers end on a call to it without a return value. The four
// texts are substituted in one arg() call, so a "%1" inside the quoted value is left alone.
[[noreturn]] void unreadable(const QString& where, const char* key, const QString& what, const json& v)
{
    throw UpromedicError(QStringLiteral("Réponse UPROMEDIC illisible : « %1 » de %2 n'est pas %3 (%4).")
                             .arg(QString::fromLatin1(key), where, what, quoted(v)));
}

// Treats a missing member and an explicit null alike, both as a null pointer. The pointer leads
// into `o` and is valid only as long as that object lives unchanged.
const json* field(const json& o, const char* key)
{
    const auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

// Whole numbers are accepted as text, so a lot sent as 4521 reads as "4521". A missing value gives
// an empty string; fractions, booleans, arrays and objects are refused.
QString text_field(const json& o, const char* key, const QString& where)
{
    const json* v = field(o, key);
    if (!v)
        return QString();
    if (v->is_string())
        return QString::fromStdString(v->get<std::string>());
    if (v->is_number_integer())
        return QString::number(v->get<qint64>());
    if (v->is_number_unsigned())
        return QString::number(v->get<quint64>());
    unreadable(where, key, QStringLiteral("un texte"), *v);
}

// A missing value gives 0, while one that is present but unreadable throws. Numbers in text are
// read with a decimal point whatever the locale: "12.50" gives 12.5 and "12,50" is refused.
double real_field(const json& o, const char* key, const QString& where)
{
    const json* v = field(o, key);
    if (!v)
        return 0;
    double d = 0;
    bool ok = false;
    if (v->is_number()) {
        d = v->get<double>();
        ok = true;
    } else if (v->is_string()) {
        d = QString::fromStdString(v->get<std::string>()).trimmed().toDouble(&ok);
    }
    // Also stops text such as "nan" or "inf", which can convert without an error and would spoil
    // later sums.
    if (!ok || !std::isfinite(d))
        unreadable(where, key, QStringLiteral("un nombre"), *v);
    return d;
}

// Takes a whole quantity in several spellings: 30, 30.0 and "30" all give 30, while 30.5 is
// refused rather than rounded. A missing value gives 0.
qint64 int_field(const json& o, const char* key, const QString& where)
{
    const json* v = field(o, key);
    if (!v)
        return 0;
    if (v->is_number_integer())
        return v->get<qint64>();
    if (v->is_number_unsigned() && v->get<quint64>() <= quint64(std::numeric_limits<qint64>::max()))
        return qint64(v->get<quint64>());
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The bound lies under 2^53, about 9.007e15, below which a double represents every whole
        // number exactly.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
            return qint64(d);
    }
    if (v->is_string()) {
        bool ok = false;
        const qint64 n = QString::fromStdString(v->get<std::string>()).trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    unreadable(where, key, QStringLiteral("un nombre entier"), *v);
}

// A value that is not a string is refused, and blank text gives no date unless `required` is set.
// A required date that is missing is not an error: its empty text goes to parse_datetime(), which
// answers with the epoch.
std::optional<QDateTime> date_field(const json& o, const char* key, const QString& where, bool required)
{
    const json* v = field(o, key);
    QString text;
    if (v && !v->is_string())
        unreadable(where, key, QStringLiteral("une date"), *v);
    if (v)
        text = QString::fromStdString(v->get<std::string>());
    if (text.trimmed().isEmpty() && !required)
        return std::nullopt;
    try {
        return parse_datetime(text);
    } catch (const UpromedicError&) {
        // parse_datetime() does not throw for empty text, so `v` points to a value whenever this
        // line runs. The error is replaced by one that names the field and the document.
        unreadable(where, key, QStringLiteral("une date"), *v);
    }
}

// `where` names the document or entry in error messages. Absent amounts and counts become 0 and
// absent texts empty, so an incomplete header still gives a result; a value of the wrong kind
// stops at the first field concerned.
InvoiceHeader header_of(const json& o, const QString& where)
{
    if (!o.is_object())
        throw UpromedicError(QStringLiteral("Réponse UPROMEDIC illisible : %1 n'est pas un objet (%2).")
                                 .arg(where, quoted(o)));
    InvoiceHeader h;
    h.document_type = text_field(o, "documentType", where);
    h.reference = text_field(o, "factureReference", where);
    // Dereferencing is sound because a required date gives a value or throws.
    h.date = *date_field(o, "factureDate", where, true);
    h.echeance = date_field(o, "factureEcheance", where, false);
    h.client_code = int_field(o, "clientCode", where);
    h.ht = real_field(o, "htMontant", where);
    h.remise = real_field(o, "remisMontant", where);
    h.net_ht = real_field(o, "netHTMontant", where);
    h.tva = real_field(o, "tvaMontant", where);
    h.timbre = real_field(o, "timbre", where);
    h.ttc = real_field(o, "ttcMontant", where);
    h.nombre_lignes = int_field(o, "nombreLignes", where);
    return h;
}

// Follows the same rules as header_of(). The expiry date stays unset when the answer has none, so
// it can be told from a real date.
InvoiceLine line_of(const json& o, const QString& where)
{
    if (!o.is_object())
        throw UpromedicError(QStringLiteral("Réponse UPROMEDIC illisible : %1 n'est pas un objet (%2).")
                                 .arg(where, quoted(o)));
    InvoiceLine l;
    l.id_medicament = int_field(o, "idMedicament", where);
    l.designation = text_field(o, "medicamentDesig", where);
    l.code_cnas = text_field(o, "codeCNAS", where);
    l.numero_enregistrement = text_field(o, "numeroEnregistrement", where);
    l.lot = text_field(o, "lot", where);
    l.date_peremption = date_field(o, "datePeremption", where, false);
    l.prix_unitaire = real_field(o, "prixUnitaire", where);
    l.ppa = real_field(o, "ppa", where);
    l.shp = real_field(o, "shp", where);
    l.montant_tva = real_field(o, "montantTVA", where);
    l.taux_tva = real_field(o, "tauxTVA", where);
    l.quantite = int_field(o, "quantite", where);
    l.taux_ug = real_field(o, "tauxUG", where);
    l.ristourne = real_field(o, "ristourne", where);
    return l;
}

// Labels a clock reading as UTC without shifting it: 14:30 stays 14:30 on any computer, whatever
// its time zone.
QDateTime naive(const QDate& d, const QTime& t)
{
    return QDateTime(d, t, Qt::UTC);
}

// Text with an offset is converted, so 2024-03-05T10:00:00+01:00 gives 09:00 UTC. Text without one
// keeps its clock reading. Unreadable text gives an invalid QDateTime, which parse_datetime()
// tests.
QDateTime read_iso(const QString& t)
{
    QDateTime d = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!d.isValid()) {
        const QDate day = QDate::fromString(t, Qt::ISODate);
        if (day.isValid())
            return naive(day, QTime(0, 0));
        return {};
    }
    if (d.timeSpec() == Qt::OffsetFromUTC || d.timeSpec() == Qt::UTC)
        return d.toUTC();
    // Qt reads text without an offset as local time; taking only date and time drops that zone
    // instead of converting from it.
    return naive(d.date(), d.time());
}

} // namespace

// The specific classes are tested first and the general name is the fallback, so an error of none
// of these four kinds is still named.
QString kind_name(const UpromedicError& e)
{
    if (dynamic_cast<const UpromedicAuthError*>(&e))
        return QStringLiteral("UpromedicAuthError");
    if (dynamic_cast<const UpromedicNotFoundError*>(&e))
        return QStringLiteral("UpromedicNotFoundError");
    if (dynamic_cast<const UpromedicNetworkError*>(&e))
        return QStringLiteral("UpromedicNetworkError");
    if (dynamic_cast<const UpromedicServerError*>(&e))
        return QStringLiteral("UpromedicServerError");
    return QStringLiteral("UpromedicError");
}

QDateTime parse_datetime(const QString& raw)
{
    QString t = raw.trimmed();
    if (t.isEmpty()) {
        // Empty text stands for the epoch as this computer's clock shows it: one hour east of UTC
        // it gives 01:00 on 1970-01-01, labelled UTC by naive().
        const QDateTime local = QDateTime::fromSecsSinceEpoch(0).toLocalTime();
        return naive(local.date(), local.time());
    }
    // Writes the Z suffix as a zero offset, so both spellings take the same path through
    // read_iso().
    if (t.endsWith(u'Z') || t.endsWith(u'z'))
        t = t.left(t.size() - 1) + QStringLiteral("+00:00");
    QDateTime d = read_iso(t);
    // A second attempt cuts the text at the first dot, for fractions of a second that the first
    // reading did not accept.
    if (!d.isValid() && t.contains(u'.'))
        d = read_iso(t.left(t.indexOf(u'.')));
    if (!d.isValid())
        throw UpromedicError(QStringLiteral("« %1 » n'est pas une date.").arg(raw));
    return d;
}

// Signs in with the master account from the settings instead of a token, so with_token() plays no
// part. One faulty entry refuses the whole list, and the message gives its position counted from
// 1.
QList<Filiale> list_filiales(Database& db, int timeout_seconds)
{
    const QString base = api_base(db);
    const QString user = setting(db, MASTER_USERNAME).trimmed();
    const secrets::Revealed pass = secrets::read_setting(db, QString::fromLatin1(MASTER_PASSWORD));
    // Checked before the request: a stored password that cannot be revealed here is reported as
    // such, not as a refused sign-in.
    if (pass.unreadable())
        throw UpromedicError(QStringLiteral("Mot de passe maître UPROMEDIC illisible sur ce poste. ") + pass.problem);
    const QString path = QStringLiteral("/grossistes");
    const QByteArray body = get(base, path,
                                {{QStringLiteral("username"), user}, {QStringLiteral("password"), pass.value}}, {},
                                timeout_seconds, {user, pass.value});
    const auto v = decode(body, base + path);
    // An empty body is an error as well, reported as "nothing"; an empty array is a valid answer
    // without branches.
    if (!v || !v->is_array())
        throw UpromedicError(QStringLiteral("Expected list of filiales, got ") +
                             (v ? kind_of(*v) : QStringLiteral("nothing")));
    QList<Filiale> out;
    int n = 0;
    for (const json& e : *v) {
        ++n;
        const json* name = e.is_object() ? field(e, "grossisteName") : nullptr;
        const json* key = e.is_object() ? field(e, "apiKey") : nullptr;
        if (!name || !key || !name->is_string() || !key->is_string())
            throw UpromedicError(
                QStringLiteral("Réponse UPROMEDIC illisible : la filiale n° %1 n'a pas de « grossisteName » ou de "
                               "« apiKey » (textes attendus).")
                    .arg(n));
        out.append({QString::fromStdString(name->get<std::string>()), QString::fromStdString(key->get<std::string>())});
    }
    return out;
}

UpromedicClient::UpromedicClient(Database& db, int timeout_seconds) : m_db(db), m_timeout(timeout_seconds) {}

// Asks for a new token, stores it for later calls and returns it. The credentials are also passed
// as secrets so that get() masks them in its messages.
QString UpromedicClient::login(const QString& username, const QString& password, const QString& api_key)
{
    const QString base = api_base(m_db);
    const QString path = QStringLiteral("/officine/login");
    const QByteArray body = get(base, path, {{QStringLiteral("username"), username}, {QStringLiteral("password"), password}},
                                {{QByteArrayLiteral("apikey"), api_key.toUtf8()}}, m_timeout,
                                {username, password, api_key});
    const auto v = decode(body, base + path);
    const json* token = v && v->is_object() ? field(*v, "token") : nullptr;
    if (!token || !token->is_string() || token->get<std::string>().empty())
        throw UpromedicError(QStringLiteral("Login response malformed: ") +
                             (v ? quoted(*v) : QStringLiteral("(empty)")));
    const json* expires = field(*v, "expireDate");
    // A missing expiry, or one that is not text, is stored empty. The new token still serves the
    // current call, but cached_token() will refuse it, so the next call signs in again.
    const QString exp = expires && expires->is_string() ? QString::fromStdString(expires->get<std::string>()) : QString();
    const QString t = QString::fromStdString(token->get<std::string>());
    store_token(t, exp, api_key, username);
    return t;
}

// Gives the stored token only when it can be revealed, belongs to this API key and user, and has
// enough time left. Doubt of any kind gives nothing, which costs one more sign-in rather than a
// failed call.
std::optional<QString> UpromedicClient::cached_token(const QString& api_key, const QString& username)
{
    const secrets::Revealed token = secrets::read_setting(m_db, QString::fromLatin1(JWT));
    const QString expires = setting(m_db, JWT_EXPIRES);
    if (!token.usable() || expires.trimmed().isEmpty())
        return std::nullopt;
    // A token signed in for another branch or user is not this one's.
    if (setting(m_db, JWT_OWNER) != owner_of(api_key, username))
        return std::nullopt;
    QDateTime at;
    try {
        at = parse_datetime(expires);
    } catch (const UpromedicError&) {
        return std::nullopt;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Five minutes must remain, so the token does not lapse between this test and its use: at
    // 12:00:00 an expiry of 12:04:59 is refused and 12:05:00 accepted. A past expiry gives a
    // negative number and is refused too.
    if (now.secsTo(at) < 300)
        return std::nullopt;
    return token.value;
}

void UpromedicClient::store_token(const QString& token,
                                  const QString& expires,
                                  const QString& api_key,
                                  const QString& username)
{
    // Done before the transaction opens, so an exception here leaves the earlier token's rows
    // untouched.
    const QString stored = secrets::protect(token);
    // One transaction for the three rows: a token paired with another's owner or expiry could be
    // taken for valid by cached_token().
    Transaction tx(m_db);
    write_setting(m_db, JWT, stored);
    write_setting(m_db, JWT_EXPIRES, expires);
    write_setting(m_db, JWT_OWNER, owner_of(api_key, username));
    tx.commit();
}

void UpromedicClient::reset_token()
{
    reset_token_cache(m_db);
}

// Empties the rows instead of deleting them; the blank expiry alone is enough for cached_token()
// to refuse. The three change in one transaction, as in store_token().
void reset_token_cache(Database& db)
{
    Transaction tx(db);
    write_setting(db, JWT, QString());
    write_setting(db, JWT_EXPIRES, QString());
    write_setting(db, JWT_OWNER, QString());
    tx.commit();
}

namespace {

// Sends with the cached token (signing in first when there is none) and, after a 401, once more
// with a new token.
template <typename Send>
QByteArray with_token(UpromedicClient& client,
                      const QString& api_key,
                      const QString& username,
                      const QString& password,
                      const Send& send)
{
    // This sign-in stands outside the try block, so a 401 for wrong credentials goes straight to
    // the caller and is not repeated.
    std::optional<QString> token = client.cached_token(api_key, username);
    if (!token)
        token = client.login(username, password, api_key);
    try {
        return send(*token);
    } catch (const UpromedicAuthError&) {
        // The server may refuse a token before its stated expiry. It is cleared before signing in,
        // so a failed sign-in does not leave the refused token for the next call.
        client.reset_token();
        // Runs outside the protected part: a second 401 reaches the caller, which bounds the work
        // to two sends.
        return send(client.login(username, password, api_key));
    }
}

} // namespace

QList<InvoiceHeader> UpromedicClient::list_invoices_since(const QString& date_iso,
                                                          const QString& api_key,
                                                          const QString& username,
                                                          const QString& password)
{
    const QString base = api_base(m_db);
    const QString path = QStringLiteral("/officine/invoices");
    // The request is a lambda because with_token() may run it twice with different tokens. The
    // token joins the secrets to be masked.
    const QByteArray body = with_token(*this, api_key, username, password, [&](const QString& token) {
        return get(base, path, {{QStringLiteral("date"), date_iso}},
                   {{QByteArrayLiteral("apikey"), api_key.toUtf8()},
                    {QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()}},
                   m_timeout, {username, password, api_key, token});
    });
    const auto v = decode(body, base + path);
    if (!v)
        return {};
    // Only the type is named, so the message does not quote what the server sent.
    if (!v->is_array())
        throw UpromedicError(QStringLiteral("Expected list of invoices, got ") + kind_of(*v));
    QList<InvoiceHeader> out;
    out.reserve(qsizetype(v->size()));
    int n = 0;
    // Entries are numbered from 1 in messages. One unreadable header throws and discards those
    // already read.
    for (const json& e : *v)
        out.append(header_of(e, QStringLiteral("l'en-tête n° %1").arg(++n)));
    return out;
}

// Fetches one document with its lines, or throws: an empty answer is malformed here, since a
// single document was asked for.
Invoice UpromedicClient::fetch_invoice(const QString& reference,
                                       const QString& api_key,
                                       const QString& username,
                                       const QString& password)
{
    const QString base = api_base(m_db);
    const QString path = QStringLiteral("/officine/invoices/byref");
    const QByteArray body = with_token(*this, api_key, username, password, [&](const QString& token) {
        return get(base, path, {{QStringLiteral("reference"), reference}},
                   {{QByteArrayLiteral("apikey"), api_key.toUtf8()},
                    {QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8()}},
                   m_timeout, {username, password, api_key, token});
    });
    const auto v = decode(body, base + path);
    // Both members must be known to exist before the lookups below, because operator[] on a const
    // JSON object requires the key to be present.
    if (!v || !v->is_object() || !v->contains("header") || !v->contains("lines"))
        throw UpromedicError(QStringLiteral("Invoice response malformed: ") +
                             (v ? quoted(*v) : QStringLiteral("(empty)")));
    const json& lines = (*v)["lines"];
    // The test above proves only presence; a null or an object under "lines" is caught here. An
    // empty array passes and gives an invoice without lines.
    if (!lines.is_array())
        throw UpromedicError(QStringLiteral("Invoice response malformed: ") + quoted(*v));
    Invoice inv;
    inv.header = header_of((*v)["header"], QStringLiteral("l'en-tête du document ") + reference);
    inv.lines.reserve(qsizetype(lines.size()));
    int n = 0;
    for (const json& e : lines)
        inv.lines.append(line_of(e, QStringLiteral("la ligne %1 du document ").arg(++n) + reference));
    return inv;
}

} // namespace upromedic
