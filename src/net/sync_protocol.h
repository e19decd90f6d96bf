#pragma once

#include "core/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

/// The branch ↔ headquarters synchronisation protocol: JSON over HTTP with a bearer token.
/// Only the records and their checks live here (no database, no Qt Widgets), so that the
/// branch client and a headquarters server read and write the very same records.
///
///   GET  /v1/ping                          → any object (`pharmacy_id` is shown)
///   POST /v1/changes  {"changes": [...]}   → {"accepted": n}  (n leading changes stored)
///   GET  /v1/changes?since=C&limit=L       → {"changes": [...], "next_cursor": N, "more": bool}
/// Requests carry "Authorization: Bearer <token>" and "X-Pharmacy-Id: <id>".
namespace sync_protocol {

inline constexpr char PING_PATH[] = "/v1/ping";
inline constexpr char CHANGES_PATH[] = "/v1/changes";

/// An answer that breaks the protocol (not JSON, wrong types); the message is French.
class ProtocolError : public AppError {
public:
    using AppError::AppError;
};

/// The 18 tables whose rows travel, in capture order; every one has an integer `id`.
const QStringList& shared_tables();
bool is_shared_table(const QString& name);

/// One captured change as the branch sends it.
struct OutgoingChange {
    QString table;
    QString op; ///< "I", "U" or "D"
    qint64 pk = 0;
    qint64 branch_pharmacy_id = 1;
    QString branch_ts;
    std::optional<nlohmann::json> payload; ///< the row's columns for "I"/"U"; none (null) for "D"
};
nlohmann::json to_json(const OutgoingChange& change);
/// Reads a change record sent by a branch; throws ProtocolError when a key is missing or mistyped.
OutgoingChange outgoing_from_json(const nlohmann::json& record);

/// A stored column value on the wire: integers, reals, text and null unchanged, BLOBs as
/// lower-case hexadecimal text.
nlohmann::json column_value(const QVariant& value);

/// The body of a push: {"changes": [...]} with non-ASCII characters as \u escapes.
QByteArray push_body(const std::vector<OutgoingChange>& changes);

/// Writes a push body change by change and its payload column by column, straight from the
/// stored values: the same records as push_body(), without building JSON objects first.
/// Text is UTF-8; non-ASCII characters leave as \u escapes and invalid bytes as U+FFFD.
class BodyWriter {
public:
    BodyWriter();
    /// Opens a change record; a payload (or no_payload()) and end_change() follow.
    void begin_change(std::string_view table, std::string_view op, qint64 pk, qint64 branch_pharmacy_id,
                      std::string_view branch_ts);
    void no_payload();
    void begin_payload();
    void null_value(std::string_view column);
    void int_value(std::string_view column, qint64 value);
    /// Infinite and NaN values, which JSON cannot carry, leave as null.
    void double_value(std::string_view column, double value);
    void text_value(std::string_view column, std::string_view utf8);
    /// A BLOB, as lower-case hexadecimal text.
    void blob_value(std::string_view column, QByteArrayView bytes);
    void end_payload();
    void end_change();
    int changes() const { return m_changes; }
    /// The body; the writer starts over empty.
    QByteArray finish();

private:
    void key(std::string_view name);
    QByteArray m_out;
    int m_changes = 0;
    bool m_first_field = true;
};

/// One change as headquarters sends it, after the checks that make it applicable.
struct IncomingChange {
    QString table;
    QString op; ///< "I", "U", "D" or "A"
    qint64 pk = 0;
    nlohmann::json payload; ///< an object, or null
};
/// The change, or nothing when it must be ignored: unknown table, unknown letter, or a
/// `pk` that is not an integer within 64 signed bits.
std::optional<IncomingChange> parse_incoming(const nlohmann::json& record);
/// The same, taking the payload out of `record` instead of copying it.
std::optional<IncomingChange> parse_incoming(nlohmann::json&& record);

/// Parses an answer body; an empty body is an empty object. Throws ProtocolError when the
/// body is not a JSON object.
nlohmann::json parse_answer(const QByteArray& body);

/// The number of leading changes headquarters stored, within [0, sent]; absent = 0.
/// Throws ProtocolError when `accepted` is not an integer.
qint64 accepted_count(const nlohmann::json& answer, qint64 sent);

struct PullPage {
    std::vector<nlohmann::json> changes; ///< raw records, checked one by one when applied
    qint64 next_cursor = 0;
    bool more = false;
};
/// Reads a page answer: `changes` (absent or null = none), `next_cursor` (absent = `since`),
/// `more`. Throws ProtocolError when a key has the wrong type.
PullPage parse_page(const nlohmann::json& answer, qint64 since);
/// The same, taking the changes out of `answer` instead of copying them.
PullPage parse_page(nlohmann::json&& answer, qint64 since);

/// A payload value of a pulled change as read from the page's body. Views last as long as
/// the ReadPage that holds them.
struct PageValue {
    enum class Kind : quint8 {
        Null,
        Bool,
        Int,         ///< within 64 signed bits
        BigUnsigned, ///< an integer beyond 64 signed bits, below 2^64
        Float,
        Text,   ///< UTF-8, escapes resolved
        Nested, ///< an object or an array; `text` holds its JSON text
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    qint64 integer = 0;
    quint64 big = 0;
    double real = 0;
    std::string_view text;
};

struct PageField {
    std::string_view key; ///< UTF-8, escapes resolved
    PageValue value;
};

/// One change of a page, after the checks that make it applicable (those of parse_incoming()).
struct PageChange {
    int table = -1; ///< index in shared_tables()
    char op = 0;    ///< 'I', 'U', 'D' or 'A'
    qint64 pk = 0;
    bool has_payload = false; ///< the payload is an object
    quint32 first_field = 0;  ///< its fields in ReadPage::fields, duplicate keys included, in order
    quint32 field_count = 0;
};

/// A page answer read straight from its body, each change checked as parse_incoming() checks
/// it (nothing for a change to ignore). Keeps the body its views point into.
struct ReadPage {
    std::vector<std::optional<PageChange>> changes;
    std::vector<PageField> fields;
    qint64 next_cursor = 0;
    bool more = false;

    const PageField* begin_fields(const PageChange& c) const { return fields.data() + c.first_field; }
    const PageField* end_fields(const PageChange& c) const { return fields.data() + c.first_field + c.field_count; }

    QByteArray body;
    std::unique_ptr<char[]> decoded; ///< text that held escapes, resolved
};
/// The same page, changes and errors as parse_page(parse_answer(body), since) followed by
/// parse_incoming() of each change, without building any JSON value.
ReadPage read_page(const QByteArray& body, qint64 since);
/// A change's payload as a parsed document holds it (the last of duplicate keys kept); null
/// without one.
nlohmann::json payload_json(const ReadPage& page, const PageChange& change);

/// The query of a page request: "since=<cursor>&limit=<n>".
QString page_query(qint64 since, int limit);

} // namespace sync_protocol
