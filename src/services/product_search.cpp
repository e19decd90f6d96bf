#include "services/product_search.h"

#include "core/dates.h"

#include <QDebug>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace product_search {
namespace {

// Set once a connection reported that FTS5 is not compiled in.
std::atomic<bool> g_fts_unavailable{false};

const QString CATALOGUE_COLUMNS =
    QStringLiteral("SELECT m.id, m.nom, m.quantite, m.prix_vente, m.prix_achat, m.date_expiration, m.categorie, "
                   "m.code_barre, m.fournisseur_id, f.nom AS fournisseur_nom "
                   "FROM medicaments m LEFT JOIN fournisseurs f ON f.id = m.fournisseur_id");

bool index_ready(Database& db)
{
    if (g_fts_unavailable.load())
        return false;
    try {
        return index_available(db);
    } catch (const DbError& e) {
        // A locked file must not stop a search: the literal query still answers.
        qWarning() << "product search index unavailable:" << e.message();
        return false;
    }
}

QString like_body_pos(const QString& text)
{
    return text.trimmed().toLower();
}

} // namespace

bool index_available(Database& db)
{
    if (g_fts_unavailable.load())
        return false;
    // The schema upgrade makes the index with its triggers; a file without them (a library
    // without FTS5) is searched with the literal queries.
    const bool present =
        db.scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                 "('medicaments_fts', 'medicaments_fts_ai', 'medicaments_fts_ad', "
                                 "'medicaments_fts_au')"))
            .toInt() == 4;
    if (!present && db.scalar(QStringLiteral("SELECT sqlite_compileoption_used('ENABLE_FTS5')")).toInt() == 0)
        g_fts_unavailable.store(true);
    return present;
}

QString match_expression(const QString& like_body, const QString& columns)
{
    QStringList phrases;
    QString fragment;
    auto flush = [&] {
        // The trigram index answers for fragments of three characters or more.
        if (fragment.toUcs4().size() >= 3) {
            QString quoted = fragment;
            quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
            phrases << columns + QStringLiteral(" : \"") + quoted + QLatin1Char('"');
        }
        fragment.clear();
    };
    for (const QChar c : like_body) {
        if (c == QLatin1Char('%') || c == QLatin1Char('_'))
            flush();
        else
            fragment += c;
    }
    flush();
    return phrases.join(QStringLiteral(" AND "));
}

namespace {

Statement build_catalogue(const CatalogueQuery& query, Path path, bool index_allowed)
{
    Statement st;
    QString where;
    const QString text = query.text.trimmed();
    QString match;
    // A NUL ends the pattern for LIKE but not for the tokenizer: such a text takes the literal path.
    if (path == Path::Fast && index_allowed && !text.isEmpty() && !text.contains(QChar(0)))
        match = match_expression(text, QStringLiteral("{nom categorie code_barre}"));
    if (!match.isEmpty()) {
        where += QStringLiteral(" AND m.id IN (SELECT rowid FROM medicaments_fts WHERE medicaments_fts MATCH ?)");
        st.params << match;
        st.uses_index = true;
    }
    if (!text.isEmpty()) {
        const QString pattern = QLatin1Char('%') + text + QLatin1Char('%');
        where += QStringLiteral(" AND (m.nom LIKE ? OR m.categorie LIKE ? OR m.code_barre LIKE ?)");
        st.params << pattern << pattern << pattern;
    }
    switch (query.filter) {
    case StockFilter::All:
        break;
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
        st.params << today.toString(Qt::ISODate) << today.addDays(query.expiry_alert_days).toString(Qt::ISODate);
        break;
    }
    case StockFilter::Category:
        where += QStringLiteral(" AND m.categorie = ?");
        st.params << query.category;
        break;
    }
    st.sql = CATALOGUE_COLUMNS;
    if (!where.isEmpty())
        st.sql += QStringLiteral(" WHERE ") + where.mid(5);
    // "+m.nom" keeps the planner off idx_med_nom: walking that index to skip the sort costs a table
    // look-up per product and is several times slower than sorting what the filter kept.
    st.sql += path == Path::Fast ? QStringLiteral(" ORDER BY +m.nom, m.id") : QStringLiteral(" ORDER BY m.nom, m.id");
    return st;
}

Statement build_pos(const QString& text, Path path, bool index_allowed)
{
    Statement st;
    const QString body = like_body_pos(text);
    st.sql = QStringLiteral("SELECT id, nom, quantite, prix_vente, code_barre FROM medicaments WHERE quantite > 0");
    QString match;
    if (path == Path::Fast && index_allowed && !body.isEmpty() && !body.contains(QChar(0)))
        match = match_expression(body, QStringLiteral("{nom code_barre}"));
    if (!match.isEmpty()) {
        st.sql += QStringLiteral(" AND id IN (SELECT rowid FROM medicaments_fts WHERE medicaments_fts MATCH ?)");
        st.params << match;
        st.uses_index = true;
    }
    if (!body.isEmpty()) {
        const QString pattern = QLatin1Char('%') + body + QLatin1Char('%');
        st.sql += QStringLiteral(" AND (LOWER(nom) LIKE ? OR code_barre LIKE ?)");
        st.params << pattern << pattern;
    }
    st.sql += path == Path::Fast ? QStringLiteral(" ORDER BY +nom, id") : QStringLiteral(" ORDER BY nom, id");
    return st;
}

} // namespace

Statement catalogue_statement(const CatalogueQuery& query, Path path)
{
    return build_catalogue(query, path, true);
}

Statement pos_statement(const QString& text, Path path)
{
    return build_pos(text, path, true);
}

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

namespace {

// Texts too short for the trigram index match most of the catalogue: instead of running LIKE over
// every product and sorting them again on each keystroke, the unfiltered list (already in order) is
// kept per connection while nothing has been written, and filtered here with LIKE's own rule.
struct CachedList {
    QString key;
    qint64 data_version = -1;
    qint64 changes = -1;
    Rows rows;
};
struct ConnectionLists {
    CachedList catalogue;
    CachedList pos;
};

std::mutex g_lists_mutex;
std::unordered_map<sqlite3*, std::shared_ptr<ConnectionLists>> g_lists;

void forget_connection(void* conn)
{
    std::lock_guard lock(g_lists_mutex);
    g_lists.erase(static_cast<sqlite3*>(conn));
}

void marker_function(sqlite3_context* ctx, int, sqlite3_value**)
{
    sqlite3_result_null(ctx);
}

std::shared_ptr<ConnectionLists> lists_for(sqlite3* conn)
{
    {
        std::lock_guard lock(g_lists_mutex);
        if (auto it = g_lists.find(conn); it != g_lists.end())
            return it->second;
    }
    // The marker's destructor runs when the connection closes, so a later connection opened at the
    // same address never sees this one's lists.
    if (sqlite3_create_function_v2(conn, "apothix_search_lists", 0, SQLITE_UTF8, conn, marker_function, nullptr,
                                   nullptr, forget_connection) != SQLITE_OK)
        return nullptr;
    auto lists = std::make_shared<ConnectionLists>();
    std::lock_guard lock(g_lists_mutex);
    g_lists[conn] = lists;
    return lists;
}

// The rows of `st`, from the cache while no write was made since: data_version moves when another
// connection commits, total_changes when this one writes.
Rows cached_rows(Database& db, CachedList* slot, const Statement& st)
{
    if (!slot)
        return db.fetchall(st.sql, st.params);
    QString key = st.sql;
    for (const QVariant& p : st.params)
        key += QChar(0x1f) + p.toString();
    const qint64 version = db.scalar(QStringLiteral("PRAGMA data_version")).toLongLong();
    const qint64 changes = sqlite3_total_changes64(db.conn());
    if (slot->key != key || slot->data_version != version || slot->changes != changes) {
        slot->rows = db.fetchall(st.sql, st.params);
        slot->key = key;
        slot->data_version = version;
        slot->changes = changes;
    }
    return slot->rows;
}

// One or two characters without wildcards: a plain substring test reproduces LIKE exactly.
bool short_plain(const QString& text)
{
    if (text.toUcs4().size() > 2)
        return false;
    for (const QChar c : text)
        if (c == QLatin1Char('%') || c == QLatin1Char('_') || c.unicode() == 0)
            return false;
    return true;
}

inline char16_t fold_ascii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c;
}

// `value LIKE '%needle%'` for a needle without wildcards: ASCII letters fold, nothing else does,
// NULL never matches.
bool like_contains(const QVariant& value, const QString& needle)
{
    if (value.isNull())
        return false;
    const QString hay = value.toString();
    const qsizetype n = hay.size();
    const qsizetype m = needle.size();
    for (qsizetype i = 0; i + m <= n; ++i) {
        qsizetype j = 0;
        while (j < m && fold_ascii(hay.at(i + j).unicode()) == fold_ascii(needle.at(j).unicode()))
            ++j;
        if (j == m)
            return true;
    }
    return false;
}

} // namespace

Rows catalogue(Database& db, const CatalogueQuery& query)
{
    const QString text = query.text.trimmed();
    if (short_plain(text)) {
        CatalogueQuery all = query;
        all.text.clear();
        const auto lists = lists_for(db.conn());
        const Rows rows = cached_rows(db, lists ? &lists->catalogue : nullptr, build_catalogue(all, Path::Fast, false));
        if (text.isEmpty())
            return rows;
        Rows kept;
        for (const Row& r : rows)
            if (like_contains(r.value(1), text) || like_contains(r.value(6), text) || like_contains(r.value(7), text))
                kept.append(r);
        return kept;
    }
    const Statement st = build_catalogue(query, Path::Fast, index_ready(db));
    return db.fetchall(st.sql, st.params);
}

Rows pos_products(Database& db, const QString& text)
{
    const QString body = like_body_pos(text);
    if (short_plain(body)) {
        const auto lists = lists_for(db.conn());
        const Rows rows = cached_rows(db, lists ? &lists->pos : nullptr, build_pos(QString(), Path::Fast, false));
        if (body.isEmpty())
            return rows;
        Rows kept;
        for (const Row& r : rows)
            if (like_contains(r.value(1), body) || like_contains(r.value(4), body))
                kept.append(r);
        return kept;
    }
    const Statement st = build_pos(text, Path::Fast, index_ready(db));
    return db.fetchall(st.sql, st.params);
}

std::optional<Row> find_by_barcode(Database& db, const QString& code, bool in_stock_only)
{
    if (code.trimmed().isEmpty())
        return std::nullopt;
    const Statement st = barcode_statement(code, in_stock_only);
    return db.fetchone(st.sql, st.params);
}

} // namespace product_search
