#pragma once

#include "services/remote_support.h"

#include <QDialog>
#include <QFutureWatcher>
#include <QJsonObject>

class Database;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

/// A support request to the vendor: description, severity, call-back contacts and an optional
/// anonymous diagnostic. The request runs on a worker thread; the dialog stays usable.
class SupportDialog final : public QDialog {
    Q_OBJECT
public:
    explicit SupportDialog(Database& db, QWidget* parent = nullptr);
    ~SupportDialog() override;

    QLineEdit* phone_field() const { return m_phone; }
    QLineEdit* email_field() const { return m_email; }
    QPlainTextEdit* description_field() const { return m_description; }
    QCheckBox* diagnostic_box() const { return m_diagnostic; }
    QLabel* status_label() const { return m_status; }
    QPushButton* send_button() const { return m_send; }
    QPushButton* preview_button() const { return m_preview; }
    QPushButton* remote_button() const { return m_remote; }
    QRadioButton* severity_button(int index) const { return m_severity.value(index); }
    /// True while a request is on its way.
    bool sending() const;
    /// The ticket the form would send now (what the preview shows).
    remote_support::Ticket ticket() const;

signals:
    /// The worker ended (tests wait for it).
    void finished_sending();

private:
    void send();
    void on_sent();
    void show_preview();
    void open_remote_control();

    struct Outcome {
        QJsonObject answer;
        QString error;
    };

    Database& m_db;
    QList<QRadioButton*> m_severity;
    QLineEdit* m_phone;
    QLineEdit* m_email;
    QPlainTextEdit* m_description;
    QCheckBox* m_diagnostic;
    QLabel* m_status;
    QPushButton* m_remote;
    QPushButton* m_preview;
    QPushButton* m_cancel;
    QPushButton* m_send;
    QFutureWatcher<Outcome>* m_watcher;
};

/// Shows the support dialog modally; returns its result.
int open_support(Database& db, QWidget* parent);
