// Product search: one keystroke of the catalogue search (query + model reset), one keystroke of the
// point-of-sale search, and a barcode scan, each beside its floor: the plain LIKE query (or the exact
// barcode statement) prepared once and stepped through the bare SQLite C API, reading every column.
//
// Data: a synthetic 50,000-product catalogue cached in bench/data/search-synthetic/ (always), plus the
// demo sets of bench/run when APOTHIX_BENCH_SIZES is set. The trigram index is created on first use,
// as the program does.

#include "config.h"
#include "database/database.h"
#include "services/product_search.h"
#include "support/dataset.h"
#include "ui/pages/medicaments.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <sqlite3.h>

#include <memory>

namespace {

const char* const MOLECULES[] = {
    "Amoxicilline",        "Paracétamol",     "Ibuprofène",
    "Oméprazole",          "Metformine",      "Amlodipine",
    "Atorvastatine",       "Losartan",        "Diclofénac",
    "Cétirizine",          "Loratadine",      "Azithromycine",
    "Ciprofloxacine",      "Clarithromycine", "Céfixime",
    "Céfuroxime",          "Prednisolone",    "Dexaméthasone",
    "Salbutamol",          "Budésonide",      "Lévothyroxine",
    "Bisoprolol",          "Aténolol",        "Ramipril",
    "Périndopril",         "Valsartan",       "Furosémide",
    "Hydrochlorothiazide", "Spironolactone",  "Simvastatine",
    "Rosuvastatine",       "Clopidogrel",     "Acide acétylsalicylique",
    "Warfarine",           "Acénocoumarol",   "Gliclazide",
    "Glibenclamide",       "Sitagliptine",    "Insuline glargine",
    "Pantoprazole",        "Ésoméprazole",    "Dompéridone",
    "Métoclopramide",      "Lopéramide",      "Phloroglucinol",
    "Trimébutine",         "Tramadol",        "Codéine",
    "Kétoprofène",         "Naproxène",       "Méloxicam",
    "Allopurinol",         "Colchicine",      "Alprazolam",
    "Bromazépam",          "Sertraline",      "Fluoxétine",
    "Paroxétine",          "Amitriptyline",   "Carbamazépine",
    "Valproate de sodium", "Lévétiracétam",   "Gabapentine",
    "Prégabaline",         "Métronidazole",   "Fluconazole",
    "Terbinafine",         "Aciclovir",       "Valaciclovir",
    "Albendazole",         "Mébendazole",     "Fer",
    "Acide folique",       "Vitamine D3",     "Vitamine C",
    "Magnésium",           "Calcium",         "Zinc",
    "Desloratadine",       "Ambroxol",        "Carbocistéine",
    "Dextrométhorphane",   "Xylométazoline",  "Sérum physiologique",
    "Chlorhexidine",       "Povidone iodée",  "Hydrocortisone",
    "Bétaméthasone",       "Fusidique acide", "Mupirocine",
    "Tamsulosine",         "Finastéride",     "Sildénafil",
    "Estradiol",           "Progestérone",    "Lévonorgestrel",
    "Misoprostol",         "Spasfon",         "Doliprane",
};
const char* const FORMS[] = {"comprimés",
                             "comprimés pelliculés",
                             "gélules",
                             "sachets",
                             "sirop",
                             "suspension buvable",
                             "ampoules injectables",
                             "suppositoires",
                             "crème",
                             "pommade",
                             "collyre",
                             "gouttes",
                             "spray nasal",
                             "solution buvable"};
const char* const DOSES[] = {"5 mg",   "10 mg",  "20 mg",  "25 mg", "40 mg", "50 mg", "100 mg", "200 mg",     "250 mg",
                             "400 mg", "500 mg", "850 mg", "1 g",   "2 g",   "1 %",   "0,05 %", "125 mg/5 ml"};
const char* const LABS[] = {"Saidal",  "Biopharm", "El Kendi", "Hikma",         "Frater-Razes",
                            "Merinal", "LPA",      "Sanofi",   "Pfizer",        "Novartis",
                            "GSK",     "Servier",  "Beker",    "Pharmalliance", "Abdi Ibrahim"};
const char* const PARA[] = {"Crème hydratante",     "Gel douche", "Shampooing",     "Lait corporel",
                            "Écran solaire SPF 50", "Dentifrice", "Bain de bouche", "Savon surgras",
                            "Baume à lèvres",       "Déodorant"};

int ean13_check(const QString& twelve)
{
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (twelve.at(i).digitValue()) * (i % 2 ? 3 : 1);
    return (10 - sum % 10) % 10;
}

// A believable catalogue: names "molecule dose form B/n lab", EAN-13 codes, categories in
// realistic shares, a few out of stock, expiry spread over three years.
void generate_catalogue(const QString& path, int count)
{
    QFile::remove(path);
    Database db(path);
    QRandomGenerator rng(20261220);
    Transaction tx(db);
    for (int i = 1; i <= 40; ++i)
        db.execute(QStringLiteral("INSERT INTO fournisseurs (nom, telephone) VALUES (?, ?)"),
                   {QStringLiteral("Fournisseur %1").arg(i), QStringLiteral("0550%1").arg(100000 + i * 7)});
    const QStringList cats = config::categories();
    for (int i = 0; i < count; ++i) {
        const int pick = int(rng.bounded(100));
        QString nom;
        QString cat;
        if (pick < 72) {
            nom = QString::fromUtf8(MOLECULES[rng.bounded(int(std::size(MOLECULES)))]) + QLatin1Char(' ') +
                  QString::fromUtf8(DOSES[rng.bounded(int(std::size(DOSES)))]) + QLatin1Char(' ') +
                  QString::fromUtf8(FORMS[rng.bounded(int(std::size(FORMS)))]) + QStringLiteral(" B/") +
                  QString::number(QList<int>{10, 12, 14, 20, 28, 30, 60}[rng.bounded(7)]) + QLatin1Char(' ') +
                  QString::fromUtf8(LABS[rng.bounded(int(std::size(LABS)))]);
            cat = cats.at(0);
        } else {
            nom = QString::fromUtf8(PARA[rng.bounded(int(std::size(PARA)))]) + QLatin1Char(' ') +
                  QString::fromUtf8(LABS[rng.bounded(int(std::size(LABS)))]) + QLatin1Char(' ') +
                  QString::number(50 + rng.bounded(450)) + QStringLiteral(" ml");
            cat = cats.at(1 + int(rng.bounded(int(cats.size()) - 1)));
        }
        const QString twelve = QStringLiteral("613") + QString::number(100000000 + i).right(9);
        const QString code = twelve + QString::number(ean13_check(twelve));
        const int qty = rng.bounded(100) < 6 ? 0 : int(rng.bounded(300));
        db.execute(QStringLiteral("INSERT INTO medicaments (nom, quantite, prix_vente, prix_achat, date_expiration, "
                                  "categorie, code_barre, fournisseur_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                   {nom, qty, 100 + rng.bounded(2000), 60 + rng.bounded(1200),
                    QDate(2025, 1, 1).addDays(rng.bounded(1100)).toString(Qt::ISODate), cat, code,
                    1 + int(rng.bounded(40))});
    }
    tx.commit();
    db.execute(QStringLiteral("ANALYZE"));
    db.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    db.close_all_connections();
}

QString synthetic_path()
{
    const QString dir = QStringLiteral(APOTHIX_SOURCE_DIR "/bench/data/search-synthetic");
    QDir().mkpath(dir);
    const QString path = dir + QStringLiteral("/pharma.db");
    if (!QFile::exists(path)) {
        const QString tmp = dir + QStringLiteral("/building.db");
        generate_catalogue(tmp, 50000);
        QFile::rename(tmp, path);
    }
    return path;
}

// The literal statement, prepared once on a bare connection, stepped to the end reading every column.
class BareQuery {
public:
    BareQuery(const QString& path, const QString& sql)
    {
        sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READONLY, nullptr);
        const QByteArray s = sql.toUtf8();
        if (sqlite3_prepare_v3(m_db, s.constData(), int(s.size()), SQLITE_PREPARE_PERSISTENT, &m_st, nullptr) !=
            SQLITE_OK)
            qFatal("prepare failed: %s", sqlite3_errmsg(m_db));
    }
    ~BareQuery()
    {
        sqlite3_finalize(m_st);
        sqlite3_close_v2(m_db);
    }
    int run(const QVariantList& params)
    {
        std::vector<QByteArray> keep;
        for (int i = 0; i < params.size(); ++i) {
            const QVariant& v = params.at(i);
            if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) {
                sqlite3_bind_int64(m_st, i + 1, v.toLongLong());
            } else {
                keep.push_back(v.toString().toUtf8());
                sqlite3_bind_text(m_st, i + 1, keep.back().constData(), int(keep.back().size()), SQLITE_STATIC);
            }
        }
        int rows = 0;
        const int cols = sqlite3_column_count(m_st);
        while (sqlite3_step(m_st) == SQLITE_ROW) {
            for (int c = 0; c < cols; ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(m_st, c));
            ++rows;
        }
        sqlite3_reset(m_st);
        return rows;
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_st = nullptr;
};

struct Keystroke {
    const char* tag;
    const char* text;
};

// Typical keystrokes: a name being typed, a longer name, a barcode fragment, then the texts too short
// for the index (one letter) and the cleared field (every product).
const Keystroke KEYSTROKES[] = {
    {"amo", "amo"}, {"amoxicil", "amoxicil"}, {"barcode_fragment", "6131000123"}, {"one_letter", "a"}, {"empty", ""},
};

void register_for(const QString& size, const QString& path)
{
    auto db = std::make_shared<std::unique_ptr<Database>>();
    auto open = [db, path] {
        if (!*db)
            *db = std::make_unique<Database>(path);
        return db->get();
    };

    for (const Keystroke& k : KEYSTROKES) {
        const QString text = QString::fromUtf8(k.text);
        const QString tag = QString::fromUtf8(k.tag);
        benchsupport::register_pair(
            QStringLiteral("search/catalogue_keystroke/%1/%2").arg(tag, size),
            [open, text](benchmark::State& st) {
                Database* d = open();
                MedicamentsModel model;
                product_search::CatalogueQuery q;
                q.text = text;
                for (auto _ : st) {
                    model.set_rows(product_search::catalogue(*d, q), 10);
                    benchmark::DoNotOptimize(model.rowCount());
                }
                st.counters["rows"] = model.rowCount();
            },
            [path, text](benchmark::State& st) {
                product_search::CatalogueQuery q;
                q.text = text;
                const auto lit = product_search::catalogue_statement(q, product_search::Path::Literal);
                BareQuery bare(path, lit.sql);
                int rows = 0;
                for (auto _ : st)
                    rows = bare.run(lit.params);
                st.counters["rows"] = rows;
            });
        benchsupport::register_pair(
            QStringLiteral("search/pos_keystroke/%1/%2").arg(tag, size),
            [open, text](benchmark::State& st) {
                Database* d = open();
                qsizetype rows = 0;
                for (auto _ : st) {
                    const Rows r = product_search::pos_products(*d, text);
                    rows = r.size();
                    benchmark::DoNotOptimize(rows);
                }
                st.counters["rows"] = double(rows);
            },
            [path, text](benchmark::State& st) {
                const auto lit = product_search::pos_statement(text, product_search::Path::Literal);
                BareQuery bare(path, lit.sql);
                int rows = 0;
                for (auto _ : st)
                    rows = bare.run(lit.params);
                st.counters["rows"] = rows;
            });
    }

    // The first short keystroke after any write: the kept list is read again (one scan and sort).
    benchsupport::register_pair(
        QStringLiteral("search/pos_keystroke/one_letter_after_write/%1").arg(size),
        [open](benchmark::State& st) {
            Database* d = open();
            static int i = 0;
            for (auto _ : st) {
                st.PauseTiming();
                d->execute(QStringLiteral("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bench_touch', ?)"),
                           {QString::number(i++)});
                st.ResumeTiming();
                benchmark::DoNotOptimize(product_search::pos_products(*d, QStringLiteral("a")).size());
            }
        },
        [path](benchmark::State& st) {
            const auto lit = product_search::pos_statement(QStringLiteral("a"), product_search::Path::Literal);
            BareQuery bare(path, lit.sql);
            for (auto _ : st)
                benchmark::DoNotOptimize(bare.run(lit.params));
        });

    auto codes = std::make_shared<QStringList>();
    auto load_codes = [open, codes] {
        if (codes->isEmpty())
            for (const Row& r : open()->fetchall(
                     QStringLiteral("SELECT code_barre FROM medicaments WHERE quantite > 0 AND code_barre IS NOT NULL "
                                    "ORDER BY id LIMIT 500")))
                *codes << r.value(0).toString();
        return codes;
    };
    benchsupport::register_pair(
        QStringLiteral("search/barcode_scan/%1").arg(size),
        [open, load_codes](benchmark::State& st) {
            Database* d = open();
            const auto list = load_codes();
            static int i = 0;
            for (auto _ : st)
                benchmark::DoNotOptimize(product_search::find_by_barcode(*d, list->at(i++ % list->size())));
        },
        [path, load_codes](benchmark::State& st) {
            const auto list = load_codes();
            BareQuery bare(path, product_search::barcode_statement(QString()).sql);
            static int i = 0;
            for (auto _ : st)
                benchmark::DoNotOptimize(bare.run({list->at(i++ % list->size())}));
        });
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    register_for(QStringLiteral("synthetic50k"), synthetic_path());
    // The shared sets are read-only: the index is built and the settings written on private copies.
    std::vector<std::unique_ptr<benchsupport::ScratchCopy>> copies;
    if (!qEnvironmentVariableIsEmpty("APOTHIX_BENCH_SIZES"))
        for (const QString& size : benchsupport::bench_sizes()) {
            copies.push_back(std::make_unique<benchsupport::ScratchCopy>(size));
            register_for(size, copies.back()->db_path());
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::ClearRegisteredBenchmarks();
    benchmark::Shutdown();
    return 0;
}
