#include "net/sync_protocol.h"

#include <QSet>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

namespace sync_protocol {
namespace {

using json = nlohmann::json;

std::optional<qint64> as_int64(const json& v)
{
    if (v.is_number_integer() && !v.is_number_unsigned())
        return v.get<qint64>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<quint64>();
        if (u <= quint64(std::numeric_limits<qint64>::max()))
            return qint64(u);
    }
    return std::nullopt;
}

QString text_of(const json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

} // namespace

const QStringList& shared_tables()
{
    static const QStringList tables = {
        QStringLiteral("medicaments"),   QStringLiteral("clients"),           QStringLiteral("fournisseurs"),
        QStringLiteral("ventes"),        QStringLiteral("details_vente"),     QStringLiteral("factures_fournisseur"),
        QStringLiteral("details_facture"), QStringLiteral("dettes"),          QStringLiteral("paiements_dette"),
        QStringLiteral("ordonnances"),   QStringLiteral("ordonnance_lignes"), QStringLiteral("rejets_chifa"),
        QStringLiteral("lots"),          QStringLiteral("interactions"),      QStringLiteral("users"),
        QStringLiteral("pharmacies"),    QStringLiteral("promotions"),        QStringLiteral("caisse_shifts"),
    };
    return tables;
}

bool is_shared_table(const QString& name)
{
    static const QSet<QString> set(shared_tables().cbegin(), shared_tables().cend());
    return set.contains(name);
}

json to_json(const OutgoingChange& c)
{
    json o = json::object();
    o["table"] = c.table.toStdString();
    o["op"] = c.op.toStdString();
    o["pk"] = c.pk;
    o["branch_pharmacy_id"] = c.branch_pharmacy_id;
    o["branch_ts"] = c.branch_ts.toStdString();
    o["payload"] = c.payload ? *c.payload : json(nullptr);
    return o;
}

OutgoingChange outgoing_from_json(const json& r)
{
    const auto bad = [](const char* key) {
        return ProtocolError(QStringLiteral("Modification mal formée : clé « ") + QString::fromLatin1(key) +
                             QStringLiteral(" » absente ou invalide."));
    };
    if (!r.is_object())
        throw ProtocolError(QStringLiteral("Modification mal formée : objet attendu."));
    OutgoingChange c;
    if (!r.contains("table") || !r["table"].is_string())
        throw bad("table");
    c.table = text_of(r["table"]);
    if (!r.contains("op") || !r["op"].is_string())
        throw bad("op");
    c.op = text_of(r["op"]);
    if (c.op != QLatin1String("I") && c.op != QLatin1String("U") && c.op != QLatin1String("D"))
        throw bad("op");
    const auto pk = r.contains("pk") ? as_int64(r["pk"]) : std::nullopt;
    if (!pk)
        throw bad("pk");
    c.pk = *pk;
    const auto branch = r.contains("branch_pharmacy_id") ? as_int64(r["branch_pharmacy_id"]) : std::nullopt;
    if (!branch)
        throw bad("branch_pharmacy_id");
    c.branch_pharmacy_id = *branch;
    if (r.contains("branch_ts") && r["branch_ts"].is_string())
        c.branch_ts = text_of(r["branch_ts"]);
    if (r.contains("payload") && r["payload"].is_object())
        c.payload = r["payload"];
    else if (r.contains("payload") && !r["payload"].is_null())
        throw bad("payload");
    return c;
}

json column_value(const QVariant& v)
{
    if (v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
        return v.toLongLong();
    case QMetaType::ULongLong:
        return v.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QByteArray:
        return v.toByteArray().toHex().toStdString();
    default:
        return v.toString().toStdString();
    }
}

QByteArray push_body(const std::vector<OutgoingChange>& changes)
{
    json list = json::array();
    for (const OutgoingChange& c : changes)
        list.push_back(to_json(c));
    const json body = {{"changes", std::move(list)}};
    // Invalid UTF-8 in stored text is replaced rather than aborting the whole push.
    return QByteArray::fromStdString(body.dump(-1, ' ', true, json::error_handler_t::replace));
}

namespace {

template <typename Record>
std::optional<IncomingChange> incoming(Record&& r)
{
    if (!r.is_object())
        return std::nullopt;
    const auto table = r.find("table");
    const auto op = r.find("op");
    const auto pk = r.find("pk");
    if (table == r.end() || !table->is_string() || op == r.end() || !op->is_string() || pk == r.end())
        return std::nullopt;
    IncomingChange c;
    c.table = text_of(*table);
    c.op = text_of(*op);
    if (!is_shared_table(c.table))
        return std::nullopt;
    if (c.op != QLatin1String("I") && c.op != QLatin1String("U") && c.op != QLatin1String("D") &&
        c.op != QLatin1String("A"))
        return std::nullopt;
    const auto id = as_int64(*pk);
    if (!id)
        return std::nullopt;
    c.pk = *id;
    const auto payload = r.find("payload");
    // Only an object carries columns; anything else is no payload (iterating an array's keys throws).
    if (payload != r.end() && payload->is_object()) {
        if constexpr (std::is_const_v<std::remove_reference_t<Record>>)
            c.payload = *payload;
        else
            c.payload = std::move(*payload);
    }
    return c;
}

} // namespace

std::optional<IncomingChange> parse_incoming(const json& r) { return incoming(r); }

std::optional<IncomingChange> parse_incoming(json&& r) { return incoming(r); }

json parse_answer(const QByteArray& body)
{
    if (body.trimmed().isEmpty())
        return json::object();
    json j = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (j.is_discarded())
        throw ProtocolError(QStringLiteral("Réponse HQ illisible : ce n'est pas du JSON."));
    if (!j.is_object())
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : un objet JSON était attendu."));
    return j;
}

qint64 accepted_count(const json& answer, qint64 sent)
{
    const auto it = answer.find("accepted");
    if (it == answer.end() || it->is_null())
        return 0;
    if (it->is_number_integer()) {
        if (it->is_number_unsigned())
            return it->get<quint64>() >= quint64(sent) ? sent : qint64(it->get<quint64>());
        return std::clamp(it->get<qint64>(), qint64(0), sent);
    }
    throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « accepted » n'est pas un entier."));
}

namespace {

template <typename Answer>
PullPage page_of(Answer&& answer, qint64 since)
{
    PullPage page;
    page.next_cursor = since;
    if (const auto it = answer.find("changes"); it != answer.end() && !it->is_null()) {
        if (!it->is_array())
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « changes » n'est pas une liste."));
        if constexpr (std::is_const_v<std::remove_reference_t<Answer>>)
            page.changes.assign(it->begin(), it->end());
        else
            page.changes = std::move(it->template get_ref<json::array_t&>());
    }
    if (const auto it = answer.find("next_cursor"); it != answer.end() && !it->is_null()) {
        const auto n = as_int64(*it);
        if (!n)
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « next_cursor » n'est pas un entier."));
        page.next_cursor = *n;
    }
    if (const auto it = answer.find("more"); it != answer.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « more » n'est pas un booléen."));
        page.more = it->template get<bool>();
    }
    return page;
}

} // namespace

PullPage parse_page(const json& answer, qint64 since) { return page_of(answer, since); }

PullPage parse_page(json&& answer, qint64 since) { return page_of(answer, since); }

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u(QByteArray& out, unsigned unit)
{
    const char esc[6] = {'\\', 'u', HEX[(unit >> 12) & 0xf], HEX[(unit >> 8) & 0xf], HEX[(unit >> 4) & 0xf],
                         HEX[unit & 0xf]};
    out.append(esc, 6);
}

// Length of the valid UTF-8 sequence at `p` (its code point in `cp`), or the number of bytes
// that form the longest invalid start (at least 1), with `cp` left at 0.
int utf8_sequence(const unsigned char* p, const unsigned char* end, char32_t& cp)
{
    cp = 0;
    const unsigned char c = p[0];
    int len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 1;
    }
    for (int i = 1; i < len; ++i) {
        if (p + i >= end || p[i] < lo || p[i] > hi) {
            cp = 0;
            return i;
        }
        cp = (cp << 6) | (p[i] & 0x3f);
        lo = 0x80;
        hi = 0xbf;
    }
    return len;
}

void append_string(QByteArray& out, std::string_view text)
{
    out.append('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char* run = p;
        while (p < end && *p >= 0x20 && *p < 0x7f && *p != '"' && *p != '\\')
            ++p;
        if (p > run)
            out.append(reinterpret_cast<const char*>(run), qsizetype(p - run));
        if (p >= end)
            break;
        const unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
            case '"':
                out.append("\\\"", 2);
                break;
            case '\\':
                out.append("\\\\", 2);
                break;
            case '\b':
                out.append("\\b", 2);
                break;
            case '\f':
                out.append("\\f", 2);
                break;
            case '\n':
                out.append("\\n", 2);
                break;
            case '\r':
                out.append("\\r", 2);
                break;
            case '\t':
                out.append("\\t", 2);
                break;
            default:
                append_u(out, c);
            }
            ++p;
            continue;
        }
        char32_t cp = 0;
        const int n = utf8_sequence(p, end, cp);
        p += n;
        if (cp == 0) {
            append_u(out, 0xfffd);
        } else if (cp < 0x10000) {
            append_u(out, unsigned(cp));
        } else {
            cp -= 0x10000;
            append_u(out, 0xd800 + unsigned(cp >> 10));
            append_u(out, 0xdc00 + unsigned(cp & 0x3ff));
        }
    }
    out.append('"');
}

} // namespace

BodyWriter::BodyWriter() { m_out.append("{\"changes\":["); }

void BodyWriter::key(std::string_view name)
{
    if (!m_first_field)
        m_out.append(',');
    m_first_field = false;
    append_string(m_out, name);
    m_out.append(':');
}

void BodyWriter::begin_change(std::string_view table, std::string_view op, qint64 pk, qint64 branch_pharmacy_id,
                              std::string_view branch_ts)
{
    if (m_changes > 0)
        m_out.append(',');
    ++m_changes;
    m_out.append("{\"table\":");
    append_string(m_out, table);
    m_out.append(",\"op\":");
    append_string(m_out, op);
    m_out.append(",\"pk\":");
    m_out.append(QByteArray::number(pk));
    m_out.append(",\"branch_pharmacy_id\":");
    m_out.append(QByteArray::number(branch_pharmacy_id));
    m_out.append(",\"branch_ts\":");
    append_string(m_out, branch_ts);
    m_out.append(",\"payload\":");
}

void BodyWriter::no_payload() { m_out.append("null"); }

void BodyWriter::begin_payload()
{
    m_out.append('{');
    m_first_field = true;
}

void BodyWriter::null_value(std::string_view column)
{
    key(column);
    m_out.append("null");
}

void BodyWriter::int_value(std::string_view column, qint64 value)
{
    key(column);
    m_out.append(QByteArray::number(value));
}

void BodyWriter::double_value(std::string_view column, double value)
{
    key(column);
    if (!std::isfinite(value)) {
        m_out.append("null");
        return;
    }
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view digits(buf, ec == std::errc() ? size_t(end - buf) : 0);
    m_out.append(digits.data(), qsizetype(digits.size()));
    // A whole number keeps a decimal point, so that it reads back as a real.
    if (digits.find_first_of(".e") == std::string_view::npos)
        m_out.append(".0");
}

void BodyWriter::text_value(std::string_view column, std::string_view utf8)
{
    key(column);
    append_string(m_out, utf8);
}

void BodyWriter::blob_value(std::string_view column, QByteArrayView bytes)
{
    key(column);
    m_out.append('"');
    m_out.append(QByteArray::fromRawData(bytes.data(), bytes.size()).toHex());
    m_out.append('"');
}

void BodyWriter::end_payload() { m_out.append('}'); }

void BodyWriter::end_change() { m_out.append('}'); }

QByteArray BodyWriter::finish()
{
    m_out.append("]}");
    QByteArray out = std::move(m_out);
    m_out = QByteArray("{\"changes\":[");
    m_changes = 0;
    return out;
}

QString page_query(qint64 since, int limit)
{
    return QStringLiteral("since=%1&limit=%2").arg(since).arg(limit);
}

} // namespace sync_protocol
