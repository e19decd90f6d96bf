/*
 * Translates French interface texts into Arabic and switches the whole application between the two
 * languages. One atomic flag holds the active language; the lookup tables are built on first use
 * and never change afterwards, so any thread may translate. A text is sought whole in the fixed
 * table, then in the further one, and last as a pattern with its figures taken out; a miss gives
 * the French text back. Changing the language also turns the layout and replaces Qt's own
 * translations when a GUI application exists.
 */
#include "core/i18n.h"

#include "core/settings.h"

#include <QAtomicInteger>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>
#include <memory>
#include <optional>

namespace i18n {
namespace {

// 0 = French, 1 = Arabic; read from any thread.
QAtomicInteger<int> g_arabic{0};

// One entry as UTF-8 literals, the French text being the key. A null `fr` marks the closing entry
// of ARABIC_MORE, which more_table() skips.
struct Pair {
    const char* fr;
    const char* ar;
};

// Keys are whole interface texts, emoji, brackets and repeated blanks included.
const Pair ARABIC[] = {
    {"Déconnexion", "تسجيل الخروج"},
    {"Administrateur", "المدير"},
    {"Tableau de Bord", "لوحة القيادة"},
    {"Médicaments", "الأدوية"},
    {"Point de Vente", "نقطة البيع"},
    {"Ordonnances", "الوصفات الطبية"},
    {"Ventes en Instance", "المبيعات المعلقة"},
    {"Rejets CHIFA", "مرفوضات شفاء"},
    {"Crédits / Dettes", "البيع بالدين / الديون"},
    {"Clients / Patients", "الزبائن / المرضى"},
    {"Fournisseurs", "الموردون"},
    {"Factures Fournisseur", "فواتير الموردين"},
    {"Statistiques", "الإحصائيات"},
    {"Journal d'Activité", "سجل النشاط"},
    {"Interactions", "التفاعلات"},
    {"Interactions Médicamenteuses", "التفاعلات الدوائية"},
    {"Utilisateurs", "المستخدمون"},
    {"Paramètres", "الإعدادات"},
    {"Ventes du Jour", "مبيعات اليوم"},
    {"Profit du Jour", "ربح اليوم"},
    {"Nb. Ventes Jour", "عدد مبيعات اليوم"},
    {"Chiffre d'Affaires Total", "رقم الأعمال الإجمالي"},
    {"Produits en Stock", "المنتجات في المخزون"},
    {"Stock Faible", "مخزون منخفض"},
    {"Clients", "الزبائن"},
    {"Total Chiffa (CNAS)", "إجمالي شفاء (CNAS)"},
    {"⚠ TOTAL DES DETTES NON PAYÉES", "⚠ إجمالي الديون غير المسددة"},
    {"⚠ REJETS CHIFA EN ATTENTE", "⚠ مرفوضات شفاء قيد الانتظار"},
    {"Ventes Récentes", "المبيعات الأخيرة"},
    {"Aucune alerte.", "لا توجد أي تنبيهات."},
    {"Heure", "الساعة"},
    {"Total (DA)", "الإجمالي (دج)"},
    {"Type", "النوع"},
    {"Mode", "طريقة الدفع"},
    {"Profit (DA)", "الربح (دج)"},
    {"Vendeur", "البائع"},
    {"F2: Recherche  |  Entrée: Ajouter  |  F12: Encaisser", "F2: بحث  |  Entrée: إضافة  |  F12: تحصيل"},
    {"Quantité :", "الكمية :"},
    {"Ajouter au Panier  [Entrée]", "إضافة إلى السلة  [Entrée]"},
    {"[+] Ajouter 1  |  [−] Retirer 1  |  [Suppr] Retirer ligne", "[+] إضافة 1  |  [−] إنقاص 1  |  [Suppr] حذف السطر"},
    {"TYPE DE VENTE :", "نوع البيع :"},
    {"Montant paye (DA) :", "المبلغ المدفوع (دج) :"},
    {"Montant Carte Chifa (DA) :", "مبلغ بطاقة شفاء (دج) :"},
    {"Montant CASNOS (DA) :", "مبلغ CASNOS (دج) :"},
    {"Montant Mutuelle (DA) :", "مبلغ التعاضدية (دج) :"},
    {"Montant Caisse militaire (DA) :", "مبلغ الصندوق العسكري (دج) :"},
    {"Montant pris en charge (DA) :", "المبلغ المتكفل به (دج) :"},
    {"Encaisser  [F12]", "تحصيل  [F12]"},
    {"⚠ Vente à Crédit  [Ctrl+D]", "⚠ بيع بالدين  [Ctrl+D]"},
    {"⏳ Vente en Instance  [Ctrl+I]", "⏳ بيع معلق  [Ctrl+I]"},
    {"Vider  [Echap]", "إفراغ السلة  [Echap]"},
    {"Espèces (Comptoir)", "نقدًا (الشباك)"},
    {"Carte Chifa (CNAS)", "بطاقة شفاء (CNAS)"},
    {"CASNOS", "CASNOS"},
    {"Mutuelle complémentaire", "التعاضدية التكميلية"},
    {"Caisse militaire", "الصندوق العسكري"},
    {"Mixte (cash + tiers)", "مختلط (نقدًا + طرف ثالث)"},
    {"Annuler", "إلغاء"},
    {"Enregistrer", "حفظ"},
    {"Modifier", "تعديل"},
    {"Supprimer", "حذف"},
    {"Ajouter", "إضافة"},
    {"Actualiser", "تحديث"},
    {"🔄 Actualiser", "🔄 تحديث"},
    {"Confirmer", "تأكيد"},
    {"Erreur", "خطأ"},
    {"Attention", "تنبيه"},
    {"Sélection", "التحديد"},
    {"Patient :", "المريض :"},
    {"Médecin :", "الطبيب :"},
    {"Date :", "التاريخ :"},
    {"Statut :", "الحالة :"},
    {"Remarques :", "ملاحظات :"},
    {"Langue de l'interface", "لغة الواجهة"},
    {"Français", "الفرنسية"},
    {"العربية", "العربية"},
    {"Le changement de langue prendra effet après redémarrage de l'application.",
     "سيُطبَّق تغيير اللغة بعد إعادة تشغيل التطبيق."},
    {"Programme de fidélité", "برنامج الوفاء"},
    {"Carte fidélité", "بطاقة الوفاء"},
    {"Désactivé", "معطّل"},
    {"Activé", "مفعّل"},
    {"DA dépensés pour 1 point gagné :", "المبلغ المنفق بالدج لكسب نقطة واحدة :"},
    {"Valeur en DA d'1 point utilisé :", "قيمة النقطة الواحدة المستعملة بالدج :"},
    {"👤 Client (fidélité) :", "👤 الزبون (الوفاء) :"},
    {"— Aucun —", "— لا أحد —"},
    {"Utiliser points :", "استعمال النقاط :"},
};

// Further interface texts, one file per area of the program. The fixed table above wins on a
// duplicate key.
const Pair ARABIC_MORE[] = {
#include "core/i18n_ar/shell.inc"
#include "core/i18n_ar/pos.inc"
#include "core/i18n_ar/catalogue.inc"
#include "core/i18n_ar/sales_followup.inc"
#include "core/i18n_ar/prescriptions_invoices.inc"
#include "core/i18n_ar/figures.inc"
#include "core/i18n_ar/users_journal_support.inc"
#include "core/i18n_ar/sync_jobs.inc"
#include "core/i18n_ar/settings_backup_mobile.inc"
#include "core/i18n_ar/purchasing_import.inc"
#include "core/i18n_ar/suppliers_sign_in.inc"
    {nullptr, nullptr},
};

// Built once, on the first call; C++ guards the initialisation of a local static, so two threads
// arriving together are safe. When the included lists repeat a key, the later entry replaces the
// earlier one.
const QHash<QString, QString>& more_table()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const auto& p : ARABIC_MORE)
            if (p.fr)
                t.insert(QString::fromUtf8(p.fr), QString::fromUtf8(p.ar));
        return t;
    }();
    return table;
}

// Built in the same way as more_table(), but ARABIC has no closing null entry, so each of its rows
// must have both texts.
const QHash<QString, QString>& arabic_table()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
        for (const auto& p : ARABIC)
            t.insert(QString::fromUtf8(p.fr), QString::fromUtf8(p.ar));
        return t;
    }();
    return table;
}

} // namespace

const QHash<QString, QString>& translations(const QString& lang)
{
    // The result is a reference, so the empty table has to outlive the call too.
    static const QHash<QString, QString> empty;
    return lang == QLatin1String("ar") ? arabic_table() : empty;
}

// Gives the further table alone: a key that the fixed table also holds may have another text here
// than the one tr_text() shows.
const QHash<QString, QString>& more_translations(const QString& lang)
{
    static const QHash<QString, QString> empty;
    return lang == QLatin1String("ar") ? more_table() : empty;
}

namespace {

// Searches the fixed table first, which is what gives it priority on a duplicate key. The pointer
// stays valid because both tables are static and are not modified once built; null means that
// neither has the text.
const QString* arabic_entry(const QString& text)
{
    const auto& fixed = arabic_table();
    if (const auto it = fixed.constFind(text); it != fixed.cend())
        return &it.value();
    const auto& more = more_table();
    if (const auto it = more.constFind(text); it != more.cend())
        return &it.value();
    return nullptr;
}

// A text with figures in it ("Envoi (312 KB)..."): the entry of its pattern, the figures
// replaced by %1, %2… in order ("Envoi (%1 KB)..."), filled with the same figures.
std::optional<QString> with_figures(const QString& text)
{
    // Separators count only between digits: "1,234.50" is one figure, "10:30" is two, and in "3."
    // the dot stays in the pattern.
    static const QRegularExpression figure(QStringLiteral(R"(\d+(?:[.,]\d+)*)"));
    QStringList figures;
    QString pattern;
    qsizetype at = 0;
    for (auto it = figure.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        // Placeholders have a single digit, %1 to %9, so a text with a tenth figure is left
        // untranslated.
        if (figures.size() == 9)
            return std::nullopt;
        pattern += QStringView(text).mid(at, m.capturedStart() - at);
        figures.append(m.captured());
        // Figures are numbered from 1 in reading order: "Page 3 / 12" builds the pattern "Page %1
        // / %2" and keeps "3" and "12".
        pattern += u'%' + QString::number(figures.size());
        at = m.capturedEnd();
    }
    // Without figures the pattern would be the text itself, which tr_text() has already looked up.
    if (figures.isEmpty())
        return std::nullopt;
    // The words after the last figure belong to the key as well.
    pattern += QStringView(text).mid(at);
    const QString* entry = arabic_entry(pattern);
    if (!entry)
        return std::nullopt;
    // One pass, so that a figure is never read as a placeholder.
    QString out;
    out.reserve(entry->size() + text.size());
    for (qsizetype i = 0; i < entry->size(); ++i) {
        const QChar c = entry->at(i);
        // A translation may put its placeholders in another order or repeat them: with the figures
        // 3 and 12, "%2 / %1" gives "12 / 3".
        if (c == u'%' && i + 1 < entry->size() && entry->at(i + 1) >= u'1' && entry->at(i + 1) <= u'9') {
            const int n = entry->at(i + 1).unicode() - u'1';
            // A number beyond the figures found is no placeholder: "%3" with two figures is copied
            // as it stands.
            if (n < figures.size()) {
                out += figures.at(n);
                // Steps over the digit; the loop's own increment then passes on to the character
                // after it.
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace

QString tr_text(const QString& text)
{
    // In French this returns before any table is built or searched.
    if (text.isEmpty() || !g_arabic.loadRelaxed())
        return text;
    if (const QString* entry = arabic_entry(text))
        return *entry;
    // The exact entry was tried first, so a text whose figures are fixed, such as a key name like
    // "F12", can have its own translation.
    return with_figures(text).value_or(text);
}

// Works on the finished text, after tr_text(): the marks it inserts become part of the string,
// which would then no longer match a table key exactly. Words joined by one blank form a single
// run, so "Doliprane 500 mg" is wrapped once, while two blanks separate runs. A run starts with a
// letter or digit, after an optional bracket, so a lone dash or percent sign is not wrapped.
QString isolate_ltr_runs(const QString& text)
{
    if (!g_arabic.loadRelaxed() || text.isEmpty())
        return text;
    // A key name or code with its brackets and colon ("[Ctrl+D]", "F12:") is one left-to-right unit.
    static const QRegularExpression run(
        QStringLiteral(R"([\[(]?[\p{Latin}\d][\p{Latin}\d+.,:/%\-]*(?: [\p{Latin}\d][\p{Latin}\d+.,:/%\-]*)*[\])]?)"));
    // Invisible Unicode controls. Each isolate opened by U+2066 needs its U+2069, or it would last
    // until the end of the paragraph.
    static const QChar LRI(0x2066);
    static const QChar PDI(0x2069);
    QString out;
    // Room for the marks of four runs; more runs simply make the string grow.
    out.reserve(text.size() + 8);
    qsizetype at = 0;
    for (auto it = run.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        // Text between runs is copied unmarked, so Arabic words keep the direction of the line.
        out += QStringView(text).mid(at, m.capturedStart() - at);
        out += LRI;
        out += m.capturedView();
        out += PDI;
        at = m.capturedEnd();
    }
    out += QStringView(text).mid(at);
    return out;
}

QString get_language()
{
    return g_arabic.loadRelaxed() ? QStringLiteral("ar") : QStringLiteral("fr");
}

// The old translator goes before the new file is tried, so after a failed load none is installed
// and Qt shows its built-in texts. `current` has no lock, so calls belong on the application's
// thread.
bool install_qt_translations(const QString& lang)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    // One translator for Qt's own texts (standard buttons, pickers, context menus), owned by the application.
    static QTranslator* current = nullptr;
    if (current) {
        QCoreApplication::removeTranslator(current);
        delete current;
        current = nullptr;
    }
    auto translator = std::make_unique<QTranslator>();
    const QString code = lang == QLatin1String("ar") ? QStringLiteral("ar") : QStringLiteral("fr");
    if (!translator->load(QStringLiteral("qtbase_") + code, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // Ownership leaves the unique_ptr only after a successful load; a translator that failed to
    // load is deleted on return.
    current = translator.release();
    current->setParent(app);
    QCoreApplication::installTranslator(current);
    return true;
}

void set_language(const QString& lang)
{
    const bool arabic = lang == QLatin1String("ar");
    // The flag is set before the layout and translator change, because installing a translator
    // sends LanguageChange events and widgets that refresh their texts then must already read the
    // new language.
    g_arabic.storeRelaxed(arabic ? 1 : 0);
    // Under a plain QCoreApplication, or with no application at all, only the flag changes and
    // tr_text() still works.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QGuiApplication::setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
        install_qt_translations(arabic ? QStringLiteral("ar") : QStringLiteral("fr"));
    }
}

void init_from_settings(const SettingsManager* settings)
{
    set_language(settings ? settings->get(QStringLiteral("ui_language"), QStringLiteral("fr")) : QStringLiteral("fr"));
}

// The write comes first: if it throws, the active language stays as it was. Without a manager the
// choice lasts only until the program ends. An unknown code is stored as given but applied as
// French, now and at the next init_from_settings().
void save_to_settings(SettingsManager* settings, const QString& lang)
{
    if (settings)
        settings->set(QStringLiteral("ui_language"), lang);
    set_language(lang);
}

} // namespace i18n
