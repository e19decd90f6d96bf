#include "services/product_search.h"

#include "core/dates.h"

#include <QDebug>
#include <atomic>

namespace product_search {
namespace {

// Set once a connection reported that FTS5 is not compiled in.
std::atomic<bool> g_fts_unavailable{false};

const char* const CREATE_INDEX_SQL[] = {
    "CREATE VIRTUAL TABLE IF NOT EXISTS medicaments_fts USING fts5("
    "nom, categorie, code_barre, content='medicaments', content_rowid='id', tokenize='trigram')",
    "CREATE TRIGGER IF NOT EXISTS medicaments_fts_ai AFTER INSERT ON medicaments BEGIN "
    "INSERT INTO medicaments_fts (rowid, nom, categorie, code_barre) "
    "VALUES (NEW.id, NEW.nom, NEW.categorie, NEW.code_barre); END",
    "CREATE TRIGGER IF NOT EXISTS medicaments_fts_ad AFTER DELETE ON medicaments BEGIN "
    "INSERT INTO medicaments_fts (medicaments_fts, rowid, nom, categorie, code_barre) "
    "VALUES ('delete', OLD.id, OLD.nom, OLD.categorie, OLD.code_barre); END",
    // Stock and price updates (every sale) leave the index alone.
    "CREATE TRIGGER IF NOT EXISTS medicaments_fts_au AFTER UPDATE OF id, nom, categorie, code_barre "
    "ON medicaments BEGIN "
    "INSERT INTO medicaments_fts (medicaments_fts, rowid, nom, categorie, code_barre) "
    "VALUES ('delete', OLD.id, OLD.nom, OLD.categorie, OLD.code_barre); "
    "INSERT INTO medicaments_fts (rowid, nom, categorie, code_barre) "
    "VALUES (NEW.id, NEW.nom, NEW.categorie, NEW.code_barre); END",
};

const QString CATALOGUE_COLUMNS = QStringLiteral(
    "SELECT m.id, m.nom, m.quantite, m.prix_vente, m.prix_achat, m.date_expiration, m.categorie, "
    "m.code_barre, m.fournisseur_id, f.nom AS fournisseur_nom "
    "FROM medicaments m LEFT JOIN fournisseurs f ON f.id = m.fournisseur_id");

bool index_present(Database& db)
{
    return db.scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                    "('medicaments_fts', 'medicaments_fts_ai', 'medicaments_fts_ad', "
                                    "'medicaments_fts_au')"))
               .toInt() == 4;
}

bool index_ready(Database& db)
{
    if (g_fts_unavailable.load())
        return false;
    try {
        return ensure_index(db);
    } catch (const DbError& e) {
        // A locked file must not stop a search: the literal query still answers.
        qWarning() << "product search index unavailable:" << e.message();
        return false;
    }
}

QString like_body_pos(const QString& text) { return text.trimmed().toLower(); }

}  // namespace

bool ensure_index(Database& db)
{
    if (g_fts_unavailable.load())
        return false;
    if (index_present(db))
        return true;
    Transaction tx(db);
    try {
        for (const char* sql : CREATE_INDEX_SQL)
            db.execute(QString::fromUtf8(sql));
    } catch (const DbError& e) {
        if (e.message().contains(QStringLiteral("no such module"))) {
            g_fts_unavailable.store(true);
            return false;
        }
        throw;
    }
    // A table made now, or one whose triggers were lost, is refilled from the catalogue.
    db.execute(QStringLiteral("INSERT INTO medicaments_fts (medicaments_fts) VALUES ('rebuild')"));
    tx.commit();
    return true;
}

void rebuild_index(Database& db)
{
    if (!ensure_index(db))
        return;
    db.execute(QStringLiteral("INSERT INTO medicaments_fts (medicaments_fts) VALUES ('rebuild')"));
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
    st.sql = QStringLiteral("SELECT id, nom, quantite, prix_vente FROM medicaments WHERE quantite > 0");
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

}  // namespace

Statement catalogue_statement(const CatalogueQuery& query, Path path) { return build_catalogue(query, path, true); }

Statement pos_statement(const QString& text, Path path) { return build_pos(text, path, true); }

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

Rows catalogue(Database& db, const CatalogueQuery& query)
{
    const Statement st = build_catalogue(query, Path::Fast, index_ready(db));
    return db.fetchall(st.sql, st.params);
}

Rows pos_products(Database& db, const QString& text)
{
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

}  // namespace product_search
