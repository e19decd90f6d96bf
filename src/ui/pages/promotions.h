#pragma once

#include "ui/page.h"
#include "ui/pages/admin_common.h"

#include <QDialog>
#include <QVariant>
#include <QVariantMap>

class Database;
class QCheckBox;
class QTableView;
class QLabel;
class ModernComboBox;
class ModernDateEdit;
class ModernDoubleSpinBox;
class ModernLineEdit;
class MedicamentPicker;
class RecordTableModel;

/// The SQL and texts of the promotions screens, callable without the widgets.
namespace promo_admin {

/// List filters, in selector order.
inline const QStringList FILTERS = {QStringLiteral("Toutes"), QStringLiteral("Actives"), QStringLiteral("Expirées"),
                                    QStringLiteral("Désactivées")};

/// Promotions with their medicament's name (`medicament`), newest first, narrowed by the search
/// (medicament name or remarks) and the filter; `today` (YYYY-MM-DD) defaults to the local today.
QList<QVariantMap>
list_promotions(Database& db, const QString& search, const QString& filter, const QString& today = QString());
/// "-12%" for percent 12.5 (halves to even, display only), "-40.00 DA" for fixed 40.
QString discount_text(const QString& kind, double value);
/// "{n} promo(s) — {k} active(s)", k counting switched-on rows.
QString summary_text(const QList<QVariantMap>& rows);
/// A value as Python writes a float: 10 → "10.0", 12.5 → "12.5".
QString float_text(double value);

struct PromoFields {
    qint64 medicament_id = 0;
    QString kind;
    double value = 0;
    QString date_debut; // empty = NULL
    QString date_fin;   // empty = NULL
    bool actif = true;
    QString remarques;
};
/// Checks the fields: an empty result, or (title, message) of the warning to show.
std::pair<QString, QString> validate(const PromoFields& f);
/// Inserts (pid null) or updates the promotion and journals it; returns its id.
qint64 save(Database& db, const QVariant& user_id, const QVariant& pid, const PromoFields& f);
/// Switches `actif` and journals it; false when the row is gone.
bool toggle(Database& db, const QVariant& user_id, qint64 pid);
/// Deletes and journals; false when the row is gone.
bool remove(Database& db, const QVariant& user_id, qint64 pid);

} // namespace promo_admin

class PromotionsPage final : public RecordListPage {
    Q_OBJECT
public:
    explicit PromotionsPage(const PageContext& ctx, QWidget* parent = nullptr);

    void new_promo();
    void edit_selected();
    void toggle_selected();
    void delete_selected();

protected:
    QList<QVariantMap> load_rows() override;
    QString summary(const QList<QVariantMap>& rows) const override;
};

class PromoDialog final : public QDialog {
    Q_OBJECT
public:
    PromoDialog(Database& db, const QVariantMap& user, const QVariant& pid = QVariant(), QWidget* parent = nullptr);

    /// Checks and writes; accepts the dialog on success, warns and stays open otherwise.
    void save();

    MedicamentPicker* picker() const { return m_picker; }
    ModernComboBox* kind_box() const { return m_kind; }
    ModernDoubleSpinBox* value_box() const { return m_value; }
    QCheckBox* start_check() const { return m_has_start; }
    ModernDateEdit* start_date() const { return m_start; }
    QCheckBox* end_check() const { return m_has_end; }
    ModernDateEdit* end_date() const { return m_end; }
    QCheckBox* active_check() const { return m_active; }
    ModernLineEdit* remarks_field() const { return m_remarks; }

private:
    void load(qint64 pid);

    Database& m_db;
    QVariantMap m_user;
    QVariant m_pid;
    MedicamentPicker* m_picker;
    ModernComboBox* m_kind;
    ModernDoubleSpinBox* m_value;
    QCheckBox* m_has_start;
    ModernDateEdit* m_start;
    QCheckBox* m_has_end;
    ModernDateEdit* m_end;
    QCheckBox* m_active;
    ModernLineEdit* m_remarks;
};
