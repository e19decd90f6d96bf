#pragma once

#include <QDialog>
#include <QPoint>
#include <QVariantMap>

class Database;
class QLabel;
class QLineEdit;
class QPushButton;

/// The frameless sign-in dialog. Accepted once a user signed in; user() then holds the whole `users` row.
class LoginWindow : public QDialog {
    Q_OBJECT
public:
    explicit LoginWindow(Database& db, QWidget* parent = nullptr);

    const QVariantMap& user() const { return m_user; }
    QLineEdit* username_edit() const { return m_username; }
    QLineEdit* password_edit() const { return m_password; }
    QLabel* error_label() const { return m_error; }
    QPushButton* login_button() const { return m_button; }

public slots:
    /// Checks the typed credentials (surrounding blanks removed); journals and accepts on success.
    void sign_in();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    Database& m_db;
    QVariantMap m_user;
    QPoint m_drag_offset;
    QLineEdit* m_username;
    QLineEdit* m_password;
    QLabel* m_error;
    QPushButton* m_button;
};
