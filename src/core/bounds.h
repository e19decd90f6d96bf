#pragma once

#include <cmath>

/// Sane ranges the services check their input against, whoever the caller (page, import, sync,
/// admin tool): a value outside them is a typing slip, a damaged file or an attack, never a real
/// pharmacy's figure.
namespace bounds {

/// Units of one product: on hand, in one lot, on one sale line.
inline constexpr int MAX_UNITS = 1'000'000;
/// A unit price, in dinars.
inline constexpr double MAX_UNIT_PRICE = 10'000'000.0;
/// An amount paid or handed over for one sale, in dinars.
inline constexpr double MAX_AMOUNT = 100'000'000.0;

/// True for a finite value from `lo` to `hi`.
inline bool finite_in(double v, double lo, double hi)
{
    return std::isfinite(v) && v >= lo && v <= hi;
}

} // namespace bounds
