#pragma once

#include <QString>

/// Amount with two decimals, rounded half away from zero: 1234.5 → "1234.50" ("-0.00" never appears).
QString format_amount(double amount);
/// Amount as the desktop screens show it: two decimals and " DA" (1234.5 → "1234.50 DA"), the unit
/// in the interface language.
QString format_da(double amount);

/// Amounts are dinars held as doubles; these helpers keep them on whole centimes.
namespace money {

/// Rounds to the nearest centime, halves away from zero, treating a value that is a half
/// centime up to binary noise (9.225 held as 9.22499…) as the half it was meant to be.
double round_centime(double amount);

}  // namespace money
