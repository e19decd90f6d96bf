/*
 * Converts database changes to and from the JSON exchanged with a head-office server: bodies to
 * push, and answers to read. Each direction has two routes. One builds or walks nlohmann::json
 * documents; the other writes bytes straight into a buffer (BodyWriter) or scans them in place
 * (PageParser, behind read_page) and builds no document. Both routes are meant to agree on which
 * input is accepted, so a rule changed in one has to be changed in the other. Malformed answers
 * raise ProtocolError, while a single unusable incoming change comes back as an empty optional and
 * leaves the rest of its page usable.
 */
#include "net/sync_protocol.h"

#include <QSet>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace sync_protocol {
namespace {

using json = nlohmann::json;

// The library stores non-negative parsed numbers as unsigned and negative ones as signed, so both
// forms are tried. 9223372036854775807 is returned, 9223372036854775808 is one too large and gives
// nullopt, and so does a real such as 5.0.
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

// The value must already be known to be a string: get throws the library's own type error
// otherwise, not a ProtocolError. Callers test is_string first.
QString text_of(const json& v)
{
    return QString::fromStdString(v.get<std::string>());
}

} // namespace

// The order matters as well as the content: read_page reports a change's table as its index in
// this list, so "medicaments" is 0 and "clients" is 1. Moving an entry changes what a stored index
// means.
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
    // Built from the list on the first call and kept, so the two cannot drift apart and later
    // lookups cost one hash.
    static const QSet<QString> set(shared_tables().cbegin(), shared_tables().cend());
    return set.contains(name);
}

// The payload key is written even when there is no payload, as an explicit null.
// outgoing_from_json reads that null back as an empty optional, so a change survives the round
// trip.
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

// Reads back what to_json wrote, and is stricter than parse_incoming: a bad field throws and names
// its key instead of dropping the change. The one exception is branch_ts, which is left at its
// default when missing or not a string.
OutgoingChange outgoing_from_json(const json& r)
{
    // Only builds the error; the callers throw it, which keeps each throw visible at its check.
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
    // "A", which incoming changes may carry, is refused here.
    if (c.op != QLatin1String("I") && c.op != QLatin1String("U") && c.op != QLatin1String("D"))
        throw bad("op");
    // The contains test has to come first, because operator[] on a const object requires the key
    // to exist. A missing key and a value that is no 64-bit integer both end up as nullopt and
    // raise the same error.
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
    // Three outcomes: an object is kept, a missing key or null means no payload, and anything
    // else, such as an array or a string, throws.
    if (r.contains("payload") && r["payload"].is_object())
        c.payload = r["payload"];
    else if (r.contains("payload") && !r["payload"].is_null())
        throw bad("payload");
    return c;
}

// Picks the JSON type from the variant's stored type. Integers and booleans become numbers (true
// is sent as 1), byte arrays become lower-case hex text, and types without a case of their own go
// through their string form.
json column_value(const QVariant& v)
{
    // Must precede the switch: a null variant can still carry a type, and would otherwise be sent
    // as 0 or as an empty string.
    if (v.isNull())
        return nullptr;
    switch (v.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Bool:
        return v.toLongLong();
    // Kept apart from the other integers because values above 9223372036854775807 do not fit
    // toLongLong.
    case QMetaType::ULongLong:
        return v.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QByteArray:
        // Raw bytes are not valid JSON text, so the two bytes 0a ff travel as "0aff".
        // BodyWriter::blob_value uses the same form.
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
    // The inner braces hold a string followed by a value, which the library takes as a key and its
    // member, so this is an object and not an array of arrays. The dump below is compact and
    // escapes everything outside ASCII.
    const json body = {{"changes", std::move(list)}};
    // Invalid UTF-8 in stored text is replaced rather than aborting the whole push.
    return QByteArray::fromStdString(body.dump(-1, ' ', true, json::error_handler_t::replace));
}

namespace {

// Shared by both parse_incoming overloads; Record is deduced as a const or a non-const reference,
// which decides whether the payload is copied or moved. Any unusable field returns nullopt, so the
// caller can skip one change without losing the others.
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
    // A change naming a table outside the shared list is refused here, before its key or payload
    // is looked at.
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
        // A const record can only be copied from. For a non-const one the columns are moved out,
        // which avoids duplicating a large payload but leaves the record's own payload in a
        // moved-from state.
        if constexpr (std::is_const_v<std::remove_reference_t<Record>>)
            c.payload = *payload;
        else
            c.payload = std::move(*payload);
    }
    return c;
}

} // namespace

std::optional<IncomingChange> parse_incoming(const json& r) { return incoming(r); }

// Inside the function r is a named variable, so the template sees a non-const lvalue and moves the
// payload out of it. The caller should not read the record's payload afterwards.
std::optional<IncomingChange> parse_incoming(json&& r) { return incoming(r); }

// A blank body counts as an empty object, which the later steps read as nothing accepted or as an
// empty page. Anything else must be one JSON object.
json parse_answer(const QByteArray& body)
{
    if (body.trimmed().isEmpty())
        return json::object();
    // The last argument turns parse exceptions off: bad input yields a discarded value, which the
    // next check turns into a ProtocolError.
    json j = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    if (j.is_discarded())
        throw ProtocolError(QStringLiteral("Réponse HQ illisible : ce n'est pas du JSON."));
    if (!j.is_object())
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : un objet JSON était attendu."));
    return j;
}

// Keeps the server's count within 0 to sent. With sent = 10, an answer of 12 gives 10, -3 gives 0,
// and a missing or null count gives 0. sent must not be negative, since std::clamp needs its lower
// bound to be no greater than its upper one.
qint64 accepted_count(const json& answer, qint64 sent)
{
    const auto it = answer.find("accepted");
    if (it == answer.end() || it->is_null())
        return 0;
    if (it->is_number_integer()) {
        // Compared as unsigned before any conversion, because a count above the signed maximum
        // would turn negative if it were cast first.
        if (it->is_number_unsigned())
            return it->get<quint64>() >= quint64(sent) ? sent : qint64(it->get<quint64>());
        return std::clamp(it->get<qint64>(), qint64(0), sent);
    }
    throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « accepted » n'est pas un entier."));
}

namespace {

// Takes the page apart without judging its changes: the elements stay raw JSON for parse_incoming
// to examine one by one. A missing or null field keeps its default, but one of the wrong type
// rejects the whole page.
template <typename Answer>
PullPage page_of(Answer&& answer, qint64 since)
{
    PullPage page;
    // The fallback when the answer names no cursor: the position stays where the request started.
    page.next_cursor = since;
    if (const auto it = answer.find("changes"); it != answer.end() && !it->is_null()) {
        if (!it->is_array())
            throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « changes » n'est pas une liste."));
        // Same choice as in incoming: a const answer has its array copied, a temporary one gives
        // up its storage without copying any element.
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
    // These bounds apply to the second byte only, where UTF-8 has its special cases. After e0 and
    // f0 the raised lower bound excludes overlong forms, after ed the reduced upper bound excludes
    // surrogates, and after f4 it excludes code points above 10ffff.
    unsigned char lo = 0x80, hi = 0xbf;
    // c0 and c1 are left out because they could only begin overlong forms of ASCII.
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
        // Returns the bytes that were still acceptable, so the caller resumes at the offending
        // one. For e2 82 41 the result is 2, and 41 is then read as an ordinary "A".
        if (p + i >= end || p[i] < lo || p[i] > hi) {
            cp = 0;
            return i;
        }
        cp = (cp << 6) | (p[i] & 0x3f);
        // From the third byte on, the full continuation range applies again.
        lo = 0x80;
        hi = 0xbf;
    }
    return len;
}

// Writes a quoted JSON string in pure ASCII. Runs of plain characters are copied in one go, and
// the loop stops only at a byte that needs an escape. Invalid UTF-8 never fails here; it is
// replaced, as in push_body.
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
        // utf8_sequence leaves 0 only for invalid input, since bytes below 80 were handled above.
        // One replacement character stands for the whole invalid start, not for each of its bytes.
        if (cp == 0) {
            append_u(out, 0xfffd);
        } else if (cp < 0x10000) {
            append_u(out, unsigned(cp));
        } else {
            // JSON escapes hold 16 bits, so larger code points become a surrogate pair. For 1f600,
            // subtracting 10000 leaves f600; its upper bits give d83d and its low ten bits give
            // de00.
            cp -= 0x10000;
            append_u(out, 0xd800 + unsigned(cp >> 10));
            append_u(out, 0xdc00 + unsigned(cp & 0x3ff));
        }
    }
    out.append('"');
}

void append_int(QByteArray& out, qint64 value)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room and its error code is not read.
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out.append(buf, qsizetype(end - buf));
}

} // namespace

// Calls must follow the shape of the JSON, as nothing checks their order: begin_change, then
// either no_payload or begin_payload with its values and end_payload, then end_change, and finish
// after the last change.
BodyWriter::BodyWriter()
{
    m_out.reserve(64 * 1024);
    m_out.append("{\"changes\":[");
}

// Puts the comma before every field except the first of a payload. This relies on begin_payload
// having reset the flag.
void BodyWriter::key(std::string_view name)
{
    if (!m_first_field)
        m_out.append(',');
    m_first_field = false;
    append_string(m_out, name);
    m_out.append(':');
}

// Stops right after the payload key, leaving the object open. Exactly one payload has to follow,
// even if it is null, or the body is not valid JSON.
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
    // Without this reset, the first column of a second change would be preceded by a comma.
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
    // JSON has no notation for NaN or infinity, so both are sent as null.
    if (!std::isfinite(value)) {
        m_out.append("null");
        return;
    }
    char buf[32];
    // Gives the shortest digits that read back as the same double; 32 characters are enough for
    // any of them. 3.0 comes out as "3" and gets ".0" below, while a result such as "1e+22"
    // already reads as a real.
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
    // fromRawData wraps the caller's bytes without copying them, which is fine because the wrapper
    // does not outlive this statement. Hex digits need no escaping, so append_string is not
    // involved.
    m_out.append(QByteArray::fromRawData(bytes.data(), bytes.size()).toHex());
    m_out.append('"');
}

void BodyWriter::end_payload() { m_out.append('}'); }

void BodyWriter::end_change() { m_out.append('}'); }

// Closes the list, hands the buffer over and puts the opening back, so the same writer can start
// another body at once. With no change written the result is an empty list. Every change must have
// been ended before this.
QByteArray BodyWriter::finish()
{
    m_out.append("]}");
    QByteArray out = std::move(m_out);
    m_out = QByteArray("{\"changes\":[");
    m_changes = 0;
    return out;
}

namespace {

const QString& unreadable()
{
    static const QString text = QStringLiteral("Réponse HQ illisible : ce n'est pas du JSON.");
    return text;
}

// The shared tables' names as bytes, for matching a change's table without converting it.
const std::vector<std::string>& shared_table_bytes()
{
    // Built in the order of shared_tables(), so a position found here is also a valid index there.
    // record() depends on that.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const QString& t : shared_tables())
            out.push_back(t.toStdString());
        return out;
    }();
    return names;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes and advances the caller's pointer; the caller must guarantee the room.
// e9 becomes c3 a9.
void put_utf8(char*& out, char32_t cp)
{
    if (cp < 0x80) {
        *out++ = char(cp);
    } else if (cp < 0x800) {
        *out++ = char(0xc0 | (cp >> 6));
        *out++ = char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = char(0xe0 | (cp >> 12));
        *out++ = char(0x80 | ((cp >> 6) & 0x3f));
        *out++ = char(0x80 | (cp & 0x3f));
    } else {
        *out++ = char(0xf0 | (cp >> 18));
        *out++ = char(0x80 | ((cp >> 12) & 0x3f));
        *out++ = char(0x80 | ((cp >> 6) & 0x3f));
        *out++ = char(0x80 | (cp & 0x3f));
    }
}

// A decimal number in JSON's grammar, [s, e), as a parsed document holds it: integers within
// 64 bits as integers, anything else as the nearest double; one beyond the doubles' range is
// refused, as a parser refuses it.
PageValue number_value(const char* s, const char* e, bool integral)
{
    PageValue v;
    if (integral) {
        // Negative numbers are read as signed and the others as unsigned, which covers the full
        // range of both 64-bit types.
        if (*s == '-') {
            qint64 i = 0;
            if (std::from_chars(s, e, i).ec == std::errc()) {
                v.kind = PageValue::Kind::Int;
                v.integer = i;
                return v;
            }
        } else {
            quint64 u = 0;
            // An integer too long even for 64 unsigned bits, such as 99999999999999999999, fails
            // here and falls through to be read as a double.
            if (std::from_chars(s, e, u).ec == std::errc()) {
                if (u <= quint64(std::numeric_limits<qint64>::max())) {
                    v.kind = PageValue::Kind::Int;
                    v.integer = qint64(u);
                } else {
                    // Kept apart from Int so that a value above the signed maximum is still exact
                    // as a column, yet is refused as a pk or a cursor, which both require Int.
                    v.kind = PageValue::Kind::BigUnsigned;
                    v.big = u;
                }
                return v;
            }
        }
    }
    v.kind = PageValue::Kind::Float;
    const auto [ptr, ec] = std::from_chars(s, e, v.real);
    if (ec == std::errc::result_out_of_range) {
        // Rounds to zero or to infinity: the decimal exponent of the first significant digit says which.
        const bool negative = *s == '-';
        const char* p = negative ? s + 1 : s;
        // In 123e400 the first digit is at position 2, and adding the exponent gives 402: too
        // large. In 0.001e-400 it is at -3, which gives -403: too small. The sign alone decides,
        // because numbers near 1 never leave the range of a double.
        qint64 position = 0; // of the first significant digit, relative to the decimal point
        bool seen = false, after_point = false;
        for (; p < e && *p != 'e' && *p != 'E'; ++p) {
            if (*p == '.') {
                after_point = true;
                continue;
            }
            if (!seen && *p == '0') {
                if (after_point)
                    --position;
                continue;
            }
            if (!seen) {
                seen = true;
                if (after_point)
                    --position;
            } else if (!after_point) {
                ++position;
            }
        }
        qint64 exponent = 0;
        if (p < e) {
            ++p;
            const bool minus = *p == '-';
            if (*p == '-' || *p == '+')
                ++p;
            // The cap keeps an absurdly long exponent from overflowing the sum while leaving its
            // sign meaningful.
            for (; p < e; ++p)
                exponent = std::min<qint64>(exponent * 10 + (*p - '0'), qint64(1) << 40);
            if (minus)
                exponent = -exponent;
        }
        // A number beyond the doubles is no JSON a parser accepts; below them it is zero.
        if (position + exponent >= 0)
            throw ProtocolError(unreadable());
        v.real = negative ? -0.0 : 0.0;
    }
    return v;
}

// Reads a page answer byte by byte, with the grammar, escapes and UTF-8 checks of a strict
// JSON parser; only the parts the client uses are kept, as views into the body (or into
// `decoded` for text that held escapes). Duplicate keys keep their last value, as a parsed
// document does. Containers nest without recursion.
class PageParser {
public:
    // page.body must be set before this runs and left unchanged afterwards: both pointers, and the
    // views handed out later, refer to its bytes.
    explicit PageParser(ReadPage& page) : m_page(page)
    {
        m_p = page.body.constData();
        m_end = m_p + page.body.size();
    }

    enum class Changes { Absent, Null, List, Other };
    // Other records a value of the wrong type without throwing yet. read_page judges it after the
    // whole body is read, so a later duplicate key can still replace it, and broken JSON further
    // on is reported as such.
    enum class Slot { Absent, Null, Int, Bool, Other };
    Changes changes = Changes::Absent;
    Slot cursor = Slot::Absent, more = Slot::Absent;
    qint64 cursor_value = 0;
    bool more_value = false;
    bool top_is_object = false;

    void parse()
    {
        // A UTF-8 byte order mark is skipped; one that is cut short is an error.
        if (m_end - m_p >= 1 && uchar(*m_p) == 0xef) {
            if (m_end - m_p < 3 || uchar(m_p[1]) != 0xbb || uchar(m_p[2]) != 0xbf)
                fail();
            m_p += 3;
        }
        ws();
        if (peek() == '{') {
            top_is_object = true;
            top();
        } else {
            // A document that is not an object is still checked to its end, so that broken JSON
            // and a wrong top-level type give different errors.
            skip_value();
        }
        ws();
        // A parser takes a NUL byte for the end of its input.
        if (m_p != m_end && *m_p != '\0')
            fail();
    }

private:
    ReadPage& m_page;
    const char* m_p = nullptr;
    const char* m_end = nullptr;
    char* m_out = nullptr; // next free byte of page.decoded
    std::string m_stack;   // containers open in skip_value()

    [[noreturn]] static void fail() { throw ProtocolError(unreadable()); }

    // The end of the input and a real NUL byte look alike here. Neither starts a token, so both
    // lead to a failure wherever a value is required.
    char peek() const { return m_p < m_end ? *m_p : '\0'; }
    bool at_end() const { return m_p >= m_end; }

    void ws()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    void expect(char c)
    {
        ws();
        if (at_end() || *m_p != c)
            fail();
        ++m_p;
    }

    // After a member or an element: true when another follows, false at the closing bracket.
    bool next(char close)
    {
        ws();
        if (at_end())
            fail();
        // A trailing comma is not noticed here. It fails in the next read, which finds the closing
        // bracket where a key or a value must stand.
        if (*m_p == ',') {
            ++m_p;
            return true;
        }
        if (*m_p != close)
            fail();
        ++m_p;
        return false;
    }

    // Opens a container at the cursor; false when it is empty (and already closed).
    bool open(char open_c, char close_c)
    {
        expect(open_c);
        ws();
        if (peek() == close_c) {
            ++m_p;
            return false;
        }
        return true;
    }

    // A string at the cursor; its text when `keep`, with escapes resolved.
    std::string_view string(bool keep)
    {
        ws();
        if (at_end() || *m_p != '"')
            fail();
        // Fast path: text made only of plain ASCII is returned as a view into the body, with
        // nothing copied.
        const char* start = ++m_p;
        while (m_p < m_end) {
            const uchar c = uchar(*m_p);
            if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\')
                break;
            ++m_p;
        }
        if (at_end())
            fail();
        if (*m_p == '"')
            return std::string_view(start, size_t(m_p++ - start));
        // Escapes or non-ASCII bytes: checked one by one, and copied when escapes need resolving.
        char* out = nullptr;
        // While out is null, the text can still be returned as a direct view. Non-ASCII bytes
        // alone do not change that; only an escape in kept text does.
        char* from = nullptr;
        const auto copy_out = [&]() {
            // Allocated once, at the first escape that needs it, and never resized, so views into
            // it stay valid while more strings are added behind them.
            if (!m_page.decoded) {
                // Resolved text never outgrows its source, so the body's size is room enough.
                m_page.decoded.reset(new char[size_t(m_page.body.size())]);
                m_out = m_page.decoded.get();
            }
            out = from = m_out;
            std::memcpy(out, start, size_t(m_p - start));
            out += m_p - start;
        };
        for (;;) {
            if (at_end())
                fail();
            const uchar c = uchar(*m_p);
            if (c == '"') {
                ++m_p;
                if (!out)
                    return std::string_view(start, size_t(m_p - 1 - start));
                m_out = out;
                return std::string_view(from, size_t(out - from));
            }
            if (c < 0x20)
                fail();
            if (c == '\\') {
                // Has to happen before the cursor moves on, because it copies everything up to,
                // but not including, the backslash. Text that is not kept has its escapes checked
                // but not written anywhere.
                if (keep && !out)
                    copy_out();
                ++m_p;
                if (at_end())
                    fail();
                const char e = *m_p++;
                char32_t cp = 0;
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    cp = char32_t(e);
                    break;
                case 'b':
                    cp = '\b';
                    break;
                case 'f':
                    cp = '\f';
                    break;
                case 'n':
                    cp = '\n';
                    break;
                case 'r':
                    cp = '\r';
                    break;
                case 't':
                    cp = '\t';
                    break;
                case 'u': {
                    // A high surrogate must be followed at once by an escaped low one, and a low
                    // one may not come first. d83d then de00 gives 10000 + f400 + 200 = 1f600.
                    cp = unit();
                    if (cp >= 0xdc00 && cp <= 0xdfff)
                        fail();
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                            fail();
                        m_p += 2;
                        const char32_t low = unit();
                        if (low < 0xdc00 || low > 0xdfff)
                            fail();
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    }
                    break;
                }
                default:
                    fail();
                }
                if (out)
                    put_utf8(out, cp);
                continue;
            }
            int n = 1;
            if (c >= 0x80) {
                char32_t cp = 0;
                n = utf8_sequence(reinterpret_cast<const unsigned char*>(m_p),
                                  reinterpret_cast<const unsigned char*>(m_end), cp);
                // A byte of 80 or more can never decode to code point 0, so 0 can only mean
                // invalid UTF-8. Unlike append_string, which replaces it, reading refuses it.
                if (cp == 0)
                    fail();
            }
            if (out) {
                std::memcpy(out, m_p, size_t(n));
                out += n;
            }
            m_p += n;
        }
    }

    char32_t unit()
    {
        if (m_end - m_p < 4)
            fail();
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(m_p[i]);
            if (d < 0)
                fail();
            v = (v << 4) | char32_t(d);
        }
        m_p += 4;
        return v;
    }

    // Walks the grammar itself before converting, because std::from_chars accepts forms that JSON
    // forbids, such as leading zeros.
    PageValue number()
    {
        const char* s = m_p;
        if (peek() == '-')
            ++m_p;
        if (at_end())
            fail();
        // In "01" the number ends after the zero; the caller then finds the 1 where a comma or a
        // bracket must be, and fails.
        if (*m_p == '0') {
            ++m_p;
        } else if (*m_p >= '1' && *m_p <= '9') {
            while (m_p < m_end && is_digit(*m_p))
                ++m_p;
        } else {
            fail();
        }
        // Any fraction or exponent makes the number a real, even when its value is whole: 1e3 is a
        // Float and so is not accepted as a pk.
        bool integral = true;
        if (peek() == '.') {
            ++m_p;
            digits();
            integral = false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_p;
            if (peek() == '+' || peek() == '-')
                ++m_p;
            digits();
            integral = false;
        }
        return number_value(s, m_p, integral);
    }

    // One digit or more (a fraction, an exponent).
    void digits()
    {
        if (!is_digit(peek()))
            fail();
        while (m_p < m_end && is_digit(*m_p))
            ++m_p;
    }

    void literal(std::string_view word)
    {
        if (size_t(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            fail();
        m_p += word.size();
    }

    // A value at the cursor; containers are checked and skipped, their text kept.
    PageValue value(bool keep_text)
    {
        ws();
        PageValue v;
        switch (peek()) {
        case '"':
            v.kind = PageValue::Kind::Text;
            v.text = string(keep_text);
            return v;
        case '{':
        case '[': {
            // Only the span of raw text is kept, brackets included. value_json parses it later, if
            // the payload is ever asked for.
            const char* start = m_p;
            skip_value();
            v.kind = PageValue::Kind::Nested;
            v.text = std::string_view(start, size_t(m_p - start));
            return v;
        }
        case 't':
            literal("true");
            v.kind = PageValue::Kind::Bool;
            v.boolean = true;
            return v;
        case 'f':
            literal("false");
            v.kind = PageValue::Kind::Bool;
            return v;
        // Adds nothing to v, so this relies on a default PageValue being of kind Null; the false
        // case likewise relies on boolean starting as false.
        case 'n':
            literal("null");
            return v;
        default:
            return number();
        }
    }

    // Any value at the cursor, checked; nesting is kept on m_stack rather than the call stack.
    void skip_value()
    {
        // The value is complete once the stack is back to this height. In [1,{"a":[]}] the outer
        // bracket and then the brace are pushed; the empty inner list closes itself, and the brace
        // and the outer bracket are popped in turn.
        const size_t base = m_stack.size();
        for (;;) {
            ws();
            const char c = peek();
            bool closed = true;
            if (c == '{' || c == '[') {
                const char close = c == '{' ? '}' : ']';
                if (open(c, close)) {
                    m_stack.push_back(close);
                    if (close == '}') {
                        string(false);
                        expect(':');
                    }
                    closed = false;
                }
            } else if (c == '"') {
                string(false);
            } else {
                // Only scalars reach this call, since containers and strings were taken above.
                // value() therefore does not come back here, and the call depth stays fixed
                // however deep the input nests.
                value(false);
            }
            if (!closed)
                continue;
            for (;;) {
                if (m_stack.size() == base)
                    return;
                const char close = m_stack.back();
                // A comma inside an object must be followed by another key and its colon before
                // the outer loop can read the value.
                if (next(close)) {
                    if (close == '}') {
                        string(false);
                        expect(':');
                    }
                    break;
                }
                m_stack.pop_back();
            }
        }
    }

    void top()
    {
        if (!open('{', '}'))
            return;
        do {
            const std::string_view key = string(true);
            expect(':');
            ws();
            if (key == "changes") {
                // A repeated "changes" key replaces the earlier list, so the changes and the
                // fields gathered for it are dropped together.
                m_page.changes.clear();
                m_page.fields.clear();
                if (peek() == '[') {
                    changes = Changes::List;
                    change_list();
                } else {
                    // Looking at the first letter is enough: skip_value then insists on the full
                    // word null.
                    changes = peek() == 'n' ? Changes::Null : Changes::Other;
                    skip_value();
                }
            } else if (key == "next_cursor" || key == "more") {
                const bool is_cursor = key == "next_cursor";
                Slot slot = Slot::Other;
                const char c = peek();
                if (c == '{' || c == '[') {
                    skip_value();
                } else {
                    const PageValue v = value(false);
                    if (v.kind == PageValue::Kind::Null)
                        slot = Slot::Null;
                    else if (v.kind == PageValue::Kind::Int && is_cursor)
                        slot = Slot::Int;
                    else if (v.kind == PageValue::Kind::Bool && !is_cursor)
                        slot = Slot::Bool;
                    // Stored whatever the kind turned out to be; read_page uses it only when the
                    // slot says Int or Bool.
                    if (is_cursor)
                        cursor_value = v.integer;
                    else
                        more_value = v.boolean;
                }
                (is_cursor ? cursor : more) = slot;
            } else {
                skip_value();
            }
        } while (next('}'));
    }

    // Every element adds exactly one entry, an empty one when it is unusable, so positions in
    // page.changes match those in the answer.
    void change_list()
    {
        if (!open('[', ']'))
            return;
        do {
            ws();
            if (peek() == '{')
                record();
            else {
                skip_value();
                m_page.changes.emplace_back();
            }
        } while (next(']'));
    }

    // Fields of all changes share one vector, and each change owns a contiguous range of it, given
    // by its start and its count. Columns are appended as they are read, before it is known
    // whether the change is usable, and are taken back if it is not.
    void record()
    {
        auto& fields = m_page.fields;
        const size_t first = fields.size();
        std::optional<std::string_view> table, op;
        bool table_seen = false, op_seen = false, pk_seen = false;
        PageValue pk;
        PageChange c;
        c.first_field = quint32(first);
        if (open('{', '}')) {
            do {
                const std::string_view key = string(true);
                expect(':');
                ws();
                const char next_c = peek();
                if (key == "table" || key == "op") {
                    // Starts empty for each occurrence, so a later duplicate that is not a string
                    // cancels an earlier valid one.
                    std::optional<std::string_view> text;
                    if (next_c == '"')
                        text = string(true);
                    else
                        skip_value();
                    (key == "table" ? table : op) = text;
                    (key == "table" ? table_seen : op_seen) = true;
                } else if (key == "pk") {
                    pk_seen = true;
                    pk = value(false);
                } else if (key == "payload") {
                    fields.resize(first); // the last payload given counts
                    // Recorded separately from the field count, because an empty object is a
                    // payload with no columns, while null is no payload at all.
                    c.has_payload = next_c == '{';
                    if (c.has_payload)
                        payload();
                    else
                        skip_value();
                } else {
                    skip_value();
                }
            } while (next('}'));
        }
        const auto& names = shared_table_bytes();
        const auto found = table ? std::find(names.begin(), names.end(), *table) : names.end();
        // The same conditions as in incoming(): a known table, one of four operations, and a pk
        // within signed 64 bits. The size test comes before the first character is read, since the
        // text may be empty.
        const bool ok = table_seen && table && op_seen && op && pk_seen && found != names.end() && op->size() == 1 &&
                        std::string_view("IUDA").find((*op)[0]) != std::string_view::npos &&
                        pk.kind == PageValue::Kind::Int;
        if (!ok) {
            // Drops the columns this change added, so the next change's range starts where this
            // one did.
            fields.resize(first);
            m_page.changes.emplace_back();
            return;
        }
        c.table = int(found - names.begin());
        c.op = (*op)[0];
        c.pk = pk.integer;
        c.field_count = quint32(fields.size() - first);
        m_page.changes.emplace_back(c);
    }

    // A column given twice is stored twice; payload_json settles it by letting the later one
    // overwrite.
    void payload()
    {
        if (!open('{', '}'))
            return;
        do {
            PageField f;
            f.key = string(true);
            expect(':');
            f.value = value(true);
            m_page.fields.push_back(f);
        } while (next('}'));
    }
};

nlohmann::json value_json(const PageValue& v)
{
    switch (v.kind) {
    case PageValue::Kind::Null:
        return nullptr;
    case PageValue::Kind::Bool:
        return v.boolean;
    case PageValue::Kind::Int:
        return v.integer;
    case PageValue::Kind::BigUnsigned:
        return v.big;
    case PageValue::Kind::Float:
        return v.real;
    case PageValue::Kind::Text:
        return std::string(v.text);
    case PageValue::Kind::Nested:
        // skip_value has already checked this text, so it is parsed here only to build the
        // document.
        return json::parse(v.text);
    }
    return nullptr;
}

} // namespace

// Gives the same messages for wrong types as parse_answer followed by parse_page, without building
// a document. The returned page owns the bytes that its views point to, so keys and texts may be
// used only while that page lives and its body is not modified.
ReadPage read_page(const QByteArray& body, qint64 since)
{
    ReadPage page;
    page.next_cursor = since;
    if (body.trimmed().isEmpty())
        return page;
    // Shares the caller's bytes without copying them. QByteArray keeps them on the heap, so the
    // views stay valid when the page itself is moved to the caller.
    page.body = body;
    PageParser parser(page);
    parser.parse();
    if (!parser.top_is_object)
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : un objet JSON était attendu."));
    if (parser.changes == PageParser::Changes::Other)
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « changes » n'est pas une liste."));
    if (parser.changes != PageParser::Changes::List) {
        page.changes.clear();
        page.fields.clear();
    }
    // Other also covers an integer too large for a signed 64-bit cursor. A missing or null cursor
    // keeps since, set above.
    if (parser.cursor == PageParser::Slot::Other)
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « next_cursor » n'est pas un entier."));
    if (parser.cursor == PageParser::Slot::Int)
        page.next_cursor = parser.cursor_value;
    if (parser.more == PageParser::Slot::Other)
        throw ProtocolError(QStringLiteral("Réponse HQ inattendue : « more » n'est pas un booléen."));
    if (parser.more == PageParser::Slot::Bool)
        page.more = parser.more_value;
    return page;
}

// Builds a document for one change on demand. change must come from this same page, because it
// only holds a range within the page's fields. No payload gives null, and an empty one gives an
// empty object.
json payload_json(const ReadPage& page, const PageChange& change)
{
    if (!change.has_payload)
        return nullptr;
    json out = json::object();
    // Assigning through the key makes the last duplicate column win, as in a parsed document.
    for (const PageField* f = page.begin_fields(change); f != page.end_fields(change); ++f)
        out[std::string(f->key)] = value_json(f->value);
    return out;
}

QString page_query(qint64 since, int limit)
{
    // Both values are integers, so the result needs no percent-encoding. For since 40 and limit
    // 500 it is since=40&limit=500.
    return QStringLiteral("since=%1&limit=%2").arg(since).arg(limit);
}

} // namespace sync_protocol
