#pragma once

#include <QString>

/// Owner-only permissions for the folders and files that hold the pharmacy's data (password hashes,
/// patients' conditions). Does nothing where the system has no such modes.
namespace file_modes {

/// Creates (or empties) a file readable and writable by its owner only; false when it cannot.
bool create_private_file(const QString& path);
/// Creates a folder (and its parents) when missing and makes it owner-only; false when it cannot.
bool make_private_dir(const QString& path);
/// Sets 0700 on a folder or 0600 on a file.
void make_private(const QString& path);
/// Makes a folder and everything under it owner-only; returns how many entries were changed.
int secure_tree(const QString& folder);
/// The data and backups folders and every file in them; returns how many entries were changed.
int secure_data_folders();

} // namespace file_modes
