/*
 * Keeps the sellable products in memory and answers searches by scanning their folded names and
 * barcodes. load() fills the index from one query; update() re-reads a few products and puts them
 * back at their sorted places. Entries, name offsets and code offsets are three parallel arrays,
 * so position i must mean the same product in all of them. Keys sit in one buffer that only grows
 * until update() has it compacted. filter() folds the typed text as the keys were folded, which is
 * what makes a plain byte comparison enough.
 */
#include "services/pos_search.h"

#include "core/dates.h"
#include "database/database.h"
#include "services/product_search.h"
#include "services/stock.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sqlite3.h>

namespace pos_search {

namespace {

// Start of the UTF-8 character after the one at `s`.
const char* next_char(const char* s)
{
    // The caller must not be at the closing NUL, since one byte is skipped before looking. UTF-8
    // continuation bytes have the form 10xxxxxx; the NUL does not, so the loop stops at the end of
    // the text.
    ++s;
    while ((static_cast<unsigned char>(*s) & 0xC0) == 0x80)
        ++s;
    return s;
}

} // namespace

// Tracing "a%c" on "abcc": the "a" matches, the % is remembered with "bcc", "b" fails and the %
// takes it. The first "c" then matches but text is left over, so the % takes that "c" too and the
// last one ends the match.
bool like(const char* p, const char* s)
{
    // Iterative wildcard match: on a mismatch, go back to the last % and let it take one more character.
    const char* star_p = nullptr;
    const char* star_s = nullptr;
    while (*s) {
        if (*p == '%') {
            while (*p == '%')
                ++p;
            // A closing % accepts whatever remains, so the rest of the text need not be read.
            if (!*p)
                return true;
            star_p = p;
            star_s = s;
            continue;
        }
        if (*p == '_') {
            ++p;
            // One `_` steps over a whole character, so "é" counts once although it has two bytes.
            s = next_char(s);
            continue;
        }
        if (*p && *p == *s) {
            ++p;
            ++s;
            continue;
        }
        if (!star_p)
            return false;
        // The retry moves by a character, not a byte; otherwise a following `_` could start in the
        // middle of one. Only the latest % needs remembering, because giving an earlier one more
        // text cannot find a match the latest would miss.
        star_s = next_char(star_s);
        s = star_s;
        p = star_p;
    }
    // The text is used up; what is left of the pattern may only be % signs, which match nothing at
    // all.
    while (*p == '%')
        ++p;
    return !*p;
}

// Returns an offset rather than a pointer, because a later append may move the buffer. The closing
// NUL lets strstr, strcmp and like() read a key in place.
qsizetype Index::append_key(const char* text, qsizetype n)
{
    const qsizetype at = m_keys.size();
    m_keys.append(product_search::fold_utf8(text, n));
    m_keys.append('\0');
    return at;
}

namespace {

using Statement = database::RawStatement;

Statement prepare(sqlite3* c, const QByteArray& sql)
{
    return database::prepare_raw(c, sql, QStringLiteral("pos_search"));
}

// The text is asked for before its length, so the byte count is that of the UTF-8 form. The bytes
// are copied because SQLite's pointer does not outlive the next step.
QByteArray column_bytes(sqlite3_stmt* st, int col)
{
    const auto* text = sqlite3_column_text(st, col);
    return QByteArray(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, col));
}

} // namespace

Index Index::load(Database& db)
{
    // Read through the C API into one key buffer: this runs on every page show, and one Row of
    // variants (or one allocation per key) per product costs more than the query itself on a
    // large catalogue.
    sqlite3* c = db.conn();
    // The stock listed is what may be sold: the count less the units of expired lots. "+m.nom": a
    // sort of what the scan kept is faster than walking idx_med_nom with a look-up per product.
    const Statement st = prepare(
        c, (QStringLiteral("SELECT m.id, m.nom, m.quantite - COALESCE(x.n, 0) AS q, m.prix_vente, m.code_barre "
                           "FROM medicaments m LEFT JOIN ") +
            stock::expired_units_sql() +
            QStringLiteral(" x ON x.medicament_id = m.id WHERE m.quantite - COALESCE(x.n, 0) > 0 ORDER BY +m.nom, m.id"))
               .toUtf8());
    const QByteArray today = dates::local_today_iso().toUtf8();
    // The query's only parameter is the local day that decides which lots count as expired.
    sqlite3_bind_text(st.get(), 1, today.constData(), int(today.size()), SQLITE_TRANSIENT);
    Index ix;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        const auto* nom = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1));
        const int nom_len = sqlite3_column_bytes(st.get(), 1);
        ix.m_entries.append({sqlite3_column_int64(st.get(), 0), QString::fromUtf8(nom, nom_len),
                             sqlite3_column_int(st.get(), 2), sqlite3_column_double(st.get(), 3)});
        ix.m_name_at.append(ix.append_key(nom, nom_len));
        // -1 keeps a missing barcode apart from an empty one, which does get a key of zero length.
        ix.m_code_at.append(sqlite3_column_type(st.get(), 4) == SQLITE_NULL
                                ? -1
                                : ix.append_key(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 4)),
                                                sqlite3_column_bytes(st.get(), 4)));
    }
    // The loop also ends on an error; without this test a partly read list would pass for the
    // whole catalogue.
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, QStringLiteral("pos_search"));
    return ix;
}

void Index::update(Database& db, const QList<qint64>& ids)
{
    if (ids.isEmpty())
        return;
    // Read everything first, so a failure leaves the index as it was.
    QByteArray sql = "SELECT m.id, m.nom, " + stock::sellable_sql().toUtf8() +
                     ", m.prix_vente, m.code_barre FROM medicaments m WHERE m.id IN (";
    for (qsizetype i = 0; i < ids.size(); ++i)
        sql += i ? ",?" : "?";
    sql += ")";
    sqlite3* c = db.conn();
    const Statement st = prepare(c, sql);
    const QByteArray today = dates::local_today_iso().toUtf8();
    sqlite3_bind_text(st.get(), 1, today.constData(), int(today.size()), SQLITE_TRANSIENT);
    // Parameter 1 is the day, so the ids start at 2: three ids fill parameters 2 to 4.
    for (qsizetype i = 0; i < ids.size(); ++i)
        sqlite3_bind_int64(st.get(), int(i + 2), ids.at(i));
    struct Fresh {
        sales::ProductEntry entry;
        QByteArray nom;
        std::optional<QByteArray> code;
    };
    QVector<Fresh> fresh;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        // The id still counts as touched, so the old entry goes and no new one replaces it. A
        // deleted product returns no row and ends the same way.
        if (sqlite3_column_int(st.get(), 2) <= 0)
            continue; // out of stock: only removed below
        Fresh f;
        f.nom = column_bytes(st.get(), 1);
        f.entry = {sqlite3_column_int64(st.get(), 0), QString::fromUtf8(f.nom), sqlite3_column_int(st.get(), 2),
                   sqlite3_column_double(st.get(), 3)};
        if (sqlite3_column_type(st.get(), 4) != SQLITE_NULL)
            f.code = column_bytes(st.get(), 4);
        fresh.append(std::move(f));
    }
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, QStringLiteral("pos_search"));

    // Drop every entry of these products in one pass, then insert those still in stock in place.
    QVector<qint64> touched(ids.cbegin(), ids.cend());
    // binary_search below needs sorted ids; repeated ids do no harm.
    std::sort(touched.begin(), touched.end());
    qsizetype kept = 0;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (std::binary_search(touched.cbegin(), touched.cend(), m_entries.at(i).id)) {
            // The key's bytes stay in the buffer, and the extra one counts its NUL. A name key
            // "abc" adds 4 dead bytes.
            m_dead_keys += qsizetype(std::strlen(m_keys.constData() + m_name_at.at(i))) + 1;
            if (m_code_at.at(i) >= 0)
                m_dead_keys += qsizetype(std::strlen(m_keys.constData() + m_code_at.at(i))) + 1;
            continue;
        }
        // Survivors slide down over the gaps in their existing order, so the list stays sorted.
        // All three arrays move together.
        if (kept != i) {
            m_entries[kept] = std::move(m_entries[i]);
            m_name_at[kept] = m_name_at.at(i);
            m_code_at[kept] = m_code_at.at(i);
        }
        ++kept;
    }
    m_entries.resize(kept);
    m_name_at.resize(kept);
    m_code_at.resize(kept);

    for (const Fresh& f : fresh) {
        // ORDER BY nom, id: nom in SQLite's BINARY collation, i.e. its UTF-8 bytes.
        const auto before = [this](qsizetype i, const Fresh& g) {
            // Compares the original name, not the folded key, because the query also sorts on the
            // unfolded name.
            const QByteArray nom = m_entries.at(i).nom.toUtf8();
            const int cmp = nom.compare(g.nom);
            return cmp < 0 || (cmp == 0 && m_entries.at(i).id < g.entry.id);
        };
        qsizetype lo = 0;
        qsizetype hi = m_entries.size();
        // Finds the first entry that does not sort before the new one. Each insertion leaves the
        // list sorted, so the next search sees the entries just added.
        while (lo < hi) {
            const qsizetype mid = lo + (hi - lo) / 2;
            if (before(mid, f))
                lo = mid + 1;
            else
                hi = mid;
        }
        m_entries.insert(lo, f.entry);
        // The key goes to the end of the buffer whatever the entry's position, so key order and
        // entry order part ways here.
        m_name_at.insert(lo, append_key(f.nom.constData(), f.nom.size()));
        m_code_at.insert(lo, f.code ? append_key(f.code->constData(), f.code->size()) : -1);
    }
    // Waiting until over half the buffer is dead, say 501 bytes of 1000, spreads the cost of
    // copying over many updates.
    if (m_dead_keys > m_keys.size() / 2)
        compact_keys();
}

// Copies the live keys into a new buffer and rewrites each offset as its key moves. The old buffer
// must stay intact until the last copy, hence the swap at the end.
void Index::compact_keys()
{
    QByteArray keys;
    keys.reserve(m_keys.size() - m_dead_keys);
    const auto copy = [&](qsizetype at) {
        const qsizetype to = keys.size();
        keys.append(m_keys.constData() + at, qsizetype(std::strlen(m_keys.constData() + at)) + 1);
        return to;
    };
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        m_name_at[i] = copy(m_name_at.at(i));
        if (m_code_at.at(i) >= 0)
            m_code_at[i] = copy(m_code_at.at(i));
    }
    m_keys = std::move(keys);
    m_dead_keys = 0;
}

// Compares key contents rather than offsets, since an updated index and a fresh one may store the
// same keys at different places.
bool Index::operator==(const Index& other) const
{
    if (m_entries.size() != other.m_entries.size())
        return false;
    const char* keys = m_keys.constData();
    const char* other_keys = other.m_keys.constData();
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const auto& a = m_entries.at(i);
        const auto& b = other.m_entries.at(i);
        if (a.id != b.id || a.nom != b.nom || a.quantite != b.quantite || a.prix_vente != b.prix_vente)
            return false;
        if (std::strcmp(keys + m_name_at.at(i), other_keys + other.m_name_at.at(i)) != 0)
            return false;
        const qsizetype ca = m_code_at.at(i);
        const qsizetype cb = other.m_code_at.at(i);
        // Both codes must be missing, or both present with equal keys.
        if ((ca < 0) != (cb < 0) || (ca >= 0 && std::strcmp(keys + ca, other_keys + cb) != 0))
            return false;
    }
    return true;
}

QVector<sales::ProductEntry> Index::filter(const QString& text) const
{
    product_search::check_search_length(text);
    const QString body = text.trimmed();
    if (body.isEmpty())
        return m_entries;
    const QByteArray b = product_search::fold_utf8(body);
    const char* keys = m_keys.constData();
    QVector<sales::ProductEntry> out;
    // Wildcards need like(), so "5%0" goes there while "50" takes the quicker strstr path. strstr
    // would also stop at a NUL inside the text.
    if (!b.contains('%') && !b.contains('_') && !b.contains('\0')) {
        // No wildcard inside: a plain substring test on the folded keys.
        for (int i = 0; i < m_entries.size(); ++i) {
            const qsizetype code = m_code_at.at(i);
            if (std::strstr(keys + m_name_at.at(i), b.constData()) ||
                (code >= 0 && std::strstr(keys + code, b.constData())))
                out.append(m_entries.at(i));
        }
        return out;
    }
    // The added % signs let the typed text match anywhere in a key.
    const QByteArray pattern = '%' + b + '%';
    for (int i = 0; i < m_entries.size(); ++i) {
        const qsizetype code = m_code_at.at(i);
        if (like(pattern.constData(), keys + m_name_at.at(i)) || (code >= 0 && like(pattern.constData(), keys + code)))
            out.append(m_entries.at(i));
    }
    return out;
}

} // namespace pos_search
