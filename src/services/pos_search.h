#pragma once

#include "services/sales.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class Database;

/// The point-of-sale product list held in memory, so each keystroke filters without a query.
/// A filter returns exactly the rows, in the same order, of the list's folded query
/// (product_search::pos_statement):
///     sellable > 0 AND (fold(nom) LIKE '%text%' OR fold(code_barre) LIKE '%text%') ORDER BY nom, id
/// where `sellable`, the quantity listed, is the count less the units of expired lots, the text
/// trimmed and folded (case and accents), `%` and `_` acting as wildcards.
namespace pos_search {

class Index {
public:
    /// Every product with sellable stock, ordered by name then id, with its barcode. Throws DbError.
    static Index load(Database& db);

    /// The whole list (an empty search text).
    const QVector<sales::ProductEntry>& all() const { return m_entries; }
    /// The entries the query above keeps for `text` (the whole list when it is blank).
    /// Throws product_search::SearchTooLong for a text over the search length limit.
    QVector<sales::ProductEntry> filter(const QString& text) const;
    int size() const { return int(m_entries.size()); }

    /// Re-reads the products `ids` (one query) and puts their entries where a fresh load would:
    /// updated in place, moved if the name changed, removed once out of stock or deleted, inserted
    /// when back in stock. Much cheaper than load() after a sale. Throws DbError, the index unchanged.
    void update(Database& db, const QList<qint64>& ids);

    /// Same entries in the same order with the same search keys.
    bool operator==(const Index& other) const;

private:
    qsizetype append_key(const char* text, qsizetype n);
    void compact_keys();

    QVector<sales::ProductEntry> m_entries;
    // Search keys in one buffer: per entry its folded name then its folded barcode (UTF-8), each
    // ended by a NUL; a NULL barcode has no key (LIKE is never true).
    QByteArray m_keys;
    QVector<qsizetype> m_name_at;
    QVector<qsizetype> m_code_at; // -1 for a NULL barcode
    qsizetype m_dead_keys = 0;    // bytes of m_keys no entry points to any more (after update())
};

/// SQLite's LIKE on UTF-8 texts already folded (both sides): `%` matches any run of characters,
/// `_` exactly one character (a code point, also outside the BMP), no escape character.
bool like(const char* pattern, const char* text);

} // namespace pos_search
