#include "services/pos_search.h"

#include "database/database.h"

#include <cstring>
#include <memory>
#include <sqlite3.h>

namespace pos_search {

namespace {

// Start of the UTF-8 character after the one at `s`.
const char* next_char(const char* s)
{
    ++s;
    while ((static_cast<unsigned char>(*s) & 0xC0) == 0x80)
        ++s;
    return s;
}

} // namespace

QByteArray fold_ascii(const QString& s)
{
    QByteArray u = s.toUtf8();
    for (char& c : u)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return u;
}

bool like(const char* p, const char* s)
{
    // Iterative wildcard match: on a mismatch, go back to the last % and let it take one more character.
    const char* star_p = nullptr;
    const char* star_s = nullptr;
    while (*s) {
        if (*p == '%') {
            while (*p == '%')
                ++p;
            if (!*p)
                return true;
            star_p = p;
            star_s = s;
            continue;
        }
        if (*p == '_') {
            ++p;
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
        star_s = next_char(star_s);
        s = star_s;
        p = star_p;
    }
    while (*p == '%')
        ++p;
    return !*p;
}

Index Index::load(Database& db)
{
    // Read through the C API into one key buffer: this runs on every page show and after every
    // sale, and one Row of variants (or one allocation per key) per product costs more than the
    // query itself on a large catalogue.
    static const char SQL[] = "SELECT id, nom, quantite, prix_vente, code_barre FROM medicaments "
                              "WHERE quantite > 0 ORDER BY nom, id";
    sqlite3* c = db.conn();
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(c, SQL, -1, &st, nullptr);
    if (rc != SQLITE_OK)
        database::throw_error(c, rc, QStringLiteral("pos_search"));
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    Index ix;
    const auto append_key = [&ix](const unsigned char* text, int n) {
        const qsizetype at = ix.m_keys.size();
        ix.m_keys.append(reinterpret_cast<const char*>(text), n);
        char* k = ix.m_keys.data();
        for (qsizetype i = at; i < ix.m_keys.size(); ++i)
            if (k[i] >= 'A' && k[i] <= 'Z')
                k[i] = char(k[i] - 'A' + 'a');
        ix.m_keys.append('\0');
        return at;
    };
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* nom = sqlite3_column_text(st, 1);
        const int nom_len = sqlite3_column_bytes(st, 1);
        ix.m_entries.append({sqlite3_column_int64(st, 0),
                             QString::fromUtf8(reinterpret_cast<const char*>(nom), nom_len), sqlite3_column_int(st, 2),
                             sqlite3_column_double(st, 3)});
        ix.m_name_at.append(append_key(nom, nom_len));
        ix.m_code_at.append(sqlite3_column_type(st, 4) == SQLITE_NULL
                                ? -1
                                : append_key(sqlite3_column_text(st, 4), sqlite3_column_bytes(st, 4)));
    }
    if (rc != SQLITE_DONE)
        database::throw_error(c, rc, QStringLiteral("pos_search"));
    return ix;
}

QVector<sales::ProductEntry> Index::filter(const QString& text) const
{
    const QString body = text.trimmed().toLower();
    if (body.isEmpty())
        return m_entries;
    const QByteArray b = fold_ascii(body);
    const char* keys = m_keys.constData();
    QVector<sales::ProductEntry> out;
    if (!b.contains('%') && !b.contains('_')) {
        // No wildcard inside: a plain substring test on the folded keys.
        for (int i = 0; i < m_entries.size(); ++i) {
            const qsizetype code = m_code_at.at(i);
            if (std::strstr(keys + m_name_at.at(i), b.constData()) ||
                (code >= 0 && std::strstr(keys + code, b.constData())))
                out.append(m_entries.at(i));
        }
        return out;
    }
    const QByteArray pattern = '%' + b + '%';
    for (int i = 0; i < m_entries.size(); ++i) {
        const qsizetype code = m_code_at.at(i);
        if (like(pattern.constData(), keys + m_name_at.at(i)) || (code >= 0 && like(pattern.constData(), keys + code)))
            out.append(m_entries.at(i));
    }
    return out;
}

} // namespace pos_search
