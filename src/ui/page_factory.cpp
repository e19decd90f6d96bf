/*
 * Holds the table of sidebar entries and turns a key into its label or its page. The main window
 * walks keys() by position to build its buttons, then passes the key at a position to create_page.
 * Position therefore carries meaning outside the table, while create_page goes by the key alone.
 */
#include "ui/page_factory.h"

#include "core/i18n.h"
#include "ui/pages/factures.h"
#include "ui/pages/fournisseurs.h"
#include "ui/pages/ordonnances.h"
#include "ui/pages/medicaments.h"
#include "ui/pages/dettes.h"
#include "ui/pages/pos.h"
#include "ui/pages/clients.h"
#include "ui/pages/interactions.h"
#include "ui/pages/promotions.h"
#include "ui/pages/users.h"
#include "ui/pages/activity.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/dashboard.h"
#include "ui/pages/stats.h"
#include "ui/pages/caisse.h"
#include "ui/pages/ventes_instance.h"
#include "ui/pages/retours.h"
#include "ui/pages/rejets.h"

#include <QLabel>
#include <QVBoxLayout>

namespace page_factory {
namespace {

struct Entry {
    const char* key;
    const char* label;
};

// The order is a contract with PharmacieApp. "pos" has to stay at POS_INDEX, 2; the first 13
// entries, up to "stats", are open to every role; and NAV_LETTERS gives one shortcut letter per
// position. Inserting or moving an entry means adjusting all three.
const Entry ENTRIES[] = {
    {"dashboard", "Tableau de Bord"}, {"medicaments", "Médicaments"},
    {"pos", "Point de Vente"},        {"caisse", "Caisse"},
    {"ordonnances", "Ordonnances"},   {"ventes_instance", "Ventes en Instance"},
    {"retours", "Retours"},           {"rejets", "Rejets CHIFA"},
    {"dettes", "Crédits / Dettes"},   {"clients", "Clients / Patients"},
    {"fournisseurs", "Fournisseurs"}, {"factures", "Factures Fournisseur"},
    {"stats", "Statistiques"},        {"promotions", "Promotions"},
    {"interactions", "Interactions"}, {"activity", "Journal d'Activité"},
    {"users", "Utilisateurs"},        {"settings", "Paramètres"},
};

// Shown for entries whose page is not built yet.
class PlaceholderPage final : public Page {
public:
    // Declares no Q_OBJECT, so its metaObject() is that of Page. The main window relies on this to
    // recognise an unbuilt dashboard; with the macro added, the placeholder would count as a built
    // page.
    PlaceholderPage(const PageContext& ctx, const QString& title, QWidget* parent) : Page(ctx, parent)
    {
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(_(title) + _(" — page en préparation"), this);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
};

} // namespace

// Filled on the first call and kept for the life of the program, so callers may hold the
// reference.
const QStringList& keys()
{
    static const QStringList list = [] {
        QStringList l;
        for (const auto& e : ENTRIES)
            l.append(QString::fromUtf8(e.key));
        return l;
    }();
    return list;
}

// Returns the untranslated text. An unknown key comes back unchanged, which gives the placeholder
// something to show.
QString label(const QString& key)
{
    for (const auto& e : ENTRIES)
        if (key == QLatin1String(e.key))
            return QString::fromUtf8(e.label);
    return key;
}

// The new page belongs to the given parent. Comparison is exact, so a key has to be spelled as in
// ENTRIES.
Page* create_page(const QString& key, const PageContext& ctx, QWidget* parent)
{
    // One line per built page: if (key == u"medicaments") return new MedicamentsPage(ctx, parent);
    if (key == u"medicaments")
        return new MedicamentsPage(ctx, parent);
    if (key == u"fournisseurs")
        return new FournisseursPage(ctx, parent);
    if (key == u"pos") return new POSPage(ctx, parent);
    if (key == u"dettes") return new DettesPage(ctx, parent);
    if (key == u"clients") return new ClientsPage(ctx, parent);
    if (key == u"promotions") return new PromotionsPage(ctx, parent);
    if (key == u"interactions") return new InteractionsPage(ctx, parent);
    if (key == u"users") return new UsersPage(ctx, parent);
    if (key == u"activity") return new ActivityPage(ctx, parent);
    if (key == u"settings") return new SettingsPage(ctx, parent);
    if (key == u"dashboard") return new DashboardPage(ctx, parent);
    if (key == u"stats") return new StatsPage(ctx, parent);
    if (key == u"caisse") return new CaissePage(ctx, parent);
    if (key == u"ventes_instance") return new VentesInstancePage(ctx, parent);
    if (key == u"retours") return new RetoursPage(ctx, parent);
    if (key == u"rejets") return new RejetsPage(ctx, parent);
    if (key == u"ordonnances") return new OrdonnancesPage(ctx, parent);
    if (key == u"factures") return new FacturesPage(ctx, parent);
    // Reached when no line above matched, so the result is never null. A key "xyz" would read
    // "xyz" followed by the placeholder text.
    return new PlaceholderPage(ctx, label(key), parent);
}

} // namespace page_factory
