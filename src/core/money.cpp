#include "core/money.h"

#include <cmath>

QString format_amount(double amount)
{
    if (!std::isfinite(amount))
        return QStringLiteral("0.00");
    // A tiny nudge keeps sums like 0.1 + 0.2 + 0.005 from printing one centime low.
    double cents = std::round(amount * 100.0 + (amount >= 0 ? 1e-7 : -1e-7));
    if (cents == 0)
        cents = 0; // drops the sign of -0
    return QString::number(cents / 100.0, 'f', 2);
}

QString format_da(double amount)
{
    return format_amount(amount) + QStringLiteral(" DA");
}
