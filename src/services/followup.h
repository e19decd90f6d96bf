#pragma once

#include "core/errors.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

class Database;

/// What the sales follow-up services (shifts, pending sales, refunds, claim rejections) share.
namespace followup {

/// Largest amount any follow-up field accepts, in DA.
inline constexpr double MAX_AMOUNT = 9999999.0;

/// `text` with its %1 … %9 replaced by `args` in one pass (an argument holding "%2" stays as it is).
QString fill(const QString& text, const QStringList& args);

/// A refused follow-up operation; nothing has been written. `title()` is the message box title.
/// A message that carries figures is kept as a text with %1, %2… and its arguments, so the page can
/// show it in the interface language.
class RefusedError : public AppError {
public:
    RefusedError(QString title, QString message) : AppError(message), m_title(std::move(title)), m_text(std::move(message))
    {
    }
    RefusedError(QString title, const QString& text, QStringList args)
        : AppError(fill(text, args)), m_title(std::move(title)), m_text(text), m_args(std::move(args))
    {
    }
    const QString& title() const noexcept { return m_title; }
    /// The message in the interface language (the arguments translated too when they are interface
    /// words, such as a field's label).
    QString shown() const;

private:
    QString m_title;
    QString m_text;
    QStringList m_args;
};

/// The acting user's whole `users` row. Throws RefusedError when the id names no active account.
QVariantMap require_user(Database& db, const QVariant& user_id);
/// True when the user row has the administrator role.
bool is_admin(const QVariantMap& user);

/// Throws RefusedError(title, …) unless `amount` is a finite number from 0 to MAX_AMOUNT.
void require_amount(double amount, const QString& title, const QString& field);

/// `text` for a LIKE pattern that finds it anywhere, with its own % _ and \ taken literally
/// (use with ESCAPE '\').
QString contains_pattern(const QString& text);

/// An amount with two decimals and always a sign; within half a centime of zero it reads "+0.00".
QString signed_amount(double amount);

/// `text` trimmed, or a null value when nothing is left.
QVariant null_if_blank(const QString& text);

} // namespace followup
