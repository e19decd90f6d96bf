#include "core/money.h"

#include <algorithm>
#include <cmath>

namespace money {

double round_centime(double amount)
{
    if (!std::isfinite(amount))
        return amount;
    const double centimes = amount * 100.0;
    // Inputs carry at most a few decimals, so a true half lies far from this tolerance while
    // the representation error of a half (about 1e-16 relative) lies well inside it.
    const double tolerance = 1e-7 * std::max(1.0, std::fabs(centimes) * 1e-6);
    const double nudged = centimes + std::copysign(tolerance, centimes);
    return std::round(nudged) / 100.0;
}

}  // namespace money
