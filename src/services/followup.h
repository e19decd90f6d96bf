#pragma once

#include "core/errors.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

class Database;

/// What the sales follow-up services (shifts, pending sales, refunds, claim rejections) share.
namespace followup {

/// Largest amount any follow-up field accepts, in DA.
inline constexpr double MAX_AMOUNT = 9999999.0;

/// A refused follow-up operation; nothing has been written. `title()` is the message box title.
class RefusedError : public AppError {
public:
    RefusedError(QString title, QString message) : AppError(std::move(message)), m_title(std::move(title)) {}
    const QString& title() const noexcept { return m_title; }

private:
    QString m_title;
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
