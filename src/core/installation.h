#pragma once

#include <QString>

/// The installation's identity with the vendor service, supplied when the workstation is
/// set up (`apothix-admin set-installation`), kept in `data/installation.ini`.
/// The program carries no value of its own for either setting.
namespace installation {

/// Path of the installation file.
QString settings_file();

/// The installation key, trimmed; empty when the installation was not set up.
QString installation_key();

/// The vendor service's base address without a trailing slash; empty when not set up.
QString vendor_base_url();

/// Host name of the vendor service (shown to users), or empty.
QString vendor_host();

/// Writes both settings (file readable by its owner only). Throws AppError with a French
/// message for an empty key or an address that is not https (loopback http is allowed).
void write(const QString& installation_key, const QString& vendor_base_url);

} // namespace installation
