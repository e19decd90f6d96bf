#pragma once

#include <QByteArray>
#include <QString>
#include <exception>

/// Base of every error the program reports to a user; carries a French message.
class AppError : public std::exception {
public:
    explicit AppError(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString& message() const noexcept { return m_message; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

/// An SQLite failure (constraint, lock, missing column...), with the engine's result codes.
class DbError : public AppError {
public:
    DbError(QString message, int code, int extended_code)
        : AppError(std::move(message)), m_code(code), m_extended(extended_code) {}
    int code() const noexcept { return m_code; }
    int extended_code() const noexcept { return m_extended; }
    bool is_constraint() const noexcept;
    bool is_foreign_key() const noexcept;
    bool is_busy() const noexcept;

private:
    int m_code;
    int m_extended;
};
