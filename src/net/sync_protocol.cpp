#include "net/sync_protocol.h"

#include <QSet>
#include <algorithm>
#include <charconv>
#include <deque>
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

void append_int(QByteArray& out, qint64 value)
{
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, qsizetype(end - buf));
}

} // namespace

BodyWriter::BodyWriter()
{
    m_out.reserve(64 * 1024);
    m_out.append("{\"changes\":[");
}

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
    append_int(m_out, pk);
    m_out.append(",\"branch_pharmacy_id\":");
    append_int(m_out, branch_pharmacy_id);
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
    append_int(m_out, value);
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

namespace {

// Reads a page answer event by event: the envelope of each change is never built, only
// its payload object. Duplicate keys keep their last value, as a parsed document does.
class PageReader : public nlohmann::json_sax<json> {
public:
    bool parsed_top = false;
    bool top_is_object = false;
    enum class ChangesKind { Absent, Null, List, Other } changes_kind = ChangesKind::Absent;
    std::vector<std::optional<IncomingChange>> records;
    std::optional<json> next_cursor;
    std::optional<json> more;

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool v) override { return scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
    bool string(string_t& v) override { return scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return scalar(json(nullptr)); }

    bool key(string_t& k) override
    {
        Frame& f = m_frames.back();
        if (f.kind == Kind::Build)
            m_build_keys.back() = std::move(k);
        else
            f.key = std::move(k);
        return true;
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { Top, Changes, Record, Build, Skip };
    struct Frame {
        Kind kind;
        std::string key;
        int depth = 0; // Skip: containers opened inside
        // Record: the keys a change is read from
        std::optional<json> table, op, pk;
        json payload;
    };
    std::deque<Frame> m_frames; // references to a frame outlive pushes
    std::vector<json*> m_build;            // containers of the payload being built
    std::vector<std::string> m_build_keys; // their pending keys

    static json not_a_scalar() { return json::array(); }

    void push(Kind kind) { m_frames.push_back(Frame{kind, {}, 0, {}, {}, {}, {}}); }

    // A value in a payload being built: into its container, at the pending key.
    json* insert(json&& v)
    {
        json* parent = m_build.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        json& slot = (*parent)[m_build_keys.back()];
        slot = std::move(v);
        return &slot;
    }

    void record_field(Frame& f, json&& v)
    {
        if (f.key == "table")
            f.table = std::move(v);
        else if (f.key == "op")
            f.op = std::move(v);
        else if (f.key == "pk")
            f.pk = std::move(v);
        else if (f.key == "payload")
            f.payload = nullptr; // only an object carries columns
    }

    bool scalar(json&& v)
    {
        if (m_frames.empty()) {
            parsed_top = true;
            return true;
        }
        Frame& f = m_frames.back();
        switch (f.kind) {
        case Kind::Top:
            if (f.key == "changes") {
                changes_kind = v.is_null() ? ChangesKind::Null : ChangesKind::Other;
                records.clear();
            } else if (f.key == "next_cursor") {
                next_cursor = std::move(v);
            } else if (f.key == "more") {
                more = std::move(v);
            }
            break;
        case Kind::Changes:
            records.emplace_back(); // a change that is not an object is ignored
            break;
        case Kind::Record:
            record_field(f, std::move(v));
            break;
        case Kind::Build:
            insert(std::move(v));
            break;
        case Kind::Skip:
            break;
        }
        return true;
    }

    bool open(bool object)
    {
        if (m_frames.empty()) {
            parsed_top = true;
            top_is_object = object;
            push(object ? Kind::Top : Kind::Skip);
            return true;
        }
        Frame& f = m_frames.back();
        switch (f.kind) {
        case Kind::Top:
            if (f.key == "changes") {
                changes_kind = object ? ChangesKind::Other : ChangesKind::List;
                records.clear();
                push(object ? Kind::Skip : Kind::Changes);
                return true;
            }
            if (f.key == "next_cursor")
                next_cursor = not_a_scalar();
            else if (f.key == "more")
                more = not_a_scalar();
            push(Kind::Skip);
            return true;
        case Kind::Changes:
            if (object) {
                push(Kind::Record);
            } else {
                records.emplace_back();
                push(Kind::Skip);
            }
            return true;
        case Kind::Record:
            if (f.key == "payload" && object) {
                f.payload = json::object();
                m_build.assign(1, &f.payload);
                m_build_keys.assign(1, std::string());
                push(Kind::Build);
                return true;
            }
            record_field(f, not_a_scalar());
            push(Kind::Skip);
            return true;
        case Kind::Build:
            m_build.push_back(insert(object ? json::object() : json::array()));
            m_build_keys.emplace_back();
            return true;
        case Kind::Skip:
            ++f.depth;
            return true;
        }
        return true;
    }

    bool close()
    {
        Frame& f = m_frames.back();
        if (f.kind == Kind::Skip && f.depth > 0) {
            --f.depth;
            return true;
        }
        if (f.kind == Kind::Build) {
            m_build.pop_back();
            m_build_keys.pop_back();
            if (!m_build.empty())
                return true;
        }
        if (f.kind == Kind::Record) {
            Frame done = std::move(f);
            m_frames.pop_back();
            records.push_back(change_of(done));
            return true;
        }
        m_frames.pop_back();
        return true;
    }

    static std::optional<IncomingChange> change_of(Frame& r)
    {
        if (!r.table || !r.table->is_string() || !r.op || !r.op->is_string() || !r.pk)
            return std::nullopt;
        IncomingChange c;
        c.table = text_of(*r.table);
        c.op = text_of(*r.op);
        if (!is_shared_table(c.table))
            return std::nullopt;
        if (c.op != QLatin1String("I") && c.op != QLatin1String("U") && c.op != QLatin1String("D") &&
            c.op != QLatin1String("A"))
            return std::nullopt;
        const auto id = as_int64(*r.pk);
        if (!id)
            return std::nullopt;
        c.pk = *id;
        c.payload = std::move(r.payload);
        return c;
    }
};

} // namespace

ReadPage read_page(const QByteArray& body, qint64 since)
{
    ReadPage page;
    page.next_cursor = since;
    if (body.trimmed().isEmpty())
        return page;
    PageReader reader;
    const bool ok = json::sax_parse(body.constBegin(), body.constEnd(), &reader);
    if (!ok || !reader.parsed_top)
        throw ProtocolError(QStringLiteral("Réponse HQ illisible : ce n'est pas du JSON."));
    if (!reader.top_is_object)
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : un objet JSON était attendu."));
    if (reader.changes_kind == PageReader::ChangesKind::Other)
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « changes » n'est pas une liste."));
    if (reader.changes_kind == PageReader::ChangesKind::List)
        page.changes = std::move(reader.records);
    if (reader.next_cursor && !reader.next_cursor->is_null()) {
        const auto n = as_int64(*reader.next_cursor);
        if (!n)
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « next_cursor » n'est pas un entier."));
        page.next_cursor = *n;
    }
    if (reader.more && !reader.more->is_null()) {
        if (!reader.more->is_boolean())
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « more » n'est pas un booléen."));
        page.more = reader.more->get<bool>();
    }
    return page;
}

QString page_query(qint64 since, int limit)
{
    return QStringLiteral("since=%1&limit=%2").arg(since).arg(limit);
}

} // namespace sync_protocol
