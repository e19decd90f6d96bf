#include "core/money.h"

#include "core/i18n.h"

#include <algorithm>
#include <cmath>

QString format_amount(double amount)
{
    if (!std::isfinite(amount))
        return QStringLiteral("0.00");
    // The one centime rounding (halves away from zero, representation errors absorbed), so every
    // printed amount agrees with every stored or encoded one.
    return QString::number(money::round_centime(amount), 'f', 2);
}

QString format_da(double amount)
{
    return format_amount(amount) + u' ' + _("DA");
}

namespace money {

double round_centime(double amount)
{
    if (!std::isfinite(amount))
        return amount;
    const double centimes = amount * 100.0;
    // Inputs carry at most a few decimals, so a true half lies far from this tolerance while
    // the representation error of a half (about 1e-16 relative) lies well inside it.
    const double tolerance = 1e-7 * std::max(1.0, std::fabs(centimes) * 1e-6);
    const double rounded = std::round(centimes + std::copysign(tolerance, centimes)) / 100.0;
    return rounded == 0 ? 0.0 : rounded;
}

}  // namespace money
