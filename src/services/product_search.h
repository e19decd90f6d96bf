#pragma once

// Fast product search for the catalogue page and the point of sale.
//
// Every function here returns exactly the rows, in the same order, of the plain LIKE queries that
// define the two lists (see catalogue_statement / pos_statement with Path::Literal):
//
//   catalogue:  name, category or barcode LIKE '%text%' (ASCII-only case folding, the user's % and _
//               act as wildcards), plus the stock/expiry/category filter, ordered by name;
//   pos:        quantite > 0 AND (LOWER(nom) LIKE '%text%' OR code_barre LIKE '%text%'), the text
//               trimmed and lower-cased, ordered by name, no limit (empty text: every product in stock);
//   barcode:    the product in stock whose barcode equals the scanned code exactly.
//
// Rows with equal names come in id order (the literal queries get the same tie-break).
//
// How it is fast: an FTS5 trigram index (`medicaments_fts`, made by the schema upgrade with its own copy
// of nom, categorie and code_barre, kept in step by the triggers medicaments_fts_ai/_ad/_au) gives candidate ids for every fragment of at
// least three characters between the wildcards; the literal LIKE conditions are then applied to those
// candidates only. The trigram index folds case over all of Unicode, so its candidates are a superset
// of what LIKE keeps, and the final LIKE makes the result exact. A text without such a fragment
// with wildcards runs the literal statement itself, in its cheapest plan. One or two plain characters
// (and the empty text) match most products: those filter the unfiltered list, kept per connection
// while nothing is written (PRAGMA data_version + sqlite3_total_changes64), with LIKE's own rule
// (ASCII-only case folding, NULL never matches), so a keystroke costs no scan and no sort.
// The index stays exact under every write, INSERT OR REPLACE included; a stale entry would only add
// candidates, never lose rows. The index tables are not change-captured (no T_outbox_* trigger).
//
// All values are bound parameters; no search text ever becomes SQL.

#include "database/database.h"

#include <QDate>
#include <QString>
#include <QVariantList>
#include <optional>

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

/// Which statement to build: the indexed one, or the plain literal query.
enum class Path { Fast, Literal };

struct Statement {
    QString sql;
    QVariantList params;
    bool uses_index = false; ///< true when the statement reads medicaments_fts
};

/// True when the file holds the trigram index and its triggers (the schema upgrade makes them; nothing
/// is created here). False without them: searches then run the literal queries. Throws DbError.
bool index_available(Database& db);

/// Catalogue rows: id, nom, quantite, prix_vente, prix_achat, date_expiration, categorie, code_barre,
/// fournisseur_id, fournisseur_nom (NULL without supplier). Throws DbError.
Rows catalogue(Database& db, const CatalogueQuery& query);
/// Point-of-sale list: id, nom, quantite, prix_vente, code_barre. `text` is the raw field text. Throws DbError.
Rows pos_products(Database& db, const QString& text);
/// The product whose barcode equals the trimmed code (lowest id first): id, nom, quantite, prix_vente,
/// prix_achat, categorie, code_barre. `in_stock_only` keeps quantite > 0 (the scanner). Throws DbError.
std::optional<Row> find_by_barcode(Database& db, const QString& code, bool in_stock_only = true);

/// The statement catalogue() runs (Fast, when the text allows it) or the literal query (Literal).
Statement catalogue_statement(const CatalogueQuery& query, Path path);
/// The statement pos_products() runs (Fast) or the literal query (Literal).
Statement pos_statement(const QString& text, Path path);
/// The scanner's exact-barcode statement.
Statement barcode_statement(const QString& code, bool in_stock_only = true);

/// FTS5 query text for a LIKE pattern body (the user's text, % and _ being wildcards), restricted to
/// `columns` ("{nom code_barre}"); empty when no fragment is long enough for the trigram index.
QString match_expression(const QString& like_body, const QString& columns);

} // namespace product_search
