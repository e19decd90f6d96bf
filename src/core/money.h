#pragma once

#include <QString>

/// Amount with two decimals, rounded half away from zero: 1234.5 → "1234.50" ("-0.00" never appears).
QString format_amount(double amount);
/// Amount as the desktop screens show it: two decimals and " DA" (1234.5 → "1234.50 DA").
QString format_da(double amount);
