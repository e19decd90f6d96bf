#include "services/pos_search.h"

#include "database/database.h"

#include <string_view>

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
    Index ix;
    const Rows rows = db.fetchall(QStringLiteral("SELECT id, nom, quantite, prix_vente, code_barre FROM medicaments "
                                                 "WHERE quantite > 0 ORDER BY nom, id"));
    ix.m_entries.reserve(rows.size());
    ix.m_names.reserve(rows.size());
    ix.m_codes.reserve(rows.size());
    ix.m_has_code.reserve(rows.size());
    for (const Row& r : rows) {
        const QString nom = r.value(1).toString();
        ix.m_entries.append({r.value(0).toLongLong(), nom, r.value(2).toInt(), r.value(3).toDouble()});
        ix.m_names.append(fold_ascii(nom));
        const QVariant code = r.value(4);
        ix.m_codes.append(code.isNull() ? QByteArray() : fold_ascii(code.toString()));
        ix.m_has_code.append(!code.isNull());
    }
    return ix;
}

QVector<sales::ProductEntry> Index::filter(const QString& text) const
{
    const QString body = text.trimmed().toLower();
    if (body.isEmpty())
        return m_entries;
    const QByteArray b = fold_ascii(body);
    QVector<sales::ProductEntry> out;
    const bool plain = !b.contains('%') && !b.contains('_');
    if (plain) {
        const std::string_view needle(b.constData(), size_t(b.size()));
        for (int i = 0; i < m_entries.size(); ++i) {
            const QByteArray& n = m_names.at(i);
            const QByteArray& c = m_codes.at(i);
            if (std::string_view(n.constData(), size_t(n.size())).find(needle) != std::string_view::npos ||
                (m_has_code.at(i) &&
                 std::string_view(c.constData(), size_t(c.size())).find(needle) != std::string_view::npos))
                out.append(m_entries.at(i));
        }
        return out;
    }
    const QByteArray pattern = '%' + b + '%';
    for (int i = 0; i < m_entries.size(); ++i) {
        const QByteArray& c = m_codes.at(i);
        if (like(pattern.constData(), m_names.at(i).constData()) ||
            (m_has_code.at(i) && like(pattern.constData(), c.constData())))
            out.append(m_entries.at(i));
    }
    return out;
}

} // namespace pos_search
