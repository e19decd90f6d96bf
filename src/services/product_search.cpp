/*
 * Searches products for the stock list, the point of sale and barcode look-ups. Text is first
 * folded to lower case without accents, and the same folding serves both the SQL function
 * apothix_fold and the keys held in memory. The stock list comes from a catalogue kept in memory
 * per connection: each request refreshes it with the help of its change watch, filters it, and
 * turns the hits into rows. Point of sale and barcode look-ups query the database on each call. A
 * statement that uses apothix_fold needs install_fold_function() to have run on its connection.
 */
#include "services/product_search.h"

#include "core/dates.h"
#include "services/pos_search.h"
#include "services/stock.h"

#include <QDebug>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace product_search {
namespace {

// Set once a connection reported that FTS5 is not compiled in.
std::atomic<bool> g_fts_unavailable{false};

// The order matters: make_entry() reads these columns by position, with the id first. The left
// join keeps products without a supplier, whose fournisseur_nom is then NULL.
const QString CATALOGUE_COLUMNS =
    QStringLiteral("SELECT m.id, m.nom, m.quantite, m.prix_vente, m.prix_achat, m.date_expiration, m.categorie, "
                   "m.code_barre, m.fournisseur_id, f.nom AS fournisseur_nom "
                   "FROM medicaments m LEFT JOIN fournisseurs f ON f.id = m.fournisseur_id");

// Same names in the same order as the SELECT above. from_rows() finds values by these names and
// row() labels its values with them, so a column added to one list must be added to the other.
const QStringList CATALOGUE_NAMES = {QStringLiteral("id"),         QStringLiteral("nom"),
                                     QStringLiteral("quantite"),   QStringLiteral("prix_vente"),
                                     QStringLiteral("prix_achat"), QStringLiteral("date_expiration"),
                                     QStringLiteral("categorie"),  QStringLiteral("code_barre"),
                                     QStringLiteral("fournisseur_id"), QStringLiteral("fournisseur_nom")};

} // namespace

bool index_available(Database& db)
{
    if (g_fts_unavailable.load())
        return false;
    // The schema upgrade makes the index with its triggers; a file without them (a library
    // without FTS5) has none.
    const bool present =
        db.scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                 "('medicaments_fts', 'medicaments_fts_ai', 'medicaments_fts_ad', "
                                 "'medicaments_fts_au')"))
            .toInt() == 4;
    // The library is asked only when one of the four objects is missing. If it does have FTS5 the
    // flag stays clear, so a later call looks again and can find an index made in the meantime.
    if (!present && db.scalar(QStringLiteral("SELECT sqlite_compileoption_used('ENABLE_FTS5')")).toInt() == 0)
        g_fts_unavailable.store(true);
    return present;
}

SearchTooLong::SearchTooLong()
    : AppError(QStringLiteral("La recherche est limitée à %1 caractères : raccourcissez le texte.")
                   .arg(MAX_SEARCH_LENGTH))
{
}

void check_search_length(const QString& text)
{
    // UTF-16 units are never fewer than characters, so the short test settles most texts and the
    // conversion runs only when the units exceed the limit. Ten emoji are twenty units but count
    // as ten.
    const QString t = text.trimmed();
    // Characters, not UTF-16 units: a character outside the BMP counts once.
    if (t.size() > MAX_SEARCH_LENGTH && t.toUcs4().size() > MAX_SEARCH_LENGTH)
        throw SearchTooLong();
}

namespace {

// Appends the folded form of one character, which may be nothing, one letter or several. É becomes
// é, which decomposes into e and U+0301; the recursion appends the e and drops the accent.
void fold_code_point(char32_t c, QString& out, int depth = 0)
{
    if (c < 0x80) {
        out += QChar(c >= 'A' && c <= 'Z' ? char16_t(c + 32) : char16_t(c));
        return;
    }
    // Lowering comes before the switch so that Œ and Æ reach the lower-case cases below. These
    // letters have no canonical decomposition and need their own spelling.
    c = QChar::toLower(c);
    switch (c) {
    case 0x0153: // œ
        out += QLatin1String("oe");
        return;
    case 0x00E6: // æ
        out += QLatin1String("ae");
        return;
    case 0x00DF: // ß
    case 0x1E9E:
        out += QLatin1String("ss");
        return;
    default:
        break;
    }
    // A combining accent vanishes, so a name stored as e followed by U+0301 gets the same key as
    // one stored with é.
    if (QChar::category(c) == QChar::Mark_NonSpacing)
        return;
    // Only canonical decompositions are followed; a compatibility one, such as that of ½, leaves
    // the character as it is. The depth bounds the recursion: a part reached at depth 4 is
    // appended without being split further.
    if (depth < 4 && QChar::decompositionTag(c) == QChar::Canonical) {
        const QString d = QChar::decomposition(c);
        for (const char32_t part : d.toUcs4())
            fold_code_point(part, out, depth + 1);
        return;
    }
    if (QChar::requiresSurrogates(c)) {
        out += QChar(QChar::highSurrogate(c));
        out += QChar(QChar::lowSurrogate(c));
    } else {
        out += QChar(char16_t(c));
    }
}

// Guards g_fold_installed, which any connection's installation or closing may change.
std::mutex g_fold_mutex;
// Connections that already have apothix_fold, by address. An address can be reused after a close,
// hence the removal in forget_fold().
std::unordered_map<sqlite3*, bool> g_fold_installed;

// Called by SQLite with the connection as its argument when the function is destroyed. It takes
// the mutex itself, so the mutex must not be held around a call that can trigger it.
void forget_fold(void* conn)
{
    std::lock_guard lock(g_fold_mutex);
    g_fold_installed.erase(static_cast<sqlite3*>(conn));
}

// The SQL face of fold_utf8(). NULL stays NULL, so a LIKE on a missing category or barcode is not
// true and the product can still match through another column.
void fold_sql(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The text must be fetched before its length: sqlite3_value_text() may convert the value, and
    // the byte count then refers to the converted UTF-8.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    const QByteArray out = fold_utf8(QString::fromUtf8(text, n));
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since the array is destroyed when this
    // function returns.
    sqlite3_result_text(ctx, out.constData(), int(out.size()), SQLITE_TRANSIENT);
}

// " Doli " becomes "%doli%". A % or _ typed by the user is left alone and acts as a wildcard;
// folded_literal_pattern() is the variant that escapes them.
QString like_pattern(const QString& text)
{
    return QLatin1Char('%') + fold(text.trimmed()) + QLatin1Char('%');
}

} // namespace

// Lower-cases ASCII directly and sends the rest to fold_code_point(). The result can be longer
// than the input, as œ gives two letters, or shorter, as combining accents disappear.
QString fold(QStringView text)
{
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x80) {
            out += QChar(u >= 'A' && u <= 'Z' ? char16_t(u + 32) : u);
            continue;
        }
        char32_t c = u;
        // A valid surrogate pair is joined into one character and its second half skipped. A lone
        // surrogate goes through as a single unit.
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            c = QChar::surrogateToUcs4(u, text.at(i + 1).unicode());
            ++i;
        }
        fold_code_point(c, out);
    }
    return out;
}

// The typed text is matched literally: "50%" gives "%50\%%". SQLite has no escape character by
// default, so the statement must say ESCAPE '\'.
QString folded_literal_pattern(QStringView text)
{
    QString out = QStringLiteral("%");
    // Escaping follows folding, so the added backslashes apply to the characters that are really
    // compared. The backslash is escaped too, or a typed one would swallow the character after it.
    for (const QChar c : fold(text.trimmed())) {
        if (c == u'%' || c == u'_' || c == u'\\')
            out += u'\\';
        out += c;
    }
    return out + u'%';
}

QByteArray fold_utf8(QStringView text)
{
    // Most names are ASCII: fold those bytes in place.
    bool ascii = true;
    for (const QChar c : text)
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    // Past this point every character is ASCII, so the Latin-1 bytes below are also valid UTF-8.
    if (!ascii)
        return fold(text).toUtf8();
    QByteArray out = text.toLatin1();
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return out;
}

// Same result as folding the decoded text, without building a QString when the bytes are all
// ASCII. In UTF-8 any other character has bytes of 0x80 or more, so one such byte is enough to
// take the full path.
QByteArray fold_utf8(const char* utf8, qsizetype bytes)
{
    for (qsizetype i = 0; i < bytes; ++i)
        if (static_cast<unsigned char>(utf8[i]) >= 0x80)
            return fold(QString::fromUtf8(utf8, bytes)).toUtf8();
    QByteArray out(utf8, bytes);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c + 32);
    return out;
}

// May be called before each query: a connection already in the map returns at once.
void install_fold_function(sqlite3* conn)
{
    {
        // The lock ends with this block because SQLite runs forget_fold() when registration fails
        // or replaces an earlier function. That callback locks the same mutex, which is not
        // recursive, and would deadlock.
        std::lock_guard lock(g_fold_mutex);
        if (g_fold_installed.count(conn))
            return;
    }
    // The destructor runs when the connection closes, so a later connection at the same address
    // gets the function again.
    const int rc = sqlite3_create_function_v2(conn, "apothix_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, conn,
                                              fold_sql, nullptr, nullptr, forget_fold);
    if (rc != SQLITE_OK)
        database::throw_error(conn, rc, QStringLiteral("apothix_fold"));
    std::lock_guard lock(g_fold_mutex);
    g_fold_installed[conn] = true;
}

// Builds the SQL and its values side by side: each clause adds its placeholders and its parameters
// in the same order, which is what binds them correctly. With a text, the connection needs
// apothix_fold.
Statement catalogue_statement(const CatalogueQuery& query)
{
    Statement st;
    QString where;
    const QString text = query.text.trimmed();
    if (!text.isEmpty()) {
        const QString pattern = like_pattern(text);
        where += QStringLiteral(" AND (apothix_fold(m.nom) LIKE ? OR apothix_fold(m.categorie) LIKE ? "
                                "OR apothix_fold(m.code_barre) LIKE ?)");
        st.params << pattern << pattern << pattern;
    }
    switch (query.filter) {
    case StockFilter::All:
        break;
    // Products at zero belong to the out-of-stock filter, and the threshold itself is excluded:
    // with 10, quantities 1 to 9 are listed.
    case StockFilter::LowStock:
        where += QStringLiteral(" AND m.quantite > 0 AND m.quantite < ?");
        st.params << query.low_stock_threshold;
        break;
    case StockFilter::OutOfStock:
        where += QStringLiteral(" AND m.quantite = 0");
        break;
    case StockFilter::ExpiringSoon: {
        // Both bounds included; the pharmacy's local date, not the UTC one, decides what "today" is.
        const QDate today = query.today.isValid() ? query.today : dates::local_today();
        where += QStringLiteral(" AND m.date_expiration >= ? AND m.date_expiration <= ?");
        // ISO dates sort as text in calendar order, so plain string comparison works. With today
        // at 2024-01-30 and 5 days, the range is 2024-01-30 to 2024-02-04.
        st.params << today.toString(Qt::ISODate) << today.addDays(query.expiry_alert_days).toString(Qt::ISODate);
        break;
    }
    case StockFilter::Category:
        where += QStringLiteral(" AND m.categorie = ?");
        st.params << query.category;
        break;
    }
    st.sql = CATALOGUE_COLUMNS;
    // Each clause starts with " AND ", five characters; dropping them from the first leaves a
    // valid condition. " AND m.quantite = 0" becomes " WHERE m.quantite = 0".
    if (!where.isEmpty())
        st.sql += QStringLiteral(" WHERE ") + where.mid(5);
    // The id settles equal names, so the order is the same from one call to the next.
    // CatalogueList::before() keeps this order in memory and must change with it.
    st.sql += QStringLiteral(" ORDER BY m.nom, m.id");
    return st;
}

// A product with 12 units, 5 of them expired, is listed with 7; one with 5 units, all expired, is
// left out. COALESCE covers products without an expired lot, for which the join finds no row.
Statement pos_statement(const QString& text)
{
    // The stock listed is what may be sold: the count less the units of expired lots.
    Statement st;
    st.sql = QStringLiteral("SELECT m.id, m.nom, m.quantite - COALESCE(x.n, 0) AS quantite, m.prix_vente, "
                            "m.code_barre FROM medicaments m LEFT JOIN ") +
             stock::expired_units_sql() +
             QStringLiteral(" x ON x.medicament_id = m.id WHERE m.quantite - COALESCE(x.n, 0) > 0");
    // The date goes first because the expired-units subquery stands before the text placeholders
    // in the SQL.
    st.params << dates::local_today_iso();
    if (!text.trimmed().isEmpty()) {
        const QString pattern = like_pattern(text);
        st.sql += QStringLiteral(" AND (apothix_fold(m.nom) LIKE ? OR apothix_fold(m.code_barre) LIKE ?)");
        st.params << pattern << pattern;
    }
    st.sql += QStringLiteral(" ORDER BY m.nom, m.id");
    return st;
}

// Tells what to reread since the previous poll: nothing, some product ids, or the whole list. The
// first poll asks for a reload, since there is no earlier state to compare with.
ChangeWatch::Changes ChangeWatch::poll(Database& db)
{
    Changes out;
    // data_version moves when another connection commits, and the total below counts this
    // connection's own row changes, so both are needed. They are read before the log: a commit
    // that arrives in between makes the next poll look again.
    const qint64 version = db.scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
    const qint64 changes = sqlite3_total_changes64(db.conn());
    if (m_primed && version == m_data_version && changes == m_changes)
        return out;
    // The change log numbers its rows without gaps (AUTOINCREMENT, rolled back with its transaction):
    // rows missing from the new range were drained, and a changed sync state may mean a pull that
    // wrote without logging. Either way only a reload is sure.
    const qint64 seq =
        db.scalar(QStringLiteral("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'sync_outbox'), 0)"))
            .toLongLong();
    // The lot back-fill note changes nothing a list shows.
    const QString state = db.scalar(QStringLiteral("SELECT COALESCE(group_concat(key || '=' || value, char(31)), '') "
                                                   "FROM (SELECT key, value FROM sync_state "
                                                   "WHERE key <> 'lot_backfill_due' ORDER BY key)"))
                              .toString();
    // Bounds the ids one poll can return. Past this many log rows the list is reloaded instead of
    // patched.
    const qint64 MAX_LOGGED = 20000;
    if (!m_primed || state != m_sync_state || seq < m_log_seq || seq - m_log_seq > MAX_LOGGED) {
        out.reload = true;
    } else if (seq > m_log_seq) {
        // The upper bound leaves rows logged after seq was read to the next poll, so the count
        // check below stays exact.
        const Rows rows =
            db.fetchall(QStringLiteral("SELECT table_name, row_pk FROM sync_outbox WHERE id > ? AND id <= ?"),
                        {m_log_seq, seq});
        // Going from 100 to 105 must give 5 rows; with 4, one change is gone from the log and its
        // product is unknown.
        if (rows.size() != seq - m_log_seq) {
            out.reload = true;
        } else {
            for (const Row& r : rows) {
                const QString table = r.value(0).toString();
                if (table == QLatin1String("medicaments"))
                    out.products << r.value(1).toLongLong();
                else if (table == QLatin1String("fournisseurs"))
                    out.reload = true; // a supplier's name shows on every product row
            }
        }
    }
    // A reload covers every product, so ids collected before a supplier row was met are dropped.
    if (out.reload)
        out.products.clear();
    // The new position is stored on the reload path too. The caller must therefore act on the
    // returned changes, as the next poll will not report them again.
    m_primed = true;
    m_data_version = version;
    m_changes = changes;
    m_log_seq = seq;
    m_sync_state = state;
    return out;
}

// The code is compared exactly, apart from blanks around it. Among products sharing a code the
// lowest id wins, after the stock test: if id 3 has none left and id 8 has five, in_stock_only
// gives 8.
Statement barcode_statement(const QString& code, bool in_stock_only)
{
    Statement st;
    st.sql = QStringLiteral("SELECT id, nom, quantite, prix_vente, prix_achat, categorie, code_barre "
                            "FROM medicaments WHERE code_barre = ?");
    if (in_stock_only)
        st.sql += QStringLiteral(" AND quantite > 0");
    st.sql += QStringLiteral(" ORDER BY id LIMIT 1");
    st.params << code.trimmed();
    return st;
}

// ---------------------------------------------------------------------------------------------
// CatalogueList

namespace {

// SQLite's order between types: NULL, then numbers, texts and blobs. Integers and floats share a
// rank because they compare by value.
int type_rank(int type)
{
    switch (type) {
    case SQLITE_NULL:
        return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return 1;
    case SQLITE_TEXT:
        return 2;
    default:
        return 3;
    }
}

// A cell keeps a float's bits in its integer field; memcpy reads them back unchanged, where a cast
// would convert the number.
double as_double(qint64 v, int type)
{
    if (type == SQLITE_FLOAT) {
        double d;
        std::memcpy(&d, &v, sizeof d);
        return d;
    }
    return double(v);
}

// Plain substring or LIKE, on folded keys; `pattern` is '%' + needle + '%'.
struct Matcher {
    // Must stay declared before the other two members: members are initialised in declaration
    // order, and both initialisers read the needle.
    QByteArray needle;
    QByteArray pattern;
    // False when the text holds % or _, which must act as wildcards here as they do in the SQL
    // search, or a NUL, at which strstr would stop.
    bool plain = true;
    explicit Matcher(const QString& text)
        : needle(fold_utf8(text.trimmed())), pattern('%' + needle + '%'),
          plain(!needle.contains('%') && !needle.contains('_') && !needle.contains('\0'))
    {
    }
    // The key must end with a NUL, as add_key() leaves it. An empty needle matches every key.
    bool operator()(const char* key) const
    {
        return plain ? std::strstr(key, needle.constData()) != nullptr : pos_search::like(pattern.constData(), key);
    }
};

} // namespace

// The unary plus keeps SQLite from using an index on nom for the sort, without changing the order.
QString CatalogueList::load_sql()
{
    // Measured on 50,000 products (bench/ plan figures): sorting what the scan read is faster than
    // walking idx_med_nom with one table look-up per product.
    return CATALOGUE_COLUMNS + QStringLiteral(" ORDER BY +m.nom, m.id");
}

QByteArray CatalogueList::text_bytes(const Cell& c) const
{
    return QByteArray(m_text.constData() + c.v, c.len);
}

// Returns an offset rather than a pointer, because later appends may move the buffer. In an empty
// buffer "doli" is at 0 and the next key at 5, after the terminator.
qsizetype CatalogueList::add_key(const QByteArray& folded)
{
    const qsizetype at = m_keys.size();
    m_keys.append(folded);
    m_keys.append('\0');
    return at;
}

// Builds an entry from variants and appends its texts and keys to this list's buffers, so the
// entry means something only together with this list.
CatalogueList::Entry CatalogueList::make_entry(qint64 id, const QVariant* values)
{
    Entry e;
    e.id = id;
    // The id has its own field, so column c sits in cell c - 1.
    for (int c = 1; c < ColumnCount; ++c) {
        const QVariant& v = values[c];
        Cell& cell = e.cells[c - 1];
        switch (v.typeId()) {
        case QMetaType::UnknownType:
            cell.type = SQLITE_NULL;
            break;
        case QMetaType::Double: {
            const double d = v.toDouble();
            // The double's bits go into the integer field as they are; as_double() reads them
            // back.
            std::memcpy(&cell.v, &d, sizeof d);
            cell.type = SQLITE_FLOAT;
            break;
        }
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::Bool:
            cell.v = v.toLongLong();
            cell.type = SQLITE_INTEGER;
            break;
        default: {
            const QByteArray b = v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
            // For text and blobs the cell holds an offset into m_text and a length in bytes, not
            // characters.
            cell.v = m_text.size();
            cell.len = qint32(b.size());
            cell.type = v.typeId() == QMetaType::QByteArray ? SQLITE_BLOB : SQLITE_TEXT;
            m_text.append(b);
            break;
        }
        }
    }
    const Column keyed[] = {Nom, Categorie, CodeBarre};
    for (int k = 0; k < 3; ++k) {
        const QVariant& v = values[keyed[k]];
        // What apothix_fold() sees: the value as text, NULL staying NULL.
        e.keys[k] = v.typeId() == QMetaType::UnknownType ? -1 : add_key(fold_utf8(v.toString()));
    }
    return e;
}

CatalogueList::Entry CatalogueList::make_entry(sqlite3_stmt* st)
{
    // Straight from the statement: one variant per value costs more than the query on a large catalogue.
    Entry e;
    e.id = sqlite3_column_int64(st, 0);
    for (int c = 1; c < ColumnCount; ++c) {
        Cell& cell = e.cells[c - 1];
        // The type is read before any value: once a sqlite3_column call has converted a value, its
        // reported type is undefined.
        cell.type = quint8(sqlite3_column_type(st, c));
        switch (cell.type) {
        case SQLITE_INTEGER:
            cell.v = sqlite3_column_int64(st, c);
            break;
        case SQLITE_FLOAT: {
            const double d = sqlite3_column_double(st, c);
            std::memcpy(&cell.v, &d, sizeof d);
            break;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(cell.type == SQLITE_TEXT
                                                         ? static_cast<const void*>(sqlite3_column_text(st, c))
                                                         : sqlite3_column_blob(st, c));
            cell.len = sqlite3_column_bytes(st, c);
            cell.v = m_text.size();
            // Copied now, because SQLite's pointer is valid only until the next step or
            // conversion.
            m_text.append(p, cell.len);
            break;
        }
        default:
            cell.type = SQLITE_NULL;
            break;
        }
    }
    // Keys come after all the cells, since asking for a number as text converts it inside the
    // statement. A name stored as the integer 500 keeps an integer cell and gets the key "500".
    const Column keyed[] = {Nom, Categorie, CodeBarre};
    for (int k = 0; k < 3; ++k) {
        const int c = keyed[k];
        if (e.cells[c - 1].type == SQLITE_NULL)
            continue;
        // What apothix_fold() sees: the value as text.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
        e.keys[k] = add_key(fold_utf8(t, sqlite3_column_bytes(st, c)));
    }
    return e;
}

// Both entries must have their texts in this list's buffer. Ids differ between products, so no two
// tie, which gives update() one definite place for each.
bool CatalogueList::before(const Entry& a, const Entry& b) const
{
    // ORDER BY nom, id: SQLite's order of types, then numbers by value and texts by their bytes.
    const Cell& x = a.cells[Nom - 1];
    const Cell& y = b.cells[Nom - 1];
    const int rx = type_rank(x.type);
    const int ry = type_rank(y.type);
    if (rx != ry)
        return rx < ry;
    if (rx == 1) {
        const double dx = as_double(x.v, x.type);
        const double dy = as_double(y.v, y.type);
        if (dx != dy)
            return dx < dy;
    } else if (rx >= 2) {
        const int n = std::min(x.len, y.len);
        // Byte order, as in SQLite's default collation: "Zyrtec" comes before "aspirine" because Z
        // is 0x5A and a is 0x61.
        const int cmp = std::memcmp(m_text.constData() + x.v, m_text.constData() + y.v, size_t(n));
        if (cmp != 0)
            return cmp < 0;
        // When one name is the start of the other, the shorter comes first: "Doli" before
        // "Doliprane".
        if (x.len != y.len)
            return x.len < y.len;
    }
    return a.id < b.id;
}

namespace {

using StmtPtr = database::RawStatement;

StmtPtr prepare(sqlite3* c, const QString& sql)
{
    return database::prepare_raw(c, sql.toUtf8(), QStringLiteral("catalogue"));
}

} // namespace

// The rows arrive in the order before() defines, so they are appended without sorting.
CatalogueList CatalogueList::load(Database& db)
{
    sqlite3* c = db.conn();
    const StmtPtr st = prepare(c, load_sql());
    CatalogueList list;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        list.m_entries.append(list.make_entry(st.get()));
    // The loop also ends on an error; testing for SQLITE_DONE keeps a partly read list from being
    // taken for the full one.
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, QStringLiteral("catalogue"));
    return list;
}

// Accepts rows in any order and with their columns in any order: values are looked up by name,
// then the list is sorted.
CatalogueList CatalogueList::from_rows(const Rows& rows)
{
    CatalogueList list;
    QVariant values[ColumnCount];
    for (const Row& r : rows) {
        for (int i = 0; i < ColumnCount; ++i)
            values[i] = r.value(CATALOGUE_NAMES.at(i));
        list.m_entries.append(list.make_entry(values[Id].toLongLong(), values));
    }
    std::stable_sort(list.m_entries.begin(), list.m_entries.end(),
                     [&list](const Entry& a, const Entry& b) { return list.before(a, b); });
    return list;
}

// Gives the value back in its stored type, with an invalid variant for NULL. The entry must be a
// valid index, such as those filter() returns.
QVariant CatalogueList::value(int entry, Column column) const
{
    if (column == Id)
        return QVariant(qlonglong(m_entries.at(entry).id));
    const Cell& c = cell(entry, column);
    switch (c.type) {
    case SQLITE_INTEGER:
        return QVariant(qlonglong(c.v));
    case SQLITE_FLOAT:
        return QVariant(as_double(c.v, c.type));
    case SQLITE_TEXT:
        return QVariant(QString::fromUtf8(m_text.constData() + c.v, c.len));
    case SQLITE_BLOB:
        return QVariant(text_bytes(c));
    default:
        return QVariant();
    }
}

Row CatalogueList::row(int entry) const
{
    // The column names are built once and shared by all rows, so each row carries only its values.
    static const auto columns = std::make_shared<const QStringList>(CATALOGUE_NAMES);
    QVariantList values;
    values.reserve(ColumnCount);
    for (int c = 0; c < ColumnCount; ++c)
        values << value(entry, Column(c));
    return Row(columns, std::move(values));
}

namespace {

// SQLite's comparison of a stored value with a bound integer or text: NULL is never true, numbers
// come before texts, texts compare by their bytes.
struct Compared {
    bool null = false;
    // Only the sign counts, as a memcmp result is stored here unchanged.
    int order = 0;
};

} // namespace

// The in-memory counterpart of catalogue_statement(); the two must accept the same products. It
// returns positions in ascending order, hence already sorted by name, and they hold only until the
// list next changes.
QVector<int> CatalogueList::filter(const CatalogueQuery& query) const
{
    check_search_length(query.text);
    const Matcher match(query.text);
    const bool any_text = !query.text.trimmed().isEmpty();
    const QDate today = query.today.isValid() ? query.today : dates::local_today();
    const QByteArray from = today.toString(Qt::ISODate).toUtf8();
    const QByteArray to = today.addDays(query.expiry_alert_days).toString(Qt::ISODate).toUtf8();
    const QByteArray category = query.category.toUtf8();
    const auto compare_number = [](const Cell& c, double n) {
        Compared r;
        const int rank = type_rank(c.type);
        if (rank == 0)
            r.null = true;
        else if (rank == 1) {
            const double d = as_double(c.v, c.type);
            r.order = d < n ? -1 : (d > n ? 1 : 0);
        } else {
            r.order = 1;
        }
        return r;
    };
    // A number sorts before any text and a blob after it. For two texts the shared length is
    // compared first and the lengths decide a tie, so equality needs the same bytes and the same
    // length.
    const auto compare_text = [this](const Cell& c, const QByteArray& t) {
        Compared r;
        const int rank = type_rank(c.type);
        if (rank == 0) {
            r.null = true;
        } else if (rank == 1) {
            r.order = -1;
        } else if (rank == 3) {
            r.order = 1;
        } else {
            const int n = std::min<int>(c.len, int(t.size()));
            const int cmp = std::memcmp(m_text.constData() + c.v, t.constData(), size_t(n));
            r.order = cmp != 0 ? cmp : (c.len < t.size() ? -1 : (c.len > t.size() ? 1 : 0));
        }
        return r;
    };
    const char* keys = m_keys.constData();
    QVector<int> out;
    for (int i = 0; i < m_entries.size(); ++i) {
        const Entry& e = m_entries.at(i);
        switch (query.filter) {
        case StockFilter::All:
            break;
        case StockFilter::LowStock: {
            const Compared a = compare_number(e.cells[Quantite - 1], 0);
            const Compared b = compare_number(e.cells[Quantite - 1], query.low_stock_threshold);
            // With a threshold of 10: quantity 0 fails the first comparison, 10 fails the second,
            // 9 passes both. NULL fails, as it would in SQL.
            if (a.null || a.order <= 0 || b.null || b.order >= 0)
                continue;
            break;
        }
        case StockFilter::OutOfStock: {
            const Compared a = compare_number(e.cells[Quantite - 1], 0);
            if (a.null || a.order != 0)
                continue;
            break;
        }
        case StockFilter::ExpiringSoon: {
            const Compared a = compare_text(e.cells[DateExpiration - 1], from);
            const Compared b = compare_text(e.cells[DateExpiration - 1], to);
            if (a.null || a.order < 0 || b.null || b.order > 0)
                continue;
            break;
        }
        case StockFilter::Category: {
            // The category is compared byte for byte, without folding, as the SQL filter does:
            // "Sirop" and "sirop" are two categories here, though a text search finds both.
            const Compared a = compare_text(e.cells[Categorie - 1], category);
            if (a.null || a.order != 0)
                continue;
            break;
        }
        }
        if (any_text) {
            bool hit = false;
            // One matching key among name, category and barcode is enough. A negative offset marks
            // a NULL value, which has no key.
            for (const qsizetype k : e.keys)
                if (k >= 0 && match(keys + k)) {
                    hit = true;
                    break;
                }
            if (!hit)
                continue;
        }
        out.append(i);
    }
    return out;
}

// Rereads the given products and puts them back in order without reloading the others. Ids may
// repeat, may be new, or may no longer exist in the database.
void CatalogueList::update(Database& db, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return;
    QVector<qint64> touched(ids.cbegin(), ids.cend());
    // Sorted for the binary searches below, and made unique so that each id takes one placeholder.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    // Read everything first, so a failure leaves the list as it was.
    QString marks;
    for (qsizetype i = 0; i < touched.size(); ++i)
        marks += i ? QStringLiteral(",?") : QStringLiteral("?");
    sqlite3* c = db.conn();
    const StmtPtr st = prepare(c, CATALOGUE_COLUMNS + QStringLiteral(" WHERE m.id IN (") + marks + QLatin1Char(')'));
    for (qsizetype i = 0; i < touched.size(); ++i)
        sqlite3_bind_int64(st.get(), int(i + 1), touched.at(i));
    CatalogueList fresh;
    int rc;
    // make_entry() runs on this list, not on the fresh one, so the offsets already point into this
    // list's buffers. before() can then compare new entries with old ones, and they are moved in
    // without copying any text.
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW)
        fresh.m_entries.append(make_entry(st.get())); // texts into this list
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, QStringLiteral("catalogue"));

    // Counts the bytes an entry leaves unused in the two buffers. Nothing is freed here; compact()
    // reclaims them later.
    const auto forget = [this](const Entry& e) {
        for (const Cell& cl : e.cells)
            m_dead += cl.len;
        for (const qsizetype k : e.keys)
            if (k >= 0)
                m_dead += qsizetype(std::strlen(m_keys.constData() + k)) + 1;
    };
    // A product that keeps its place in the order (a sale changes counts, not names) is replaced
    // where it is; the others are taken out and put back in order. Going left to right, each
    // replacement is checked against its neighbours as they then are, so the list stays sorted.
    QHash<qint64, qsizetype> fresh_at;
    for (qsizetype i = 0; i < fresh.m_entries.size(); ++i)
        fresh_at.insert(fresh.m_entries.at(i).id, i);
    QVector<bool> placed(fresh.m_entries.size(), false);
    QVector<qint64> moved; // touched ids no longer where they were (or deleted)
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const qint64 id = m_entries.at(i).id;
        if (!std::binary_search(touched.cbegin(), touched.cend(), id))
            continue;
        // An id absent from the fresh rows was deleted. It falls through to the moved list and is
        // removed without being put back.
        const auto found = fresh_at.constFind(id);
        if (found != fresh_at.cend()) {
            const Entry& f = fresh.m_entries.at(*found);
            if ((i == 0 || before(m_entries.at(i - 1), f)) &&
                (i + 1 == m_entries.size() || before(f, m_entries.at(i + 1)))) {
                forget(m_entries.at(i));
                m_entries[i] = f;
                placed[*found] = true;
                continue;
            }
        }
        moved.append(id);
    }
    if (!moved.isEmpty()) {
        std::sort(moved.begin(), moved.end());
        // Closes the gaps in one pass and keeps the remaining order, where removing entries one by
        // one would shift the tail each time.
        qsizetype kept = 0;
        for (qsizetype i = 0; i < m_entries.size(); ++i) {
            const Entry& e = m_entries.at(i);
            if (std::binary_search(moved.cbegin(), moved.cend(), e.id)) {
                forget(e);
                continue;
            }
            if (kept != i)
                m_entries[kept] = e;
            ++kept;
        }
        m_entries.resize(kept);
    }
    // What is left is either new or out of its old place. The list is sorted before each insertion
    // and stays so after it, which lower_bound requires.
    for (qsizetype i = 0; i < fresh.m_entries.size(); ++i) {
        if (placed.at(i))
            continue;
        const Entry& f = fresh.m_entries.at(i);
        const auto at = std::lower_bound(m_entries.begin(), m_entries.end(), f,
                                         [this](const Entry& a, const Entry& b) { return before(a, b); });
        m_entries.insert(at, f);
    }
    // With 1,000 bytes in the two buffers, 501 unused ones trigger the rewrite and 500 do not.
    // This keeps the cost of copying rare against the updates that caused it.
    if (m_dead > (m_text.size() + m_keys.size()) / 2)
        compact();
}

// Rewrites both buffers with only what the entries still use and updates their offsets. Entry
// order does not change, so positions from filter() stay valid.
void CatalogueList::compact()
{
    QByteArray text;
    QByteArray keys;
    text.reserve(m_text.size());
    keys.reserve(m_keys.size());
    for (Entry& e : m_entries) {
        for (Cell& cl : e.cells)
            if (cl.type == SQLITE_TEXT || cl.type == SQLITE_BLOB) {
                const qint64 at = text.size();
                text.append(m_text.constData() + cl.v, cl.len);
                cl.v = at;
            }
        for (qsizetype& k : e.keys)
            if (k >= 0) {
                const qsizetype at = keys.size();
                // The added byte copies the terminating NUL, without which this key would run into
                // the next.
                keys.append(m_keys.constData() + k, qsizetype(std::strlen(m_keys.constData() + k)) + 1);
                k = at;
            }
    }
    // The old buffers are replaced only now, because each copy above reads from them.
    m_text = std::move(text);
    m_keys = std::move(keys);
    m_dead = 0;
}

// Returns whether the list was reread, in whole or in part; false means it was left untouched.
bool CatalogueList::apply(Database& db, const ChangeWatch::Changes& changes)
{
    // load() builds a separate list that is assigned only once complete, so a failed read leaves
    // the current one in place.
    if (changes.reload) {
        *this = load(db);
        return true;
    }
    if (changes.products.isEmpty())
        return false;
    update(db, changes.products);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Service functions

namespace {

// The list and its watch belong together: the watch remembers the database state the list was last
// brought up to.
struct KeptCatalogue {
    CatalogueList list;
    ChangeWatch watch;
};

// Guards the map below, not the contents of the lists, which are used after the lock is released.
std::mutex g_lists_mutex;
// Shared pointers, so a list being used survives the removal of its entry from the map.
std::unordered_map<sqlite3*, std::shared_ptr<KeptCatalogue>> g_lists;

void forget_connection(void* conn)
{
    std::lock_guard lock(g_lists_mutex);
    g_lists.erase(static_cast<sqlite3*>(conn));
}

// Exists only to be registered: SQLite ties a destructor to a function, and that is how the
// connection's closing is noticed. Its result has no use.
void marker_function(sqlite3_context* ctx, int, sqlite3_value**)
{
    sqlite3_result_null(ctx);
}

// Gives the connection's list, creating an empty one the first time. It is null when the marker
// cannot be registered, since a list kept without it would outlive its connection. As with the
// fold function, the lock is not held while registering.
std::shared_ptr<KeptCatalogue> kept_for(sqlite3* conn)
{
    {
        std::lock_guard lock(g_lists_mutex);
        if (auto it = g_lists.find(conn); it != g_lists.end())
            return it->second;
    }
    // The marker's destructor runs when the connection closes, so a later connection opened at the
    // same address never sees this one's list.
    if (sqlite3_create_function_v2(conn, "apothix_kept_catalogue", 0, SQLITE_UTF8, conn, marker_function, nullptr,
                                   nullptr, forget_connection) != SQLITE_OK)
        return nullptr;
    auto kept = std::make_shared<KeptCatalogue>();
    std::lock_guard lock(g_lists_mutex);
    g_lists[conn] = kept;
    return kept;
}

} // namespace

Rows catalogue(Database& db, const CatalogueQuery& query)
{
    // Checked first, so a text over the limit is refused before the list is created or read.
    check_search_length(query.text);
    auto kept = kept_for(db.conn());
    std::shared_ptr<KeptCatalogue> local;
    // Without a kept list the call still works: a temporary one is loaded in full and dropped on
    // return.
    if (!kept) {
        local = std::make_shared<KeptCatalogue>();
        kept = local;
    }
    kept->list.refresh(db, kept->watch);
    Rows out;
    for (const int i : kept->list.filter(query))
        out.append(kept->list.row(i));
    return out;
}

Rows pos_products(Database& db, const QString& text)
{
    check_search_length(text);
    // Must precede the query, whose SQL calls apothix_fold when there is a text.
    install_fold_function(db.conn());
    const Statement st = pos_statement(text);
    return db.fetchall(st.sql, st.params);
}

std::optional<Row> find_by_barcode(Database& db, const QString& code, bool in_stock_only)
{
    // A blank code would otherwise match a product whose stored barcode is an empty string.
    if (code.trimmed().isEmpty())
        return std::nullopt;
    const Statement st = barcode_statement(code, in_stock_only);
    return db.fetchone(st.sql, st.params);
}

} // namespace product_search
