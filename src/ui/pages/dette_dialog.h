#pragma once

#include "services/sales.h"

#include <QDialog>
#include <QVariantMap>

class Database;
class QDoubleSpinBox;
class QLineEdit;

/// Takes the point-of-sale cart on credit: the debtor, an optional deposit and remarks.
/// exec() returns Accepted only when the debt was recorded.
class DetteDialog final : public QDialog {
    Q_OBJECT
public:
    DetteDialog(Database& db, const QVariantMap& user, const QList<sales::CartLine>& cart, QWidget* parent = nullptr);

    double total() const { return m_total; }
    /// The recorded debt's id (0 until saved).
    qint64 dette_id() const { return m_dette_id; }

    /// Checks, records and closes as accepted; a refusal shows its message and keeps the dialog open.
    void save();

private:
    Database& m_db;
    QVariantMap m_user;
    QList<sales::CartLine> m_cart;
    double m_total = 0;
    qint64 m_dette_id = 0;
    QLineEdit* m_nom = nullptr;
    QLineEdit* m_prenom = nullptr;
    QLineEdit* m_tel = nullptr;
    QLineEdit* m_carte = nullptr;
    QDoubleSpinBox* m_acompte = nullptr;
    QLineEdit* m_remarques = nullptr;
};
