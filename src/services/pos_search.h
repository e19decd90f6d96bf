#pragma once

#include "services/sales.h"

#include <QByteArray>
#include <QString>
#include <QVector>

class Database;

/// The point-of-sale product list held in memory, so each keystroke filters without a query.
/// A filter returns exactly the rows, in the same order, of the list's defining query:
///     quantite > 0 AND (LOWER(nom) LIKE '%text%' OR code_barre LIKE '%text%') ORDER BY nom, id
/// with the text trimmed and lower-cased, `%` and `_` acting as wildcards, and LIKE's
/// ASCII-only case folding.
namespace pos_search {

class Index {
public:
    /// Every product in stock, ordered by name then id, with its barcode. Throws DbError.
    static Index load(Database& db);

    /// The whole list (an empty search text).
    const QVector<sales::ProductEntry>& all() const { return m_entries; }
    /// The entries the query above keeps for `text` (the whole list when it is blank).
    QVector<sales::ProductEntry> filter(const QString& text) const;
    int size() const { return int(m_entries.size()); }

private:
    QVector<sales::ProductEntry> m_entries;
    // Search keys in one buffer: per entry its name then its barcode, UTF-8 with the ASCII letters
    // folded to lower case, each ended by a NUL; a NULL barcode has no key (LIKE is never true).
    QByteArray m_keys;
    QVector<qsizetype> m_name_at;
    QVector<qsizetype> m_code_at; // -1 for a NULL barcode
};

/// SQLite's LIKE on UTF-8 texts whose ASCII letters are already folded to lower case:
/// `%` matches any run of characters, `_` exactly one character, no escape character.
bool like(const char* pattern, const char* text);

/// UTF-8 of `s` with the ASCII letters folded to lower case (other characters unchanged).
QByteArray fold_ascii(const QString& s);

} // namespace pos_search
