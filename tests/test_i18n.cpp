/*
 * Checks how French source texts are turned into Arabic and how the chosen language is kept. The
 * French text is itself the key: _() returns the Arabic entry, or the text unchanged if there is
 * none. The current language is state shared by the whole process, set by set_language along with
 * the application's layout direction, so each test sets what it needs and cleanup() puts French
 * back. The table tests walk the entries themselves, and the settings test sends the choice
 * through a temporary database.
 */
#include "core/i18n.h"
#include "core/settings.h"
#include "support/fixture.h"

#include <QApplication>
#include <QWidget>
#include <QtTest>

// Needs a full QApplication, since the tests read its layout direction and show a widget.
class TestI18n : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after every test function and every data row, also after a failed one.
    // Without it, Arabic and its right-to-left layout would leak into the next test.
    void cleanup() { i18n::set_language(QStringLiteral("fr")); }

    void translate_data();
    void translate();
    void french_returns_every_text_unchanged();
    void arabic_table_is_complete();
    void further_entries_are_arabic_and_never_override();
    void unknown_language_is_french_left_to_right();
    void direction_follows_language();
    void settings_round_trip();
};

// Each row gives a language, a French text and the text that _() must return. Rows whose expected
// text equals the input show that a miss falls back to French instead of giving an empty text.
void TestI18n::translate_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    const QString ar = QStringLiteral("ar");
    QTest::newRow("point of sale") << ar << QStringLiteral("Point de Vente") << QStringLiteral("نقطة البيع");
    QTest::newRow("currency becomes دج") << ar << QStringLiteral("Total (DA)") << QStringLiteral("الإجمالي (دج)");
    QTest::newRow("rejections") << ar << QStringLiteral("Rejets CHIFA") << QStringLiteral("مرفوضات شفاء");
    QTest::newRow("acronym stays latin") << ar << QStringLiteral("Total Chiffa (CNAS)")
                                         << QStringLiteral("إجمالي شفاء (CNAS)");
    // The double blanks around the bars are part of the key and must also survive in the
    // translation.
    QTest::newRow("key names kept, double blanks")
        << ar << QStringLiteral("F2: Recherche  |  Entrée: Ajouter  |  F12: Encaisser")
        << QStringLiteral("F2: بحث  |  Entrée: إضافة  |  F12: تحصيل");
    QTest::newRow("french language name") << ar << QStringLiteral("Français") << QStringLiteral("الفرنسية");
    QTest::newRow("arabic is its own key") << ar << QStringLiteral("العربية") << QStringLiteral("العربية");
    QTest::newRow("none") << ar << QStringLiteral("— Aucun —") << QStringLiteral("— لا أحد —");
    QTest::newRow("no entry stays french")
        << ar << QStringLiteral("Montant tiers (DA) :") << QStringLiteral("Montant tiers (DA) :");
    // Keys are compared exactly: a different blank, accent or letter case is a miss, not a near
    // match. This row and the next two pin that down.
    QTest::newRow("one blank less is no entry")
        << ar << QStringLiteral("Encaisser [F12]") << QStringLiteral("Encaisser [F12]");
    QTest::newRow("accent missing is no entry") << ar << QStringLiteral("Medicaments") << QStringLiteral("Medicaments");
    QTest::newRow("case differs is no entry")
        << ar << QStringLiteral("point de vente") << QStringLiteral("point de vente");
    // A text with figures takes the entry of its pattern, the figures kept in their places.
    QTest::newRow("figures through their pattern")
        << ar << QStringLiteral("Envoi (312 KB)...") << QStringLiteral("الإرسال (312 كيلوبايت)...");
    // The figure comes back whole, decimal point included.
    QTest::newRow("decimal figure")
        << ar << QStringLiteral("Écriture (12.5 KB)...") << QStringLiteral("الكتابة (12.5 كيلوبايت)...");
    // 3 and 1500.00 must return in the order they had in the French text. The currency beside the
    // second figure is translated as part of the pattern, while the figures stay as they are.
    QTest::newRow("two figures, in order")
        << ar << QStringLiteral("⏳ 3 vente(s) en instance — Total à régler : 1500.00 DA")
        << QStringLiteral("⏳ 3 بيع(ات) معلقة — المبلغ الواجب تسويته : 1500.00 دج");
    QTest::newRow("figures in the entry's own text are no pattern")
        << ar << QStringLiteral("Le port 80 n'est pas permis : choisissez un port entre 1024 et 65535.")
        << QStringLiteral("Le port 80 n'est pas permis : choisissez un port entre 1024 et 65535.");
    // The unit belongs to the pattern: the row with KB finds an entry, the same sentence with MB
    // does not.
    QTest::newRow("pattern without entry stays french")
        << ar << QStringLiteral("Envoi (312 MB)...") << QStringLiteral("Envoi (312 MB)...");
    // The key names F2 and F12 contain digits too, yet the text has its own entry, which has to
    // win before any digits are taken for figures.
    QTest::newRow("own entry before the pattern")
        << ar << QStringLiteral("F2: Recherche  |  Entrée: Ajouter  |  F12: Encaisser")
        << QStringLiteral("F2: بحث  |  Entrée: إضافة  |  F12: تحصيل");
    QTest::newRow("french keeps figures") << QStringLiteral("fr") << QStringLiteral("Envoi (312 KB)...")
                                          << QStringLiteral("Envoi (312 KB)...");
    // An empty text has to stay empty in both languages.
    QTest::newRow("empty arabic") << ar << QString() << QString();
    QTest::newRow("empty french") << QStringLiteral("fr") << QString() << QString();
    QTest::newRow("french keeps key") << QStringLiteral("fr") << QStringLiteral("Point de Vente")
                                      << QStringLiteral("Point de Vente");
}

void TestI18n::translate()
{
    QFETCH(QString, lang);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    i18n::set_language(lang);
    QCOMPARE(_(text), expected);
    // The overload for C strings reads them as UTF-8 and must agree with the QString one, accents
    // included.
    QCOMPARE(_(text.toUtf8().constData()), expected);
}

void TestI18n::french_returns_every_text_unchanged()
{
    i18n::set_language(QStringLiteral("fr"));
    // The table is asked for by language code, so the Arabic keys can be walked while French is
    // current.
    const auto& table = i18n::translations(QStringLiteral("ar"));
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        QCOMPARE(_(it.key()), it.key());
}

void TestI18n::arabic_table_is_complete()
{
    const auto& table = i18n::translations(QStringLiteral("ar"));
    // An exact count, so an entry lost or added by accident is noticed; a wanted change to the
    // table has to update this number.
    QCOMPARE(table.size(), 86);
    // French has no table because the keys are already the French texts.
    QVERIFY(i18n::translations(QStringLiteral("fr")).isEmpty());
    // Every entry is written in Arabic script (acronym-only keys stay as they are).
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        const QString& v = it.value();
        // One character from the Arabic block U+0600 to U+06FF is enough, so a translation may
        // keep Latin acronyms such as CNAS beside the Arabic words.
        const bool has_arabic = std::any_of(v.cbegin(), v.cend(),
                                            [](QChar ch) { return ch.unicode() >= 0x0600 && ch.unicode() <= 0x06FF; });
        if (it.key() != QStringLiteral("CASNOS"))
            QVERIFY2(has_arabic, qPrintable(it.key()));
    }
}

void TestI18n::further_entries_are_arabic_and_never_override()
{
    const auto& fixed = i18n::translations(QStringLiteral("ar"));
    const auto& more = i18n::more_translations(QStringLiteral("ar"));
    QVERIFY(i18n::more_translations(QStringLiteral("fr")).isEmpty());
    i18n::set_language(QStringLiteral("ar"));
    for (auto it = more.cbegin(); it != more.cend(); ++it) {
        const QString& v = it.value();
        const bool has_arabic = std::any_of(v.cbegin(), v.cend(),
                                            [](QChar ch) { return ch.unicode() >= 0x0600 && ch.unicode() <= 0x06FF; });
        QVERIFY2(has_arabic, qPrintable(it.key()));
        // If a key stands in both tables, the fixed one must win; value() falls back to v for keys
        // found just in the further table. Comparing with v alone would miss an entry that
        // overrides a fixed one.
        QCOMPARE(_(it.key()), fixed.value(it.key(), v));
    }
    i18n::set_language(QStringLiteral("fr"));
}

void TestI18n::unknown_language_is_french_left_to_right()
{
    // Starts from Arabic so that the fall back to French is a visible change; from French, a call
    // that did nothing would pass too.
    i18n::set_language(QStringLiteral("ar"));
    QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
    i18n::set_language(QStringLiteral("en"));
    // The unknown code is replaced by "fr" and not remembered, so callers of get_language() see a
    // language that is really in use.
    QCOMPARE(i18n::get_language(), QStringLiteral("fr"));
    QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    QCOMPARE(_("Point de Vente"), QStringLiteral("Point de Vente"));
}

void TestI18n::direction_follows_language()
{
    QWidget w;
    // The widget is already shown and has no direction of its own, so it has to follow the
    // application's when the language changes under it.
    w.show();
    i18n::set_language(QStringLiteral("ar"));
    QCOMPARE(w.layoutDirection(), Qt::RightToLeft);
    QCOMPARE(i18n::get_language(), QStringLiteral("ar"));
    i18n::set_language(QStringLiteral("fr"));
    QCOMPARE(w.layoutDirection(), Qt::LeftToRight);
}

void TestI18n::settings_round_trip()
{
    testsupport::TempHome home;
    // Declared after home and therefore destroyed before it, so the database is released while its
    // folder still exists.
    auto db = testsupport::fresh_database(home);
    {
        SettingsManager s(*db);
        i18n::init_from_settings(&s);
        // With nothing stored yet, the language is French.
        QCOMPARE(i18n::get_language(), QStringLiteral("fr"));
        // Saving also switches the current language at once, as the next check shows.
        i18n::save_to_settings(&s, QStringLiteral("ar"));
        QCOMPARE(i18n::get_language(), QStringLiteral("ar"));
    }
    // Puts the running language back to French, so the Arabic seen below can come from nowhere but
    // the stored setting.
    i18n::set_language(QStringLiteral("fr"));
    SettingsManager fresh(*db); // a later start reads the stored value
    i18n::init_from_settings(&fresh);
    QCOMPARE(i18n::get_language(), QStringLiteral("ar"));
    QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
    // Null settings are allowed and mean French. Arabic is current at this point, so this is a
    // real reset and not an untouched value.
    i18n::init_from_settings(nullptr);
    QCOMPARE(i18n::get_language(), QStringLiteral("fr"));
}

QTEST_MAIN(TestI18n)
#include "test_i18n.moc"
