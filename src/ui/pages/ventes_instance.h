#pragma once

#include "services/ventes_instance.h"
#include "ui/pages/admin_common.h"

#include <QDialog>
#include <functional>

class QComboBox;
class QDoubleSpinBox;

/// How a pending sale is settled: the mode and the card and cash parts.
class SettleDialog final : public QDialog {
    Q_OBJECT
public:
    /// `vente_row` holds at least `id` and `total`.
    explicit SettleDialog(const QVariantMap& vente_row, QWidget* parent = nullptr);
    /// 0, 0 and "Carte Chiffa" until the dialog is accepted.
    double cash_amount() const { return m_cash_amount; }
    double chifa_amount() const { return m_chifa_amount; }
    QString mode() const { return m_mode; }
    ventes_instance::Mode mode_index() const { return m_mode_index; }
    /// The write run by "Régler" once the amounts cover the total; a refusal closes the dialog after
    /// its message, a database failure keeps it open.
    void set_action(std::function<void()> action) { m_action = std::move(action); }
    void submit();

private:
    void apply_mode(int index);

    double m_total;
    QComboBox* m_modes;
    QDoubleSpinBox* m_chifa;
    QDoubleSpinBox* m_cash;
    double m_cash_amount = 0;
    double m_chifa_amount = 0;
    QString m_mode;
    ventes_instance::Mode m_mode_index = ventes_instance::Mode::Carte;
    std::function<void()> m_action;
};

/// Sales waiting for the patient's card: settle or cancel them.
class VentesInstancePage final : public RecordListPage {
    Q_OBJECT
public:
    using RecordListPage::select_id;
    explicit VentesInstancePage(const PageContext& ctx, QWidget* parent = nullptr);
    void settle_selected();
    void cancel_selected();

protected:
    QList<QVariantMap> load_rows() override;
    QString summary(const QList<QVariantMap>& rows) const override;
};
