/*
 * Runs one search text through the quick filters and through the literal SQL statements over the
 * same small catalogue, and demands the same ids in the same order. The catalogue and its
 * in-memory index are built on the first call and not changed afterwards, so index and table stay
 * in step. The length check is asked first on its own, and the point-of-sale filter must agree
 * with it; a text both refuse ends the check before any query is run.
 */
#include "fuzz/targets.h"

#include "database/database.h"
#include "services/pos_search.h"
#include "services/product_search.h"

#include <QDir>
#include <QTemporaryDir>
#include <exception>
#include <memory>

namespace fuzz {

namespace {

// A small catalogue whose names and barcodes carry what a hostile text aims at: accents, ligatures,
// characters outside the BMP, LIKE's wildcards, quotes and SQL.
struct Catalogue {
    // Declared first so that it is removed last, after the database inside it has been closed.
    QTemporaryDir dir;
    std::unique_ptr<Database> db;
    pos_search::Index index;

    Catalogue()
    {
        db = std::make_unique<Database>(QDir(dir.path()).filePath(QStringLiteral("search.db")));
        const QStringList names = {
            QStringLiteral("Énalapril 20 mg"),  QStringLiteral("ENALAPRIL 5MG"),     QStringLiteral("Cœur Œdème"),
            QStringLiteral("💊 Vitamine C"),     QStringLiteral("100% Pur _x_"),     QStringLiteral("O'Brien \"x\""),
            QStringLiteral("a'; DROP TABLE medicaments; --"), QStringLiteral("Straße ß"), QStringLiteral("日本 薬"),
            QStringLiteral("Paracétamol 1 g"),  QStringLiteral("paracetamol"),      QString(200, QLatin1Char('a')),
        };
        int n = 0;
        for (const QString& name : names) {
            ++n;
            // The remainders of n spread the cases: stock is 0 for rows 4, 8 and 12, the category
            // alternates, and rows 3, 6, 9 and 12 have no barcode. Row 1 gets "61301_" and row 2
            // "61302%", so the wildcards of LIKE also occur as plain data.
            db->execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, categorie, "
                                       "code_barre, date_expiration) VALUES (?, ?, 10, 5, ?, ?, '2031-01-01')"),
                        {name, n % 4, n % 2 ? QStringLiteral("Antalgique") : QStringLiteral("Cardio_%"),
                         n % 3 ? QVariant(QStringLiteral("6130%1%2").arg(n).arg(n % 2 ? "_" : "%")) : QVariant()});
        }
        // The function belongs to this connection, which the later queries also use. The index is
        // loaded after the inserts because it would not see rows added later.
        product_search::install_fold_function(db->conn());
        index = pos_search::Index::load(*db);
    }
};

// Takes column 0 as the id and keeps the order of the rows, so comparing two of these lists also
// compares the sorting.
QList<qint64> ids(const Rows& rows)
{
    QList<qint64> out;
    for (const Row& r : rows)
        out << r.value(0).toLongLong();
    return out;
}

} // namespace

QString check_search_text(const QByteArray& input)
{
    static Catalogue c;
    const QString text = QString::fromUtf8(input);
    try {
        bool too_long = false;
        try {
            product_search::check_search_length(text);
        } catch (const product_search::SearchTooLong&) {
            too_long = true;
        }
        QList<qint64> fast;
        try {
            for (const auto& e : c.index.filter(text))
                fast << e.id;
        } catch (const product_search::SearchTooLong&) {
            // A refusal is right only if the length check refused too; the opposite disagreement
            // is caught after this block.
            if (!too_long)
                return QStringLiteral("the point-of-sale filter refused a text of allowed length");
            return {};
        }
        if (too_long)
            return QStringLiteral("the point-of-sale filter took a text over the limit");
        const auto pos = product_search::pos_statement(text);
        if (fast != ids(c.db->fetchall(pos.sql, pos.params)))
            return QStringLiteral("point-of-sale filter and literal query differ");
        // Everything but the text stays at its default, so the text is the one filter that varies.
        product_search::CatalogueQuery q;
        q.text = text;
        const auto lit = product_search::catalogue_statement(q);
        if (ids(product_search::catalogue(*c.db, q)) != ids(c.db->fetchall(lit.sql, lit.params)))
            return QStringLiteral("catalogue list and literal query differ");
    } catch (const std::exception& e) {
        return QStringLiteral("unexpected exception: ") + QString::fromUtf8(e.what());
    }
    return {};
}

} // namespace fuzz

APOTHIX_FUZZ_ENTRY(fuzz::check_search_text)
