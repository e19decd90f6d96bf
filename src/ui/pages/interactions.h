#pragma once

#include "ui/page.h"
#include "ui/pages/admin_common.h"

#include <QDialog>
#include <QVariant>
#include <QVariantMap>
#include <optional>

class Database;
class QLabel;
class QTableView;
class QTextEdit;
class ModernComboBox;
class ModernLineEdit;
class MedicamentPicker;
class RecordTableModel;

/// The SQL and texts of the interaction screens, callable without the widgets.
namespace interaction_admin {

/// Rules with both names (`a_nom`, `b_nom`), narrowed by a name search and a severity ("Toutes" = all),
/// ordered by the severity text descending, then by the name of A.
QList<QVariantMap> list_rules(Database& db, const QString& search, const QString& severity_filter);
/// "{n} interaction(s) — Mineure: a  ·  Modérée: b  ·  Sévère: c  ·  Contre-indiquée: d" over the listed rows.
QString summary_text(const QList<QVariantMap>& rows);
/// Saves a new (rule_id null) or stored rule and journals it; returns its id. Throws the service's errors.
qint64 save(Database& db,
            const QVariant& user_id,
            const QVariant& rule_id,
            qint64 med_a_id,
            qint64 med_b_id,
            const QString& severity,
            const QString& description);
/// Deletes and journals; false when the row is gone.
bool remove(Database& db, const QVariant& user_id, qint64 rule_id);

} // namespace interaction_admin

class InteractionsPage final : public RecordListPage {
    Q_OBJECT
public:
    explicit InteractionsPage(const PageContext& ctx, QWidget* parent = nullptr);

    void new_rule();
    void edit_selected();
    void delete_selected();

protected:
    QList<QVariantMap> load_rows() override;
    QString summary(const QList<QVariantMap>& rows) const override;
};

class InteractionDialog final : public QDialog {
    Q_OBJECT
public:
    InteractionDialog(Database& db,
                      const QVariantMap& user,
                      const QVariant& iid = QVariant(),
                      QWidget* parent = nullptr);

    /// Checks and writes; accepts on success, otherwise shows why and stays open.
    void save();

    MedicamentPicker* picker_a() const { return m_a; }
    MedicamentPicker* picker_b() const { return m_b; }
    ModernComboBox* severity_box() const { return m_severity; }
    QTextEdit* description_field() const { return m_description; }

private:
    void load(qint64 iid);

    Database& m_db;
    QVariantMap m_user;
    QVariant m_iid;
    MedicamentPicker* m_a;
    MedicamentPicker* m_b;
    ModernComboBox* m_severity;
    QTextEdit* m_description;
};
