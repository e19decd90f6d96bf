#pragma once

#include <QVariantMap>
#include <QWidget>

class Database;
class SettingsManager;

/// What every page is built with: the database, the shared settings manager and the signed-in user.
struct PageContext {
    Database* db = nullptr;
    SettingsManager* settings = nullptr;
    QVariantMap user; // the whole `users` row; empty for pages that take no user
};

/// Base of the main window's pages. The window calls refresh() each time the page is shown.
class Page : public QWidget {
    Q_OBJECT
public:
    explicit Page(const PageContext& ctx, QWidget* parent = nullptr) : QWidget(parent), m_ctx(ctx) {}
    /// Called each time the page is shown; re-reads the database (pages hold nothing that must survive).
    /// Pages offer refresh or load_data; the default refresh calls load_data.
    virtual void refresh() { load_data(); }
    virtual void load_data() {}

signals:
    /// The prescriptions page asks the main window to open a prescription in the point of sale.
    void load_ordonnance_requested(qint64 ordonnance_id);
    /// The settings page saved settings; the main window re-applies its style.
    void settings_changed();
    /// A page asks the main window to show the settings page (nothing happens for a role without it).
    void settings_page_requested();

protected:
    Database& db() const { return *m_ctx.db; }
    SettingsManager& settings() const { return *m_ctx.settings; }
    const QVariantMap& user() const { return m_ctx.user; }
    QVariant user_id() const { return m_ctx.user.value(QStringLiteral("id")); }

private:
    PageContext m_ctx;
};

/// Implemented by the point-of-sale page: puts a prescription's lines in the cart.
/// The main window calls it after showing (and so refreshing) the point of sale.
class OrdonnanceReceiver {
public:
    virtual ~OrdonnanceReceiver() = default;
    virtual void load_ordonnance(qint64 ordonnance_id) = 0;
};
