#pragma once

// Product search for the catalogue page, the point of sale and the medicament pickers.
//
// Every list is defined by a plain query, the "folded literal query" (catalogue_statement /
// pos_statement): the user's text and the stored texts are both folded (fold(): case and accents,
// so "enalapril" finds "Énalapril" and "ENALAPRIL"), then compared with LIKE, `%` and `_` acting as
// wildcards (`_` is one character, also outside the BMP), ordered by name then id:
//
//   catalogue:  fold(nom), fold(categorie) or fold(code_barre) LIKE '%text%', plus the
//               stock/expiry/category filter;
//   pos:        quantite > 0 AND (fold(nom) LIKE '%text%' OR fold(code_barre) LIKE '%text%'),
//               no limit (empty text: every product in stock);
//   barcode:    the product in stock whose barcode equals the scanned code exactly.
//
// The screens never run those per keystroke: the catalogue keeps a CatalogueList (every product,
// compact, with its folded keys) and the point of sale a pos_search::Index, both filtered in memory
// with the same rule and updated in place from the change log after a write (ChangeWatch). The
// folded queries stay the reference the fast paths are tested and benchmarked against.
//
// Search texts are limited to MAX_SEARCH_LENGTH characters and names to MAX_NAME_LENGTH; matching
// is linear in the text for plain texts (a substring search) and bounded by those lengths otherwise.
//
// The trigram index (`medicaments_fts`, made by the schema upgrade) is kept for the tools that check
// and rebuild it; the searches above do not depend on it.
//
// All values are bound parameters; no search text ever becomes SQL.

#include "core/errors.h"
#include "database/database.h"

#include <QDate>
#include <QString>
#include <QVariantList>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace product_search {

/// The catalogue page's filter list ("Tous", "Stock faible", "Rupture de stock", "Expire bientôt", a category).
enum class StockFilter { All, LowStock, OutOfStock, ExpiringSoon, Category };

struct CatalogueQuery {
    QString text; ///< raw search text; trimmed here
    StockFilter filter = StockFilter::All;
    QString category;             ///< used with StockFilter::Category
    int low_stock_threshold = 10; ///< "Stock faible": 0 < quantite < threshold
    int expiry_alert_days = 30;   ///< "Expire bientôt": today <= date_expiration <= today + days
    QDate today;                  ///< the pharmacy's date for "Expire bientôt"; invalid = dates::local_today()
};

struct Statement {
    QString sql;
    QVariantList params;
};

/// Longest search text, in characters; longer texts are refused (SearchTooLong).
inline constexpr int MAX_SEARCH_LENGTH = 100;
/// Longest product name, in characters (save_medicament refuses longer ones).
inline constexpr int MAX_NAME_LENGTH = 200;

/// Thrown for a search text longer than MAX_SEARCH_LENGTH, with a French message.
class SearchTooLong : public AppError {
public:
    SearchTooLong();
};
/// Throws SearchTooLong when the trimmed text is longer than MAX_SEARCH_LENGTH characters.
void check_search_length(const QString& text);

/// The search form of a text: lower case, accents and other combining marks removed (é è ê ë → e,
/// ç → c), ligatures spelled out (œ → oe, æ → ae, ß → ss); everything else unchanged.
QString fold(QStringView text);
/// fold() as UTF-8.
QByteArray fold_utf8(QStringView text);
/// fold() of UTF-8 text, as UTF-8 (ASCII is folded byte by byte).
QByteArray fold_utf8(const char* utf8, qsizetype bytes);
/// `%text%` for `apothix_fold(col) LIKE ? ESCAPE '\'`: the trimmed text folded and taken literally
/// (its % _ \ escaped), for the pickers that find a name by any part of it.
QString folded_literal_pattern(QStringView text);
/// Makes fold() available to SQL on this connection as apothix_fold(text) (NULL gives NULL).
/// Idempotent; registering once per connection. Throws DbError.
void install_fold_function(sqlite3* conn);

/// True when the file holds the trigram index and its triggers (the schema upgrade makes them; nothing
/// is created here). False without them: searches then run the literal queries. Throws DbError.
bool index_available(Database& db);

/// Catalogue rows: id, nom, quantite, prix_vente, prix_achat, date_expiration, categorie, code_barre,
/// fournisseur_id, fournisseur_nom (NULL without supplier), from a list kept per connection.
/// Throws SearchTooLong, DbError.
Rows catalogue(Database& db, const CatalogueQuery& query);
/// Point-of-sale list: id, nom, quantite, prix_vente, code_barre (the folded query itself; the
/// point-of-sale page filters its pos_search::Index instead). Throws SearchTooLong, DbError.
Rows pos_products(Database& db, const QString& text);
/// The product whose barcode equals the trimmed code (lowest id first): id, nom, quantite, prix_vente,
/// prix_achat, categorie, code_barre. `in_stock_only` keeps quantite > 0 (the scanner). Throws DbError.
std::optional<Row> find_by_barcode(Database& db, const QString& code, bool in_stock_only = true);

/// The catalogue's folded literal query (needs install_fold_function on the connection).
Statement catalogue_statement(const CatalogueQuery& query);
/// The point of sale's folded literal query (needs install_fold_function on the connection).
Statement pos_statement(const QString& text);
/// The scanner's exact-barcode statement.
Statement barcode_statement(const QString& code, bool in_stock_only = true);

/// Tells what changed in the products since the last poll, from PRAGMA data_version, this
/// connection's change count and the change log (sync_outbox).
class ChangeWatch {
public:
    struct Changes {
        bool reload = false;    ///< the caller must read everything again
        QList<qint64> products; ///< else: the products written since the last poll (may repeat)
        bool any() const { return reload || !products.isEmpty(); }
    };
    /// The first poll asks for a reload. Throws DbError.
    Changes poll(Database& db);

private:
    bool m_primed = false;
    qint64 m_data_version = -1;
    qint64 m_changes = -1;
    qint64 m_log_seq = -1;
    QString m_sync_state;
};

/// Every product of the catalogue in memory, in the catalogue's order (nom, id), with its folded
/// search keys: a keystroke filters it without a query, and a write re-reads only what it changed.
class CatalogueList {
public:
    enum Column {
        Id,
        Nom,
        Quantite,
        PrixVente,
        PrixAchat,
        DateExpiration,
        Categorie,
        CodeBarre,
        FournisseurId,
        FournisseurNom,
        ColumnCount
    };
    /// The statement load() runs.
    static QString load_sql();
    /// Every product. Throws DbError.
    static CatalogueList load(Database& db);
    /// A list holding these rows (in the columns of catalogue()), sorted as a load would.
    static CatalogueList from_rows(const Rows& rows);

    int size() const { return int(m_entries.size()); }
    /// Positions of the entries the catalogue's folded query keeps, in its order. Throws SearchTooLong.
    QVector<int> filter(const CatalogueQuery& query) const;
    /// A value as the database returns it (qlonglong, double, QString or null).
    QVariant value(int entry, Column column) const;
    qint64 id(int entry) const { return m_entries.at(entry).id; }
    /// One entry as a row in the columns of catalogue().
    Row row(int entry) const;

    /// Re-reads the products `ids` and puts them where a load would (moved, removed or inserted).
    /// Throws DbError, the list unchanged.
    void update(Database& db, const QList<qint64>& ids);
    /// Reloads or updates as `changes` says. Returns true when something changed. Throws DbError.
    bool apply(Database& db, const ChangeWatch::Changes& changes);
    /// Polls `watch`, then apply(). Throws DbError.
    bool refresh(Database& db, ChangeWatch& watch) { return apply(db, watch.poll(db)); }

private:
    struct Cell {
        qint64 v = 0;    // integer value, double bits, or text offset in m_text
        qint32 len = 0;  // text bytes
        quint8 type = 0; // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    };
    struct Entry {
        qint64 id = 0;
        Cell cells[ColumnCount - 1]; // every column after Id
        qsizetype keys[3] = {-1, -1, -1}; // folded nom, categorie, code_barre in m_keys; -1 = NULL
    };
    const Cell& cell(int entry, Column column) const { return m_entries.at(entry).cells[column - 1]; }
    QByteArray text_bytes(const Cell& c) const;
    qsizetype add_key(const QByteArray& folded);
    Entry make_entry(qint64 id, const QVariant* values);
    Entry make_entry(sqlite3_stmt* st);
    bool before(const Entry& a, const Entry& b) const;
    void compact();

    QVector<Entry> m_entries;
    QByteArray m_text; // stored texts, as stored (UTF-8)
    QByteArray m_keys; // folded keys, each ended by a NUL
    qsizetype m_dead = 0;
};

} // namespace product_search
